#include "qavren/proprietary/zovsys/RewritePass.h"

#include "qavren/common/Logging.h"
#include "qavren/proprietary/zovsys/CodeGenerator.h"
#include "qavren/proprietary/zovsys/GraphAnalyzer.h"
#include "qavren/proprietary/zovsys/KRIXMemoryManager.h"
#include "qavren/proprietary/zovsys/RizizEDevice.h"
#include "qavren/runtime/Executor.h"

namespace qavren::platforms::zovsys::pass {

bool ZOVSysRewritePass::Run(dla::CompiledGraph& graph) {
    if (!mExecutor.IsDevicePrepared(compiler::TargetId::ZOVSYS_1_0)) {
        return true;
    }
    mExecutor.BindGraph(graph);
    if (!V1_0::RizizECodeGenerator(mExecutor).Rewrite(graph)) {
        QAVREN_LOG(ERROR) << "Fail to rewrite DLA";
        return false;
    }
    return true;
}

}  // namespace qavren::platforms::zovsys::pass

namespace qavren::platforms::zovsys {

std::optional<TransitPair> ZOVSysTransitBuilder::TryBuild(EndPointDesc source,
                                                          EndPointDesc destination,
                                                          Executor& executor) const {
    for (const EndPointDesc* end : {&source, &destination}) {
        if (!ZOVSysGraphAnalyzer::IsCapable(*end->result)) {
            return std::nullopt;
        }
    }
    for (const EndPointDesc* end : {&source, &destination}) {
        if (!end->buffer->allocated &&
            !Executor::DmmAlloc(*end->buffer, *end->memoryManager, *end->result)) {
            return std::nullopt;
        }
    }
    const dla::MemoryObject* object = source.result->GetMemoryMap().QueryObject(source.record.mId);
    if (object == nullptr) {
        return std::nullopt;
    }
    if (object->objGraphDimensions.IsDynamic()) {
        auto& device =
            static_cast<V1_0::RizizEDevice&>(executor.GetDevice(compiler::TargetId::ZOVSYS_1_0));
        device.RecordTransitInfo(
            destination.result,
            {source.result, destination.result, source.record.mId, destination.record.mId,
             source.memoryManager, destination.memoryManager, source.buffer->handle,
             destination.buffer->handle});
        auto propagate = [source, destination] {
            if (const std::optional<qir::Dimensions> dims =
                    source.result->GetConcreteShape(source.record.mId)) {
                destination.result->ConcretizeShape(destination.record.mId, *dims);
            }
        };
        return TransitPair{[] {}, std::move(propagate)};
    }
    const uint64_t bytes = object->objGraphDimensions.GetSize() * object->objDataType.GetSize();
    const FrontendBufferHandle handle = FrontendBufferHandle::DeviceBuffer(
        source.memoryManager->GetShareableDevBufferRef(source.buffer->handle), bytes);
    if (!destination.memoryManager->HintFrontendBuffer(
            destination.buffer->handle, source.memoryManager->GetHostPtr(source.buffer->handle),
            &handle, sizeof(handle))) {
        return std::nullopt;
    }
    return TransitPair{[] {}, [] {}};
}

}  // namespace qavren::platforms::zovsys
