#include "platforms/devices/qvm/QVMCodeVerifier.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <unordered_set>

#include "qavren/common/Logging.h"
#include "qavren/platforms/qvm/QVMNode.h"

namespace qavren::platforms::qvm {
namespace {

bool Accepts(NodeEntries entries, uint32_t inputs, uint32_t outputs) {
    switch (entries) {
        case NodeEntries::AnyEntries:
            return true;
        case NodeEntries::OneInOneOut:
            return inputs == 1 && outputs == 1;
        case NodeEntries::TwoInOneOut:
            return inputs == 2 && outputs == 1;
        case NodeEntries::OneInNoneOut:
            return inputs == 1 && outputs == 0;
        case NodeEntries::AtLeastOneInput:
            return inputs >= 1;
        case NodeEntries::NoFewerInputsThanOutputs:
            return inputs >= outputs;
    }
    return false;
}

/// The entries a kind needs: exact counts, or for control flow the least ones.
std::optional<std::string> CheckCounts(const QVMNode& node) {
    const uint32_t inputs = node.GetInputCount();
    const uint32_t outputs = node.GetOutputCount();
    if (Accepts(GetNodeEntries(node.GetKind()), inputs, outputs)) {
        return std::nullopt;
    }
    return fmt::format("a node of kind {} with {} inputs and {} outputs", node.GetRawKind(), inputs,
                       outputs);
}

/// The byte past the last element that a relayout touches through `pitch`; UINT64_MAX for an
/// extent beyond 64 bits.
uint64_t RelayoutExtent(const Pitch& pitch, const qir::Dimensions& dims, uint32_t elementSize) {
    if (dims.GetSize() == 0) {
        return 0;
    }
    const qir::Dimensions d = To4D(dims);
    uint64_t last = d[qir::Dimensions::C];
    const std::pair<uint32_t, uint32_t> steps[] = {
        {d[qir::Dimensions::W], pitch[1]},
        {d[qir::Dimensions::H], pitch[2]},
        {d[qir::Dimensions::N], pitch[3]},
    };
    for (const auto& [extent, stride] : steps) {
        uint64_t step = 0;
        if (__builtin_mul_overflow(uint64_t{extent - 1}, uint64_t{stride}, &step) ||
            __builtin_add_overflow(last, step, &last)) {
            return UINT64_MAX;
        }
    }
    uint64_t bytes = 0;
    return __builtin_mul_overflow(last, uint64_t{elementSize}, &bytes) ? UINT64_MAX : bytes;
}

/// The number of elements of `dims`, or UINT64_MAX when it does not fit.
uint64_t ElementCount(const qir::Dimensions& dims) {
    uint64_t count = 1;
    for (const uint32_t extent : dims.GetDims()) {
        if (__builtin_mul_overflow(count, uint64_t{extent}, &count)) {
            return UINT64_MAX;
        }
    }
    return count;
}

bool IsOneOf(qir::DataType::Kind kind, std::initializer_list<qir::DataType::Kind> kinds) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

/// The element types and modes that the node's kind computes with; the device has no way to
/// run any other.
std::optional<std::string> CheckTypes(const QVMNode& node, const dla::MemoryMap& map) {
    if (node.GetInputCount() == 0) {
        return std::nullopt;
    }
    const qir::DataType type = map.QueryObject(node.GetInput(0).id)->objDataType;
    const qir::DataType::Kind kind = type.GetKind();
    bool known = true;
    switch (node.GetKind()) {
        case NodeKind::UpdateInput:
        case NodeKind::InitOnce:
            known =
                IsOneOf(kind, {qir::DataType::Int8, qir::DataType::Int16, qir::DataType::UInt8});
            break;
        case NodeKind::Cast:
            known = node.GetParameter() == static_cast<uint16_t>(CastMode::Float32ToFloat16) ||
                    node.GetParameter() == static_cast<uint16_t>(CastMode::Float16ToFloat32);
            break;
        case NodeKind::CastRelayout:
            known = node.GetParameter() != static_cast<uint16_t>(CastMode::Copy) ||
                    type.GetSize() == 1 || type.GetSize() == 2 || type.GetSize() == 4;
            break;
        default:
            break;
    }
    if (known) {
        return std::nullopt;
    }
    return fmt::format("a node of kind {} with mode {} over elements of type 0x{:x}",
                       node.GetRawKind(), node.GetParameter(), type.GetValue());
}

std::string PastItsObjects(const QVMNode& node) {
    return fmt::format("a node of kind {} that reaches past its objects", node.GetRawKind());
}

}  // namespace

/// Whether the node stays within its objects. When the code is checked, objects of dynamic
/// shape are left to run time; at run time, every shape is to be known and is checked as it is.
std::optional<std::string> CheckSizes(const QVMNode& node, const dla::MemoryMap& map,
                                      bool atRunTime) {
    // Every id of the node is in the map: the entries were checked first.
    const auto object = [&](uint64_t id) -> const dla::MemoryObject& {
        const dla::MemoryObject* found = map.QueryObject(id);
        QAVREN_CHECK(found != nullptr);
        return *found;
    };
    const auto dimsOf = [&](const dla::MemoryObject& of) -> const qir::Dimensions& {
        return atRunTime ? of.objRuntimeDimensions : of.objGraphDimensions;
    };
    const auto isStatic = [&](uint64_t id) { return !dimsOf(object(id)).IsDynamic(); };
    if (node.GetKind() == NodeKind::While) {
        // A loop-carried value ends in its result at the length of the loop's input.
        for (uint32_t index = 0; index < node.GetOutputCount(); ++index) {
            const dla::MemoryObject& in = object(node.GetInput(index).id);
            const dla::MemoryObject& out = object(node.GetOutput(index).id);
            if (isStatic(in.objId) && isStatic(out.objId) && out.objSize < in.objSize) {
                return PastItsObjects(node);
            }
        }
        return std::nullopt;
    }
    if (node.GetKind() == NodeKind::Nop || node.GetKind() == NodeKind::If ||
        node.GetKind() == NodeKind::UpdateInput) {
        return std::nullopt;
    }
    bool known = isStatic(node.GetOutput(0).id);
    for (uint32_t index = 0; index < node.GetInputCount(); ++index) {
        known = known && isStatic(node.GetInput(index).id);
    }
    if (!known) {
        if (atRunTime) {
            return fmt::format("a node of kind {} over a shape that is still unknown",
                               node.GetRawKind());
        }
        return std::nullopt;
    }
    const dla::MemoryObject& in = object(node.GetInput(0).id);
    const dla::MemoryObject& out = object(node.GetOutput(0).id);
    const uint64_t count = dimsOf(in).GetSize();
    uint64_t inNeeds = in.objSize;
    uint64_t outNeeds = in.objSize;
    switch (node.GetKind()) {
        case NodeKind::Requant:
            inNeeds = qir::BasicShape(in.objDataType, dimsOf(in)).GetPhysicalSize();
            outNeeds = inNeeds;
            break;
        case NodeKind::Concat:
            outNeeds += object(node.GetInput(1).id).objSize;
            break;
        case NodeKind::InitOnce:
            // Either operand is copied whole into the result, at the first one's length.
            inNeeds = count * in.objDataType.GetSize();
            outNeeds = inNeeds;
            if (object(node.GetInput(1).id).objSize < inNeeds) {
                return PastItsObjects(node);
            }
            break;
        case NodeKind::Cast: {
            const ElementSizes sizes = ElementSizesOf(node.GetParameter(), in.objDataType);
            inNeeds = count * sizes.input;
            outNeeds = count * sizes.output;
            break;
        }
        case NodeKind::CastRelayout: {
            const CastRelayoutNode relayout(node.GetStart());
            const ElementSizes sizes = ElementSizesOf(node.GetParameter(), in.objDataType);
            inNeeds = RelayoutExtent(relayout.GetInputPitch(), dimsOf(in), sizes.input);
            outNeeds = RelayoutExtent(relayout.GetOutputPitch(), dimsOf(in), sizes.output);
            // Every element has a place of its own in the result: a pitch that folds elements
            // onto each other would also have the node walk far more elements than the result
            // holds.
            if (RelayoutExtent(relayout.GetOutputPitch(), dimsOf(in), 1) <
                ElementCount(dimsOf(in))) {
                return fmt::format(
                    "a node of kind {} whose output pitch folds its elements together",
                    node.GetRawKind());
            }
            break;
        }
        default:
            break;
    }
    if (inNeeds <= in.objSize && outNeeds <= out.objSize) {
        return std::nullopt;
    }
    return PastItsObjects(node);
}

std::optional<std::string> VerifyCodeBuffer(const uint8_t* code, uint64_t size,
                                            const dla::MemoryMap& map,
                                            const dla::BindingTable& bindings) {
    // The address field of every entry, with the object that its node reaches from it.
    struct Entry {
        uint64_t id;
        bool needsBinding;
    };
    std::map<uint64_t, Entry> entries;
    uint64_t offset = 0;
    while (offset < size) {
        if (size - offset < kNodeAlignment) {
            return fmt::format("a node at byte {} that is cut short", offset);
        }
        const QVMNode node(const_cast<uint8_t*>(code) + offset);
        if (node.GetRawKind() > kLastNodeKind) {
            return fmt::format("a node at byte {} of unknown kind {}", offset, node.GetRawKind());
        }
        const uint64_t physical = node.GetPhysicalSize();
        if (physical > size - offset) {
            return fmt::format("a node at byte {} that runs past the end of the code", offset);
        }
        if (std::optional<std::string> reason = CheckCounts(node)) {
            return fmt::format("{} at byte {}", *reason, offset);
        }
        const bool isNop = node.GetKind() == NodeKind::Nop;
        const uint32_t count = node.GetInputCount() + node.GetOutputCount();
        for (uint32_t entry = 0; entry < count; ++entry) {
            const uint64_t at = offset + node.GetHeaderSize() + uint64_t{kEntrySize} * entry;
            const uint64_t id = LoadUnaligned<uint64_t>(code + at + 8);
            if (!isNop && map.QueryObject(id) == nullptr) {
                return fmt::format("an entry at byte {} for object {} that the memory map lacks",
                                   at, id);
            }
            entries.insert_or_assign(at, Entry{id, !isNop});
        }
        if (!isNop) {
            std::optional<std::string> reason = CheckTypes(node, map);
            if (!reason) {
                reason = CheckSizes(node, map, false);
            }
            if (reason) {
                return fmt::format("{} at byte {}", *reason, offset);
            }
        }
        offset += AlignNode(physical);
    }

    // Bindings patch the code after this check. Each writes the start of its entry's object
    // into the entry's address field, and nothing else: a node reaches the whole object from
    // that address.
    std::unordered_set<uint64_t> bound;
    for (const dla::Binding& binding : bindings.GetBindings()) {
        const auto entry = entries.find(binding.mOffset);
        if (entry == entries.end() || entry->second.id != binding.mObjId ||
            binding.mOffsetInObject != 0 ||
            binding.mAttrs != dla::Binding::Attrs::Plain(dla::Binding::LengthType::k64Bit) ||
            !bound.insert(binding.mOffset).second) {
            return fmt::format("a binding at byte {} that is not the address of its entry's object",
                               binding.mOffset);
        }
    }
    for (const auto& [at, entry] : entries) {
        if (entry.needsBinding && !bound.contains(at)) {
            return fmt::format("an entry at byte {} without its binding", at);
        }
    }
    return std::nullopt;
}

}  // namespace qavren::platforms::qvm
