#include "qavren/proprietary/zovsys/CodeGenerator.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "qavren/common/Logging.h"
#include "qavren/proprietary/zovsys/RizizECompiledResult.h"
#include "qavren/proprietary/zovsys/RizizEDevice.h"
#include "qavren/runtime/DeviceOptions.h"
#include "qavren/runtime/Executor.h"

namespace qavren::platforms::zovsys::V1_0 {
namespace {

using BufferType = dla::MemoryMap::BufferType;
using MemoryType = dla::MemoryMap::MemoryType;
using Kind = compiler::TargetId::Kind;

constexpr uint64_t kMagic = 0x3d2070ece309c231;
constexpr uint16_t kPacked = 1;
constexpr uint16_t kAdjacencyAlignment = 8;

bool IsAccelerator(Kind kind) {
    return kind >= compiler::TargetId::KRIX_1_5 && kind <= compiler::TargetId::KRIX_2_1;
}

bool IsDma(Kind kind) {
    return kind == compiler::TargetId::EDMA_2_0 || kind == compiler::TargetId::EDMA_3_0;
}

}  // namespace

IOTensorScanner::IOTensorScanner(dla::MemoryMap& map) {
    for (const dla::MemoryObject& object : map.GetObjects()) {
        dla::MemoryMap::BufferInfo& buffer = map.GetBuffers()[object.bufferIdx];
        if (buffer.bufferType == BufferType::Input || buffer.bufferType == BufferType::Output) {
            mEntries.push_back({&buffer, &object});
        }
    }
}

RizizECodeGenerator::RizizECodeGenerator(Executor& executor)
    : mExecutor(executor),
      mDevice(static_cast<RizizEDevice&>(executor.GetDevice(compiler::TargetId::ZOVSYS_1_0))) {}

bool RizizECodeGenerator::Rewrite(dla::CompiledGraph& graph) const {
    ZOVSysGraphAnalyzer analyzer(graph);
    const ZOVSysGraphAnalyzer::CommandGroups groups = analyzer.GetCommandGroups();
    // Every group is assembled before any result moves, so that a failure leaves the graph whole.
    std::vector<std::optional<Assembly>> assemblies(groups.size());
    for (size_t group = 0; group < groups.size(); ++group) {
        if (!groups[group].second) {
            continue;
        }
        assemblies[group] = Rewrite(graph.GetCompiledResults(), groups[group].first, analyzer);
        if (!assemblies[group]) {
            return false;
        }
    }

    Results results = graph.TakeCompiledResults();
    dla::GraphIOMap old = std::move(graph.GetIOMap());
    graph.GetIOMap() = dla::GraphIOMap();
    auto& manager = static_cast<RizizEMockMemoryManager&>(mDevice.GetDeviceMemoryManager());
    for (size_t group = 0; group < groups.size(); ++group) {
        const auto index = static_cast<uint32_t>(graph.GetCompiledResults().size());
        const std::vector<uint64_t>& members = groups[group].first;
        if (!assemblies[group]) {
            results[members.front()]->GetIOMap().SetCompiledResultIdx(index);
            graph.AddCompiledResult(std::move(results[members.front()]));
            continue;
        }
        Assembly& assembly = *assemblies[group];
        Results grouped;
        for (const uint64_t member : members) {
            grouped.push_back(std::move(results[member]));
        }
        std::unique_ptr<dla::CompiledResult> rewritten = RizizECompiledResult::Create(
            std::move(assembly.bindings), std::move(assembly.memoryMap), assembly.codeObjectId,
            std::move(grouped), std::move(assembly.builder), std::move(assembly.ioMap));
        for (dla::MemoryMap::BufferInfo& buffer : rewritten->GetMemoryMap().GetBuffers()) {
            if (buffer.bufferType != BufferType::Code) {
                const auto& [owner, record] = assembly.owners.at(buffer.id);
                manager.RegisterBufferInfo(&buffer, owner, record);
            }
        }
        rewritten->GetIOMap().SetCompiledResultIdx(index);
        graph.AddCompiledResult(std::move(rewritten));
    }

    // Slots that no result reads stay as they were.
    const auto keepUnused = [](dla::GraphIOMap::MapType& from, dla::GraphIOMap::MapType& to) {
        for (uint64_t index = 0; index < from.mData.size(); ++index) {
            const std::vector<dla::IOTensorInfo>& slot = from.mData[index];
            const bool present = index < to.mData.size() && !to.mData[index].empty();
            if (slot.size() == 1 && slot.front().IsUnused() && !present) {
                to[index] = slot;
            }
        }
    };
    keepUnused(old.GetInputMap(), graph.GetIOMap().GetInputMap());
    keepUnused(old.GetOutputMap(), graph.GetIOMap().GetOutputMap());
    return true;
}

std::optional<RizizECodeGenerator::Assembly> RizizECodeGenerator::Rewrite(
    const Results& results, const std::vector<uint64_t>& members,
    ZOVSysGraphAnalyzer& analyzer) const {
    Assembly assembly;
    const Metas metas = BuildMeta(results, members, assembly.builder, analyzer);
    if (metas.empty()) {
        return std::nullopt;
    }
    assembly.ioMap = CollectOutsiderIO(results, members, analyzer);
    const auto [handle, size] = AssembleCmd(metas, assembly.builder, analyzer);
    if (handle == DeviceMemoryManager::kAllocationFailed) {
        return std::nullopt;
    }
    assembly.bindings = AssembleBindingTable(metas);
    AssembleMemoryMap(metas, size, handle, assembly);
    return assembly;
}

RizizECodeGenerator::Metas RizizECodeGenerator::BuildMeta(const Results& results,
                                                          const std::vector<uint64_t>& members,
                                                          NodeBuilder& builder,
                                                          ZOVSysGraphAnalyzer& analyzer) const {
    Metas metas;
    const uint8_t multicoreMode = mExecutor.GetDeviceOptions().GetMulticoreMode();
    for (uint32_t position = 0; position < members.size(); ++position) {
        dla::CompiledResult& result = *results[members[position]];
        const Kind kind = result.GetTargetKind();
        DeviceMemoryManager& manager = mExecutor.GetDeviceMemoryManager(kind);
        const uint32_t tcm = CommandMeta::GetTcmUsage(result.GetMemoryMap());
        if (IsAccelerator(kind)) {
            metas.push_back(std::make_unique<Krix15CommandMeta>(
                builder, result, manager, analyzer, position, members[position],
                mDevice.GetProfiler(), tcm, multicoreMode));
        } else if (IsDma(kind)) {
            metas.push_back(std::make_unique<Edma20CommandMeta>(builder, result, manager, analyzer,
                                                                position, members[position], tcm));
        } else {
            QAVREN_LOG(ERROR) << "Unsupported target kind " << static_cast<uint32_t>(kind);
            return {};
        }
        metas.back()->BuildMetaData();
    }
    return metas;
}

dla::IOOpndToTensorMap RizizECodeGenerator::CollectOutsiderIO(const Results& results,
                                                              const std::vector<uint64_t>& members,
                                                              ZOVSysGraphAnalyzer& analyzer) const {
    std::set<uint64_t> produced;
    std::set<uint64_t> consumed;
    for (const uint64_t member : members) {
        for (const auto& [key, records] : results[member]->GetIOMap().GetOutputMap()) {
            if (!dla::IsFrontendKey(key)) {
                produced.insert(key);
            }
        }
        for (const auto& [key, records] : results[member]->GetIOMap().GetInputMap()) {
            if (!dla::IsFrontendKey(key)) {
                consumed.insert(key);
            }
        }
    }
    const auto internal = [&](uint64_t key) {
        return produced.contains(key) && consumed.contains(key);
    };
    const std::set<uint64_t> inGroup(members.begin(), members.end());
    dla::IOOpndToTensorMap io;
    for (const uint64_t member : members) {
        for (const auto& [key, records] : results[member]->GetIOMap().GetInputMap()) {
            if (!internal(key)) {
                auto& entry = io.GetInputMap()[key];
                entry.insert(entry.end(), records.begin(), records.end());
            }
        }
    }
    for (const uint64_t member : members) {
        for (const auto& [key, records] : results[member]->GetIOMap().GetOutputMap()) {
            if (internal(key)) {
                const std::unordered_set<uint64_t> users =
                    analyzer.LinkIdToUserCompiledResults(key);
                if (std::all_of(users.begin(), users.end(),
                                [&](uint64_t user) { return inGroup.contains(user); })) {
                    continue;
                }
            }
            auto& entry = io.GetOutputMap()[key];
            entry.insert(entry.end(), records.begin(), records.end());
        }
    }
    return io;
}

std::pair<std::vector<uint32_t>, std::vector<uint32_t>> RizizECodeGenerator::BuildAdjData(
    const Metas& metas, ZOVSysGraphAnalyzer& analyzer) const {
    std::map<uint64_t, uint32_t> metaOf;
    for (uint32_t index = 0; index < metas.size(); ++index) {
        metaOf.emplace(metas[index]->GetGraphIndex(), index);
    }
    std::vector<uint32_t> successors;
    std::vector<uint32_t> predecessors(metas.size(), 0);
    const auto& adjacency = analyzer.GetAdjacencyList();
    for (const std::unique_ptr<CommandMeta>& meta : metas) {
        std::vector<uint32_t> inside;
        for (const uint64_t successor : adjacency[meta->GetGraphIndex()]) {
            if (const auto found = metaOf.find(successor); found != metaOf.end()) {
                inside.push_back(found->second);
                ++predecessors[found->second];
            }
        }
        successors.push_back(static_cast<uint32_t>(inside.size()));
        successors.insert(successors.end(), inside.begin(), inside.end());
    }
    return {std::move(successors), std::move(predecessors)};
}

std::pair<uint64_t, uint64_t> RizizECodeGenerator::AssembleCmd(
    const Metas& metas, NodeBuilder& builder, ZOVSysGraphAnalyzer& analyzer) const {
    Section* root = builder.Create<Section>(kPacked);
    builder.SetRoot(root);
    const auto value = [&](uint32_t width, uint64_t number) {
        root->Add(builder.Create<ValueNode>(width, number, kPacked));
    };
    const auto pointer = [&](const Node* target) {
        root->Add(builder.Create<PtrNode>(target, kPacked, Node::kBufferOffset, 4));
    };
    value(8, kMagic);
    value(8, 0);
    value(1, 1);
    value(1, 0);  // job priority
    value(2, 0);  // abort time
    value(2, 0);  // deadline
    value(2, 0);  // user process id

    const auto cancelled = std::find_if(metas.begin(), metas.end(), [](const auto& meta) {
                               return meta->IsDualCoreCancelled();
                           }) != metas.end();
    const uint8_t requested = mExecutor.GetDeviceOptions().GetMulticoreMode();
    uint64_t coreMode = DeviceOptions::kSingleCore;
    if (mDevice.GetEngine().GetCoreCount(IZovsysEngine::kDeviceTypeAccelerator) >= 2) {
        coreMode = cancelled ? DeviceOptions::kSingleCore : requested;
        if (cancelled && requested == DeviceOptions::kDualCore) {
            QAVREN_LOG(WARNING)
                << "Force dual core mode is cancelled since the model can't be splitted.";
        }
    }
    value(8, coreMode << 62);
    value(4, metas.size());

    // The data nodes view the lists until the program is written, below.
    const auto [successors, predecessors] = BuildAdjData(metas, analyzer);
    DataNode* successorNode =
        builder.Create<DataNode>(std::span<const uint32_t>(successors), kAdjacencyAlignment);
    DataNode* predecessorNode =
        builder.Create<DataNode>(std::span<const uint32_t>(predecessors), kAdjacencyAlignment);
    pointer(successorNode);
    pointer(predecessorNode);
    for (const std::unique_ptr<CommandMeta>& meta : metas) {
        pointer(meta->GetSection());
    }
    value(8, 0);  // fence
    value(4, 0);  // time
    value(4, 0);
    for (const std::unique_ptr<CommandMeta>& meta : metas) {
        root->Add(meta->GetSection());
    }
    for (const std::unique_ptr<CommandMeta>& meta : metas) {
        meta->CollectDataNodes(root);
    }
    root->Add(successorNode);
    root->Add(predecessorNode);

    const uint32_t size = builder.CalculateSize();
    DeviceMemoryManager& manager = mDevice.GetDeviceMemoryManager();
    const uint64_t handle = manager.Allocate(size, BufferType::Code, MemoryType::DRAM, nullptr);
    if (handle == DeviceMemoryManager::kAllocationFailed) {
        return {handle, 0};
    }
    auto* host = static_cast<uint8_t*>(manager.GetHostPtr(handle));
    builder.SetBaseOffsets({0, 0, manager.GetDevBufferRef(handle)});
    builder.Build({host, size});

    // The members' code now lives in the program: a patch of theirs patches the program.
    for (const std::unique_ptr<CommandMeta>& meta : metas) {
        const dla::CompiledResult& member = meta->GetCompiledResult();
        const dla::MemoryMap::BufferInfo* code =
            member.GetMemoryMap().QueryBufferInfo(member.GetCodeObjId(0));
        const uint64_t offset = meta->GetMainCodeBufferNode()->GetOffset(Node::kBufferOffset);
        meta->GetMemoryManager().HintFrontendBuffer(code->handle, host + offset, nullptr, 0);
    }
    return {handle, size};
}

dla::BindingTable RizizECodeGenerator::AssembleBindingTable(const Metas& metas) const {
    dla::BindingTable table;
    for (const std::unique_ptr<CommandMeta>& meta : metas) {
        meta->CollectBindings(table);
    }
    return table;
}

void RizizECodeGenerator::AssembleMemoryMap(const Metas& metas, uint64_t size, uint64_t handle,
                                            Assembly& assembly) const {
    std::map<uint64_t, dla::MemoryMap::ObjectInfo> objects;
    std::vector<dla::MemoryMap::BufferInfo> buffers;
    std::map<uint64_t, qir::Dimensions> runtimeDims;
    assembly.owners.assign(1, {nullptr, nullptr});
    uint64_t largest = 0;
    for (const std::unique_ptr<CommandMeta>& meta : metas) {
        auto& member = const_cast<dla::CompiledResult&>(meta->GetCompiledResult());
        for (const IOTensorScanner::Entry& entry : IOTensorScanner(member.GetMemoryMap())) {
            const dla::MemoryObject& object = *entry.object;
            largest = std::max(largest, object.objId);
            if (objects.contains(object.objId)) {
                continue;
            }
            dla::MemoryMap::BufferInfo copy = *entry.buffer;
            copy.id = static_cast<uint32_t>(assembly.owners.size());
            if (entry.buffer->allocated) {
                copy.allocated = false;
            } else {
                copy.handle = dla::MemoryMap::kNoHandle;
                entry.buffer->handle = dla::MemoryMap::kNoHandle;
            }
            objects.emplace(object.objId, dla::MemoryMap::ObjectInfo(
                                              object.objSize, object.objGraphDimensions,
                                              object.objDataType, object.objRawDataType,
                                              object.pitch, copy.id, object.offsetInBuffer));
            runtimeDims.emplace(object.objId, object.objRuntimeDimensions);
            buffers.push_back(copy);
            assembly.owners.emplace_back(&meta->GetMemoryManager(), entry.buffer);
        }
    }
    assembly.codeObjectId = largest + 1;
    const auto codeBuffer = static_cast<uint32_t>(assembly.owners.size());
    buffers.emplace_back(codeBuffer, size, BufferType::Code, MemoryType::DRAM,
                         dla::AddressSpaceGroupId{dla::AddressSpaceGroupId::UNIVERSAL}, true,
                         handle);
    objects.emplace(
        assembly.codeObjectId,
        dla::MemoryMap::ObjectInfo(size, qir::Dimensions({1, 1, 1, static_cast<uint32_t>(size)}),
                                   qir::DataType::UInt8, qir::DataType::UInt8,
                                   dla::TensorInfoPitch(), codeBuffer, 0));
    assembly.owners.emplace_back(nullptr, nullptr);
    assembly.memoryMap.Organize(objects, buffers);
    for (const auto& [id, dims] : runtimeDims) {
        assembly.memoryMap.QueryObject(id)->objRuntimeDimensions = dims;
    }
}

}  // namespace qavren::platforms::zovsys::V1_0
