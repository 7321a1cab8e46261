#pragma once

// Assembling the compiled network of a plan: one compiled graph per IR graph, each holding the
// compiled results of its steps in step order.

#include <iosfwd>
#include <span>
#include <utility>
#include <vector>

#include "qavren/compiler/ExecutionPlan.h"
#include "qavren/dla/CompiledGraph.h"
#include "qavren/dla/CompiledNetwork.h"
#include "qavren/target/CompilerOptions.h"
#include "qavren/target/Error.h"

namespace qavren {
class Executor;
}  // namespace qavren

namespace qavren::compiler {

class TargetMemos;

/// Compiles the steps of one graph. Everything it refers to outlives it.
class CompiledGraphBuilder {
public:
    /// `entryFp16Io`: the entry graph's float32 inputs and outputs are computed in float16. The
    /// steps' targets share the compile's `memos`.
    CompiledGraphBuilder(const CompilerOptions& options, Executor& executor, std::ostream& report,
                         bool entryFp16Io, TargetMemos& memos)
        : mOptions(options),
          mExecutor(executor),
          mReport(report),
          mEntryFp16Io(entryFp16Io),
          mMemos(memos) {}

    /// Prepares a device per target kind, starts one coroutine per step, runs the passes over
    /// all steps while they are paused, then finishes every step. On a failure, the results
    /// gathered so far and the error.
    std::pair<dla::CompiledGraph, Error> Build(std::span<const ExecutionStep> steps,
                                               const GraphBindings& bindings, bool isEntryGraph);

private:
    const CompilerOptions& mOptions;
    Executor& mExecutor;
    std::ostream& mReport;
    bool mEntryFp16Io;
    TargetMemos& mMemos;
};

/// Compiles every graph of a plan and writes the network's header. Everything it refers to
/// outlives it.
class CompiledNetworkBuilder {
public:
    /// The steps' targets share the compile's `memos`.
    CompiledNetworkBuilder(const CompilerOptions& options, Executor& executor, std::ostream& report,
                           TargetMemos& memos)
        : mOptions(options), mExecutor(executor), mReport(report), mMemos(memos) {}

    /// On a failure, a network without graphs whose header holds only the magic and the
    /// version, and the error.
    std::pair<dla::CompiledNetwork, Error> Build(const ExecutionPlan& plan, bool entryFp16Io);

    /// The graphs by ascending graph id; stops at the first graph that fails.
    std::pair<std::vector<dla::CompiledGraph>, Error> CreateCompiledGraphs(
        const ExecutionPlan& plan, bool entryFp16Io);

private:
    const CompilerOptions& mOptions;
    Executor& mExecutor;
    std::ostream& mReport;
    TargetMemos& mMemos;
};

}  // namespace qavren::compiler
