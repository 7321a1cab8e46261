#pragma once

#include <cstdint>

#include "qavren/qir/DataType.h"
#include "qavren/qir/pass/Pass.h"

namespace qavren::qir::pass {

/// Records facts about a module for the passes after it, which read them from the result keeper.
/// Changes nothing.
class ModuleInfoPass : public ModulePass {
public:
    using ModulePass::ModulePass;

    bool KeepsResult() const override { return true; }
    const char* GetPassName() const override { return "ModuleInfoPass"; }

    /// Whether an input of the graph, or what one of its output layers reads, has exactly this
    /// data type: quantised or asymmetric variants of the kind do not count.
    static bool CheckDataTypes(const Graph& graph, DataType dataType);

    /// An input or output of the entry graph is unquantised Float16.
    bool mHasFloat16IO = false;
    /// An input or output of the entry graph is unquantised Float32.
    bool mHasFloat32IO = false;
    bool mHasMultipleGraphs = false;
    /// An input of the entry graph, or an operand or result of one of its layers, has a dynamic
    /// extent, or a layer's result sizes depend on the data.
    bool mHasDynamicShape = false;

protected:
    /// A module without graphs leaves every fact false.
    bool Run(Module& module) override;
};

}  // namespace qavren::qir::pass
