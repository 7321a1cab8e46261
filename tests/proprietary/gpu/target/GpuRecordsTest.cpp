// The records that cross the adapter boundary, the layer verifier's verdicts and reasons, and the
// code buffer that a GPU compiled result carries.

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "qavren/dla/BindingTable.h"
#include "qavren/proprietary/gpu/device/GPUDevice.h"
#include "qavren/proprietary/gpu/target/ArmnnConverter.h"
#include "qavren/proprietary/gpu/target/GPUCodeBuffer.h"
#include "qavren/proprietary/gpu/target/GPULayerVerifier.h"
#include "qavren/proprietary/gpu/target/GPUTarget.h"
#include "qavren/qir/Tensor.h"
#include "qavren/runtime/DeviceOptions.h"
#include "tests/proprietary/gpu/GpuModel.h"
#include "tests/support/LogCapture.h"

namespace qavren::test {
namespace {

using gpu::BuildArmnnTensorInfo;
using gpu::GPUCodeBuffer;
using qir::DataType;
using qir::QuantParams;
using qir::Shape;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Expected fields of the record built for one shape. A dataType of -1 stands for a shape that the
// record gives no adapter type, so the other columns of such a row say how far the record was
// filled in before that verdict.
struct RecordCase {
    const char* name;
    Shape shape;
    int32_t dataType;
    uint32_t rank;
    float scaleCount;
    int32_t axis;
};

// Two scales for the two entries along axis 0 of the {2, 3} shapes below, which is why the
// per-channel rows expect a scale count of 2 and an axis of 0.
const float kScales[] = {0.5F, 0.25F};
// Equal zero points, so one number can stand for both channels and the per-channel row gets a real
// type, 7.
const int32_t kOffsets[] = {3, 3};
// Differing zero points: the same shape and scales as with kOffsets, but the expected type drops
// to -1 while rank, scale count and axis are still recorded.
const int32_t kPerChannelOffsets[] = {3, 4};

// The rows cover two kinds of refusal. A rank of 6 and the plain integer types leave the record
// blank, with rank 0, no scales and axis -1; per-channel zero points lose the type alone. A scalar
// has no dimensions but is recorded with rank 1, and an unquantised Float32 or Boolean tensor has
// a scale count of 0.
TEST(ArmnnTensorInfo, RecordsTypesRanksAndQuantisation) {
    const RecordCase cases[] = {
        // name              shape                                    type rank scales axis
        {"scalar", Shape(DataType::Float32, qir::Dimensions()), 1, 1, 0, -1},
        {"rank 6", Shape(DataType::Float16, {1, 1, 1, 1, 1, 2}), -1, 0, 0, -1},
        {"per tensor", Shape(DataType("UInt8", true), {2, 3}, 0.5F, 3), 2, 2, 1, -1},
        {"per channel", Shape(DataType("Int8", false), {2, 3}, QuantParams(kScales, kOffsets)), 7,
         2, 2, 0},
        {"per-channel zero points",
         Shape(DataType("Int8", true), {2, 3}, QuantParams(kScales, kPerChannelOffsets)), -1, 2, 2,
         0},
        {"plain UInt8", Shape(DataType::UInt8, {4}), -1, 0, 0, -1},
        {"plain Int8", Shape(DataType::Int8, {4}), -1, 0, 0, -1},
        {"plain Int16", Shape(DataType::Int16, {4}), -1, 0, 0, -1},
        {"quantised Int32", Shape(DataType(DataType::Int32, true), {4}, 0.5F, 0), 3, 1, 1, -1},
        {"Boolean", Shape(DataType::Boolean, {4}), 4, 1, 0, -1},
    };
    const qir::Context context;
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A tensor that belongs to no layer or graph is enough here, since the expected fields
        // follow from its shape alone.
        const qir::Tensor* tensor = context.CreateTensor<qir::Auxiliary>(c.shape);
        const tensor_info record = BuildArmnnTensorInfo(tensor);
        EXPECT_EQ(record.data_type, c.dataType);
        EXPECT_EQ(record.rank, c.rank);
        EXPECT_EQ(record.scale_count, c.scaleCount);
        EXPECT_EQ(record.axis, c.axis);
    }
}

// The scales and data are compared by address, not by content: the record points into the
// constant's own storage, so the constant has to outlive every use of its record.
TEST(ArmnnTensorInfo, ACompleteRecordViewsTheScalesAndTheConstantData) {
    const qir::Context context;
    const Shape shape(DataType("UInt8", true), {1, 2, 3}, 0.5F, 7);
    const qir::Constant* constant = qir::Constant::Create(context, shape, 1.0F);

    const tensor_info record = BuildArmnnTensorInfo(constant);

    EXPECT_EQ(record.id, constant->GetId());
    // The shape has three dimensions and the record has five places; the places behind the rank
    // hold 0.
    EXPECT_THAT(record.dims, ElementsAre(1, 2, 3, 0, 0));
    // The product of the dimensions, 1 * 2 * 3. An element of UInt8 is one byte, so this value is
    // the same whether counted in elements or in bytes.
    EXPECT_EQ(record.size, 6U);
    EXPECT_EQ(record.scales, constant->GetShape().GetQuantParams().GetScales().data());
    EXPECT_EQ(record.zero_point, 7);
    EXPECT_EQ(record.data, constant->GetRawData().data());

    // A null tensor is allowed and gives a record with type -1, axis -1 and id 0, so a caller can
    // describe an absent operand without a case of its own.
    const tensor_info none = BuildArmnnTensorInfo(nullptr);
    EXPECT_EQ(none.data_type, -1);
    EXPECT_EQ(none.axis, -1);
    EXPECT_EQ(none.id, 0U);
}

/// One layer in a graph of its own, and the verifier's reports on the graph's layers.
class GpuVerifierTest : public ::testing::Test {
protected:
    // Verifies the layers that the graph holds at the time of the call, so a test builds its whole
    // graph first. The reports come back in the order in which the layers were built, with an
    // empty string for a layer that is accepted; graph inputs add no report.
    std::vector<std::string> Reports() {
        gpu::GPULayerVerifier verifier(model.options, model.graph.GetLayers(), true);
        verifier.Run();
        return verifier.GetReports();
    }

    // The exact text of one reason within a report. A layer with two reasons has two such lines in
    // one string, so tests join calls of this with +.
    std::string Line(const std::string& reason) const { return " ├ GPU: " + reason + "\n"; }

    // Takes the next free input index on each call, so a test can create inputs in the middle of
    // building layers. Passing such an input where a layer wants a constant is also how the tests
    // get an operand whose value is unknown at compile time.
    qir::Tensor* In(const Shape& shape) { return model.graph.CreateInput(shape, inputs++, true); }

    // Has to stay ahead of builder, which is a reference to a member of this object and is bound
    // in declaration order.
    GpuModel model;
    qir::LayerBuilder& builder = model.builder;
    uint64_t inputs = 0;
};

// Five layers, five reports. The point of the convolution is that its input and its output are
// both dynamic, yet the reason is expected once; the softmax does the same for a type that both of
// its tensors have.
TEST_F(GpuVerifierTest, TheCommonChecksReportEachProblemOnce) {
    const Shape dynamic(DataType::Float32, {qir::Dimensions::kDynamic, 5, 6, 3});
    qir::Constant* weights = model.RandomConstant(Shape(DataType::Float32, {4, 3, 3, 3}), 1);
    qir::Constant* bias = model.RandomConstant(Shape(DataType::Float32, {4}), 2);
    builder.CreateConv2D(Shape(DataType::Float32, {qir::Dimensions::kDynamic, 3, 4, 4}),
                         In(dynamic), weights, bias, {1, 1}, {0, 0, 0, 0}, {1, 1});
    builder.CreateQuantize(Shape(DataType("UInt8", true), {4}, 0.5F, 0),
                           In(Shape(DataType::Float32, {4})));
    // The input breaks two rules, with six dimensions of which the last is dynamic, and the output
    // breaks the rank rule again. Both reasons are expected in one report, once each, and Float16
    // adds no third line although it is refused for the softmax below.
    const Shape rank6(DataType::Float16, {1, 1, 1, 1, 2, qir::Dimensions::kDynamic});
    builder.CreateReLU(Shape(DataType::Float16, {1, 1, 1, 1, 2, 2}), In(rank6));
    builder.CreateSoftMax(Shape(DataType::Float16, {2, 5}), In(Shape(DataType::Float16, {2, 5})),
                          1.0F, 1);
    // Float32 and Boolean both have an adapter type and the shapes are static, so the kind of the
    // layer is the one thing left to refuse.
    builder.CreateLess(Shape(DataType::Boolean, {4}), In(Shape(DataType::Float32, {4})),
                       In(Shape(DataType::Float32, {4})));

    EXPECT_THAT(
        Reports(),
        ElementsAre(Line("Dynamic shape not supported."), Line("unsupport data type: UInt8"),
                    Line("Dynamic shape not supported.") + Line("Rank > 5 is not supported."),
                    Line("unsupport data type: Float16"), Line("unsupported operation")));
}

// Shapes and types pass the common checks where a rule about the layer itself is meant to answer,
// so each report holds one reason. The texts are compared whole, including the small differences
// between kinds.
TEST_F(GpuVerifierTest, KindRulesGiveTheirOwnReasons) {
    const Shape floats(DataType::Float32, {1, 3, 3, 2});
    qir::Tensor* x = In(floats);
    qir::Constant* weights = model.RandomConstant(Shape(DataType::Float32, {2, 3, 3, 2}), 1);
    qir::Constant* bias = model.RandomConstant(Shape(DataType::Float32, {2}), 2);
    // The output shape agrees with the dilation under test: with stride 2 and a filter of 3, one
    // side is (3 - 1) * 2 + 2 * (3 - 1) + 1 = 9 for dilation 2 and the other is (3 - 1) * 2 + (3 -
    // 1) + 1 = 7 for dilation 1.
    builder.CreateTransposeConv2D(Shape(DataType::Float32, {1, 9, 7, 2}), x, weights, bias, {2, 2},
                                  {0, 0, 0, 0}, {2, 1});
    // The weights have the shape of the constant above but come in as a graph input, so the
    // refusal can only be about their being dynamic.
    builder.CreateConv2D(Shape(DataType::Float32, {1, 1, 1, 2}), x, In(weights->GetShape()), bias,
                         {1, 1}, {0, 0, 0, 0}, {1, 1});
    // An input that the adapter cannot represent: a plain 8-bit integer.
    qir::Tensor* bytes = In(Shape(DataType::Int8, {4}));
    // The addition and the multiplication read the same unsupported input and still word the
    // reason differently, which is why both are built.
    builder.CreateElementWiseAdd(Shape(DataType::Float32, {4}), bytes, bytes);
    builder.CreateElementWiseMul(Shape(DataType::Float32, {4}), bytes, bytes);
    builder.CreatePRelu(floats, x, In(Shape(DataType::Float32, {2})));
    // One of the two trailing flags is enough for the refusal, whose text names both options.
    builder.CreateResize(Shape(DataType::Float32, {1, 6, 6, 2}), x, qir::ResizeLayer::Mode::NEAREST,
                         true, false);
    // Adds the seventh report, the empty one at the end: an output is checked like other layers
    // and has nothing to refuse.
    builder.SetOutput(x, 0, true);

    EXPECT_THAT(
        Reports(),
        ElementsAre(Line("Dilation is unsupported."), Line("DynamicWeight is unsupported."),
                    Line("Invalid datatype"), Line("Invalid datatype for ArmNN"),
                    Line("alpha should be a constant tensor."),
                    Line("ArmNN doesn't support align corners and half pixel centers"), ""));
}

// These layers have supported kinds and shapes; what decides is whether the value of a constant
// operand can be handed over unchanged.
TEST_F(GpuVerifierTest, ValuesThatTheAdapterWouldLoseAreRefused) {
    const Shape floats(DataType::Float32, {1, 2, 3, 4});
    qir::Tensor* x = In(floats);
    // Gamma per channel: the adapter takes one value for all channels.
    qir::Constant* gamma = model.RandomConstant(Shape(DataType::Float32, {4}), 1);
    // Beta holds four equal values and so meets the rule; the random gamma alone causes the
    // refusal.
    qir::Constant* beta = qir::Constant::Create(model.context, Shape(DataType::Float32, {4}), 0.0F);
    builder.CreateInstanceNorm(floats, x, gamma, beta, 1e-3F);
    // One element of padding before and after each dimension, which turns {1, 2, 3, 4} into {3, 4,
    // 5, 6}.
    qir::Constant* paddings =
        qir::Constant::Create(model.context, Shape(DataType::Int32, {4, 2}), 1);
    const Shape padded(DataType::Float32, {3, 4, 5, 6});
    // The three pads differ in the pad value alone: a graph input is refused for not being
    // constant, an Int8 constant for not matching the Float32 input, and a Float32 constant of 2
    // is accepted, so a value other than zero is no obstacle.
    builder.CreatePad(padded, x, paddings, In(Shape(DataType::Float32, {1})));
    builder.CreatePad(padded, x, paddings,
                      qir::Constant::Create(model.context, Shape(DataType::Int8, {1}), 1));
    builder.CreatePad(padded, x, paddings,
                      qir::Constant::Create(model.context, Shape(DataType::Float32, {1}), 2.0F));

    EXPECT_THAT(Reports(), ElementsAre(Line("Gamma and beta should be constants of one value."),
                                       Line("Pad value should be a constant tensor."),
                                       Line("Operation has invalid inputs: type mismatch"), ""));
}

TEST(GpuCodeBuffer, TheSizeWordAndTheImageArePaddedToFourBytes) {
    // A 16-byte header, then 8 bytes for each of the three slots, puts the size word at 40.
    const uint64_t offset = GPUCodeBuffer::GetSizeWordOffset(1, 2);
    EXPECT_EQ(offset, 16U + 24U);
    // Behind the offset come 4 bytes of size word and the image rounded up to a multiple of four:
    // 5 bytes take 8, and so do 8 bytes, which gives 12 both times.
    EXPECT_EQ(GPUCodeBuffer::GetBufferSize(offset, 5), offset + 12);
    EXPECT_EQ(GPUCodeBuffer::GetBufferSize(offset, 8), offset + 12);
    // The offset depends on the sum of the slots, not on how they divide into inputs and outputs.
    EXPECT_EQ(GPUCodeBuffer::GetSizeWordOffset(0, 3), 16U + 24U);
    // Outputs come first.
    EXPECT_EQ(GPUCodeBuffer::GetOutputSlotOffset(1), 24U);
    // With two outputs ahead of it, the first input slot is at 16 + 2 * 8 = 32.
    EXPECT_EQ(GPUCodeBuffer::GetInputSlotOffset(2, 0), 32U);
}

/// A buffer of one input and one output around a 5-byte image, with its slot bindings.
struct CodeBufferSample {
    // Two slots behind the header put the size word at 16 + 2 * 8 = 32, and the 5-byte image
    // brings the buffer to 44 bytes. The vector starts zeroed, so padding that is not written
    // reads as 0. The bindings at 16 and 24 are the output slot and the input slot, both 64 bits
    // wide.
    CodeBufferSample() : bytes(GPUCodeBuffer::GetBufferSize(32, 5)) {
        const uint8_t image[] = {1, 2, 3, 4, 5};
        GPUCodeBuffer::WriteImage(bytes.data(), 32, image);
        GPUCodeBuffer::WriteSlots(bytes.data(), 1, 1);
        bindings.AddBinding(16, 7, dla::Binding::LengthType::k64Bit, 0);
        bindings.AddBinding(24, 8, dla::Binding::LengthType::k64Bit, 0);
    }

    // Overwrites one 32-bit word in place. The copy is by bytes because the storage is a byte
    // vector; the offset has to leave four bytes inside it, since nothing here checks that.
    void Store(size_t offset, uint32_t value) { std::memcpy(&bytes[offset], &value, 4); }

    std::optional<std::string> Validate() const { return GPUCodeBuffer::Validate(bytes, bindings); }

    std::vector<uint8_t> bytes;
    dla::BindingTable bindings;
};

TEST(GpuCodeBuffer, AWrittenBufferReadsBack) {
    const CodeBufferSample sample;
    ASSERT_EQ(sample.Validate(), std::nullopt);
    EXPECT_EQ(sample.bytes.size(), 32U + 12U);

    // The view is given a pointer and no length, so it relies on the counts and sizes in the
    // buffer itself. That is why validation is asserted first.
    const GPUCodeBuffer buffer(sample.bytes.data());
    EXPECT_EQ(buffer.GetInputCount(), 1U);
    EXPECT_EQ(buffer.GetOutputCount(), 1U);
    EXPECT_THAT(buffer.GetImage(), ElementsAre(1, 2, 3, 4, 5));
    // Byte 41 is the first one behind the five image bytes, which fill 36 to 40, and belongs to
    // the padding.
    EXPECT_EQ(sample.bytes[32 + 4 + 5], 0);
}

TEST(GpuCodeBuffer, ABufferThatDoesNotHoldTogetherIsRefusedWithAReason) {
    struct Damage {
        const char* reason;
        std::function<void(CodeBufferSample&)> apply;
    };
    // The sizes sit just past what fits. The header needs 16 bytes and gets 15; the size word ends
    // at 36 and the buffer at 34; an image of 9 bytes would end at 45 in a buffer of 44. The
    // largest 32-bit size is there because adding it to 36 in 32 bits would wrap to 35 and seem to
    // fit.
    const Damage damages[] = {
        {"has no room for its header", [](CodeBufferSample& s) { s.bytes.resize(15); }},
        {"not behind 1 input and 1 output slots", [](CodeBufferSample& s) { s.Store(0, 24); }},
        {"not behind 2 input", [](CodeBufferSample& s) { s.Store(8, 2); }},
        {"ends before its image size", [](CodeBufferSample& s) { s.bytes.resize(34); }},
        {"does not fit", [](CodeBufferSample& s) { s.Store(32, 9); }},
        {"does not fit", [](CodeBufferSample& s) { s.Store(32, 0xFFFFFFFF); }},
        {"slot at 24 has no binding",
         [](CodeBufferSample& s) {
             // The table is built anew so that slot 24 has no other entry than a 32-bit one. An
             // entry at the right offset that is too narrow for the 64-bit slot counts as no
             // binding.
             s.bindings = {};
             s.bindings.AddBinding(16, 7, dla::Binding::LengthType::k64Bit, 0);
             s.bindings.AddBinding(24, 8, dla::Binding::LengthType::k32Bit, 0);
         }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.reason);
        // A fresh buffer for each row, so that one damage cannot hide behind another.
        CodeBufferSample sample;
        damage.apply(sample);
        const std::optional<std::string> reason = sample.Validate();
        ASSERT_TRUE(reason.has_value());
        EXPECT_THAT(*reason, HasSubstr(damage.reason));
    }
}

// The graph is built so that the order by id differs from the other plausible orders: the first
// layer reads y, not x, and output 0 is the later tensor.
TEST(GpuIOTensors, ReadInputsAndOutputTensorsComeOnceEachByAscendingId) {
    GpuModel model;
    const Shape shape(DataType::Float32, {1, 4});
    qir::Tensor* x = model.graph.CreateInput(shape, 0, true);
    qir::Tensor* y = model.graph.CreateInput(shape, 1, true);
    model.graph.CreateInput(shape, 2, true);  // read by no layer
    qir::Tensor* first = model.builder.CreateReLU(shape, y)->GetResult(0);
    qir::Tensor* second = model.builder.CreateReLU(shape, x)->GetResult(0);
    // Guards the premise of the last expectation: were the ids the other way round, the order by
    // id and the order by output index would coincide.
    ASSERT_LT(first->GetId(), second->GetId());
    model.builder.SetOutput(second, 0, true);
    model.builder.SetOutput(first, 1, true);
    // Makes the same tensor an output for the second time; the list still has to name it once.
    model.builder.SetOutput(second, 2, true);

    const gpu::IOTensors io = gpu::GPUTarget::GetQirIOTensors(model.graph);
    EXPECT_THAT(io.first, ElementsAre(x, y));
    EXPECT_THAT(io.second, ElementsAre(first, second));
}

TEST(GpuMemoryManager, ASizeThatNoSystemGivesFailsWithoutEndingTheProcess) {
    const DeviceOptions options(nullptr);
    platforms::gpu::GPUMemoryManager manager(options);
    LogCapture log;
    // One byte above the stated maximum, so the request must fail on any machine, whatever memory
    // it has.
    const uint64_t beyond = DeviceMemoryManager::GetMaxMemorySize() + 1;
    EXPECT_EQ(manager.Allocate(beyond, {}, {}, nullptr), DeviceMemoryManager::kAllocationFailed);
    EXPECT_THAT(log.Text(), HasSubstr(fmt::format("Cannot allocate a buffer of {} bytes", beyond)));
    // The failed request leaves the manager usable: an ordinary one succeeds afterwards.
    EXPECT_NE(manager.Allocate(64, {}, {}, nullptr), DeviceMemoryManager::kAllocationFailed);
}

}  // namespace
}  // namespace qavren::test
