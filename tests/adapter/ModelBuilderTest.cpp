/*
 * Drives the model builder through its public calls and compares the returned code, the captured
 * log lines and the state left in the model. Most tests go through ModelFixture, whose operands
 * are numbered in the order they are added. The table tests make a new fixture for each row, so a
 * row cannot lean on what an earlier one left behind. Where log lines are compared, the capture
 * starts after the setup, so they come from the call under test. The order of calls matters:
 * operands first, then values, roles and operations, and Finish last, since a finished model
 * refuses changes.
 */
#include "qavren/adapter/ModelBuilder.h"

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "tests/support/LogCapture.h"

namespace qavren::adapter {
namespace {

using test::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using LifeTime = QavrenOperandLifeTime;

/// A model of operands of the given types and shapes, and its builder.
class ModelFixture {
public:
    // Returns the fixture so that calls can be chained; the operand's index is the number of
    // operands added before it. The zero point is fixed at 0, so tests that need another one fill
    // in the record themselves. The check is an EXPECT because ASSERT needs a function that
    // returns void.
    ModelFixture& Add(int32_t type, std::vector<uint32_t> dimensions = {}, float scale = 0.0F) {
        const QavrenOperandType record = {type, static_cast<uint32_t>(dimensions.size()),
                                          dimensions.data(), scale, 0};
        EXPECT_EQ(builder.AddOperand(record), QAVREN_SUCCESS);
        return *this;
    }

    // Goes through at(), so a wrong index in a test throws instead of reading past the operands.
    const OperandInfo& Operand(uint32_t index) const { return model.mMain.operands.at(index); }

    // Declared before the builder, whose initializer takes this member's address.
    Model model;
    ModelBuilder builder{&model};
};

TEST(ModelBuilder, AddsOperandsWithoutValues) {
    ModelFixture fixture;
    // The extent of 0 has to come back as given, neither dropped nor refused.
    const uint32_t dimensions[] = {1, 0, 3};
    const QavrenOperandType type = {QAVREN_TENSOR_QUANT8_ASYMM, 3, dimensions, 0.5F, 7};
    ASSERT_EQ(fixture.builder.AddOperand(type), QAVREN_SUCCESS);

    const OperandInfo& operand = fixture.Operand(0);
    EXPECT_EQ(operand.type, QAVREN_TENSOR_QUANT8_ASYMM);
    EXPECT_THAT(operand.dimensions, ElementsAre(1, 0, 3));
    EXPECT_EQ(operand.scale, 0.5F);
    EXPECT_EQ(operand.zeroPoint, 7);
    // Until a value or a role is set, an operand is a temporary: no location, no buffer, and -1
    // for the graph it refers to.
    EXPECT_EQ(operand.lifetime, LifeTime::kTemporaryVariable);
    EXPECT_EQ(operand.location, (OperandLocation{0, 0}));
    EXPECT_EQ(operand.buffer, nullptr);
    EXPECT_EQ(operand.subgraphIndex, -1);
}

// One row of a table of calls that must fail. `lines` is the whole expected log, so an empty list
// means that the refusal logs nothing.
struct Refusal {
    const char* what;
    std::function<int(ModelFixture&)> call;
    int code;
    std::vector<std::string> lines;
};

// Runs each refused call on a model of three operands, 0 to 2, and checks that it leaves no trace
// in them. The rows differ in one bad argument each, so the code and the log line show which check
// fired.
TEST(ModelBuilder, RefusalsAndTheirRecords) {
    // Some rows claim far more bytes than this array holds, up to 2^32. They rely on the refusal
    // coming before any byte is read.
    const uint8_t bytes[8] = {};
    const Refusal kRefusals[] = {
        {"index past the operands",
         [&](ModelFixture& f) { return f.builder.SetOperandValue(3, bytes, 4); },
         QAVREN_INVALID_ARGUMENT,
         {"ERROR: QavrenModel_setOperandValue setting operand 3 of 3"}},
        {"null value with a length",
         [](ModelFixture& f) { return f.builder.SetOperandValue(0, nullptr, 4); },
         QAVREN_INVALID_ARGUMENT,
         {"ERROR: QavrenModel_setOperandValue buffer is nullptr but length is not 0"}},
        {"length of 2^32",
         [&](ModelFixture& f) { return f.builder.SetOperandValue(0, bytes, size_t{1} << 32); },
         QAVREN_INVALID_ARGUMENT,
         {"ERROR: QavrenModel_setOperandValue value length of 4294967296 exceeds max size"}},
        {"length of a tensor that does not match",
         [&](ModelFixture& f) { return f.builder.SetOperandValue(1, bytes, 8); },
         QAVREN_INVALID_ARGUMENT,
         {"ERROR: QavrenModel_setOperandValue setting 8 bytes for index 1 when needing 24"}},
        {"a shape whose size wraps around",
         [&](ModelFixture& f) { return f.builder.SetOperandValue(2, bytes, 0); },
         QAVREN_INVALID_ARGUMENT,
         {"ERROR: QavrenModel_setOperandValue setting 0 bytes for index 2 when needing more "
          "than 18446744073709551615"}},
        {"extension data past the operands",
         [&](ModelFixture& f) { return f.builder.SetOperandExtensionData(5, bytes, 1); },
         QAVREN_INVALID_ARGUMENT,
         {"ERROR: QavrenModel_setOperandExtensionData setting extension data for operand 5 of "
          "3"}},
        {"extension data null with a length",
         [](ModelFixture& f) { return f.builder.SetOperandExtensionData(0, nullptr, 2); },
         QAVREN_INVALID_ARGUMENT,
         {"ERROR: QavrenModel_setOperandExtensionData data is nullptr but length is 2"}},
        {"extension data without length",
         [&](ModelFixture& f) { return f.builder.SetOperandExtensionData(0, bytes, 0); },
         QAVREN_INVALID_ARGUMENT,
         {"ERROR: QavrenModel_setOperandExtensionData data is not nullptr but length is zero"}},
        {"extension data for a base type",
         [&](ModelFixture& f) { return f.builder.SetOperandExtensionData(0, bytes, 1); },
         QAVREN_INVALID_ARGUMENT,
         {"ERROR: ANeuralNetworksModel_setOperandExtensionData setting extension data for a "
          "base operand type 1"}},
        {"inputs past the operands",
         [](ModelFixture& f) {
             // The model has operands 0, 1 and 2, so 3 is the first index that does not exist.
             const uint32_t inputs[] = {3};
             return f.builder.IdentifyInputsAndOutputs(1, inputs, 0, nullptr);
         },
         QAVREN_INVALID_ARGUMENT,
         {}},
        {"an empty report path",
         [](ModelFixture& f) { return f.builder.SetReportPath(""); },
         QAVREN_INVALID_ARGUMENT,
         {}},
        {"a value model that is not finished",
         [](ModelFixture& f) {
             // Operand 0 exists, so what is wrong here is the state of the value model, hence the
             // state code and not the argument code.
             const Model building;
             return f.builder.SetOperandValueFromModel(0, &building);
         },
         QAVREN_INVALID_STATE,
         {"ERROR: QavrenModel_SetOperandValueFromModel value model must be finished"}},
        {"a value model for an index past the operands",
         [](ModelFixture& f) {
             Model finished;
             // Set by hand, without a call to Finish, to get past the check for a finished value
             // model and reach the one on index 9.
             finished.mCompletedModel = true;
             return f.builder.SetOperandValueFromModel(9, &finished);
         },
         QAVREN_INVALID_ARGUMENT,
         {"ERROR: QavrenModel_setOperandValueFromModel setting operand 9 of 3"}},
    };
    for (const Refusal& refusal : kRefusals) {
        SCOPED_TRACE(refusal.what);
        ModelFixture fixture;
        // Operand 0 is a scalar. Operand 1 holds 2 * 3 floats of 4 bytes, which is the 24 that the
        // length row expects in its message.
        fixture.Add(QAVREN_INT32).Add(QAVREN_TENSOR_FLOAT32, {2, 3});
        // The extents multiply to 2^31 * 2^31 * 2^31 * 8 = 2^96 elements, or 2^98 bytes, which is
        // 0 in 64-bit arithmetic. A plain product would therefore match the length 0 that the row
        // passes, so the builder has to notice the overflow.
        fixture.Add(QAVREN_TENSOR_FLOAT32, {1u << 31, 1u << 31, 1u << 31, 8});
        const LogCapture log;
        EXPECT_EQ(refusal.call(fixture), refusal.code);
        // The whole list is compared, so an extra line fails the test just as a missing one does.
        EXPECT_EQ(log.Lines(), refusal.lines);
        // A refused call must not have turned an operand into a constant, an input or anything
        // else, nor have copied bytes into the model.
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(fixture.Operand(i).lifetime, LifeTime::kTemporaryVariable);
        }
        EXPECT_THAT(fixture.model.mSmallOperandValues, IsEmpty());
    }
}

/// What a compilation reads of a model, as one text: a change of any part changes it.
std::string Snapshot(const Model& model) {
    std::string text;
    // The space after each number keeps neighbours apart: 1 and 12 would otherwise read the same
    // as 11 and 2.
    const auto add = [&](auto value) { text += std::to_string(value) + " "; };
    for (const OperandInfo& operand : model.mMain.operands) {
        add(operand.type);
        add(static_cast<int32_t>(operand.lifetime));
        add(operand.location.offset);
        // For scales and extension data the size is enough here: the rows that try to set them aim
        // at operands that have none, so an accepted change would show as a new size.
        add(operand.extraParams.scales.size());
        add(operand.extensionData.size());
    }
    for (const Operation& operation : model.mMain.operations) {
        add(operation.type);
        add(operation.inputs.size());
    }
    // The bars keep the two index lists apart. Operand 0 as an input reads "0 | | " after the
    // first bar, and as an output "| 0 | ".
    text += "| ";
    for (const auto* list : {&model.mMain.inputIndexes, &model.mMain.outputIndexes}) {
        for (const uint32_t index : *list) {
            add(index);
        }
        text += "| ";
    }
    add(model.mReferenced.size());
    add(model.mSmallOperandValues.size());
    add(model.mRelaxComputationFloat32toFloat16);
    add(model.mSuppressInputConversion);
    add(model.mSuppressOutputConversion);
    add(model.mExtensionPrefixes.size());
    return text + model.mReportPath;
}

// Takes a snapshot of a finished model, tries one change per row and expects the same snapshot
// afterwards. The arguments are meant to be acceptable on an open model, so that being finished is
// the reason for the refusal. Two rows are for suppressing conversions: with both flags set the
// input is reported and nothing is logged for the output, so the output needs a row with the input
// flag off.
TEST(ModelBuilder, AFinishedModelRefusesEveryChange) {
    Model finished;
    // Needed by the row that sets a model as a value: an unfinished value model would be a reason
    // of its own to refuse.
    finished.mCompletedModel = true;
    const int32_t value = 1;
    // Serves as an input list and as an output list; both name operand 0.
    const uint32_t one[] = {0};
    const float scales[] = {1.0F, 2.0F};
    const QavrenOperandType scalar = {QAVREN_INT32, 0, nullptr, 0.0F, 0};
    // Channel dimension 0 with two positive scales fits operand 2, whose shape is {2}.
    const QavrenSymmPerChannelQuantParams channels = {0, 2, scales};
    const Refusal kChanges[] = {
        {"finish",
         [](ModelFixture& f) { return f.builder.Finish(); },
         QAVREN_INVALID_STATE,
         {"ERROR: QavrenModel_finish was called more than once"}},
        {"operand",
         [&](ModelFixture& f) { return f.builder.AddOperand(scalar); },
         QAVREN_INVALID_STATE,
         {"ERROR: QavrenModel_addOperand can't modify after model finished"}},
        {"value",
         [&](ModelFixture& f) { return f.builder.SetOperandValue(0, &value, 4); },
         QAVREN_INVALID_STATE,
         {"ERROR: QavrenModel_SetOperandValue can't modify after model finished"}},
        {"no value",
         [](ModelFixture& f) { return f.builder.SetOperandValue(0, nullptr, 0); },
         QAVREN_INVALID_STATE,
         {"ERROR: QavrenModel_SetOperandValue can't modify after model finished"}},
        {"model value",
         [&](ModelFixture& f) { return f.builder.SetOperandValueFromModel(0, &finished); },
         QAVREN_INVALID_STATE,
         {"ERROR: QavrenModel_SetOperandValueFromModel can't modify after model finished"}},
        {"per-channel scales",
         [&](ModelFixture& f) {
             return f.builder.SetOperandSymmPerChannelQuantParams(2, channels);
         },
         QAVREN_INVALID_STATE,
         {"ERROR: QavrenModel_setOperandSymmPerChannelQuantParams can't modify after model "
          "finished"}},
        {"extension data",
         [&](ModelFixture& f) { return f.builder.SetOperandExtensionData(1, &value, 4); },
         QAVREN_INVALID_STATE,
         {}},
        {"operation",
         [&](ModelFixture& f) { return f.builder.AddOperation(QAVREN_MUL, 1, one, 1, one); },
         QAVREN_INVALID_STATE,
         {"ERROR: QavrenModel_addOperation can't modify after model finished"}},
        {"vendor operation",
         [&](ModelFixture& f) {
             return f.builder.AddOperationExtension("op", "vendor", nullptr, 1, one, 1, one);
         },
         QAVREN_INVALID_STATE,
         {"ERROR: QavrenModel_addOperationExtension can't modify after model finished"}},
        {"inputs and outputs",
         [&](ModelFixture& f) { return f.builder.IdentifyInputsAndOutputs(1, one, 1, one); },
         QAVREN_INVALID_STATE,
         {"ERROR: QavrenModel_identifyInputsAndOutputs can't modify after model finished"}},
        {"relax",
         [](ModelFixture& f) { return f.builder.RelaxComputationFloat32toFloat16(true); },
         QAVREN_INVALID_STATE,
         {"ERROR: QavrenModel_relaxComputationFloat32toFloat16 can't modify after model "
          "finished"}},
        {"suppress input",
         [](ModelFixture& f) { return f.builder.SuppressInputOutputConversion(true, true); },
         QAVREN_INVALID_STATE,
         {"ERROR: QavrenModel_suppressInputConversion can't modify after model finished"}},
        {"suppress output",
         [](ModelFixture& f) { return f.builder.SuppressInputOutputConversion(false, true); },
         QAVREN_INVALID_STATE,
         {"ERROR: QavrenModel_suppressOutputConversion can't modify after model finished"}},
        {"report path",
         [](ModelFixture& f) { return f.builder.SetReportPath("/reports"); },
         QAVREN_INVALID_STATE,
         {"ERROR: QavrenDebug_setReportPath can't modify after model finished"}},
        {"a new extension",
         [](ModelFixture& f) {
             // The extension has not been asked for before, so giving it a number would change the
             // model. That is what sets this row apart from the lookup at the end of the test.
             int32_t code = 0;
             return f.builder.GetExtensionType(QAVREN_GENERAL_OPERATION_EXTENSION, 1, &code);
         },
         QAVREN_INVALID_STATE,
         {"ERROR: GetExtensionPrefix can't modify after model finished"}},
    };
    for (const Refusal& change : kChanges) {
        SCOPED_TRACE(change.what);
        ModelFixture fixture;
        // Operand 1 has an extension type and operand 2 a per-channel type, so the rows for
        // extension data and for scales are not refused because of the type.
        fixture.Add(QAVREN_INT32).Add(0x10000).Add(QAVREN_TENSOR_QUANT8_SYMM_PER_CHANNEL, {2});
        // Gives the snapshot an input index to hold, so a change of roles would show in it.
        ASSERT_EQ(fixture.builder.IdentifyInputsAndOutputs(1, one, 0, nullptr), QAVREN_SUCCESS);
        ASSERT_EQ(fixture.builder.Finish(), QAVREN_SUCCESS);
        // Taken after Finish, since finishing may itself change what the snapshot reads.
        const std::string before = Snapshot(fixture.model);
        const LogCapture log;
        EXPECT_EQ(change.call(fixture), change.code);
        EXPECT_EQ(log.Lines(), change.lines);
        EXPECT_EQ(Snapshot(fixture.model), before);
    }

    // An extension that the finished model numbers already is only looked up.
    ModelFixture fixture;
    int32_t code = 0;
    // Asked for while the model is still open, which numbers the extension. The same request after
    // Finish must then succeed and give the same code.
    ASSERT_EQ(fixture.builder.GetExtensionType(QAVREN_GENERAL_OPERATION_EXTENSION, 1, &code),
              QAVREN_SUCCESS);
    ASSERT_EQ(fixture.builder.Finish(), QAVREN_SUCCESS);
    int32_t again = 0;
    EXPECT_EQ(fixture.builder.GetExtensionType(QAVREN_GENERAL_OPERATION_EXTENSION, 1, &again),
              QAVREN_SUCCESS);
    EXPECT_EQ(again, code);
}

// Finish looks at who writes each operand. Operations are numbered in the order they are added, so
// {{2}, {3}, {2}} is reported as operations 0 and 2, and {{3, 3}} names operation 0 twice. A model
// input or a constant already has its content from elsewhere, so a single write to it is enough
// for a refusal.
TEST(ModelBuilder, FinishRefusesAnOperandWrittenTwiceOrGivenByTheCaller) {
    struct Case {
        const char* what;
        std::vector<std::vector<uint32_t>> writes;  // The outputs of each operation in turn.
        // The one line that Finish must log, or null when it must succeed.
        const char* line;
    };
    // Operand 0 is the model input, 1 a constant, 2 and 3 are free, 5 does not exist.
    const Case kCases[] = {
        {"two writers",
         {{2}, {3}, {2}},
         "ERROR: QavrenModel_finish operand 2 is written by "
         "operations 0 and 2"},
        {"one writer twice",
         {{3, 3}},
         "ERROR: QavrenModel_finish operand 3 is written by "
         "operations 0 and 0"},
        {"a model input",
         {{2}, {0}},
         "ERROR: QavrenModel_finish operand 0 is a model input and "
         "written by operation 1"},
        {"a constant",
         {{1}},
         "ERROR: QavrenModel_finish operand 1 has a value and is written by "
         "operation 0"},
        {"each once", {{2}, {3, 5}}, nullptr},
    };
    const int32_t value = 7;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        ModelFixture fixture;
        fixture.Add(QAVREN_TENSOR_INT32, {1}).Add(QAVREN_TENSOR_INT32, {1});
        fixture.Add(QAVREN_TENSOR_INT32, {1}).Add(QAVREN_TENSOR_INT32, {1});
        // Makes operand 1 the constant of the table; operands 2 and 3 get no value.
        ASSERT_EQ(fixture.builder.SetOperandValue(1, &value, sizeof(value)), QAVREN_SUCCESS);
        const uint32_t input[] = {0};
        // A model output may be written, as the row "each once" shows with operand 3.
        const uint32_t output[] = {3};
        ASSERT_EQ(fixture.builder.IdentifyInputsAndOutputs(1, input, 1, output), QAVREN_SUCCESS);
        for (const std::vector<uint32_t>& outputs : c.writes) {
            // Adding the operations succeeds in all rows, even with output 5 in a model of four
            // operands. The conflicts come to light in Finish.
            ASSERT_EQ(
                fixture.builder.AddOperation(QAVREN_RELU, 1, input,
                                             static_cast<uint32_t>(outputs.size()), outputs.data()),
                QAVREN_SUCCESS);
        }
        const LogCapture log;
        if (c.line == nullptr) {
            EXPECT_EQ(fixture.builder.Finish(), QAVREN_SUCCESS);
            EXPECT_THAT(log.Lines(), IsEmpty());
            continue;
        }
        EXPECT_EQ(fixture.builder.Finish(), QAVREN_INVALID_ARGUMENT);
        EXPECT_THAT(log.Lines(), ElementsAre(c.line));
        // A refused Finish leaves the model open.
        EXPECT_FALSE(fixture.model.mCompletedModel);
    }
}

// The zero points sit at the edges of a type's range and just past them: 255 passes and 256 fails
// for the unsigned 8-bit type, 127 passes and 128 fails for the signed one. The symmetric types
// have the range 0..0, so there even 1 or -1 fails.
TEST(ModelBuilder, FinishRefusesAZeroPointOutsideItsTypeAndAScaleThatIsNoPositiveNumber) {
    struct Case {
        int32_t type;
        // The asymmetric types and the 16-bit symmetric one are refused with 0, a negative number,
        // infinity or NaN in the rows here. The per-channel type passes with 0, its scales being
        // set by another call. INT32 tensors may have 0 or a finite positive scale, and for
        // FLOAT32 even NaN passes.
        float scale;
        // Checked for the quantized types. The INT32 row with 5 and the FLOAT32 row with 300 pass,
        // so other types may carry any of these numbers without effect on Finish.
        int32_t zeroPoint;
        const char* line;  // Null when the model finishes.
    };
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    // This number has no positive counterpart in 32 bits, so a check that negated it would
    // overflow. The row expects it to be compared and printed as it is.
    constexpr int32_t kLowest = std::numeric_limits<int32_t>::min();
    const Case kCases[] = {
        {QAVREN_TENSOR_QUANT8_ASYMM, 0.5F, 0, nullptr},
        {QAVREN_TENSOR_QUANT8_ASYMM, 0.5F, 255, nullptr},
        {QAVREN_TENSOR_QUANT8_ASYMM, 0.5F, 256,
         "ERROR: QavrenModel_finish operand 1 has the zero point 256, outside 0..255 of its type "
         "5"},
        {QAVREN_TENSOR_QUANT8_ASYMM, 0.5F, -1,
         "ERROR: QavrenModel_finish operand 1 has the zero point -1, outside 0..255 of its type 5"},
        {QAVREN_TENSOR_QUANT8_ASYMM, 0.5F, 300,
         "ERROR: QavrenModel_finish operand 1 has the zero point 300, outside 0..255 of its type "
         "5"},
        {QAVREN_TENSOR_QUANT8_ASYMM_SIGNED, 0.5F, -128, nullptr},
        {QAVREN_TENSOR_QUANT8_ASYMM_SIGNED, 0.5F, 127, nullptr},
        {QAVREN_TENSOR_QUANT8_ASYMM_SIGNED, 0.5F, 128,
         "ERROR: QavrenModel_finish operand 1 has the zero point 128, outside -128..127 of its "
         "type 14"},
        {QAVREN_TENSOR_QUANT8_ASYMM_SIGNED, 0.5F, kLowest,
         "ERROR: QavrenModel_finish operand 1 has the zero point -2147483648, outside -128..127 "
         "of its type 14"},
        {QAVREN_TENSOR_QUANT16_ASYMM, 0.5F, 65535, nullptr},
        {QAVREN_TENSOR_QUANT16_ASYMM, 0.5F, 65536,
         "ERROR: QavrenModel_finish operand 1 has the zero point 65536, outside 0..65535 of its "
         "type 12"},
        {QAVREN_TENSOR_QUANT8_SYMM, 0.5F, 1,
         "ERROR: QavrenModel_finish operand 1 has the zero point 1, outside 0..0 of its type 13"},
        {QAVREN_TENSOR_QUANT16_SYMM, 0.5F, -1,
         "ERROR: QavrenModel_finish operand 1 has the zero point -1, outside 0..0 of its type 7"},
        {QAVREN_TENSOR_QUANT8_SYMM_PER_CHANNEL, 0.0F, 0, nullptr},
        {QAVREN_TENSOR_QUANT8_SYMM_PER_CHANNEL, 0.0F, 1,
         "ERROR: QavrenModel_finish operand 1 has the zero point 1, outside 0..0 of its type 11"},
        {QAVREN_TENSOR_QUANT8_ASYMM, kInfinity, 0,
         "ERROR: QavrenModel_finish operand 1 has the scale inf, which is not a finite positive "
         "number"},
        {QAVREN_TENSOR_QUANT8_ASYMM, 0.0F, 0,
         "ERROR: QavrenModel_finish operand 1 has the scale 0, which is not a finite positive "
         "number"},
        {QAVREN_TENSOR_QUANT8_ASYMM_SIGNED, -0.5F, 0,
         "ERROR: QavrenModel_finish operand 1 has the scale -0.5, which is not a finite positive "
         "number"},
        {QAVREN_TENSOR_QUANT16_SYMM, kNaN, 0,
         "ERROR: QavrenModel_finish operand 1 has the scale nan, which is not a finite positive "
         "number"},
        {QAVREN_TENSOR_INT32, 0.0F, 5, nullptr},
        {QAVREN_TENSOR_INT32, 0.25F, 0, nullptr},
        {QAVREN_TENSOR_INT32, kInfinity, 0,
         "ERROR: QavrenModel_finish operand 1 has the scale inf, which is neither 0 nor a finite "
         "positive number"},
        {QAVREN_TENSOR_FLOAT32, kNaN, 300, nullptr},
    };
    for (const Case& c : kCases) {
        // The rows have no names, so the trace is put together from their numbers.
        SCOPED_TRACE(std::to_string(c.type) + " scale " + std::to_string(c.scale) + " zero point " +
                     std::to_string(c.zeroPoint));
        ModelFixture fixture;
        // Takes index 0, so the operand under test is 1 and the messages must name that index and
        // not simply the first.
        fixture.Add(QAVREN_TENSOR_FLOAT32, {1});
        const uint32_t dimensions[] = {2};
        // Filled in by hand because the fixture's Add has no parameter for the zero point.
        const QavrenOperandType record = {c.type, 1, dimensions, c.scale, c.zeroPoint};
        // Adding accepts even the bad rows; scale and zero point are judged in Finish.
        ASSERT_EQ(fixture.builder.AddOperand(record), QAVREN_SUCCESS);
        const LogCapture log;
        if (c.line == nullptr) {
            EXPECT_EQ(fixture.builder.Finish(), QAVREN_SUCCESS);
            EXPECT_THAT(log.Lines(), IsEmpty());
            continue;
        }
        EXPECT_EQ(fixture.builder.Finish(), QAVREN_INVALID_ARGUMENT);
        EXPECT_THAT(log.Lines(), ElementsAre(c.line));
        EXPECT_FALSE(fixture.model.mCompletedModel);
    }
}

// Values of up to 128 bytes are copied into one shared array inside the model, and longer ones
// stay in the caller's memory. The types are mixed so that padding is needed between the copies.
TEST(ModelBuilder, CopiesSmallValuesAlignedAndReferencesLargeOnes) {
    ModelFixture fixture;
    fixture.Add(QAVREN_BOOL)
        .Add(QAVREN_INT32)
        .Add(QAVREN_BOOL)
        .Add(QAVREN_TENSOR_QUANT16_SYMM, {1}, 0.5F);
    fixture.Add(QAVREN_TENSOR_QUANT8_ASYMM, {128}, 0.5F)
        .Add(QAVREN_TENSOR_QUANT8_ASYMM, {129}, 0.5F);
    const uint8_t flag = 1;
    const int32_t number = 0x01020304;
    const int16_t half = 0x0506;
    // Exactly at the limit for copying; the next vector is one byte over it.
    const std::vector<uint8_t> exact(128, 0xAA);
    const std::vector<uint8_t> large(129, 0xBB);
    auto& builder = fixture.builder;
    // The values are set in index order, and the expected offsets depend on that, since each copy
    // goes after the ones before it.
    ASSERT_EQ(builder.SetOperandValue(0, &flag, 1), QAVREN_SUCCESS);
    ASSERT_EQ(builder.SetOperandValue(1, &number, 4), QAVREN_SUCCESS);
    ASSERT_EQ(builder.SetOperandValue(2, &flag, 1), QAVREN_SUCCESS);
    ASSERT_EQ(builder.SetOperandValue(3, &half, 2), QAVREN_SUCCESS);
    ASSERT_EQ(builder.SetOperandValue(4, exact.data(), 128), QAVREN_SUCCESS);
    ASSERT_EQ(builder.SetOperandValue(5, large.data(), 129), QAVREN_SUCCESS);

    // A byte at 0, four at 4, a byte at 8, two at 10, then 128 at 12.
    const OperandLocation expected[] = {{0, 1}, {4, 4}, {8, 1}, {10, 2}, {12, 128}, {0, 129}};
    // Offsets are rounded up to the element size. The first byte ends at 1, so the 4-byte number
    // moves to 4 and ends at 8; the next byte ends at 9, so the 2-byte value moves to 10 and ends
    // at 12, where the 128 bytes follow without a gap. The last value lies outside the array and
    // so has offset 0.
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(fixture.Operand(i).location, expected[i]) << i;
        EXPECT_EQ(fixture.Operand(i).lifetime,
                  i < 5 ? LifeTime::kConstantCopy : LifeTime::kConstantReference);
    }
    // 12 + 128 = 140: the array ends with the fifth value, and the 129 bytes of the sixth are not
    // in it.
    EXPECT_EQ(fixture.model.mSmallOperandValues.size(), 140U);
    // The model keeps the caller's own pointer, so that memory has to live as long as the model
    // uses it.
    EXPECT_EQ(fixture.Operand(5).buffer, large.data());
    ASSERT_EQ(fixture.model.mLargeValues.size(), 1U);
    EXPECT_EQ(fixture.model.mLargeValues[0].operandIndex, 5U);
    // A copied value has no address before Finish. The array can still grow and move, so a pointer
    // taken now could go stale; the checks after Finish find it filled in.
    EXPECT_EQ(fixture.Operand(1).buffer, nullptr);

    ASSERT_EQ(builder.Finish(), QAVREN_SUCCESS);
    int32_t copied = 0;
    std::memcpy(&copied, fixture.Operand(1).buffer, 4);
    EXPECT_EQ(copied, number);
    EXPECT_EQ(fixture.Operand(4).buffer[127], 0xAA);
    EXPECT_EQ(fixture.Operand(1).buffer, fixture.model.mSmallOperandValues.data() + 4);
}

// The size of a value follows from type and shape: {2, 3} of 16-bit floats needs 6 * 2 = 12 bytes,
// while the scalar 16-bit float takes 2 bytes although its shape says 3. Types 9002 and 16 have no
// bytes, so length 0 fits and a longer value does not. Extension types have no size known to the
// builder, so both lengths pass.
TEST(ModelBuilder, ValueSizesByType) {
    // Enough for the longest length in the table, which is 12.
    const uint8_t bytes[16] = {};
    struct Case {
        int32_t type;
        std::vector<uint32_t> dimensions;
        size_t accepted;
        size_t other;  ///< A length that is refused, unless the type takes any.
        bool anyLength;
    };
    const Case kCases[] = {
        {QAVREN_FLOAT32, {}, 4, 2, false},
        {QAVREN_FLOAT16, {3}, 2, 6, false},  // A scalar ignores its extents.
        {QAVREN_TENSOR_FLOAT16, {2, 3}, 12, 2, false},
        {QAVREN_TENSOR_UINT32, {2}, 8, 4, false},
        {9002, {2}, 0, 4, false},  // Outside the vocabulary: no bytes.
        {16, {}, 0, 1, false},
        {0x10100, {3}, 5, 0, true},  // Extension types, negative codes among them.
        {-1, {}, 7, 1, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.type);
        ModelFixture fixture;
        // Two operands of the same kind, so the second length is tried on one that has no value
        // yet.
        fixture.Add(c.type, c.dimensions).Add(c.type, c.dimensions);
        const LogCapture log;
        // The pointer is not null even where the length is 0. That counts as an empty value,
        // unlike null with length 0, which marks the operand as left out.
        EXPECT_EQ(fixture.builder.SetOperandValue(0, bytes, c.accepted), QAVREN_SUCCESS);
        EXPECT_EQ(fixture.builder.SetOperandValue(1, bytes, c.other),
                  c.anyLength ? QAVREN_SUCCESS : QAVREN_INVALID_ARGUMENT);
    }
}

TEST(ModelBuilder, ValuesOfOutputsAreIgnoredAndNullOnesLeaveTheOperandOut) {
    ModelFixture fixture;
    fixture.Add(QAVREN_INT32).Add(QAVREN_INT32);
    const uint32_t outputs[] = {0};
    // The role has to be set before the value: the test is about an operand that is already an
    // output when the value arrives.
    ASSERT_EQ(fixture.builder.IdentifyInputsAndOutputs(0, nullptr, 1, outputs), QAVREN_SUCCESS);
    const int32_t value = 3;
    // The call reports success but stores nothing, so the operand keeps its role and its length of
    // 0.
    EXPECT_EQ(fixture.builder.SetOperandValue(0, &value, 4), QAVREN_SUCCESS);
    EXPECT_EQ(fixture.Operand(0).lifetime, LifeTime::kModelOutput);
    EXPECT_EQ(fixture.Operand(0).length, 0U);

    EXPECT_EQ(fixture.builder.SetOperandValue(1, nullptr, 0), QAVREN_SUCCESS);
    EXPECT_EQ(fixture.Operand(1).lifetime, LifeTime::kNoValue);
}

// The first half checks that the indexes keep the order of the call. The second half checks how
// far a failing call gets, because it does not undo what it has already done.
TEST(ModelBuilder, IdentifiesInputsAndOutputsUpToAFailure) {
    ModelFixture fixture;
    fixture.Add(QAVREN_INT32).Add(QAVREN_INT32).Add(QAVREN_INT32);
    const uint32_t inputs[] = {1, 0};
    const uint32_t outputs[] = {2};
    ASSERT_EQ(fixture.builder.IdentifyInputsAndOutputs(2, inputs, 1, outputs), QAVREN_SUCCESS);
    EXPECT_THAT(fixture.model.mMain.inputIndexes, ElementsAre(1, 0));
    EXPECT_THAT(fixture.model.mMain.outputIndexes, ElementsAre(2));
    EXPECT_EQ(fixture.Operand(0).lifetime, LifeTime::kModelInput);
    EXPECT_EQ(fixture.Operand(2).lifetime, LifeTime::kModelOutput);

    ModelFixture failing;
    failing.Add(QAVREN_INT32).Add(QAVREN_INT32);
    // With two operands, index 2 does not exist. The good index before it is handled, and the one
    // after it is not reached.
    const uint32_t badInputs[] = {1, 2, 0};
    EXPECT_EQ(failing.builder.IdentifyInputsAndOutputs(3, badInputs, 1, outputs),
              QAVREN_INVALID_ARGUMENT);
    // The list already has its full length of 3 when the call fails at the second entry. The 1 was
    // written, and the two places after it still hold 0.
    EXPECT_THAT(failing.model.mMain.inputIndexes, ElementsAre(1, 0, 0));
    // Outputs come after the inputs, so a failure among the inputs leaves them untouched.
    EXPECT_THAT(failing.model.mMain.outputIndexes, IsEmpty());
    EXPECT_EQ(failing.Operand(1).lifetime, LifeTime::kModelInput);
    // Shows that the last 0 in the list is just the initial filling: operand 0 was named in the
    // call but never became an input.
    EXPECT_EQ(failing.Operand(0).lifetime, LifeTime::kTemporaryVariable);
}

// The scales of a per-channel type must match one dimension of the operand: the channel must
// exist, have a known extent, and have as many positive scales as that extent. Each refused row
// breaks one of these rules or lacks the scales or the right type; the wrong type is refused
// without a log line.
TEST(ModelBuilder, PerChannelParameters) {
    const float good[] = {0.5F, 0.25F, 1.0F};
    const float zero[] = {0.5F, 0.0F, 1.0F};
    struct Case {
        const char* what;
        int32_t type;
        QavrenSymmPerChannelQuantParams params;
        int code;
        std::vector<std::string> lines;
    };
    // Ends the failed-check messages, some of which add a detail after it. The leading space
    // separates it from the condition.
    const std::string tag = " QavrenModel_setOperandSymmPerChannelQuantParams";
    const Case kCases[] = {
        {"accepted", QAVREN_TENSOR_QUANT8_SYMM_PER_CHANNEL, {1, 3, good}, QAVREN_SUCCESS, {}},
        {"not per channel", QAVREN_TENSOR_QUANT8_ASYMM, {1, 3, good}, QAVREN_INVALID_ARGUMENT, {}},
        {"channel past the rank",
         QAVREN_TENSOR_QUANT8_SYMM_PER_CHANNEL,
         {3, 3, good},
         QAVREN_INVALID_ARGUMENT,
         {"ERROR: Check failed: channelQuant.channelDim < operand.dimensions.size() "
          "(channelQuant.channelDim=3, operand.dimensions.size()=3)" +
          tag}},
        {"no scales",
         QAVREN_TENSOR_QUANT8_SYMM_PER_CHANNEL,
         {1, 3, nullptr},
         QAVREN_INVALID_ARGUMENT,
         {"ERROR: Check failed: channelQuant.scales != nullptr" + tag}},
        {"count of another channel",
         QAVREN_TENSOR_QUANT8_SYMM_PER_CHANNEL,
         {0, 3, good},
         QAVREN_INVALID_ARGUMENT,
         {"ERROR: Check failed: channelQuant.scaleCount == "
          "operand.dimensions[channelQuant.channelDim] (channelQuant.scaleCount=3, "
          "operand.dimensions[channelQuant.channelDim]=2)" +
          tag}},
        {"unknown channel count",
         QAVREN_TENSOR_QUANT8_SYMM_PER_CHANNEL,
         {2, 0, good},
         QAVREN_INVALID_ARGUMENT,
         {"ERROR: Check failed: operand.dimensions[channelQuant.channelDim] != 0u "
          "(operand.dimensions[channelQuant.channelDim]=0, 0u=0)" +
          tag + " channel dimension 2 is underspecified"}},
        {"a zero scale",
         QAVREN_TENSOR_QUANT8_SYMM_PER_CHANNEL,
         {1, 3, zero},
         QAVREN_INVALID_ARGUMENT,
         {"ERROR: Check failed: channelQuant.scales[i] > 0.0f (channelQuant.scales[i]=0, "
          "0.0f=0)" +
          tag + " invalid scaleArray[1]"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        ModelFixture fixture;
        // The extents 2, 3 and 0 serve different rows: channel 1 fits three scales, channel 0 does
        // not, channel 2 has no known extent, and channel 3 is past the rank.
        fixture.Add(c.type, {2, 3, 0});
        const LogCapture log;
        EXPECT_EQ(fixture.builder.SetOperandSymmPerChannelQuantParams(0, c.params), c.code);
        EXPECT_EQ(log.Lines(), c.lines);
        if (c.code == QAVREN_SUCCESS) {
            // Channel dimension, count and the scales themselves, compared by value.
            const SymmPerChannelQuantParams expected = {1, 3, {0.5F, 0.25F, 1.0F}};
            EXPECT_EQ(fixture.Operand(0).extraParams, expected);
        } else {
            // Nothing is kept in part: in the row with a zero scale the first scale, 0.5, is good,
            // yet the operand stays without parameters.
            EXPECT_EQ(fixture.Operand(0).extraParams, SymmPerChannelQuantParams{});
        }
    }
}

TEST(ModelBuilder, KeepsExtensionDataAndVendorOperations) {
    ModelFixture fixture;
    // An extension type is needed here, since extension data for a base type is refused.
    fixture.Add(0x10100, {4});
    const uint8_t data[] = {1, 2, 3};
    ASSERT_EQ(fixture.builder.SetOperandExtensionData(0, data, 3), QAVREN_SUCCESS);
    EXPECT_THAT(fixture.Operand(0).extensionData, ElementsAre(1, 2, 3));
    // Null with length 0 is accepted but does not clear anything: the three bytes set before are
    // still there.
    EXPECT_EQ(fixture.builder.SetOperandExtensionData(0, nullptr, 0), QAVREN_SUCCESS);
    EXPECT_THAT(fixture.Operand(0).extensionData, ElementsAre(1, 2, 3));

    // The same operand twice, to show that the inputs are stored as given, with duplicates and a
    // count of 2.
    const uint32_t inputs[] = {0, 0};
    const uint32_t outputs[] = {0};
    ASSERT_EQ(
        fixture.builder.AddOperationExtension("tcv_warp", "acme", nullptr, 2, inputs, 1, outputs),
        QAVREN_SUCCESS);
    const Operation& operation = fixture.model.mMain.operations.at(0);
    // An operation added by name shares this one type, so it is told apart by its name and vendor.
    EXPECT_EQ(operation.type, kOperationByName);
    EXPECT_EQ(operation.inputCount, 2U);
    EXPECT_THAT(operation.inputs, ElementsAre(0, 0));
    EXPECT_EQ(operation.name, "tcv_warp");
    EXPECT_EQ(operation.vendor, "acme");
    // The device was passed as null and is stored as an empty string.
    EXPECT_EQ(operation.device, "");
}

/// A model whose operand 0 holds `marker` and whose operand 1, when `inner` is given, refers to
/// it, as an IF branch does; finished.
std::unique_ptr<Model> MakeBranch(int32_t marker, const Model* inner) {
    auto model = std::make_unique<Model>();
    // The builder is gone when the function returns, but the model is on the heap, so pointers to
    // it stay good while ownership passes to the caller.
    ModelBuilder builder(model.get());
    const QavrenOperandType scalar = {QAVREN_INT32, 0, nullptr, 0.0F, 0};
    const QavrenOperandType branch = {QAVREN_MODEL, 0, nullptr, 0.0F, 0};
    EXPECT_EQ(builder.AddOperand(scalar), QAVREN_SUCCESS);
    EXPECT_EQ(builder.SetOperandValue(0, &marker, sizeof(marker)), QAVREN_SUCCESS);
    if (inner != nullptr) {
        EXPECT_EQ(builder.AddOperand(branch), QAVREN_SUCCESS);
        // The inner model must be finished before it can be a value, so chains are built from the
        // innermost model outwards. The outer model records its address, so callers keep the inner
        // one alive.
        EXPECT_EQ(builder.SetOperandValueFromModel(1, inner), QAVREN_SUCCESS);
    }
    EXPECT_EQ(builder.Finish(), QAVREN_SUCCESS);
    return model;
}

// Reads the constant in operand 0. The buffer is filled in when a model is finished, so this works
// on graphs of finished models.
int32_t MarkerOf(const Subgraph& graph) {
    int32_t marker = 0;
    std::memcpy(&marker, graph.operands.at(0).buffer, sizeof(marker));
    return marker;
}

TEST(ModelBuilder, FinishingTakesInNestedGraphsToAnyDepth) {
    // Main -> 1 -> 2 -> 3 -> 4, each holding its own constant.
    std::vector<std::unique_ptr<Model>> branches;
    // branches[0] is the innermost model, with marker 4. The loop then adds 3, 2 and 1, so
    // branches[3] is the one that the main model refers to directly.
    branches.push_back(MakeBranch(4, nullptr));
    for (int32_t marker = 3; marker >= 1; --marker) {
        branches.push_back(MakeBranch(marker, branches.back().get()));
    }
    const std::unique_ptr<Model> main = MakeBranch(0, branches.back().get());

    // Every subgraph operand, followed from the main graph, reaches the graph of the next depth.
    const Subgraph* graph = &main->mMain;
    // The marker equals the depth, so a reference that leads to the wrong graph shows up as a
    // wrong number.
    for (int32_t depth = 1; depth <= 4; ++depth) {
        SCOPED_TRACE(depth);
        const OperandInfo& reference = graph->operands.at(1);
        ASSERT_EQ(reference.lifetime, LifeTime::kSubgraph);
        // The index is stored twice, as the location's offset and as the graph index, and the two
        // must agree.
        EXPECT_EQ(reference.location.offset, static_cast<uint32_t>(reference.subgraphIndex));
        // Stops the test before the list is indexed out of range. An index of -1 turns into a huge
        // number in the cast and is caught as well.
        ASSERT_LT(static_cast<size_t>(reference.subgraphIndex), main->mReferenced.size());
        graph = &main->mReferenced[reference.subgraphIndex];
        EXPECT_EQ(MarkerOf(*graph), depth);
    }
    // The innermost graph holds its marker and no further reference, so the walk ends here.
    EXPECT_EQ(graph->operands.size(), 1U);
    // One entry for each of the four nested graphs, with none taken in twice. They run from the
    // outermost, branches[3], to the innermost, branches[0].
    ASSERT_EQ(main->mReferenced.size(), 4U);
    EXPECT_EQ(main->mReferencedModels[0], branches[3].get());
    EXPECT_EQ(main->mReferencedModels[1], branches[2].get());
    EXPECT_EQ(main->mReferencedModels[3], branches[0].get());
}

TEST(ModelBuilder, FinishingKeepsTheIndexesOfOneLevelOfNesting) {
    // A -> B -> C: B's graph at 0, C's at 1, and B's copy refers to 1.
    const auto c = MakeBranch(2, nullptr);
    // Within b itself, C's graph is the first one and has index 0. When a takes b in, B's own
    // graph goes to 0 and C's moves to 1, so the reference in the copy of B must be rewritten from
    // 0 to 1.
    const auto b = MakeBranch(1, c.get());
    const auto a = MakeBranch(0, b.get());
    ASSERT_EQ(a->mReferenced.size(), 2U);
    EXPECT_EQ(MarkerOf(a->mReferenced[0]), 1);
    EXPECT_EQ(MarkerOf(a->mReferenced[1]), 2);
    EXPECT_EQ(a->mReferenced[0].operands[1].subgraphIndex, 1);
    // The main graph's own reference keeps the index of its direct branch.
    EXPECT_EQ(a->mMain.operands[1].subgraphIndex, 0);
}

TEST(ModelBuilder, AnOperandThatStopsReferringToAModelNamesNoGraph) {
    // Whatever replaces the reference (a value, no value, a role as input or output), the
    // operand must not keep an index that later readers would take for a graph.
    const auto branch = MakeBranch(1, nullptr);
    const int32_t value = 5;
    // Each entry is one way to replace the reference on operand 0, and each must succeed by
    // itself.
    const std::function<int(ModelBuilder&)> replacements[] = {
        [&](ModelBuilder& builder) { return builder.SetOperandValue(0, &value, sizeof(value)); },
        [](ModelBuilder& builder) { return builder.SetOperandValue(0, nullptr, 0); },
        [](ModelBuilder& builder) {
            const uint32_t index = 0;
            return builder.IdentifyInputsAndOutputs(1, &index, 0, nullptr);
        },
        [](ModelBuilder& builder) {
            const uint32_t index = 0;
            return builder.IdentifyInputsAndOutputs(0, nullptr, 1, &index);
        },
    };
    for (size_t i = 0; i < std::size(replacements); ++i) {
        SCOPED_TRACE(i);
        ModelFixture fixture;
        fixture.Add(QAVREN_INT32);
        ASSERT_EQ(fixture.builder.SetOperandValueFromModel(0, branch.get()), QAVREN_SUCCESS);
        // Makes sure that there was an index to clear. Without this, the -1 at the end could
        // simply be the initial value.
        ASSERT_EQ(fixture.Operand(0).subgraphIndex, 0);
        ASSERT_EQ(replacements[i](fixture.builder), QAVREN_SUCCESS);
        EXPECT_NE(fixture.Operand(0).lifetime, LifeTime::kSubgraph);
        // Both fields are checked, because a new lifetime with the old index would still point at
        // a graph.
        EXPECT_EQ(fixture.Operand(0).subgraphIndex, -1);
    }
}

}  // namespace
}  // namespace qavren::adapter
