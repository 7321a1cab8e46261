#include "platforms/devices/qvm/QVMCodeVerifier.h"

#include <fmt/format.h>

#include <unordered_map>

#include "qavren/common/Logging.h"
#include "qavren/platforms/qvm/QVMNode.h"

namespace qavren::platforms::qvm {
namespace {

/// The entries a kind needs: exact counts, or for control flow the least ones.
std::optional<std::string> CheckCounts(const QVMNode& node) {
    const uint32_t inputs = node.GetInputCount();
    const uint32_t outputs = node.GetOutputCount();
    bool sound = true;
    switch (node.GetKind()) {
        case NodeKind::Nop:
            break;
        case NodeKind::Requant:
        case NodeKind::Cast:
        case NodeKind::CastRelayout:
        case NodeKind::Identity:
            sound = inputs == 1 && outputs == 1;
            break;
        case NodeKind::If:
            sound = inputs >= 1;
            break;
        case NodeKind::While:
            sound = inputs >= outputs;
            break;
        case NodeKind::UpdateInput:
            sound = inputs == 1 && outputs == 0;
            break;
        case NodeKind::InitOnce:
            sound = inputs == 2 && outputs == 1;
            break;
        case NodeKind::Concat:
            sound = inputs == 2 && outputs == 1;
            break;
    }
    if (sound) {
        return std::nullopt;
    }
    return fmt::format("a node of kind {} with {} inputs and {} outputs", node.GetRawKind(), inputs,
                       outputs);
}

/// The byte past the last element that a relayout touches through `pitch`.
uint64_t RelayoutExtent(const Pitch& pitch, const qir::Dimensions& dims, uint32_t elementSize) {
    if (dims.GetSize() == 0) {
        return 0;
    }
    const qir::Dimensions d = To4D(dims);
    const uint64_t last = uint64_t{d[qir::Dimensions::C]} +
                          uint64_t{d[qir::Dimensions::W] - 1} * pitch[1] +
                          uint64_t{d[qir::Dimensions::H] - 1} * pitch[2] +
                          uint64_t{d[qir::Dimensions::N] - 1} * pitch[3];
    return last * elementSize;
}

std::string PastItsObjects(const QVMNode& node) {
    return fmt::format("a node of kind {} that reaches past its objects", node.GetRawKind());
}

/// Whether the node stays within its objects; objects of dynamic shape are sized at run time.
std::optional<std::string> CheckSizes(const QVMNode& node, const dla::MemoryMap& map) {
    // Every id of the node is in the map: the entries were checked first.
    const auto object = [&](uint64_t id) -> const dla::MemoryObject& {
        const dla::MemoryObject* found = map.QueryObject(id);
        QAVREN_CHECK(found != nullptr);
        return *found;
    };
    const auto isStatic = [&](uint64_t id) { return !object(id).objGraphDimensions.IsDynamic(); };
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
    for (uint32_t index = 0; index < node.GetInputCount(); ++index) {
        if (!isStatic(node.GetInput(index).id)) {
            return std::nullopt;
        }
    }
    const dla::MemoryObject& in = object(node.GetInput(0).id);
    const dla::MemoryObject& out = object(node.GetOutput(0).id);
    if (!isStatic(out.objId)) {
        return std::nullopt;
    }
    const uint64_t count = in.objGraphDimensions.GetSize();
    uint64_t inNeeds = in.objSize;
    uint64_t outNeeds = in.objSize;
    switch (node.GetKind()) {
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
            inNeeds = RelayoutExtent(relayout.GetInputPitch(), in.objGraphDimensions, sizes.input);
            outNeeds =
                RelayoutExtent(relayout.GetOutputPitch(), in.objGraphDimensions, sizes.output);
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

}  // namespace

std::optional<std::string> VerifyCodeBuffer(const uint8_t* code, uint64_t size,
                                            const dla::MemoryMap& map,
                                            const dla::BindingTable& bindings) {
    std::unordered_map<uint64_t, uint64_t> bound;
    for (const dla::Binding& binding : bindings.GetBindings()) {
        if (binding.mAttrs == dla::Binding::Attrs::Plain(dla::Binding::LengthType::k64Bit)) {
            bound.emplace(binding.mOffset, binding.mObjId);
        }
    }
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
        if (node.GetKind() != NodeKind::Nop) {
            const uint32_t entries = node.GetInputCount() + node.GetOutputCount();
            for (uint32_t entry = 0; entry < entries; ++entry) {
                const uint64_t at = offset + node.GetHeaderSize() + uint64_t{kEntrySize} * entry;
                const uint64_t id = LoadUnaligned<uint64_t>(code + at + 8);
                if (map.QueryObject(id) == nullptr) {
                    return fmt::format(
                        "an entry at byte {} for object {} that the memory map "
                        "lacks",
                        at, id);
                }
                const auto binding = bound.find(at);
                if (binding == bound.end() || binding->second != id) {
                    return fmt::format("an entry at byte {} without its binding", at);
                }
            }
            if (std::optional<std::string> reason = CheckSizes(node, map)) {
                return fmt::format("{} at byte {}", *reason, offset);
            }
        }
        offset += AlignNode(physical);
    }
    return std::nullopt;
}

}  // namespace qavren::platforms::qvm
