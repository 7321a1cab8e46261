/*
 * Adds multicore hints to a compiled result, and applies new code or a new memory plan to it. The
 * hints join three sources: the transfer sizes of an earlier analysis, the memory affinities in
 * the compiler's hints, and a dependency matrix built from the first code buffer, in which a
 * detector looks for branch heads. Attaching code and rewriting the memory map are separate entry
 * points that do not depend on the hints.
 */
#include "qavren/proprietary/krix/target/MulticoreTransformer.h"

#include <cstring>
#include <set>
#include <span>
#include <unordered_map>

#include "qavren/dla/Sections.h"
#include "qavren/proprietary/krix/codegen/CommandDependencies.h"
#include "qavren/proprietary/krix/codegen/TensorTransfer.h"

namespace qavren::krix::V1_X {

// Without ready transfer sizes or without hints the result stays as it is, with no section added.
void MulticoreTransformer::Run(dla::CompiledResult& result) const {
    if (!mCIResults.IsReady<ci::CalculateTensorTransferPass>() || mHints == nullptr) {
        return;
    }
    result.AddSection<dla::MulticoreHintSection>(ComputeMulticoreHint(result));
}

MulticoreHint MulticoreTransformer::ComputeMulticoreHint(const dla::CompiledResult& result) const {
    const auto* code = static_cast<const uint8_t*>(result.GetCodeBuffer(mManager, 0));
    // A missing code buffer gets size 0, so the span below is empty rather than a length over a
    // null pointer.
    const uint64_t size = code != nullptr ? result.GetCodeBufferSize(0) : 0;
    const DependencyMatrix depMap = BuildDependencyMatrix(
        std::span<const uint8_t>(code, size), result.GetCodeInfoTable().at(0).mBindings);
    const PatternDetector detector(static_cast<uint32_t>(depMap.GetSize()), depMap,
                                   mOptions.numKrix, false);
    std::vector<uint32_t> heads;
    if (detector.IsFindPattern()) {
        heads = detector.GetBigBranchHeads();
    }
    const auto* transfer = mCIResults.Get<ci::CalculateTensorTransferPass>();
    return MulticoreHint(
        transfer != nullptr ? transfer->GetTransferSizeMap() : qir::TransferSizeMap(),
        compiler::BufferMappingStrategy::ToMemoryAffinityTable(mHints), depMap.ToRows(),
        std::move(heads));
}

bool MulticoreTransformer::AttachNewCodeInfo(dla::CompiledResult& result,
                                             std::span<const uint8_t> code,
                                             dla::BindingTable&& bindings) const {
    const uint64_t handle = mManager.Allocate(code.size(), dla::MemoryMap::BufferType::Code,
                                              dla::MemoryMap::MemoryType::DRAM, &result);
    void* host =
        handle != DeviceMemoryManager::kAllocationFailed ? mManager.GetHostPtr(handle) : nullptr;
    if (host == nullptr) {
        return false;
    }
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!code.empty()) {
        std::memcpy(host, code.data(), code.size());
    }
    dla::MemoryMap& map = result.GetMemoryMap();
    const uint32_t buffer = map.AddBuffer(
        code.size(), dla::MemoryMap::BufferType::Code, dla::MemoryMap::MemoryType::DRAM,
        dla::AddressSpaceGroupId{dla::AddressSpaceGroupId::UNIVERSAL}, handle, true);
    const std::optional<uint64_t> object = map.AddObject(code.size(), buffer);
    if (!object) {
        return false;
    }
    // The bindings are moved only here, after the last failure exit, so a false return leaves both
    // the caller's bindings and the code table as they were.
    result.GetCodeInfoTable().push_back({*object, std::move(bindings)});
    return true;
}

void MulticoreTransformer::RewriteMemoryMap(dla::MemoryMap& map, const dla::MemoryMap& planned) {
    // From a buffer's id in the plan to the id that the map gives its copy. Objects name their
    // buffer by index, so each lookup goes from planned index to planned id to new id.
    std::unordered_map<uint32_t, uint32_t> added;
    for (const dla::MemoryMap::BufferInfo& buffer : planned.GetBuffers()) {
        const bool dram = buffer.memoryAffinity == dla::MemoryMap::MemoryType::DRAM;
        const dla::AddressSpaceGroupId group{dram ? dla::AddressSpaceGroupId::UNIVERSAL
                                                  : dla::AddressSpaceGroupId::SUBGRAPH};
        added[buffer.id] = map.AddBuffer(buffer.targetSize, buffer.bufferType,
                                         buffer.memoryAffinity, group, buffer.handle, true);
    }
    std::set<uint32_t> emptied;
    for (const dla::MemoryObject& placed : planned.GetObjects()) {
        dla::MemoryObject* object = map.QueryObject(placed.objId);
        if (object == nullptr || placed.bufferIdx >= planned.GetBuffers().size()) {
            continue;
        }
        // The old buffer is noted before the object is moved off it, since the object's index is
        // what leads to it.
        emptied.insert(map.GetBuffers()[object->bufferIdx].id);
        map.UseBufferForObject(added.at(planned.GetBuffers()[placed.bufferIdx].id), placed.objId);
        object->offsetInBuffer = placed.offsetInBuffer;
    }
    // A buffer that still holds an object the plan left alone stays.
    for (const uint32_t buffer : emptied) {
        map.RemoveBuffer(buffer);
    }
}

}  // namespace qavren::krix::V1_X
