#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>

#include "qavren/qir/Dimensions.h"
#include "qavren/qir/pass/Pass.h"

namespace qavren::qir {
class Input;
}  // namespace qavren::qir

namespace qavren::qir::pass {

/// Gives chosen inputs of a module new extents and derives the extents of every tensor of every
/// graph again from them, in data order, also across the links from one graph's outputs to
/// another's inputs. Stops at the first tensor whose extents cannot be set or derived; the
/// tensors handled before it keep their new extents.
class ResizeInputsPropagationPass : public ModulePass {
public:
    /// New extents by input tensor id.
    using InputDimensions = std::unordered_map<uint64_t, Dimensions>;

    ResizeInputsPropagationPass(uint64_t id, InputDimensions inputDimensions)
        : ModulePass(id), mInputDimensions(std::move(inputDimensions)) {}

    const char* GetPassName() const override { return "ResizeInputsPropagationPass"; }

    /// Gives `input` the extents `dims` through the graph whose input it is; false when no graph
    /// of the module has it.
    static bool SetInputDimensions(Module& module, Input* input, const Dimensions& dims);

protected:
    bool Run(Module& module) override;

private:
    InputDimensions mInputDimensions;
};

}  // namespace qavren::qir::pass
