// A convolution whose 16-bit filter is gigabytes, of the C interface: the accelerator takes it
// while its packed form has a size of 32 bits, and refuses it beyond.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "qavren/Qavren.h"
#include "tests/proprietary/krix/KrixRun.h"

namespace qavren::test {
namespace {

/// Zeroed memory mapped without being committed, so that a filter of gigabytes costs no more
/// than the pages that are read.
class ZeroPages {
public:
    explicit ZeroPages(size_t size)
        : mSize(size),
          mAddress(
              mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)) {}
    ~ZeroPages() {
        if (mAddress != MAP_FAILED) {
            munmap(mAddress, mSize);
        }
    }
    ZeroPages(const ZeroPages&) = delete;
    ZeroPages& operator=(const ZeroPages&) = delete;

    const void* Get() const { return mAddress != MAP_FAILED ? mAddress : nullptr; }

private:
    size_t mSize;
    void* mAddress;
};

/// Whether the accelerator takes a 16-bit convolution of a plane of `height` x `width` x
/// `channels` into one of 1 x 1 x `units` at `stride`, whose filter is all zeros.
bool IsConvolutionSupported(uint32_t height, uint32_t width, uint32_t channels, uint32_t units,
                            const ZeroPages& filter, int32_t stride = 1) {
    QavrenModel* model = nullptr;
    EXPECT_EQ(QavrenModel_create(&model), QAVREN_SUCCESS);
    const uint32_t inputDims[] = {1, height, width, channels};
    const uint32_t filterDims[] = {units, height, width, channels};
    const uint32_t biasDims[] = {units};
    const uint32_t outputDims[] = {1, 1, 1, units};
    const QavrenOperandType scalar = {QAVREN_INT32, 0, nullptr, 0.0f, 0};
    const QavrenOperandType operands[] = {
        {QAVREN_TENSOR_QUANT16_SYMM, 4, inputDims, kScale, 0},
        {QAVREN_TENSOR_QUANT16_SYMM, 4, filterDims, 0.0078125f, 0},
        {QAVREN_TENSOR_INT32, 1, biasDims, kScale * 0.0078125f, 0},
        scalar,
        scalar,
        scalar,
        scalar,
        scalar,
        scalar,
        scalar,
        {QAVREN_TENSOR_QUANT16_SYMM, 4, outputDims, 0.25f, 0},
    };
    for (const QavrenOperandType& operand : operands) {
        QavrenModel_addOperand(model, &operand);
    }
    const std::vector<int32_t> bias(units, 0);
    QavrenModel_setOperandValue(model, 1, filter.Get(),
                                uint64_t{units} * height * width * channels * 2);
    QavrenModel_setOperandValue(model, 2, bias.data(), bias.size() * sizeof(int32_t));
    const int32_t scalars[] = {0, 0, 0, 0, stride, stride, QAVREN_FUSED_NONE};
    for (uint32_t k = 0; k < 7; ++k) {
        QavrenModel_setOperandValue(model, 3 + k, &scalars[k], sizeof(int32_t));
    }
    const uint32_t inputs[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const uint32_t output = 10;
    QavrenModel_addOperation(model, QAVREN_CONV_2D, 10, inputs, 1, &output);
    const uint32_t modelInput = 0;
    QavrenModel_identifyInputsAndOutputs(model, 1, &modelInput, 1, &output);
    EXPECT_EQ(QavrenModel_finish(model), QAVREN_SUCCESS);
    const QavrenDevice* const krix = KrixDevice();
    bool supported = false;
    EXPECT_EQ(QavrenModel_getSupportedOperationsForDevices(model, &krix, 1, &supported),
              QAVREN_SUCCESS);
    QavrenModel_free(model);
    return supported;
}

// The filter packs each 16 output channels of a 16 x 16 window of 128 channels into 2 x 256 x
// 16 x 128 bytes: 4,095 of them are 2^32 - 2^20 bytes, 4,096 are 2^32, which 32 bits cannot
// count.
TEST(KRIXPackedFilterSize, IsRefusedBeyond32Bits) {
    const ZeroPages filter(uint64_t{65535} * 256 * 128 * 2);
    ASSERT_NE(filter.Get(), nullptr);
    EXPECT_TRUE(IsConvolutionSupported(16, 16, 128, 65520, filter));
    EXPECT_FALSE(IsConvolutionSupported(16, 16, 128, 65535, filter));
}

// A stride beyond the window grows it to the stride with zeros before packing: a window of 1 x 2
// at a stride of 8 packs as one of 8 x 8, 2 x 64 x 16 x 512 bytes for each 16 output channels,
// 2^32 for 65,535 of them, where at a stride of 1 it packs to a thirty-second of that.
TEST(KRIXPackedFilterSize, CountsTheWindowThatTheStrideGrows) {
    const ZeroPages filter(uint64_t{65535} * 2 * 512 * 2);
    ASSERT_NE(filter.Get(), nullptr);
    EXPECT_TRUE(IsConvolutionSupported(1, 2, 512, 65535, filter));
    EXPECT_FALSE(IsConvolutionSupported(1, 2, 512, 65535, filter, 8));
}

}  // namespace
}  // namespace qavren::test
