/*
 * Turns networks into bytes and back, and decides whether a tensor or a whole network is well
 * formed. The readers and writers work in pairs that must handle the same fields in the same
 * order, because the stream carries no tags. ReadNetwork bounds the counts it reads and passes the
 * finished result to CheckNetwork, so a network it returns has passed the checks for tensors, ops
 * and wiring. CheckNetwork runs CheckTensor over the tensors before it walks the ops, since
 * CheckOp relies on sound tensors and on indices in range.
 */
#include "host/gpu/Network.h"

#include <cmath>
#include <limits>

namespace host::gpu {
namespace {

// Bounds on what an image may ask for, far above any real network.
constexpr uint64_t kMaxTensors = 1u << 20;
constexpr uint64_t kMaxOps = 1u << 20;
// Also bounds the network's own input and output lists.
constexpr uint64_t kMaxOperands = 1u << 16;
// The longest lists the op checks accept have ten entries: a pad, or a strided slice of rank 5.
constexpr uint64_t kMaxList = 64;
constexpr uint64_t kMaxScales = 1u << 20;
// Bounds a constant's size in an image and, in CheckTensor, a tensor's element count.
constexpr uint64_t kMaxBytes = uint64_t{1} << 40;

// Indexed by OpKind: both expand HOST_GPU_OPS, so a new op lands at the same place in each.
constexpr std::string_view kProfileNames[] = {
#define HOST_GPU_PROFILE_NAME(kind, adapter, profile) #profile,
    HOST_GPU_OPS(HOST_GPU_PROFILE_NAME)
#undef HOST_GPU_PROFILE_NAME
};

// The zero point must be a value its 8-bit type can hold. Types without an asymmetric encoding,
// floats included, must leave it at 0.
bool ZeroPointFits(const Tensor& tensor) {
    switch (tensor.type) {
        case DataType::kQuantUInt8Asymm:
            return tensor.zeroPoint >= 0 && tensor.zeroPoint <= 255;
        case DataType::kQuantInt8Asymm:
            return tensor.zeroPoint >= -128 && tensor.zeroPoint <= 127;
        default:
            return tensor.zeroPoint == 0;
    }
}

// The fixed fields take 53 bytes and each scale adds 4, so a tensor with 32 scales takes 181.
// ReadTensor must change together with this.
void WriteTensor(ByteWriter& writer, const Tensor& tensor) {
    writer.Put(static_cast<int32_t>(tensor.type));
    writer.Put(tensor.rank);
    writer.Put(tensor.dims);
    writer.Put(tensor.bytes);
    writer.PutArray(tensor.scales);
    writer.Put(tensor.zeroPoint);
    writer.Put(static_cast<uint8_t>(tensor.perChannel));
    writer.Put(tensor.constant);
}

std::optional<Tensor> ReadTensor(ByteReader& reader) {
    Tensor tensor;
    const std::optional<DataType> type = DataTypeOf(reader.Get<int32_t>());
    tensor.rank = reader.Get<uint32_t>();
    tensor.dims = reader.Get<std::array<uint32_t, kMaxRank>>();
    tensor.bytes = reader.Get<uint64_t>();
    tensor.scales = reader.GetArray<float>(kMaxScales);
    tensor.zeroPoint = reader.Get<int32_t>();
    // Read as a byte, not a bool, so that a value other than 0 or 1 can be refused below.
    const auto perChannel = reader.Get<uint8_t>();
    tensor.constant = reader.Get<int32_t>();
    // A failed reader gives zeros, and 0 is a valid type code, so the type alone would not reveal
    // a truncated tensor.
    if (!reader.Ok() || !type || perChannel > 1) {
        return std::nullopt;
    }
    tensor.type = *type;
    tensor.perChannel = perChannel != 0;
    return tensor;
}

// Takes 92 bytes plus 4 for each operand and list entry. The fixed arrays are stored whole,
// whatever the op uses of them.
void WriteOp(ByteWriter& writer, const Op& op) {
    writer.Put(static_cast<uint32_t>(op.kind));
    writer.Put(op.number);
    writer.PutArray(op.inputs);
    writer.PutArray(op.outputs);
    writer.Put(op.ints);
    writer.Put(op.floats);
    writer.PutArray(op.list);
}

std::optional<Op> ReadOp(ByteReader& reader) {
    Op op;
    const auto kind = reader.Get<uint32_t>();
    op.number = reader.Get<uint32_t>();
    op.inputs = reader.GetArray<uint32_t>(kMaxOperands);
    op.outputs = reader.GetArray<uint32_t>(kMaxOperands);
    op.ints = reader.Get<decltype(op.ints)>();
    op.floats = reader.Get<decltype(op.floats)>();
    op.list = reader.GetArray<int32_t>(kMaxList);
    // Tested before the cast, so that no op carries a kind outside the enumerators; kCount itself
    // is refused too. Parameter values are left to CheckOp.
    if (!reader.Ok() || kind >= static_cast<uint32_t>(OpKind::kCount)) {
        return std::nullopt;
    }
    op.kind = static_cast<OpKind>(kind);
    return op;
}

}  // namespace

// The codes have a gap at 6, so a range test would not do.
std::optional<DataType> DataTypeOf(int32_t code) {
    switch (code) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 7:
        case 8:
            return static_cast<DataType>(code);
        default:
            return std::nullopt;
    }
}

uint32_t ElementSize(DataType type) {
    switch (type) {
        case DataType::kFloat16:
        case DataType::kQuantInt16Symm:
            return 2;
        case DataType::kFloat32:
        case DataType::kInt32:
            return 4;
        case DataType::kQuantUInt8Asymm:
        case DataType::kBoolean:
        case DataType::kQuantInt8Symm:
        case DataType::kQuantInt8Asymm:
            return 1;
    }
    return 0;
}

bool IsQuantised(DataType type) {
    return type == DataType::kQuantUInt8Asymm || type == DataType::kQuantInt16Symm ||
           type == DataType::kQuantInt8Symm || type == DataType::kQuantInt8Asymm;
}

bool IsFloat(DataType type) {
    return type == DataType::kFloat16 || type == DataType::kFloat32;
}

uint64_t Tensor::Elements() const {
    uint64_t elements = 1;
    for (uint32_t axis = 0; axis < rank && axis < kMaxRank; ++axis) {
        elements *= dims[axis];
    }
    return elements;
}

// Per-channel scales run along the first dimension unless it is 1 and does not match their count.
// Weights of [32, 3, 3, 16] with 32 scales give axis 0; [1, 3, 3, 32] with 32 scales give axis 3.
// The rank must be at least 1.
uint32_t Tensor::ChannelAxis() const {
    return scales.size() != dims[0] && dims[0] == 1 ? rank - 1 : 0;
}

// Comparing the whole array works because CheckTensor requires zeros beyond the rank.
bool Tensor::SameShape(const Tensor& other) const {
    return rank == other.rank && dims == other.dims;
}

// The kind must be below kCount: the table has no entry for it.
std::string_view ProfileName(OpKind kind) {
    return kProfileNames[static_cast<uint32_t>(kind)];
}

std::optional<uint32_t> NormalizeAxis(int32_t axis, uint32_t rank) {
    // Widened to 64 bits so that a negative sum stays negative. With rank 4, -1 becomes 3, while
    // -5 becomes -1 and is refused.
    const int64_t normal = axis < 0 ? int64_t{axis} + rank : axis;
    if (normal < 0 || normal >= rank) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(normal);
}

bool Feeds(const Tensor& tensor, DataType type) {
    if (tensor.type == type && tensor.scales.empty()) {
        return true;
    }
    // A constant may be of another type, because its values are known and can be converted.
    // Booleans are left out, and an integer op gets no conversion.
    return tensor.IsConstant() && IsFloat(type) && tensor.type != DataType::kBoolean;
}

bool CheckTensor(const Tensor& tensor) {
    if (tensor.rank < 1 || tensor.rank > kMaxRank) {
        return false;
    }
    uint64_t elements = 1;
    for (uint32_t axis = 0; axis < kMaxRank; ++axis) {
        const uint32_t extent = tensor.dims[axis];
        // Extents within the rank must be nonzero, which lets the op checks divide by them; those
        // beyond it must be zero.
        if (axis >= tensor.rank ? extent != 0 : extent == 0) {
            return false;
        }
        if (axis < tensor.rank) {
            elements *= extent;
            if (elements > kMaxBytes) {
                return false;
            }
        }
    }
    if (tensor.bytes != elements * ElementSize(tensor.type)) {
        return false;
    }

    // Quantised types need scales. Of the others, Int32 alone may have them.
    if (IsQuantised(tensor.type) ? tensor.scales.empty()
                                 : !tensor.scales.empty() && tensor.type != DataType::kInt32) {
        return false;
    }
    for (const float scale : tensor.scales) {
        if (!std::isfinite(scale) || scale <= 0.0f) {
            return false;
        }
    }
    // Without the per-channel flag, one scale covers the tensor. With it, the count must equal the
    // channel extent: 5 scales on [1, 3, 3, 32] select axis 3, where 32 are wanted, and fail.
    const size_t wanted = tensor.perChannel ? tensor.dims[tensor.ChannelAxis()] : 1;
    return (tensor.scales.empty() || tensor.scales.size() == wanted) && ZeroPointFits(tensor);
}

bool CheckNetwork(const Network& network) {
    const size_t count = network.tensors.size();
    std::vector<bool> defined(count, false);
    for (const Tensor& tensor : network.tensors) {
        if (!CheckTensor(tensor)) {
            return false;
        }
        // Several tensors may share one constant, provided that its size matches each of them.
        if (tensor.IsConstant() &&
            (static_cast<size_t>(tensor.constant) >= network.constants.size() ||
             network.constants[tensor.constant].size() != tensor.bytes)) {
            return false;
        }
    }
    auto available = [&](uint32_t index) {
        return index < count && (defined[index] || network.tensors[index].IsConstant());
    };
    // Gives a tensor its single maker. A second definition, or one that targets a constant, fails,
    // so an input cannot be listed twice or overwritten by an op.
    auto define = [&](uint32_t index) {
        if (index >= count || defined[index] || network.tensors[index].IsConstant()) {
            return false;
        }
        defined[index] = true;
        return true;
    };

    for (const uint32_t input : network.inputs) {
        if (!define(input)) {
            return false;
        }
    }
    for (const Op& op : network.ops) {
        // Inputs are tested before the op's outputs are defined, so an op cannot consume its own
        // result or that of a later op.
        for (const uint32_t input : op.inputs) {
            if (!available(input)) {
                return false;
            }
        }
        for (const uint32_t output : op.outputs) {
            if (!define(output)) {
                return false;
            }
        }
        // Comes after the index tests because CheckOp looks its operands up without bounds checks.
        if (!CheckOp(network, op)) {
            return false;
        }
    }
    for (const uint32_t output : network.outputs) {
        if (!available(output)) {
            return false;
        }
    }
    return true;
}

// Applies no limits of its own: a network beyond the bounds above is written but not read back.
void WriteNetwork(ByteWriter& writer, const Network& network) {
    writer.Put(static_cast<uint64_t>(network.tensors.size()));
    for (const Tensor& tensor : network.tensors) {
        WriteTensor(writer, tensor);
    }
    writer.Put(static_cast<uint64_t>(network.constants.size()));
    for (const ConstantBytes& constant : network.constants) {
        writer.Put(static_cast<uint64_t>(constant.size()));
        writer.PutBytes(constant.data(), constant.size());
    }
    writer.Put(static_cast<uint64_t>(network.ops.size()));
    for (const Op& op : network.ops) {
        WriteOp(writer, op);
    }
    writer.PutArray(network.inputs);
    writer.PutArray(network.outputs);
}

std::optional<Network> ReadNetwork(ByteReader& reader) {
    Network network;
    // Each element takes at least one byte, so no count can be larger than what is left.
    const auto tensorCount = reader.Get<uint64_t>();
    if (tensorCount > kMaxTensors || tensorCount > reader.Remaining()) {
        return std::nullopt;
    }
    for (uint64_t index = 0; index < tensorCount; ++index) {
        std::optional<Tensor> tensor = ReadTensor(reader);
        if (!tensor) {
            return std::nullopt;
        }
        network.tensors.push_back(std::move(*tensor));
    }
    const auto constantCount = reader.Get<uint64_t>();
    // Constants may not outnumber tensors, which bounds the list without a limit of its own.
    if (constantCount > tensorCount || constantCount > reader.Remaining()) {
        return std::nullopt;
    }
    for (uint64_t index = 0; index < constantCount; ++index) {
        const auto bytes = reader.Get<uint64_t>();
        // Tested before the block is allocated, so a damaged size cannot ask for more memory than
        // the image has bytes.
        if (bytes > kMaxBytes || bytes > reader.Remaining()) {
            return std::nullopt;
        }
        ConstantBytes& constant = network.constants.emplace_back(static_cast<size_t>(bytes));
        reader.GetBytes(constant.data(), constant.size());
    }
    const auto opCount = reader.Get<uint64_t>();
    if (opCount > kMaxOps || opCount > reader.Remaining()) {
        return std::nullopt;
    }
    for (uint64_t index = 0; index < opCount && reader.Ok(); ++index) {
        std::optional<Op> op = ReadOp(reader);
        if (!op) {
            return std::nullopt;
        }
        network.ops.push_back(std::move(*op));
    }
    network.inputs = reader.GetArray<uint32_t>(kMaxOperands);
    network.outputs = reader.GetArray<uint32_t>(kMaxOperands);
    // The arrays come back empty when a read fails, which would look like a network without inputs
    // or outputs; the reader's state tells the two apart.
    if (!reader.Ok() || !CheckNetwork(network)) {
        return std::nullopt;
    }
    return network;
}

}  // namespace host::gpu
