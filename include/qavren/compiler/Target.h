#pragma once

// A compile target: one backend of the compiler. It says which IR layers it can run and why it
// cannot run the others, and compiles a step graph into a compiled result in a coroutine that
// pauses at fixed stages.

#include <iosfwd>
#include <string>
#include <vector>

#include "qavren/compiler/CompilationProgress.h"
#include "qavren/compiler/TargetCapability.h"
#include "qavren/qir/pass/Pipeline.h"
#include "qavren/target/CompilerOptions.h"
#include "qavren/target/TargetId.h"

namespace qavren {
class Device;
}  // namespace qavren

namespace qavren::dla {
class CompiledResult;
}  // namespace qavren::dla

namespace qavren::qir {
class Graph;
class LayerList;
}  // namespace qavren::qir

namespace qavren::compiler {

class GraphBindings;
class TargetMemos;

/// Made by the target's factory for one compile; reads its options, which outlive it.
class Target {
public:
    Target(TargetId id, const CompilerOptions& options) : id(id), options(options) {}
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;
    virtual ~Target() = default;

    /// One flag per layer, in list order.
    virtual std::vector<bool> GetSupportedLayers(const qir::LayerList& layers) const = 0;

    /// One text per layer, in list order: why the target refuses it, empty for a layer it runs.
    virtual std::vector<std::string> GetTargetReport(const qir::LayerList& layers) const = 0;

    /// An empty table named "Empty Table" unless the target has one.
    virtual TargetCapability GetTargetCapability() const;

    /// The coroutine that compiles `graph` on the prepared `device`. It runs to its first pause
    /// when called; messages go to `report`. The graph, device, report and bindings outlive it.
    virtual CompilationProgress GenCompiledResult(qir::Graph& graph, Device& device,
                                                  std::ostream& report,
                                                  const GraphBindings& bindings) const = 0;

    /// The target's own IR pass pipeline.
    virtual qir::Pipeline GetQIRPipeline() const = 0;

    /// Writes what the target knows of a result it compiled; nothing unless it knows something.
    virtual void DumpCompiledResult(const dla::CompiledResult& result, const Device& device) const;

    /// Takes, in place of its own, what the target keeps for the questions it is asked again
    /// from the memos of the compile, which the compile's other targets share. Called once, right
    /// after the target is made; a target that keeps nothing ignores it.
    virtual void ShareMemos(TargetMemos& memos);

    /// The name of the target's kind.
    const char* GetName() const { return id.GetName(); }

    TargetId id;
    const CompilerOptions& options;
};

}  // namespace qavren::compiler
