#pragma once

#include <cstdint>
#include <iosfwd>

#include "qavren/compiler/CompilationProgress.h"
#include "qavren/compiler/GraphBindings.h"
#include "qavren/target/CompilerOptions.h"

namespace qavren {
class Device;
}  // namespace qavren

namespace qavren::qir {
class Graph;
}  // namespace qavren::qir

namespace qavren::compiler {

class Target;

/// Compiles one step on its target and finishes the result: the result passes, buffer mapping
/// and binding, the memory summary, the float16 rewrite at the network's boundary and the graph
/// section of a dynamic-shape result. Everything it refers to outlives it, and it outlives the
/// coroutine that Build makes.
class CompiledResultBuilder {
public:
    /// Without bindings the builder's own empty ones are used.
    CompiledResultBuilder(const CompilerOptions& options, const Target& target, Device& device,
                          qir::Graph& graph, std::ostream& report, const GraphBindings* bindings,
                          uint8_t deviceGroupId);
    CompiledResultBuilder(const CompiledResultBuilder&) = delete;
    CompiledResultBuilder& operator=(const CompiledResultBuilder&) = delete;

    /// The step's coroutine: it pauses where the target's coroutine pauses and shows the target's
    /// state. Fails with TargetCodeGen when the target gives no result, and with OutOfMemory when
    /// the result's buffers cannot be mapped.
    CompilationProgress Build();

    /// Maps the result's buffers through the device's memory manager and patches every code
    /// object with the addresses it binds. False, with an ERROR, when mapping fails.
    bool MapObjectAndBind(dla::CompiledResult* result);

    /// With "show-memory-summary", a title and the result's buffer summary go to the report.
    void DumpCompiledResultIfSpecified(const dla::CompiledResult& result);

    const Target& GetTarget() const { return mTarget; }
    Device& GetDevice() const { return mDevice; }
    qir::Graph& GetGraph() const { return mGraph; }
    uint8_t GetDeviceGroupId() const { return mDeviceGroupId; }
    const GraphBindings& GetBindings() const {
        return mBindings != nullptr ? *mBindings : mEmptyBindings;
    }

    /// The entry graph's float32 inputs and outputs were computed in float16: the step's records
    /// and memory map show them as float32 again, held in float16.
    bool rewriteFp16To32 = false;

private:
    const CompilerOptions& mOptions;
    const Target& mTarget;
    Device& mDevice;
    qir::Graph& mGraph;
    std::ostream& mReport;
    const GraphBindings* mBindings;
    GraphBindings mEmptyBindings;
    uint8_t mDeviceGroupId;
};

}  // namespace qavren::compiler
