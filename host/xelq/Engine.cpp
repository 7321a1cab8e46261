/*
 * Turns a checked network into a list of steps, one per op, and runs them over one aligned arena.
 * The constructor makes the kernels in op order, then Plan gives the tensors their offsets and
 * allocates the arena, with kernel scratch behind the tensors. Run copies the host's inputs in,
 * calls the kernels in the same order and copies the outputs back. A step finds its op by index,
 * so mSteps and the network's ops must stay parallel.
 */
#include "host/xelq/Engine.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

namespace host::xelq {
namespace {

constexpr uint64_t kAlignment = 64;

// Rounds up to a multiple of 64: 0 stays 0, 1 and 64 give 64, 65 gives 128.
uint64_t Aligned(uint64_t bytes) {
    return (bytes + kAlignment - 1) / kAlignment * kAlignment;
}

// The size is rounded because aligned_alloc wants a multiple of the alignment; the minimum of 1
// turns an empty request into 64 bytes.
uint8_t* AllocateArena(uint64_t bytes) {
    return static_cast<uint8_t*>(
        std::aligned_alloc(kAlignment, Aligned(std::max<uint64_t>(bytes, 1))));
}

void FreeArena(uint8_t* arena) {
    std::free(arena);
}

}  // namespace

/// Constants in the types that kernels ask for, each converted once.
class PreparedNetwork::Constants : public ConstantSource {
public:
    explicit Constants(const Network& network) : mNetwork(network) {}

    // The pointers stay valid while this object lives: map nodes do not move when others are
    // inserted, and a filled vector is not resized again. Steps rely on this, as they keep the
    // pointers.
    const void* As(uint32_t index, DataType type) override {
        std::vector<uint8_t>& values = mValues[{index, type}];
        if (values.empty()) {
            const Tensor& tensor = mNetwork.tensors[index];
            // The extra 64 bytes cover the up to 63 that Align skips. They also keep the vector
            // non-empty for a tensor without elements, so that an empty vector means not yet
            // converted.
            values.resize(tensor.Elements() * gpu::ElementSize(type) + kAlignment);
            ConvertValues(tensor, mNetwork.constants[tensor.constant].data(), type, Align(values));
        }
        return Align(values);
    }

private:
    /// Vectors of bytes give no alignment; their first aligned byte does.
    static void* Align(std::vector<uint8_t>& values) {
        const auto address = reinterpret_cast<uintptr_t>(values.data());
        return values.data() + (Aligned(address) - address);
    }

    const Network& mNetwork;
    std::map<std::pair<uint32_t, DataType>, std::vector<uint8_t>> mValues;
};

// A kind without a case goes to the reduction family, as kArgMinMax does, so a new kind of another
// family needs its own case.
KernelPlan MakeKernel(const Network& network, const Op& op, ConstantSource& constants) {
    switch (op.kind) {
        case gpu::OpKind::kActivation:
        case gpu::OpKind::kAddition:
        case gpu::OpKind::kDivision:
        case gpu::OpKind::kMaximum:
        case gpu::OpKind::kMinimum:
        case gpu::OpKind::kMultiplication:
        case gpu::OpKind::kSubtraction:
        case gpu::OpKind::kElementwiseUnary:
        case gpu::OpKind::kPrelu:
        case gpu::OpKind::kDequantize:
            return MakeElementwiseKernel(network, op);
        case gpu::OpKind::kReshape:
        case gpu::OpKind::kConcat:
        case gpu::OpKind::kSplit:
        case gpu::OpKind::kTranspose:
        case gpu::OpKind::kStridedSlice:
        case gpu::OpKind::kPad:
        case gpu::OpKind::kSpaceToDepth:
        case gpu::OpKind::kDepthToSpace:
        case gpu::OpKind::kSpaceToBatch:
        case gpu::OpKind::kBatchToSpace:
            return MakeMovementKernel(network, op);
        case gpu::OpKind::kConv2d:
        case gpu::OpKind::kGroupedConv2d:
        case gpu::OpKind::kDepthwiseConv2d:
        case gpu::OpKind::kTransposeConv2d:
        case gpu::OpKind::kFullyConnected:
            return MakeConvolutionKernel(network, op, constants);
        default:
            return MakeReductionKernel(network, op);
    }
}

PreparedNetwork::PreparedNetwork(std::shared_ptr<const Network> network)
    : mNetwork(std::move(network)),
      mConstants(std::make_unique<Constants>(*mNetwork)),
      mArena(nullptr, FreeArena) {
    const Network& net = *mNetwork;
    for (const Op& op : net.ops) {
        KernelPlan plan = MakeKernel(net, op, *mConstants);
        // Steps run one after another and share one scratch area, so the largest request is
        // enough.
        mScratchBytes = std::max(mScratchBytes, plan.scratchBytes);
        Step step{.kernel = std::move(plan.kernel),
                  .name = std::to_string(op.number) + "_" + std::string(gpu::ProfileName(op.kind))};
        // Constant inputs in the type the op computes in: that of its first output, except for
        // the ops whose inputs keep their own type.
        const DataType type = net.tensors[op.outputs[0]].type;
        const bool ownType =
            op.kind == gpu::OpKind::kDequantize || op.kind == gpu::OpKind::kArgMinMax;
        for (const uint32_t input : op.inputs) {
            const Tensor& tensor = net.tensors[input];
            const bool weight =
                (op.kind == gpu::OpKind::kConv2d || op.kind == gpu::OpKind::kGroupedConv2d ||
                 op.kind == gpu::OpKind::kDepthwiseConv2d ||
                 op.kind == gpu::OpKind::kTransposeConv2d ||
                 op.kind == gpu::OpKind::kFullyConnected) &&
                input != op.inputs[0];
            if (!tensor.IsConstant()) {
                // Null tells Run to look up the arena address, which does not exist until Plan has
                // run.
                step.inputs.push_back(nullptr);
            } else if (ownType || weight) {  // weights were packed with the kernel
                step.inputs.push_back(net.constants[tensor.constant].data());
            } else {
                step.inputs.push_back(mConstants->As(input, type));
            }
        }
        mSteps.push_back(std::move(step));
    }
    Plan();
}

// Defined here, where Constants is a complete type, because the unique_ptr that holds it must be
// able to delete it.
PreparedNetwork::~PreparedNetwork() = default;

/// Places every tensor that is no constant in the arena, reusing the space of tensors that no
/// later step reads. Network inputs and outputs live through the whole run.
void PreparedNetwork::Plan() {
    const Network& net = *mNetwork;
    const size_t count = net.tensors.size();
    const int64_t end = static_cast<int64_t>(net.ops.size());
    // Lifetimes are counted in steps: -1 is before the first op and `end` after the last. A
    // `first` of end + 1 marks a tensor that nothing makes, which keeps it out of the arena.
    std::vector<int64_t> first(count, end + 1);
    std::vector<int64_t> last(count, -1);
    for (const uint32_t input : net.inputs) {
        first[input] = -1;
        last[input] = end;
    }
    for (int64_t step = 0; step < end; ++step) {
        for (const uint32_t input : net.ops[step].inputs) {
            last[input] = std::max(last[input], step);
        }
        for (const uint32_t output : net.ops[step].outputs) {
            first[output] = step;
            // An output that no step reads still needs its space while its own kernel writes it.
            last[output] = std::max(last[output], step);
        }
    }
    for (const uint32_t output : net.outputs) {
        last[output] = end;
    }

    struct Block {
        uint64_t offset, bytes;
        int64_t last;
    };
    std::vector<Block> blocks;
    std::vector<uint32_t> order;
    for (uint32_t tensor = 0; tensor < count; ++tensor) {
        if (!net.tensors[tensor].IsConstant() && first[tensor] <= end) {
            order.push_back(tensor);
        }
    }
    // In order of creation, a block that is dead for one tensor is dead for all that follow, so
    // the loop below can drop it for good. Ties keep index order.
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return first[a] < first[b]; });
    mOffsets.assign(count, 0);
    uint64_t top = 0;
    for (const uint32_t tensor : order) {
        const uint64_t bytes = Aligned(net.tensors[tensor].bytes);
        // Blocks still live when this tensor is made, by offset; take the first gap that fits.
        std::vector<Block> live;
        for (const Block& block : blocks) {
            // A tensor last read in step 3 still counts as live for one made in step 3. With >
            // instead, a kernel's output could overlap the input it is reading.
            if (block.last >= first[tensor]) {
                live.push_back(block);
            }
        }
        std::sort(live.begin(), live.end(),
                  [](const Block& a, const Block& b) { return a.offset < b.offset; });
        // With live blocks at 0 to 64 and 128 to 192, a tensor of 64 bytes lands at 64, in the
        // gap. One of 128 bytes does not fit there and lands at 192.
        uint64_t offset = 0;
        for (const Block& block : live) {
            if (block.offset >= offset + bytes) {
                break;
            }
            offset = std::max(offset, block.offset + block.bytes);
        }
        mOffsets[tensor] = offset;
        top = std::max(top, offset + bytes);
        live.push_back({offset, bytes, last[tensor]});
        blocks = std::move(live);
    }
    // The sum of rounded sizes is a multiple of 64, which gives kernels the aligned scratch they
    // are promised.
    mScratchOffset = top;
    mArena.reset(AllocateArena(top + Aligned(mScratchBytes)));
}

// Meant for tensors placed by Plan. A constant's offset stays 0, so its result here would point at
// the arena's start, not at its values.
void* PreparedNetwork::TensorData(uint32_t tensor) const {
    return mArena.get() + mOffsets[tensor];
}

void PreparedNetwork::Run(std::span<const void* const> inputs, std::span<void* const> outputs,
                          std::vector<OpTime>* times) {
    const Network& net = *mNetwork;
    for (size_t position = 0; position < net.inputs.size(); ++position) {
        const uint32_t tensor = net.inputs[position];
        std::memcpy(TensorData(tensor), inputs[position], net.tensors[tensor].bytes);
    }
    void* scratch = mArena.get() + mScratchOffset;
    for (size_t index = 0; index < mSteps.size(); ++index) {
        const Step& step = mSteps[index];
        const Op& op = net.ops[index];
        // The pointer lists are members so that their capacity is reused from op to op; this is
        // one reason why runs must not overlap.
        mInputPointers.clear();
        for (size_t slot = 0; slot < step.inputs.size(); ++slot) {
            mInputPointers.push_back(step.inputs[slot] != nullptr ? step.inputs[slot]
                                                                  : TensorData(op.inputs[slot]));
        }
        mOutputPointers.clear();
        for (const uint32_t output : op.outputs) {
            mOutputPointers.push_back(TensorData(output));
        }
        const auto start = std::chrono::steady_clock::now();
        step.kernel(mInputPointers, mOutputPointers, scratch);
        if (times != nullptr) {
            const std::chrono::duration<double, std::milli> spent =
                std::chrono::steady_clock::now() - start;
            times->push_back({step.name, spent.count()});
        }
    }
    for (size_t position = 0; position < net.outputs.size(); ++position) {
        const uint32_t tensor = net.outputs[position];
        const Tensor& output = net.tensors[tensor];
        // An output may be a constant that no kernel writes; its bytes then come straight from the
        // network.
        const void* data =
            output.IsConstant() ? net.constants[output.constant].data() : TensorData(tensor);
        std::memcpy(outputs[position], data, output.bytes);
    }
}

}  // namespace host::xelq
