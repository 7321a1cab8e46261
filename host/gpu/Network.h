#pragma once

// The networks that the adapter builds and the GPU library runs: tensors, constants and an op
// list, with their byte form and the one set of checks that the adapter's checks and builders
// and the image loader all apply.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "host/gpu/Blocks.h"
#include "host/gpu/Bytes.h"

namespace host::gpu {

/// The element types, numbered as the adapter's records number them.
enum class DataType : int32_t {
    kFloat16 = 0,
    kFloat32 = 1,
    kQuantUInt8Asymm = 2,
    kInt32 = 3,
    kBoolean = 4,
    kQuantInt16Symm = 5,
    kQuantInt8Symm = 7,
    kQuantInt8Asymm = 8,
};

/// Null for a code that names no type.
std::optional<DataType> DataTypeOf(int32_t code);
uint32_t ElementSize(DataType type);
bool IsQuantised(DataType type);
bool IsFloat(DataType type);

constexpr uint32_t kMaxRank = 5;

struct Tensor {
    DataType type = DataType::kFloat32;
    uint32_t rank = 1;
    std::array<uint32_t, kMaxRank> dims{};
    uint64_t bytes = 0;
    std::vector<float> scales;  ///< Empty when not quantised.
    int32_t zeroPoint = 0;
    bool perChannel = false;
    int32_t constant = -1;  ///< Index into `Network::constants`, or -1.

    uint64_t Elements() const;
    bool IsConstant() const { return constant >= 0; }
    /// The dimension that per-channel scales run along.
    uint32_t ChannelAxis() const;
    bool SameShape(const Tensor& other) const;
};

// The ops: enumerator, adapter name, name in profiles (one word, no underscore).
#define HOST_GPU_OPS(X)                                   \
    X(Activation, activation, Activation)                 \
    X(Addition, addition, Addition)                       \
    X(ArgMinMax, arg_min_max, ArgMinMax)                  \
    X(BatchToSpace, batch_to_space, BatchToSpace)         \
    X(Concat, concat, Concat)                             \
    X(Conv2d, conv2d, Conv2d)                             \
    X(DepthToSpace, depth_to_space, DepthToSpace)         \
    X(Dequantize, dequantize, Dequantize)                 \
    X(Division, division, Division)                       \
    X(DepthwiseConv2d, dw_conv2d, DepthwiseConv2d)        \
    X(ElementwiseUnary, elementwise_unary, Unary)         \
    X(FullyConnected, fully_connected, FullyConnected)    \
    X(GroupedConv2d, grouped_conv2d, GroupedConv2d)       \
    X(InstanceNorm, instance_norm, InstanceNorm)          \
    X(Maximum, maximum, Maximum)                          \
    X(Mean, mean, Mean)                                   \
    X(Minimum, minimum, Minimum)                          \
    X(Multiplication, mul, Multiplication)                \
    X(Pad, pad, Pad)                                      \
    X(Pooling, pooling, Pooling2d)                        \
    X(Prelu, prelu, Prelu)                                \
    X(Reshape, reshape, Reshape)                          \
    X(Resize, resize, Resize)                             \
    X(Softmax, softmax, Softmax)                          \
    X(SpaceToBatch, space_to_batch, SpaceToBatch)         \
    X(SpaceToDepth, space_to_depth, SpaceToDepth)         \
    X(Split, split, Split)                                \
    X(StridedSlice, strided_slice, StridedSlice)          \
    X(Subtraction, sub, Subtraction)                      \
    X(TransposeConv2d, transpose_conv2d, TransposeConv2d) \
    X(Transpose, transpose, Transpose)

enum class OpKind : uint32_t {
#define HOST_GPU_ENUMERATOR(kind, adapter, profile) k##kind,
    HOST_GPU_OPS(HOST_GPU_ENUMERATOR)
#undef HOST_GPU_ENUMERATOR
        kCount
};

std::string_view ProfileName(OpKind kind);

/// Places of the parameters in `Op::ints`.
namespace param {
// Convolutions and pooling.
constexpr int kPadLeft = 0, kPadRight = 1, kPadTop = 2, kPadBottom = 3;
constexpr int kStrideX = 4, kStrideY = 5, kDilationX = 6, kDilationY = 7, kGroups = 8;
constexpr int kPoolKind = 8, kPoolWidth = 9, kPoolHeight = 10;
// Everything else uses the first places.
constexpr int kFunction = 0;  ///< activation, arg min/max, unary operation, resize method, pool
constexpr int kAxis = 1;      ///< arg min/max, concat, split, softmax
constexpr int kKeepDims = 0;  ///< mean
constexpr int kBlock = 0;     ///< depth/space
constexpr int kBlockY = 0, kBlockX = 1, kCropTop = 2, kCropBottom = 3, kCropLeft = 4,
              kCropRight = 5;           ///< batch/space
constexpr int kWidth = 1, kHeight = 2;  ///< resize
// Floats.
constexpr int kA = 0, kB = 1;  ///< activation; softmax beta is kA; pad value is kA
constexpr int kGamma = 0, kBeta = 1, kEpsilon = 2;
}  // namespace param

/// One op. `list` holds the axes of a mean, the pads of a pad, the permutation of a transpose,
/// and the begins then the strides of a strided slice.
struct Op {
    OpKind kind = OpKind::kCount;
    uint32_t number = 0;  ///< Its place among the adapter's op builder calls; names it.
    std::vector<uint32_t> inputs;
    std::vector<uint32_t> outputs;
    std::array<int32_t, 12> ints{};
    std::array<float, 3> floats{};
    std::vector<int32_t> list;
};

struct Network {
    std::vector<Tensor> tensors;
    std::vector<ConstantBytes> constants;
    std::vector<Op> ops;
    std::vector<uint32_t> inputs;   ///< By binding position.
    std::vector<uint32_t> outputs;  ///< By binding position.
};

/// `axis` counted from the front, when it is in [-rank, rank).
std::optional<uint32_t> NormalizeAxis(int32_t axis, uint32_t rank);

/// Whether `tensor` can feed an op that computes in `type`: a tensor of exactly that type
/// without scales, or a constant that the replay converts (dequantising it where it is
/// quantised) to a Float16 or Float32 `type`.
bool Feeds(const Tensor& tensor, DataType type);

/// Whether the tensor on its own is well formed: type, rank, extents, size and scales.
bool CheckTensor(const Tensor& tensor);

/// Whether `op` over the tensors of `network` is one that the replay computes. The tensors
/// themselves must have passed CheckTensor, and the op's indices must be in range.
bool CheckOp(const Network& network, const Op& op);

/// Whether the whole network is sound: every tensor and op, constant sizes, each tensor made
/// once and before use, inputs and outputs known.
bool CheckNetwork(const Network& network);

void WriteNetwork(ByteWriter& writer, const Network& network);
/// Null when the bytes are not a sound network.
std::optional<Network> ReadNetwork(ByteReader& reader);

}  // namespace host::gpu
