#pragma once

// The node program of a QVM compiled result: one code object of packed node records that the
// code generator writes and the QVM device walks. All fields are little-endian and are read and
// written through memcpy, so a record may sit at any address.
//
// A node is a header (kind, input count, output count, parameter and a kind-specific extension),
// then one 16-byte entry per output, then one per input. An entry holds the address of a memory
// object, patched in by the result's binding table, and the object's id.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "qavren/common/Unaligned.h"
#include "qavren/qir/Dimensions.h"
#include "qavren/qir/Layer.h"

namespace qavren::platforms::qvm {

enum class NodeKind : uint16_t {
#define QAVREN_QVM_NODE(number, kind, record, layerKind, entries) kind = number,
#include "qavren/platforms/qvm/QVMNodeKinds.def"
#undef QAVREN_QVM_NODE
};

inline constexpr uint16_t kLastNodeKind = [] {
    uint16_t last = 0;
#define QAVREN_QVM_NODE(number, kind, record, layerKind, entries) \
    last = number > last ? number : last;
#include "qavren/platforms/qvm/QVMNodeKinds.def"
#undef QAVREN_QVM_NODE
    return last;
}();
inline constexpr uint32_t kEntrySize = 16;
inline constexpr uint32_t kNodeAlignment = 8;

/// The inputs and outputs that a node of a kind may have.
enum class NodeEntries : uint8_t {
    AnyEntries,
    OneInOneOut,
    TwoInOneOut,
    OneInNoneOut,
    AtLeastOneInput,
    NoFewerInputsThanOutputs,
};

/// The header size of a kind, from its record; 0 for a kind above kLastNodeKind.
constexpr uint32_t GetHeaderSize(uint16_t kind);

constexpr uint64_t AlignNode(uint64_t size) {
    return (size + kNodeAlignment - 1) / kNodeAlignment * kNodeAlignment;
}

/// Data-type conversion of Cast and CastRelayout nodes.
enum class CastMode : uint16_t {
    Copy = 0,
    Float32ToFloat16 = 1,
    Float16ToFloat32 = 2,
};

/// The mode for converting `from` into `to`: Copy for every pair other than Float16 and Float32.
CastMode GetCastMode(qir::DataType from, qir::DataType to);

struct ElementSizes {
    uint32_t input;
    uint32_t output;
};

/// The element sizes a Cast or CastRelayout node reads and writes: set by its mode, and for a
/// copy by the input's type.
ElementSizes ElementSizesOf(uint16_t mode, qir::DataType input);

/// The dimensions as N, H, W, C, in which the node's pitches are given.
qir::Dimensions To4D(const qir::Dimensions& dims);

/// Eight u32 values, innermost first. Its rank is the number of leading non-zero values.
struct EightValues {
    uint32_t values[8] = {};

    uint32_t GetRank() const;
    uint32_t operator[](size_t index) const { return values[index]; }
    bool operator==(const EightValues&) const = default;
};

/// Element strides of a stored tensor: 1, C, C x W, C x W x H, C x W x H x B.
struct Pitch : EightValues {
    Pitch() = default;
    Pitch(const qir::Pitch& pitch, uint32_t batch);
};

struct Dimensions : EightValues {};

/// "Pitch: <" each value of the rank and ", ", then ">".
std::ostream& operator<<(std::ostream& out, const Pitch& pitch);
/// "Dimensions: [" each value of the rank and ", ", then "]".
std::ostream& operator<<(std::ostream& out, const Dimensions& dims);

/// A view of one node record in a code buffer, which outlives it.
class QVMNode {
public:
    struct Entry {
        uint64_t address;
        uint64_t id;
    };

    explicit QVMNode(void* start) : mStart(static_cast<uint8_t*>(start)) {}

    /// Writes the input and output counts of the layer.
    void Init(const qir::Layer& layer);

    uint8_t* GetStart() const { return mStart; }
    NodeKind GetKind() const { return static_cast<NodeKind>(GetRawKind()); }
    uint16_t GetRawKind() const { return LoadUnaligned<uint16_t>(mStart); }
    uint16_t GetInputCount() const { return LoadUnaligned<uint16_t>(mStart + 2); }
    uint16_t GetOutputCount() const { return LoadUnaligned<uint16_t>(mStart + 4); }
    uint16_t GetParameter() const { return LoadUnaligned<uint16_t>(mStart + 6); }
    void SetKind(NodeKind kind) { StoreUnaligned(mStart, static_cast<uint16_t>(kind)); }
    void SetParameter(uint16_t parameter) { StoreUnaligned(mStart + 6, parameter); }

    uint32_t GetHeaderSize() const { return qvm::GetHeaderSize(GetRawKind()); }
    uint32_t GetOutputOffset(uint32_t index) const { return GetHeaderSize() + kEntrySize * index; }
    uint32_t GetInputOffset(uint32_t index) const {
        return GetHeaderSize() + kEntrySize * (GetOutputCount() + index);
    }
    /// From the node's own kind and counts.
    uint64_t GetPhysicalSize() const {
        return GetHeaderSize() + uint64_t{kEntrySize} * (GetInputCount() + GetOutputCount());
    }

    Entry GetInput(uint32_t index) const { return LoadEntry(GetInputOffset(index)); }
    Entry GetOutput(uint32_t index) const { return LoadEntry(GetOutputOffset(index)); }
    /// The data address of an entry, as the binding wrote it.
    uint8_t* GetInputData(uint32_t index) const { return AsPointer(GetInput(index).address); }
    uint8_t* GetOutputData(uint32_t index) const { return AsPointer(GetOutput(index).address); }
    void SetInputId(uint32_t index, uint64_t id) {
        StoreUnaligned(At(GetInputOffset(index)) + 8, id);
    }
    void SetOutputId(uint32_t index, uint64_t id) {
        StoreUnaligned(At(GetOutputOffset(index)) + 8, id);
    }

    /// Writer side: where the node after this one, just written for `layer`, starts.
    static uint8_t* GetNextNode(const QVMNode& node, const qir::Layer& layer);

protected:
    uint8_t* At(uint32_t offset) const { return mStart + offset; }

private:
    Entry LoadEntry(uint32_t offset) const {
        return {LoadUnaligned<uint64_t>(At(offset)), LoadUnaligned<uint64_t>(At(offset) + 8)};
    }
    static uint8_t* AsPointer(uint64_t address) {
        return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
    }

    uint8_t* mStart;
};

/// The physical size a node of record type `Record` needs for the layer.
template <typename Record>
uint64_t GetPhysicalSizeImpl(const qir::Layer& layer) {
    return Record::kHeaderSize +
           uint64_t{kEntrySize} * (layer.GetOperands().size() + layer.GetResults().size());
}

class NopNode : public QVMNode {
public:
    static constexpr uint32_t kHeaderSize = 8;
    using QVMNode::QVMNode;
};

class RequantNode : public QVMNode {
public:
    static constexpr uint32_t kHeaderSize = 8;
    using QVMNode::QVMNode;
};

/// If: graph 0 runs when the condition holds, graph 1 otherwise. While: the condition graph and
/// the body graph.
class ControlFlowNode : public QVMNode {
public:
    static constexpr uint32_t kHeaderSize = 16;
    using QVMNode::QVMNode;

    uint32_t GetGraphId(uint32_t index) const { return LoadUnaligned<uint32_t>(At(8 + 4 * index)); }
    void SetGraphId(uint32_t index, uint32_t id) { StoreUnaligned(At(8 + 4 * index), id); }
};

class UpdateInputNode : public QVMNode {
public:
    static constexpr uint32_t kHeaderSize = 16;
    using QVMNode::QVMNode;

    uint64_t GetLink() const { return LoadUnaligned<uint64_t>(At(8)); }
    void SetLink(uint64_t link) { StoreUnaligned(At(8), link); }
};

/// The first-run flag is written as 1 and never changes in the buffer, so that a stored network
/// initialises again when it is restored; the device keeps which nodes have run.
class InitOnceNode : public QVMNode {
public:
    static constexpr uint32_t kHeaderSize = 16;
    using QVMNode::QVMNode;

    bool GetFirstRunFlag() const { return *At(8) != 0; }
    void SetFirstRunFlag(bool flag) { *At(8) = flag ? 1 : 0; }
};

class ConcatNode : public QVMNode {
public:
    static constexpr uint32_t kHeaderSize = 8;
    using QVMNode::QVMNode;
};

class CastNode : public QVMNode {
public:
    static constexpr uint32_t kHeaderSize = 8;
    using QVMNode::QVMNode;
};

class CastRelayoutNode : public QVMNode {
public:
    static constexpr uint32_t kHeaderSize = 72;
    using QVMNode::QVMNode;

    void SetInputPitch(const qir::Pitch& pitch, uint32_t batch) {
        StoreUnaligned(At(8), Pitch(pitch, batch));
    }
    void SetOutputPitch(const qir::Pitch& pitch, uint32_t batch) {
        StoreUnaligned(At(40), Pitch(pitch, batch));
    }
    Pitch GetInputPitch() const { return LoadUnaligned<Pitch>(At(8)); }
    Pitch GetOutputPitch() const { return LoadUnaligned<Pitch>(At(40)); }
};

class IdentityNode : public QVMNode {
public:
    static constexpr uint32_t kHeaderSize = 8;
    using QVMNode::QVMNode;
};

static_assert(sizeof(Pitch) == 32);

constexpr uint32_t GetHeaderSize(uint16_t kind) {
    switch (static_cast<NodeKind>(kind)) {
#define QAVREN_QVM_NODE(number, kind, record, layerKind, entries) \
    case NodeKind::kind:                                          \
        return record::kHeaderSize;
#include "qavren/platforms/qvm/QVMNodeKinds.def"
#undef QAVREN_QVM_NODE
    }
    return 0;
}

/// The entries that a node of the kind may have; the kind is at most kLastNodeKind.
constexpr NodeEntries GetNodeEntries(NodeKind kind) {
    switch (kind) {
#define QAVREN_QVM_NODE(number, kind, record, layerKind, entries) \
    case NodeKind::kind:                                          \
        return NodeEntries::entries;
#include "qavren/platforms/qvm/QVMNodeKinds.def"
#undef QAVREN_QVM_NODE
    }
    return NodeEntries::AnyEntries;
}

/// Reader side: where the node after `node` starts.
inline uint8_t* GetNextNode(const QVMNode& node) {
    return node.GetStart() + AlignNode(node.GetPhysicalSize());
}

}  // namespace qavren::platforms::qvm
