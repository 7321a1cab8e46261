// A GPU network that is stored and restored, and code buffers that a restored network may bring.

#include <gmock/gmock.h>

#include <map>
#include <sstream>

#include "qavren/dla/CompiledNetwork.h"
#include "qavren/proprietary/gpu/device/GPUDevice.h"
#include "qavren/runtime/DeviceOptions.h"
#include "qavren/runtime/Executor.h"
#include "tests/proprietary/gpu/GpuModel.h"

namespace qavren::test {
namespace {

using compiler::TargetId;
using qir::DataType;
using qir::Shape;
using ::testing::HasSubstr;
using ::testing::Optional;

/// conv -> add(constant) -> pool -> softmax over two inputs, with two outputs: the pool, which
/// the softmax also reads, and the softmax.
class StoredNetworkTest : public ::testing::Test {
protected:
    // Only builds the graph and draws its inputs; each test, or the SetUp of a derived fixture,
    // compiles it. The convolution pads its 3 x 3 filter by 1, which keeps 4 x 4 and lets its
    // result be added to y element by element.
    StoredNetworkTest() {
        const DataType f32 = DataType::Float32;
        qir::LayerBuilder& builder = model.builder;
        qir::Tensor* x = model.graph.CreateInput(Shape(f32, {1, 4, 4, 2}), 0, true);
        qir::Tensor* y = model.graph.CreateInput(Shape(f32, {1, 4, 4, 3}), 1, true);
        qir::Tensor* conv = builder
                                .CreateConv2D(Shape(f32, {1, 4, 4, 3}), x,
                                              model.RandomConstant(Shape(f32, {3, 3, 3, 2}), 1),
                                              model.RandomConstant(Shape(f32, {3}), 2), {1, 1},
                                              {1, 1, 1, 1}, {1, 1})
                                ->GetResult(0);
        qir::Tensor* shifted =
            builder.CreateElementWiseAdd(Shape(f32, {1, 4, 4, 3}), conv, y)->GetResult(0);
        qir::Tensor* biased = builder
                                  .CreateElementWiseAdd(Shape(f32, {1, 4, 4, 3}), shifted,
                                                        model.RandomConstant(Shape(f32, {3}), 3))
                                  ->GetResult(0);
        qir::Tensor* pooled =
            builder.CreateAvgPool2D(Shape(f32, {1, 2, 2, 3}), biased, {2, 2}, {2, 2}, {0, 0, 0, 0})
                ->GetResult(0);
        // Turns the 2 x 2 positions into 4 rows of 3 channels, so that the softmax gets a matrix.
        qir::Tensor* reshaped = builder.CreateReshape(Shape(f32, {4, 3}), pooled)->GetResult(0);
        qir::Tensor* softmax =
            builder.CreateSoftMax(Shape(f32, {4, 3}), reshaped, 1.0F, 1)->GetResult(0);
        builder.SetOutput(pooled, 0, true);
        builder.SetOutput(softmax, 1, true);
        // Comes last because the values are drawn for the inputs that the graph has by now, x and
        // y.
        inputs = testing::RandomInputs(model.graph, 5);
    }

    // Expects the whole chain to end up in one compiled result. Call it only after a successful
    // Compile; the reference belongs to the model's environment.
    const dla::CompiledResult& OnlyResult() const {
        const auto& results =
            model.environment->GetCompiledNetwork()->GetEntryGraph().GetCompiledResults();
        EXPECT_EQ(results.size(), 1U);
        return *results.front();
    }

    GpuModel model;
    std::vector<testing::Array> inputs;
};

TEST_F(StoredNetworkTest, ARestoredNetworkRunsFromCallerBuffersAtAnyAddress) {
    ASSERT_EQ(model.Compile(inputs), compiler::Error::Success) << model.report.str();
    // Runs the network where it was compiled first, so that a later mismatch points to storing or
    // loading and not to the compilation.
    testing::ExpectNear(model.Run(inputs), model.expected, 1e-5);

    std::ostringstream stored;
    ASSERT_TRUE(model.environment->StoreCompiledNetwork(stored));
    // Declared before the restored environment and therefore destroyed after it, so the bytes stay
    // valid for as long as that environment exists.
    const std::string bytes = std::move(stored).str();
    std::vector<std::string> args = {"", "--no-parallel"};
    std::unique_ptr<Environment> restored = Environment::Create(ArrayRef<std::string>(args), false);
    ASSERT_TRUE(restored->LoadCompiledNetwork(bytes.data(), bytes.size()));

    // An offset of 3 is no multiple of the 4 bytes of a Float32, unlike the offset of 0.
    for (const size_t offset : {size_t{0}, size_t{3}}) {
        SCOPED_TRACE(offset);
        testing::ExpectNear(RunNetwork(*restored, inputs, model.outputShapes, offset),
                            model.expected, 1e-5);
    }
}

TEST_F(StoredNetworkTest, TheCodeBufferPutsOutputSlotsBeforeInputSlots) {
    ASSERT_EQ(model.Compile(inputs), compiler::Error::Success) << model.report.str();
    const dla::CompiledResult& result = OnlyResult();
    const DeviceMemoryManager& manager =
        model.environment->GetExecutor().GetDeviceMemoryManager(TargetId::GPU);
    const auto* code = static_cast<const uint8_t*>(result.GetCodeBuffer(manager, 0));
    ASSERT_NE(code, nullptr);

    // Copied out, because the byte pointer needn't be aligned for 32-bit words.
    uint32_t header[4];
    std::memcpy(header, code, sizeof(header));
    // Four header words take 16 bytes and the slots of two outputs and two inputs 8 bytes each, so
    // the first word holds 48, the offset just behind the slots.
    EXPECT_EQ(header[0], 16U + 8U * 4U);
    EXPECT_EQ(header[2], 2U);
    EXPECT_EQ(header[3], 2U);
    // Each slot receives the buffer of its tensor: output j at 16 + 8j, input i behind them.
    std::map<uint32_t, dla::MemoryMap::BufferType> slots;
    // The map sorts by offset, so the check below doesn't depend on the order in which the
    // bindings are listed.
    for (const dla::Binding& binding : result.GetCodeInfoTable()[0].mBindings.GetBindings()) {
        slots.emplace(binding.mOffset,
                      result.GetMemoryMap().QueryBufferInfo(binding.mObjId)->bufferType);
    }
    using BufferType = dla::MemoryMap::BufferType;
    // Also fails on a missing or an extra slot, since the match covers the whole map.
    EXPECT_THAT(slots, ::testing::ElementsAre(
                           std::pair(16U, BufferType::Output), std::pair(24U, BufferType::Output),
                           std::pair(32U, BufferType::Input), std::pair(40U, BufferType::Input)));
}

/// A GPU result whose code buffer a restored network brought in its static data.
class RestoredCodeTest : public StoredNetworkTest {
protected:
    // Takes the code and bindings of a real compilation, so that the tests start from a valid
    // buffer. The bytes are copied because the tests change them.
    void SetUp() override {
        ASSERT_EQ(model.Compile(inputs), compiler::Error::Success) << model.report.str();
        const dla::CompiledResult& compiled = OnlyResult();
        const DeviceMemoryManager& manager =
            model.environment->GetExecutor().GetDeviceMemoryManager(TargetId::GPU);
        const auto* code = static_cast<const uint8_t*>(compiled.GetCodeBuffer(manager, 0));
        bytes.assign(code, code + compiled.GetCodeBufferSize(0));
        bindings = compiled.GetCodeInfoTable()[0].mBindings;
    }

    // Presents the first `size` bytes as the static data of a new result and returns the device's
    // reason for refusing it, or nullopt if it is accepted. The size must not exceed that of
    // `bytes`, which the view refers to without owning it.
    std::optional<std::string> Check(size_t size) {
        dla::MemoryMap map;
        EXPECT_TRUE(map.MapCodeObjToHandle(kCode, size, dla::MemoryMap::kNoHandle));
        dla::CompiledResult result(TargetId::GPU, bindings, std::move(map),
                                   dla::IOOpndToTensorMap(), kCode);
        result.SetStaticData(
            {{kCode, std::string_view(reinterpret_cast<const char*>(bytes.data()), size)}});
        return device.IsCompiledResultIncompatible(result);
    }

    // Ties the memory map, the result and the static data together; all three have to name the
    // same object.
    static constexpr uint64_t kCode = 77;
    std::vector<uint8_t> bytes;
    dla::BindingTable bindings;
    DeviceOptions options{nullptr};
    // Has to be declared after the options, since members are initialized in the order of their
    // declaration.
    platforms::gpu::GPUDevice device{options};
};

// Gives the refusals below their meaning: the unchanged buffer passes, so it is the damage that is
// refused.
TEST_F(RestoredCodeTest, AnIntactBufferIsCompatible) {
    EXPECT_EQ(Check(bytes.size()), std::nullopt);
}

TEST_F(RestoredCodeTest, ATruncatedBufferIsRefused) {
    // Three cuts at three depths. Eight bytes less leaves the header and slots whole but the image
    // short, 20 bytes hold the header but not the size word at 48, and 3 bytes don't even hold the
    // first word.
    EXPECT_THAT(Check(bytes.size() - 8), Optional(HasSubstr("does not fit")));
    EXPECT_THAT(Check(20), Optional(HasSubstr("ends before its image size")));
    EXPECT_THAT(Check(3), Optional(HasSubstr("no room for its header")));
}

TEST_F(RestoredCodeTest, AFlippedBitIsRefusedByTheHeaderOrByTheLibrary) {
    // Header, four slots and the 4-byte image size: 16 + 32 + 4 = 52.
    const size_t imageStart = 16 + 8 * 4 + 4;
    // A bit of each header word, then bits spread over the image.
    std::vector<size_t> bits = {0, 8 * 8 + 1, 8 * 12 + 2, 8 * (imageStart - 4) + 3};
    // Steps by 37 bytes and 5 bits. As 5 and 8 have no common factor, the position within the byte
    // changes each time and goes through all eight before it repeats.
    for (size_t bit = 8 * imageStart; bit < 8 * bytes.size(); bit += 8 * 37 + 5) {
        bits.push_back(bit);
    }
    size_t refused = 0;
    for (const size_t bit : bits) {
        // Bit 98, for example, is bit 2 of byte 12, and flipping it turns an output or input count
        // of 2 into 6 on a little-endian host.
        bytes[bit / 8] ^= static_cast<uint8_t>(1U << (bit % 8));
        refused += Check(bytes.size()).has_value() ? 1 : 0;
        // The same flip again restores the byte, so each check sees exactly one wrong bit.
        bytes[bit / 8] ^= static_cast<uint8_t>(1U << (bit % 8));
    }
    // The header's words are always checked; a flip inside a constant of the image may pass.
    EXPECT_GE(refused, 4U);
    // Passes only if the loop left the buffer as it found it.
    EXPECT_EQ(Check(bytes.size()), std::nullopt);
}

}  // namespace
}  // namespace qavren::test
