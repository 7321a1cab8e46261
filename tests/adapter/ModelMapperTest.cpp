/*
 * Checks how adapter models are mapped to qir layers. A typical test fills a MapperModel with
 * operands and operations, calls Map, then inspects the layer that Find returns; a test of a
 * refused graph opens a LogCapture before Map and looks for the reason in it. Map's flag selects
 * tolerant mode, in which an unsupported operation becomes an UnknownLayer instead of failing the
 * mapping. The padding and strided-slice helpers are called directly, and the nested IF test
 * drives one ModelMapper for each graph itself.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adapter/mapper/ModelMapper.h"
#include "qavren/Qavren.h"
#include "qavren/adapter/Extensions.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/adapter/MapperModel.h"
#include "tests/support/LogCapture.h"

namespace qavren::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr int32_t kF32 = QAVREN_TENSOR_FLOAT32;

// One call of CalculateExplicitPadding: the first four fields go in, `head` and `tail` are the
// padding expected before and after the axis.
struct PaddingCase {
    int64_t in;
    int64_t stride;
    int64_t filter;
    int32_t scheme;
    int64_t head;
    int64_t tail;
};

TEST(CalculateExplicitPaddingTest, CentresTheWindowForSamePaddingOnly) {
    // Scheme 1 pads so that the output has in / stride elements, rounded up. For 224, 2, 3 that is
    // 112 windows covering 111 * 2 + 3 = 225, so one element is missing and goes to the tail. With
    // filter 5 three are missing, split 1 and 2. Schemes 2 and 7 give no padding. The last case
    // has an extent beyond 32 bits, so the arithmetic must stay in 64.
    const PaddingCase kCases[] = {
        // in  stride filter scheme head tail
        {224, 2, 3, 1, 0, 1}, {5, 2, 3, 1, 1, 1},   {224, 2, 5, 1, 1, 2},
        {224, 2, 3, 2, 0, 0}, {224, 2, 3, 7, 0, 0}, {3'000'000'000, 1, 3, 1, 1, 1},
    };
    for (const PaddingCase& c : kCases) {
        // Neither start value is an expected result, so a case that should give 0 passes only if
        // the helper writes 0.
        int64_t head = -1;
        int64_t tail = -1;
        adapter::CalculateExplicitPadding(c.in, c.stride, c.filter, c.scheme, head, tail);
        EXPECT_EQ(head, c.head) << c.in << " " << c.filter;
        EXPECT_EQ(tail, c.tail) << c.in << " " << c.filter;
    }
}

/// CONV_2D over [1, 224, 224, 3] with a 3x3 filter and stride 2, in the form given by `tail`;
/// the output's height and width, which the padding decides, are left unknown.
NNPadding Conv2DPadding(const std::vector<int>& tail, bool* mapped) {
    // `tail` holds the operands after the bias. The padding is copied out before `m`, which owns
    // the mapped module, goes out of scope. A failed mapping gives a default NNPadding, so callers
    // must look at `mapped` too.
    MapperModel m;
    const uint32_t x = m.Input(kF32, {1, 224, 224, 3});
    const uint32_t w = m.Floats({4, 3, 3, 3}, 0.5F);
    std::vector<uint32_t> inputs{x, w, m.Floats({4}, 0.0F)};
    for (const int value : tail) {
        inputs.push_back(value == -1 ? m.Bool(false) : m.Int(value));
    }
    m.Op(QAVREN_CONV_2D, inputs, {m.Output(kF32, {1, 0, 0, 4})});
    *mapped = m.Map();
    const auto* conv = *mapped ? m.Find<qir::Conv2DLayer>() : nullptr;
    return conv != nullptr ? conv->mPadding : NNPadding{};
}

TEST(MapConv2DTest, ReadsEachOperandForm) {
    struct Form {
        std::vector<int> tail;  // after the bias; -1 is a false layout flag
        NNPadding padding;
    };
    // The expected padding is in the order top, right, bottom, left, as the explicit form shows:
    // left 1, right 2, top 3, bottom 4 become {3, 2, 4, 1}. For the implicit form, 224 with stride
    // 2 and filter 3 needs one element, at the bottom and the right, hence {0, 1, 1, 0}. Dilation
    // 2 widens the filter to 2 * 2 + 1 = 5, which needs three: 1 before and 2 after.
    const Form kForms[] = {
        {{1, 2, 2, 0}, {0, 1, 1, 0}},
        {{1, 2, 2, 0, -1}, {0, 1, 1, 0}},
        // Ten inputs, a layout flag at 7: implicit with dilation 2, the filter spans 5.
        {{1, 2, 2, 0, -1, 2, 2}, {1, 2, 2, 1}},
        // Ten inputs, an integer at 7: explicit left 1, right 2, top 3, bottom 4.
        {{1, 2, 3, 4, 2, 2, 0}, {3, 2, 4, 1}},
        {{1, 2, 3, 4, 2, 2, 0, -1, 1, 1}, {3, 2, 4, 1}},
    };
    for (const Form& form : kForms) {
        bool mapped = false;
        EXPECT_EQ(Conv2DPadding(form.tail, &mapped), form.padding) << form.tail.size();
        EXPECT_TRUE(mapped);
    }
}

TEST(MapConv2DTest, RefusesStridesAndDilationsBelowOneAndNegativePadding) {
    const std::vector<int> kBroken[] = {
        {1, 0, 2, 0},                     // stride width 0
        {1, 2, 2, 0, -1, 0, 1},           // dilation 0
        {-1, 2, 3, 4, 2, 2, 0},           // negative left padding
        {1, 2, 2, 4},                     // fuse code 4
        {1, 2, 3, 4, 2, 2, 0, -1, 1, 0},  // explicit form, dilation 0
    };
    for (const std::vector<int>& tail : kBroken) {
        LogCapture log;
        // Starts as true so that the check below fails unless the mapping really reported false.
        bool mapped = true;
        Conv2DPadding(tail, &mapped);
        EXPECT_FALSE(mapped);
        EXPECT_FALSE(log.Lines().empty());
    }
}

TEST(MapConv2DTest, RescalesAPerChannelBiasFromTheOperandsScales) {
    MapperModel m;
    const uint32_t x = m.Input(QAVREN_TENSOR_QUANT8_ASYMM, {1, 4, 4, 1}, 0.5F, 0);
    const std::vector<int8_t> weights(3 * 9, 1);
    const uint32_t w = m.Value(QAVREN_TENSOR_QUANT8_SYMM_PER_CHANNEL, {3, 3, 3, 1}, weights.data(),
                               weights.size());
    // The third scale differs from the others, so the bias operand's single scale of 0.05 can't be
    // right for every channel.
    const float scales[3] = {0.1F, 0.1F, 0.4F};
    m.GetBuilder().SetOperandSymmPerChannelQuantParams(w, {0, 3, scales});
    const int32_t bias[3] = {1, 2, 3};
    const uint32_t b = m.Value(QAVREN_TENSOR_INT32, {3}, bias, sizeof(bias), 0.05F);
    m.Op(QAVREN_CONV_2D, {x, w, b, m.Int(QAVREN_PADDING_SAME), m.Int(1), m.Int(1), m.Int(0)},
         {m.Output(QAVREN_TENSOR_QUANT8_ASYMM, {1, 4, 4, 3}, 1.0F, 0)});
    ASSERT_TRUE(m.Map());
    EXPECT_TRUE(m.GetModule().Verify());
    const auto* conv = m.Find<qir::Conv2DLayer>();
    ASSERT_NE(conv, nullptr);
    const qir::Shape& biasShape = conv->GetOperand(2)->GetShape();
    EXPECT_EQ(biasShape.GetDataType(), qir::DataType(qir::DataType::Int32, true));
    // Each bias scale is the input scale times the filter scale of its channel: 0.5 * 0.1 = 0.05
    // twice, then 0.5 * 0.4 = 0.2. Halving a float is exact, so comparing without a tolerance
    // holds.
    EXPECT_THAT(biasShape.GetQuantParams().GetScales(), ElementsAre(0.05F, 0.05F, 0.2F));
    // Only the scales are replaced; the stored integers must come through unchanged.
    EXPECT_THAT(qir::dyn_cast<qir::Constant>(conv->GetOperand(2))->GetData<int32_t>(),
                ElementsAre(1, 2, 3));
}

TEST(MapConv2DTest, RefusesAPerChannelFilterWithoutScales) {
    MapperModel m;
    const uint32_t x = m.Input(QAVREN_TENSOR_QUANT8_ASYMM, {1, 4, 4, 1}, 0.5F, 0);
    const std::vector<int8_t> weights(9, 1);
    // The type asks for per-channel scales, but none are set on this operand.
    const uint32_t w =
        m.Value(QAVREN_TENSOR_QUANT8_SYMM_PER_CHANNEL, {1, 3, 3, 1}, weights.data(), 9);
    const int32_t bias = 0;
    const uint32_t b = m.Value(QAVREN_TENSOR_INT32, {1}, &bias, 4, 0.05F);
    m.Op(QAVREN_CONV_2D, {x, w, b, m.Int(1), m.Int(1), m.Int(1), m.Int(0)},
         {m.Output(QAVREN_TENSOR_QUANT8_ASYMM, {1, 4, 4, 1}, 1.0F, 0)});
    LogCapture log;
    // Even tolerant mode fails here: it stands in for unsupported operations, not for invalid
    // operands.
    EXPECT_FALSE(m.Map(true));
    EXPECT_THAT(log.Text(), HasSubstr("has no scales"));
}

/// The vendor operation named `argument`, over `inputs` and the name operand.
void AddVendorOperation(MapperModel& m, const std::string& argument, std::vector<uint32_t> inputs,
                        std::vector<uint32_t> outputs) {
    // Extension types are not fixed constants: the builder hands out the numbers for the operation
    // and for the name's scalar type, so both are asked for on the model being built.
    int32_t operationType = 0;
    int32_t nameType = 0;
    adapter::ModelBuilder& builder = m.GetBuilder();
    builder.GetExtensionType(adapter::ExtensionGeneralOperation::kName,
                             adapter::ExtensionGeneralOperation::kOperationType, &operationType);
    builder.GetExtensionType(adapter::ExtensionGeneralOperation::kName,
                             adapter::ExtensionGeneralOperation::kOemScalarType, &nameType);
    // A name of length 0, then the value's length and bytes.
    std::vector<uint8_t> scalar{0};
    const uint32_t length = static_cast<uint32_t>(argument.size());
    for (int i = 0; i < 4; ++i) {
        // The length is written low byte first in four bytes. "TVXEXT_RELU" has 11 characters, so
        // its scalar is 0, then 11, 0, 0, 0, then the characters: 16 bytes in all.
        scalar.push_back(static_cast<uint8_t>(length >> (8 * i)));
    }
    scalar.insert(scalar.end(), argument.begin(), argument.end());
    // The name goes last, so the data and parameter operands keep the positions that the caller
    // gave them.
    inputs.push_back(m.Value(nameType, {}, scalar.data(), scalar.size()));
    m.Op(operationType, inputs, outputs);
}

TEST(MapGeneralOperationTest, RoutesNamesToTheirLayers) {
    // A plain name and the same name followed by "::acme" reach the same layer. For names that are
    // not built in, the part between the colons decides: with "dsp0" or "krix" there, my_op
    // becomes a BackendCustomLayer, with nothing there a CommonCustomLayer, while tcv_op goes to
    // CVCommonLayer.
    const struct {
        std::string argument;
        std::vector<std::string> kinds;
    } kCases[] = {
        {"TVXEXT_RELU6", {"ReLU6Layer"}},
        {"TVXEXT_RELU", {"ReLULayer"}},
        {"TVXEXT_LOG", {"LogLayer"}},
        {"TVX_REQUANTIZE", {"RequantizeLayer"}},
        {"TVX_REQUANTIZE::acme", {"RequantizeLayer"}},
        {"my_op:dsp0:acme", {"BackendCustomLayer"}},
        {"my_op:krix:acme", {"BackendCustomLayer"}},
        {"my_op::acme", {"CommonCustomLayer"}},
        {"tcv_op::acme", {"CVCommonLayer"}},
    };
    for (const auto& c : kCases) {
        MapperModel m;
        const uint32_t x = m.Input(kF32, {1, 4});
        AddVendorOperation(m, c.argument, {x}, {m.Output(kF32, {1, 4})});
        ASSERT_TRUE(m.Map()) << c.argument;
        // Compares the whole list of layers, so an extra helper layer would fail the case as well.
        EXPECT_EQ(m.LayerKinds(), c.kinds) << c.argument;
    }
}

TEST(MapGeneralOperationTest, RefusesUnknownNamesAndMissingParameters) {
    // Names must match exactly: the first case differs from a known one only by a trailing space.
    // The other named cases are known operations with too few operands, which must be refused
    // before a missing one is read.
    const struct {
        std::string argument;
        std::vector<bool> extras;  // further inputs: true for an integer 0
    } kCases[] = {
        {"TVXEXT_RELU6 ", {}},
        {"", {}},
        {"TVXEXT_DIV", {}},             // one data input where two are read
        {"TVXEXT_CONV_3D", {true}},     // parameters past the inputs
        {"TVXEXT_ARG_MAX", {}},         // the name operand is never the axis
        {"TVXEXT_SPACE_TO_DEPTH", {}},  // likewise for the block size
    };
    for (const auto& c : kCases) {
        MapperModel m;
        const uint32_t x = m.Input(kF32, {1, 4});
        std::vector<uint32_t> inputs{x};
        for (const bool extra : c.extras) {
            inputs.push_back(extra ? m.Int(0) : m.Bool(false));
        }
        AddVendorOperation(m, c.argument, inputs, {m.Output(kF32, {1, 4})});
        LogCapture log;
        EXPECT_FALSE(m.Map()) << c.argument;
        EXPECT_FALSE(log.Lines().empty());
    }
}

// The built-in operation and the vendor one read the same four parameters, from different
// positions; each sees distinct values where the other's parameters lie.
TEST(MapRoiAlignTest, ReadsTheParametersWhereEachOperationHasThem) {
    for (const bool vendor : {false, true}) {
        SCOPED_TRACE(vendor ? "TVXEXT_ROI_ALIGN" : "ROI_ALIGN");
        MapperModel m;
        // The built-in form has two output sizes, the vendor form one, so everything after them
        // lies one position earlier in the vendor form: the height ratio is input 5 in the first
        // and input 4 in the second.
        std::vector<uint32_t> inputs{m.Input(kF32, {1, 8, 8, 2}), m.Input(kF32, {2, 4}),
                                     m.Input(QAVREN_TENSOR_INT32, {2})};
        if (!vendor) {
            inputs.push_back(m.Int(2));
        }
        inputs.insert(inputs.end(), {m.Int(2), m.Float(0.5F), m.Float(0.25F), m.Int(3), m.Int(4)});
        const uint32_t output = m.Output(kF32, {2, 2, 2, 2});
        if (vendor) {
            AddVendorOperation(m, "TVXEXT_ROI_ALIGN", inputs, {output});
        } else {
            inputs.push_back(m.Bool(false));
            m.Op(QAVREN_ROI_ALIGN, inputs, {output});
        }
        ASSERT_TRUE(m.Map());
        const auto* layer = m.Find<qir::RoiAlignLayer>();
        ASSERT_NE(layer, nullptr);
        // The four values all differ, so reading one position too far would show: the height ratio
        // would come out as 0.25 and the sampling height as 4. Both ratios are exact in binary, so
        // plain equality is enough.
        EXPECT_EQ(layer->mHeightRatio, 0.5F);
        EXPECT_EQ(layer->mWidthRatio, 0.25F);
        EXPECT_EQ(layer->mSamplingHeight, 3);
        EXPECT_EQ(layer->mSamplingWidth, 4);
    }
}

TEST(MapCustomTest, TakesScalarsAsConstantsAndTheLastConstantAsData) {
    MapperModel m;
    const uint32_t x = m.Input(kF32, {1, 4});
    const uint8_t data[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const uint32_t last = m.Value(QAVREN_TENSOR_QUANT8_ASYMM, {12}, data, sizeof(data), 1.0F);
    const char name[] = "my_op";
    // The operation is added with empty operand lists, which are then filled in directly on the
    // stored entry. Operands may still be created meanwhile, but adding another operation could
    // move the entry that `operation` refers to.
    m.GetBuilder().AddOperationExtension(name, "acme", "", 0, nullptr, 0, nullptr);
    adapter::Operation& operation = m.GetModel().mMain.operations.back();
    operation.inputs = {x, m.Float(2.0F), m.Bool(true), last};
    operation.outputs = {m.Output(kF32, {1, 4})};
    ASSERT_TRUE(m.Map());
    const auto* custom = m.Find<qir::CommonCustomLayer>();
    ASSERT_NE(custom, nullptr);
    // Four inputs leave three operands: x and the two scalars. The last constant is taken out of
    // the operand list and its 12 bytes end up in mOpData instead.
    ASSERT_EQ(custom->GetNumOperands(), 3U);
    EXPECT_EQ(custom->GetOperand(1)->GetShape().GetDataType(), qir::DataType::Float32);
    EXPECT_EQ(custom->GetOperand(2)->GetShape().GetDataType(), qir::DataType::Boolean);
    EXPECT_EQ(custom->mOpData, std::vector<uint8_t>(data, data + 12));
}

TEST(MapModeTest, TolerantModeReplacesOnlyWhatIsNotSupported) {
    MapperModel m;
    const uint32_t x = m.Input(kF32, {1, 4});
    const uint32_t a = m.Operand(kF32, {1, 4});
    const uint32_t b = m.Operand(kF32, {1, 4});
    // The chain is ADD, LOG, ADD, so the unsupported operation has a supported one on each side.
    // The tolerant mapping has to give LOG's output a tensor, or the second ADD would have nothing
    // to read.
    m.Op(QAVREN_ADD, {x, x, m.Int(0)}, {a});
    m.Op(QAVREN_LOG, {a}, {b});
    m.Op(QAVREN_ADD, {b, b, m.Int(0)}, {m.Output(kF32, {1, 4})});
    {
        // The inner scope ends this capture before the same model is mapped again in tolerant
        // mode.
        LogCapture log;
        EXPECT_FALSE(m.Map(false));
        EXPECT_THAT(log.Text(), HasSubstr("ERROR: Unsupported operation: LOG"));
    }
    ASSERT_TRUE(m.Map(true));
    EXPECT_THAT(m.LayerKinds(),
                ElementsAre("ElementWiseAddLayer", "UnknownLayer", "ElementWiseAddLayer"));
    const auto* unknown = m.Find<qir::UnknownLayer>();
    ASSERT_EQ(unknown->GetNumOperands(), 1U);
    EXPECT_EQ(unknown->GetOperand(0), m.Find<qir::ElementWiseAddLayer>()->GetResult(0));
}

TEST(MapFrameTest, FailsMalformedGraphsWithAReason) {
    // Each entry damages one thing in an otherwise good model and names a piece of the message
    // expected for it. Operand 1 is the constant `k`, since operands are numbered as they are
    // created: its 16 bytes cut to 4 no longer fill [1, 4], and an extent of 0 means unknown.
    // After the swap, RELU reads `t` before ADD has defined it.
    const struct {
        std::string why;
        std::function<void(adapter::Model&)> breakModel;
        std::string message;
    } kCases[] = {
        {"an output that nothing defines",
         [](adapter::Model& model) { model.mMain.operations.clear(); }, "nothing defines"},
        {"a graph output past the operands",
         [](adapter::Model& model) { model.mMain.outputIndexes[0] = 99; }, "names no operand"},
        {"a constant shorter than its shape",
         [](adapter::Model& model) { model.mMain.operands[1].length = 4; }, "fewer than"},
        {"a constant of unknown extent",
         [](adapter::Model& model) { model.mMain.operands[1].dimensions[0] = 0; },
         "unknown extent"},
        {"an operand defined by a later operation",
         [](adapter::Model& model) {
             std::swap(model.mMain.operations[0], model.mMain.operations[1]);
         },
         "has no tensor"},
    };
    for (const auto& c : kCases) {
        MapperModel m;
        const uint32_t x = m.Input(kF32, {1, 4});
        const uint32_t k = m.Floats({1, 4}, 1.0F);
        const uint32_t t = m.Operand(kF32, {1, 4});
        m.Op(QAVREN_ADD, {x, k, m.Int(0)}, {t});
        m.Op(QAVREN_RELU, {t}, {m.Output(kF32, {1, 4})});
        // The model is finished while it is still well formed; the damage is done afterwards,
        // directly in its data, so that it is Map that has to notice it.
        m.Finish();
        c.breakModel(m.GetModel());
        LogCapture log;
        EXPECT_FALSE(m.Map()) << c.why;
        EXPECT_THAT(log.Text(), HasSubstr(c.message)) << c.why;
    }
}

TEST(MapFrameTest, CopiesAMisalignedReferencedConstant) {
    MapperModel m;
    // 64 floats are 256 bytes, above the 128 up to which a value is not read from the caller's
    // memory.
    const uint32_t x = m.Input(kF32, {1, 64});
    const uint32_t k = m.Floats({1, 64}, 1.0F);
    m.Op(QAVREN_ADD, {x, k, m.Int(0)}, {m.Output(kF32, {1, 64})});
    m.Finish();
    // Values over 128 bytes are read where the caller put them, at any address.
    std::vector<uint8_t> storage(64 * sizeof(float) + 1);
    // The vector's buffer is aligned for ordinary types, so one byte past its start can't be
    // aligned for a float. That is why it has one spare byte and why the values go in with memcpy
    // rather than through a float pointer.
    std::memcpy(storage.data() + 1, m.GetModel().mMain.operands[k].buffer, 64 * sizeof(float));
    m.GetModel().mMain.operands[k].buffer = storage.data() + 1;
    ASSERT_TRUE(m.Map());
    const auto* constant =
        qir::dyn_cast<qir::Constant>(m.Find<qir::ElementWiseAddLayer>()->GetOperand(1));
    ASSERT_NE(constant, nullptr);
    // A different address shows that the constant has storage of its own; the last element shows
    // that the copy reaches the end.
    EXPECT_NE(constant->GetRawData().data(), storage.data() + 1);
    EXPECT_EQ(constant->Get<float>(63), 1.0F);
}

/// Brute force: walks the axis from the resolved begin in steps of `stride`.
int64_t CountSteps(int64_t begin, int64_t end, int64_t stride) {
    // `end` is exclusive in both directions: 0 to 5 by 2 visits 0, 2, 4 and gives 3, while 4 to 0
    // by -1 visits 4, 3, 2, 1 and gives 4. `stride` must not be 0, since the index would never
    // move.
    int64_t count = 0;
    for (int64_t i = begin; stride > 0 ? i < end : i > end; i += stride) {
        ++count;
    }
    return count;
}

TEST(StridedSlicePrepareTest, AgreesWithStepping) {
    // Tries each combination for small axes, with indices that go past both ends. Extents start at
    // 1 because 0 stands for an unknown extent.
    for (uint32_t extent = 1; extent <= 5; ++extent) {
        for (int32_t stride : {-3, -2, -1, 1, 2, 3}) {
            for (int32_t begin = -7; begin <= 7; ++begin) {
                for (int32_t end = -7; end <= 7; ++end) {
                    for (int32_t masks = 0; masks < 4; ++masks) {
                        // Bit 0 of `masks` is the begin mask and bit 1 the end mask, so 0 to 3
                        // cover the four combinations.
                        const int32_t beginMask = masks & 1;
                        const int32_t endMask = (masks >> 1) & 1;
                        const int64_t d = extent;
                        // A set mask ignores the index and takes the full range in the stride's
                        // direction. With extent 5, stride -2 and both masks set, b is 4 and e is
                        // -1, one step before the axis; the walk visits 4, 2, 0, so the output
                        // extent is 3. ClampedIndex is shared with the code under test, and its
                        // own range is checked separately below.
                        const int64_t b = beginMask != 0
                                              ? (stride > 0 ? 0 : d - 1)
                                              : adapter::ClampedIndex(begin, d, stride > 0);
                        const int64_t e = endMask != 0 ? (stride > 0 ? d : -1)
                                                       : adapter::ClampedIndex(end, d, stride > 0);
                        const int64_t expected = CountSteps(b, e, stride);
                        adapter::Shape output;
                        std::vector<int32_t> begins;
                        const adapter::MapResult result =
                            adapter::StridedSlicePrepare({kF32, {extent}}, {begin}, {end}, {stride},
                                                         beginMask, endMask, 0, output, &begins);
                        // An empty slice is reported as not supported rather than invalid, and its
                        // output is not looked at.
                        if (expected == 0) {
                            EXPECT_EQ(result, adapter::MapResult::kNotSupported);
                            continue;
                        }
                        ASSERT_EQ(result, adapter::MapResult::kMapped);
                        EXPECT_THAT(output.dimensions, ElementsAre(expected))
                            << extent << " " << stride << " " << begin << " " << end << " "
                            << masks;
                        // The begins handed back are the resolved ones, with masks and negative
                        // indices already worked out.
                        EXPECT_THAT(begins, ElementsAre(b));
                    }
                }
            }
        }
    }
}

TEST(StridedSlicePrepareTest, ClampsIntoTheAxis) {
    // The clamped index always lands inside the axis, or one step outside it for an end.
    for (int64_t d = 1; d <= 4; ++d) {
        // The indices go well past an axis of at most 4 on both sides, so both limits of the clamp
        // are reached.
        for (int64_t index = -9; index <= 9; ++index) {
            const int64_t forward = adapter::ClampedIndex(index, d, true);
            const int64_t backward = adapter::ClampedIndex(index, d, false);
            EXPECT_TRUE(forward >= 0 && forward <= d) << index;
            EXPECT_TRUE(backward >= -1 && backward < d) << index;
        }
    }
    adapter::Shape output;
    // Begin -1 counts from the end and resolves to 4; end 0 is exclusive, so elements 4, 3, 2, 1
    // remain. The list of begins is optional, hence the null.
    EXPECT_EQ(adapter::StridedSlicePrepare({kF32, {5}}, {-1}, {0}, {-1}, 0, 0, 0, output, nullptr),
              adapter::MapResult::kMapped);
    EXPECT_THAT(output.dimensions, ElementsAre(4));
}

TEST(StridedSlicePrepareTest, RefusesWhatItCannotShapeAhead) {
    adapter::Shape output;
    using adapter::MapResult;
    // A stride of 0 is invalid, and so is a list with fewer entries than the input has axes, as in
    // the next case.
    EXPECT_EQ(adapter::StridedSlicePrepare({kF32, {4}}, {0}, {4}, {0}, 0, 0, 0, output, nullptr),
              MapResult::kInvalid);
    EXPECT_EQ(adapter::StridedSlicePrepare({kF32, {3, 4}}, {0}, {4}, {1}, 0, 0, 0, output, nullptr),
              MapResult::kInvalid);
    // The third mask drops an axis, which requires that exactly one element is selected; here 0 to
    // 2 selects two. The next case does select just element 2, but with a negative stride, and is
    // refused too.
    EXPECT_EQ(adapter::StridedSlicePrepare({kF32, {4}}, {0}, {2}, {1}, 0, 0, 1, output, nullptr),
              MapResult::kInvalid);
    EXPECT_EQ(adapter::StridedSlicePrepare({kF32, {4}}, {2}, {1}, {-1}, 0, 0, 1, output, nullptr),
              MapResult::kInvalid);
    // An unknown extent: whole with stride 1, or not at all.
    EXPECT_EQ(adapter::StridedSlicePrepare({kF32, {0, 4}}, {0, 0}, {0, 4}, {1, 1}, 0, 1, 0, output,
                                           nullptr),
              MapResult::kMapped);
    // The unknown extent stays 0 in the output, as axis 0 is taken whole through its end mask.
    // With an end of 2 and no mask, the next case would need the real extent and is not supported.
    EXPECT_THAT(output.dimensions, ElementsAre(0, 4));
    EXPECT_EQ(adapter::StridedSlicePrepare({kF32, {0, 4}}, {0, 0}, {2, 4}, {1, 1}, 0, 0, 0, output,
                                           nullptr),
              MapResult::kNotSupported);
    // Mask 3 drops both axes, but axis 1 still selects 4 elements. With an extent of 1 there, the
    // following case is accepted.
    EXPECT_EQ(adapter::StridedSlicePrepare({kF32, {4, 4}}, {1, 0}, {2, 4}, {1, 1}, 0, 0, 3, output,
                                           nullptr),
              MapResult::kInvalid);
    EXPECT_EQ(adapter::StridedSlicePrepare({kF32, {4, 1}}, {1, 0}, {2, 1}, {1, 1}, 0, 0, 3, output,
                                           nullptr),
              MapResult::kMapped);
    // Dropping all axes leaves the shape [1], not an empty list of dimensions.
    EXPECT_THAT(output.dimensions, ElementsAre(1));
}

}  // namespace
}  // namespace qavren::test

namespace qavren::test {
namespace {

/// x + [value, ...] over [1, 4].
std::unique_ptr<MapperModel> Leaf(float value) {
    auto m = std::make_unique<MapperModel>();
    const uint32_t x = m->Input(kF32, {1, 4});
    m->Op(QAVREN_ADD, {x, m->Floats({1, 4}, value), m->Int(0)}, {m->Output(kF32, {1, 4})});
    m->Finish();
    return m;
}

/// IF(true) then `thenModel` else a leaf adding `value`, over x.
std::unique_ptr<MapperModel> Level(const MapperModel& thenModel, const MapperModel& elseModel) {
    auto m = std::make_unique<MapperModel>();
    const uint32_t x = m->Input(kF32, {1, 4});
    const uint8_t yes = 1;
    const uint32_t condition = m->Value(QAVREN_TENSOR_BOOL8, {1}, &yes, 1);
    const uint32_t thenRef = m->Operand(QAVREN_MODEL, {});
    const uint32_t elseRef = m->Operand(QAVREN_MODEL, {});
    // Each branch operand has the model type and refers to another MapperModel's model, so that
    // model must exist before this one is built.
    m->GetBuilder().SetOperandValueFromModel(thenRef, &thenModel.GetModelConst());
    m->GetBuilder().SetOperandValueFromModel(elseRef, &elseModel.GetModelConst());
    m->Op(QAVREN_IF, {condition, thenRef, elseRef, x}, {m->Output(kF32, {1, 4})});
    // Returned unfinished, unlike a leaf; the caller finishes it.
    return m;
}

/// The value that the ADD of a leaf graph adds.
float LeafValue(const qir::Graph& graph) {
    for (const qir::Layer& layer : graph) {
        if (const auto* add = qir::dyn_cast<qir::ElementWiseAddLayer>(&layer)) {
            // Operand 1 is the constant because Leaf passes it second. A graph without an ADD
            // gives -1, which no leaf in these tests uses.
            return qir::dyn_cast<qir::Constant>(add->GetOperand(1))->Get<float>(0);
        }
    }
    return -1.0F;
}

TEST(MapIfTest, NestedBranchesCallTheirOwnGraphs) {
    std::vector<std::unique_ptr<MapperModel>> models;
    // Built from the inside out: 100 is the innermost then-branch, and each round adds a leaf with
    // its depth and an IF whose then-branch is the previous level. Depth 4 chooses between leaves
    // 100 and 4, and depth 1, built last, is the main model.
    models.push_back(Leaf(100.0F));
    for (int depth = 4; depth >= 1; --depth) {
        models.push_back(Leaf(static_cast<float>(depth)));
        const MapperModel& elseModel = *models.back();
        // The entry before the new leaf is the level built in the round before, or leaf 100 in the
        // first round. The references survive the next push_back, since growing the vector moves
        // only the owning pointers and not the models.
        const MapperModel& thenModel = *models[models.size() - 2];
        models.push_back(Level(thenModel, elseModel));
        if (depth > 1) {
            models.back()->Finish();
        }
    }
    MapperModel& main = *models.back();
    main.Finish();
    adapter::Model& model = main.GetModel();

    qir::Context context;
    auto module = qir::Module::Create(context);
    qir::Graph* const entry = module->CreateGraph();
    adapter::ModelMapper::GraphList graphs;
    // All graphs are created before one is mapped, in the order of mReferenced, so an IF can point
    // to its branch graphs whatever the order in which they are filled.
    for (size_t i = 0; i < model.mReferenced.size(); ++i) {
        graphs.push_back(module->CreateGraph());
    }
    for (size_t i = 0; i < graphs.size(); ++i) {
        // The index tells the mapper which referenced model it maps; the main model below is given
        // -1. The graph list has to be set before Map, which takes the branch graphs from it.
        adapter::ModelMapper mapper(model, model.mReferenced[i].operands, static_cast<int>(i),
                                    *graphs[i]);
        mapper.SetGraphList(&graphs);
        ASSERT_TRUE(mapper.Map(false)) << i;
    }
    adapter::ModelMapper mapper(model, model.mMain.operands, -1, *entry);
    mapper.SetGraphList(&graphs);
    ASSERT_TRUE(mapper.Map(false));

    // Follow the then-branches down: each level's else-branch adds its own depth.
    std::vector<float> elseValues;
    const qir::Graph* graph = entry;
    for (int depth = 1; depth <= 4; ++depth) {
        const qir::IfLayer* found = nullptr;
        for (const qir::Layer& layer : *graph) {
            // Keeps the first IF found in the graph.
            found = found != nullptr ? found : qir::dyn_cast<qir::IfLayer>(&layer);
        }
        ASSERT_NE(found, nullptr) << depth;
        // Graph 1 is the else-branch and graph 0 the then-branch. As each leaf adds a different
        // value, a branch bound to another level's graph would show up as a wrong number in this
        // list.
        elseValues.push_back(LeafValue(*found->GetGraph(1)));
        graph = found->GetGraph(0);
    }
    EXPECT_THAT(elseValues, ElementsAre(1.0F, 2.0F, 3.0F, 4.0F));
    // After four steps down, `graph` is the innermost then-branch, the leaf with 100.
    EXPECT_EQ(LeafValue(*graph), 100.0F);
}

TEST(MapIfTest, RefusesABranchThatNamesNoSubgraph) {
    MapperModel m;
    const uint32_t x = m.Input(kF32, {1, 4});
    const uint8_t yes = 1;
    const uint32_t condition = m.Value(QAVREN_TENSOR_BOOL8, {1}, &yes, 1);
    // Integers stand where the two branch models belong. Tolerant mode doesn't help, since the
    // operation itself is supported and only its operands are wrong.
    m.Op(QAVREN_IF, {condition, m.Int(0), m.Int(0), x}, {m.Output(kF32, {1, 4})});
    LogCapture log;
    EXPECT_FALSE(m.Map(true));
    EXPECT_THAT(log.Text(), HasSubstr("names no subgraph"));
}

TEST(MapConv3DTest, PadsDepthHeightAndWidthFromTheirOwnAxes) {
    MapperModel m;
    // N, D, H, W, C with three different extents and three different filter extents.
    const uint32_t x = m.Input(kF32, {1, 6, 8, 10, 2});
    // The filter has 2 outputs, depth 3, height 5, width 7 and 2 inputs. With three different
    // extents, mixing up two axes changes the padding.
    const uint32_t w = m.Floats({2, 3, 5, 7, 2}, 0.5F);
    const uint32_t b = m.Floats({2}, 0.0F);
    AddVendorOperation(m, "TVXEXT_CONV_3D",
                       {x, w, b, m.Int(QAVREN_PADDING_SAME), m.Int(1), m.Int(1), m.Int(1), m.Int(0),
                        m.Int(1), m.Int(1), m.Int(1)},
                       {m.Output(kF32, {1, 6, 8, 10, 2})});
    ASSERT_TRUE(m.Map());
    const auto* conv = m.Find<qir::Conv3DLayer>();
    ASSERT_NE(conv, nullptr);
    // Depth 3 pads 1 and 1, height 5 pads 2 and 2, width 7 pads 3 and 3.
    EXPECT_EQ(conv->mPadding, (NNPadding3D{1, 1, 2, 3, 2, 3}));
    EXPECT_TRUE(m.GetModule().Verify());
}

}  // namespace
}  // namespace qavren::test
