#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>

#include "qavren/compiler/CompiledResultBuilder.h"
#include "qavren/compiler/TargetRegistry.h"

namespace qavren {
class Device;
}  // namespace qavren

namespace qavren::compiler {

class GraphBindings;
class TargetMemos;

/// One execution step under compilation: its own target, its graph and device, and the builder
/// whose coroutine compiles it. Its address stays fixed while that coroutine lives.
class CompilationContext {
public:
    using DeviceMap = std::map<TargetId, Device*, TargetIdCompare>;

    /// The device is the map's entry for the id, which it must hold. The target shares the
    /// compile's `memos`.
    CompilationContext(TargetId id, qir::Graph& graph, const CompilerOptions& options,
                       const DeviceMap& devices, std::ostream& report,
                       const GraphBindings* bindings, uint8_t deviceGroupId, TargetMemos& memos);
    /// Without `memos`, the target shares its memos with no other.
    CompilationContext(TargetId id, qir::Graph& graph, const CompilerOptions& options,
                       Device* device, std::ostream& report, const GraphBindings* bindings,
                       uint8_t deviceGroupId, TargetMemos* memos = nullptr);
    CompilationContext(const CompilationContext&) = delete;
    CompilationContext& operator=(const CompilationContext&) = delete;

    const Target& GetTarget() const { return *mTarget; }
    qir::Graph& GetGraph() const { return mGraph; }
    Device& GetDevice() const { return *mDevice; }
    CompiledResultBuilder& GetBuilder() { return mBuilder; }
    const CompiledResultBuilder& GetBuilder() const { return mBuilder; }
    uint8_t GetDeviceGroupId() const { return mBuilder.GetDeviceGroupId(); }

private:
    TargetList mTargets;
    qir::Graph& mGraph;
    const Target* mTarget;
    Device* mDevice;
    CompiledResultBuilder mBuilder;
};

}  // namespace qavren::compiler
