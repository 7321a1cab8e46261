#include "qavren/compiler/CompilationContext.h"

#include "qavren/common/Logging.h"

namespace qavren::compiler {
namespace {

Device* DeviceOf(TargetId id, const CompilationContext::DeviceMap& devices) {
    const auto entry = devices.find(id);
    QAVREN_CHECK(entry != devices.end() && entry->second != nullptr)
        << "No device was prepared for " << id;
    return entry->second;
}

}  // namespace

CompilationContext::CompilationContext(TargetId id, qir::Graph& graph,
                                       const CompilerOptions& options, const DeviceMap& devices,
                                       std::ostream& report, const GraphBindings* bindings,
                                       uint8_t deviceGroupId, TargetMemos& memos)
    : CompilationContext(id, graph, options, DeviceOf(id, devices), report, bindings, deviceGroupId,
                         &memos) {}

CompilationContext::CompilationContext(TargetId id, qir::Graph& graph,
                                       const CompilerOptions& options, Device* device,
                                       std::ostream& report, const GraphBindings* bindings,
                                       uint8_t deviceGroupId, TargetMemos* memos)
    : mTargets(memos != nullptr ? TargetList(std::vector<TargetId>{id}, options, *memos)
                                : TargetList(std::vector<TargetId>{id}, options)),
      mGraph(graph),
      mTarget(&mTargets.GetTarget(id)),
      mDevice(device),
      mBuilder(options, *mTarget, *device, graph, report, bindings, deviceGroupId) {}

}  // namespace qavren::compiler
