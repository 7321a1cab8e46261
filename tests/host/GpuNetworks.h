#pragma once

// Small GPU networks for the tests: records, the recording sequence that the library follows,
// replay through the GPU library's entries, and plain loops that compute the expected values.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "qavren/platform/ArmnnAdapter.h"
#include "qavren/platform/Xelq.h"

namespace qavren::test {

using Values = std::vector<float>;

/// A Float32 tensor record; with `data`, a constant.
tensor_info Record(uint64_t id, std::vector<uint32_t> dims, const void* data = nullptr);

struct GpuGraph {
    std::vector<tensor_info> inputs;   ///< In binding order.
    std::vector<tensor_info> outputs;  ///< In binding order.
    std::function<bool(armnn_network*)> build;
};

/// Records the graph as the library does and returns the saved image; empty on a failure.
std::vector<uint8_t> RecordImage(const GpuGraph& graph);

/// A loaded image and its handle, INIT run; END runs at the end of the scope.
class Replay {
public:
    explicit Replay(std::span<const uint8_t> image);
    Replay(const Replay&) = delete;
    Replay& operator=(const Replay&) = delete;
    ~Replay();

    bool Loaded() const { return mRoot != nullptr; }
    /// Runs EXECUTE with the inputs copied to buffers `shift` bytes past an aligned address;
    /// empty on a failure.
    std::vector<Values> Run(const std::vector<Values>& inputs,
                            const std::vector<size_t>& outputElements, size_t shift = 0);
    XelQ_Handle_s* Handle() const { return mHandle; }
    XelQ_TreeNode_s* Root() const { return mRoot; }

private:
    XelQ_Handle_s* mHandle = nullptr;
    XelQ_TreeNode_s* mRoot = nullptr;
};

/// NHWC tensors of the plain evaluator.
struct Plain {
    std::vector<uint32_t> dims;
    Values values;

    float& At(uint32_t n, uint32_t y, uint32_t x, uint32_t c) {
        return values[((n * dims[1] + y) * dims[2] + x) * dims[3] + c];
    }
    float At(uint32_t n, int64_t y, int64_t x, uint32_t c) const {
        if (y < 0 || x < 0 || y >= dims[1] || x >= dims[2]) {
            return 0.0f;
        }
        return values[((n * dims[1] + y) * dims[2] + x) * dims[3] + c];
    }
};

struct ConvShape {
    uint32_t top = 0, right = 0, bottom = 0, left = 0;
    uint32_t strideX = 1, strideY = 1, dilationX = 1, dilationY = 1;
    uint32_t groups = 1;
    bool depthwise = false;
};

// The convolutions and the pool compute in Float32 in the GPU library's one order of
// operations, so that its results match them bit for bit on every processor.

/// Filters [O, H, W, I / groups], or [1, H, W, C * m] for a depthwise one. Each output is its
/// bias plus the products of its taps, added one at a time in (ky, kx, channel) order.
Plain PlainConvolution(const Plain& input, const Plain& filters, const Values& bias,
                       const ConvShape& shape);
/// Filters [O, H, W, I]; the output has `outputDims`, and input pixel (y, x) lands on output
/// pixel (y * stride - top, x * stride - left) with tap (0, 0). Each output is its bias plus
/// the contribution of each input pixel, in raster order, and each tap, in (ky, kx) order,
/// every contribution a sum over the input channels.
Plain PlainTransposedConvolution(const Plain& input, const Plain& filters, const Values& bias,
                                 const std::vector<uint32_t>& outputDims, uint32_t top,
                                 uint32_t left, uint32_t stride);
/// Each output is the sum of the window's inputs in (ky, kx) order, padding left out, divided
/// by their count.
Plain PlainAveragePool(const Plain& input, uint32_t size, uint32_t stride, uint32_t pad);
/// Broadcasts from the right; both ranks given by their dims.
Values PlainBinary(const Values& a, const std::vector<uint32_t>& aDims, const Values& b,
                   const std::vector<uint32_t>& bDims, const std::function<float(float, float)>& f);
Values PlainSoftmax(const Values& values, uint32_t depth);

/// Values with no pattern a mistake could match.
Values Ramp(size_t count, float scale, float offset = 0.0f);

}  // namespace qavren::test
