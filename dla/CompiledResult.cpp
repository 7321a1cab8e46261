#include "qavren/dla/CompiledResult.h"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qavren/common/Logging.h"
#include "qavren/dla/DeviceMemoryManager.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::dla {

CompiledResult::CompiledResult(compiler::TargetId::Kind kind, MemoryMap memoryMap,
                               IOOpndToTensorMap ioMap)
    : mHeader((memoryMap.HasDynamicShape() ? kDynamicShape : 0) | kind),
      mMemoryMap(std::move(memoryMap)),
      mIOOpndToTensorMap(std::move(ioMap)) {}

CompiledResult::CompiledResult(compiler::TargetId::Kind kind, BindingTable bindings,
                               MemoryMap memoryMap, IOOpndToTensorMap ioMap, uint64_t codeObjectId)
    : CompiledResult(kind, std::move(memoryMap), std::move(ioMap)) {
    mCodeInfoTable.push_back({codeObjectId, std::move(bindings)});
}

CompiledResult::CompiledResult(CompiledResult&& other) noexcept
    : mHeader(other.mHeader),
      mTargetAttrs(other.mTargetAttrs),
      mCodeInfoTable(std::move(other.mCodeInfoTable)),
      mMemoryMap(std::move(other.mMemoryMap)),
      mIOOpndToTensorMap(std::move(other.mIOOpndToTensorMap)),
      mStaticData(std::move(other.mStaticData)),
      mRawSections(std::move(other.mRawSections)),
      mSectionList(std::move(other.mSectionList)),
      mReleaseHook(std::exchange(other.mReleaseHook, nullptr)) {}

CompiledResult& CompiledResult::operator=(CompiledResult&& other) noexcept {
    if (this != &other) {
        Release();
        mHeader = other.mHeader;
        mTargetAttrs = other.mTargetAttrs;
        mCodeInfoTable = std::move(other.mCodeInfoTable);
        mMemoryMap = std::move(other.mMemoryMap);
        mIOOpndToTensorMap = std::move(other.mIOOpndToTensorMap);
        mStaticData = std::move(other.mStaticData);
        mRawSections = std::move(other.mRawSections);
        mSectionList = std::move(other.mSectionList);
        mReleaseHook = std::exchange(other.mReleaseHook, nullptr);
    }
    return *this;
}

CompiledResult::~CompiledResult() {
    Release();
}

void CompiledResult::Release() {
    if (ReleaseHook hook = std::exchange(mReleaseHook, nullptr)) {
        hook(*this);
    }
}

uint64_t CompiledResult::GetCodeObjId(uint64_t index) const {
    QAVREN_CHECK_LT(index, mCodeInfoTable.size());
    return mCodeInfoTable[index].mCodeObjId;
}

const void* CompiledResult::GetCodeBuffer(const DeviceMemoryManager& memoryManager,
                                          uint64_t index) const {
    if (index >= mCodeInfoTable.size()) {
        return nullptr;
    }
    const MemoryMap::BufferInfo* buffer =
        mMemoryMap.QueryBufferInfo(mCodeInfoTable[index].mCodeObjId);
    return buffer == nullptr ? nullptr : memoryManager.GetHostPtr(buffer->handle);
}

void* CompiledResult::GetCodeBuffer(const DeviceMemoryManager& memoryManager, uint64_t index) {
    return const_cast<void*>(std::as_const(*this).GetCodeBuffer(memoryManager, index));
}

uint64_t CompiledResult::GetCodeBufferSize(uint64_t index) const {
    if (index >= mCodeInfoTable.size()) {
        return 0;
    }
    const MemoryMap::BufferInfo* buffer =
        mMemoryMap.QueryBufferInfo(mCodeInfoTable[index].mCodeObjId);
    return buffer == nullptr ? 0 : buffer->targetSize;
}

CompiledResult::StaticData CompiledResult::BuildStaticDataFromDMM(
    const DeviceMemoryManager& memoryManager) const {
    StaticData staticData;
    for (const MemoryObject& object : mMemoryMap.GetObjects()) {
        const MemoryMap::BufferInfo& buffer = mMemoryMap.GetBuffers()[object.bufferIdx];
        if (buffer.bufferType != MemoryMap::BufferType::Static &&
            buffer.bufferType != MemoryMap::BufferType::Code) {
            continue;
        }
        const auto* bytes = static_cast<const char*>(memoryManager.GetHostPtr(buffer.handle));
        staticData.try_emplace(object.objId, bytes, buffer.targetSize);
    }
    return staticData;
}

bool CompiledResult::HasSection(SectionKind kind) const {
    return std::any_of(mRawSections.begin(), mRawSections.end(),
                       [&](const RawSection& section) { return section.GetKind() == kind; });
}

bool CompiledResult::FitDynamicShape() {
    std::unordered_map<uint64_t, qir::Dimensions> fitted;
    for (const auto& [key, records] : mIOOpndToTensorMap.GetInputMap()) {
        for (const IOTensorInfo& record : records) {
            const MemoryObject* object = mMemoryMap.QueryObject(record.mId);
            if (object == nullptr || object->objRuntimeDimensions.IsDynamic()) {
                return false;
            }
            fitted.try_emplace(record.mId, object->objRuntimeDimensions);
        }
    }

    for (const qir::Layer& layer : GetQIRGraph().GetLayers()) {
        if (qir::isa<qir::OutputLayer>(layer)) {
            continue;
        }
        std::vector<qir::Dimensions> operands;
        for (const qir::Use& use : layer.GetOperands()) {
            const qir::Tensor* tensor = use.GetDefTensor();
            const auto found = fitted.find(tensor->GetId());
            operands.push_back(found != fitted.end() ? found->second
                                                     : tensor->GetShape().GetDimensions());
        }
        const std::optional<qir::DimensionsList> derived = layer.DeriveShape(operands);
        if (!derived || derived->size() != layer.GetNumResults()) {
            return false;
        }
        for (size_t index = 0; index < derived->size(); ++index) {
            const uint64_t id = layer.GetResult(index)->GetId();
            fitted.try_emplace(id, (*derived)[index]);
            if (MemoryObject* object = mMemoryMap.QueryObject(id)) {
                object->objRuntimeDimensions = (*derived)[index];
            }
        }
    }
    return true;
}

bool CompiledResult::ConcretizeShape(uint64_t objectId, const qir::Dimensions& dims) {
    MemoryObject* object = mMemoryMap.QueryObject(objectId);
    if (object == nullptr) {
        return false;
    }
    object->objRuntimeDimensions = dims;
    return true;
}

std::optional<qir::Dimensions> CompiledResult::GetConcreteShape(uint64_t objectId) const {
    const MemoryObject* object = mMemoryMap.QueryObject(objectId);
    if (object == nullptr) {
        return std::nullopt;
    }
    return object->objRuntimeDimensions;
}

const GraphInfo* CompiledResult::GetGraphInfo() const {
    const auto* sections = dynamic_cast<const CompiledResultSectionList*>(mSectionList.get());
    return sections == nullptr ? nullptr : sections->GetGraphInfo();
}

const qir::Tensor* CompiledResult::GetDynamicTensor(uint64_t objectId) const {
    const GraphInfo* graphInfo = GetGraphInfo();
    if (!IsDynamicShape() || graphInfo == nullptr) {
        return nullptr;
    }
    return graphInfo->GetTensor(objectId);
}

const qir::Graph& CompiledResult::GetQIRGraph() const {
    const GraphInfo* graphInfo = GetGraphInfo();
    if (graphInfo == nullptr || graphInfo->GetGraph() == nullptr) {
        QAVREN_LOG(FATAL) << "There is no QIR graph section";
    }
    return *graphInfo->GetGraph();
}

}  // namespace qavren::dla
