#pragma once

// The computations of the ops. A kernel is made once, when its network is prepared: weights are
// converted and packed then, and the scratch it needs is known then.

#include <cstdint>
#include <functional>
#include <span>

#include "host/gpu/Network.h"

namespace host::xelq {

using gpu::DataType;
using gpu::Network;
using gpu::Op;
using gpu::Tensor;

/// Runs one op: its inputs and outputs in op order, and scratch of the size it asked for,
/// aligned to 64 bytes.
using Kernel = std::function<void(std::span<const void* const> inputs,
                                  std::span<void* const> outputs, void* scratch)>;

/// Gives the op's constant inputs in the type that the kernel computes in.
class ConstantSource {
public:
    virtual ~ConstantSource() = default;
    /// The values of constant tensor `index` converted to `type`, dequantised where quantised;
    /// they live as long as the prepared network.
    virtual const void* As(uint32_t index, DataType type) = 0;
};

struct KernelPlan {
    Kernel kernel;
    uint64_t scratchBytes = 0;
};

/// The op must have passed CheckOp.
KernelPlan MakeKernel(const Network& network, const Op& op, ConstantSource& constants);

// The families, each in its own file.
KernelPlan MakeElementwiseKernel(const Network& network, const Op& op);
KernelPlan MakeMovementKernel(const Network& network, const Op& op);
KernelPlan MakeConvolutionKernel(const Network& network, const Op& op, ConstantSource& constants);
KernelPlan MakeReductionKernel(const Network& network, const Op& op);

/// Converts `count` values of a tensor of `from`'s type, with its scales, to `type`.
void ConvertValues(const Tensor& from, const void* source, DataType type, void* destination);

}  // namespace host::xelq
