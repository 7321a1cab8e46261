#pragma once

// Code generation: every command info of a list becomes the registers of its command, through
// the cross-op emitter and then the single-op emitter.

#include <string>

#include "qavren/proprietary/krix/codegen/CIPassPipeline.h"

namespace qavren::krix::V1_X {

/// Encodes the commands of one list, whose command buffer must be allocated. Compiling thread
/// only; it may wait for the packing of a weight that an engine reads first.
class CodeGenerator {
public:
    /// False, after the ERROR of the command that could not be encoded, when an emitter failed;
    /// the commands after it are left as they were.
    bool Emit(const ci::CommandInfoList& list);

    /// What an emitter calls when it cannot encode a layer: the command is not to be run.
    void Fail() { mOk = false; }
    bool IsOk() const { return mOk; }

private:
    template <bool Composite>
    void RunEmitter(const ci::CommandInfo& info, const qir::Layer& layer);

    bool mOk = true;
    const ci::CommandInfoList* mList = nullptr;
};

namespace ci {

/// Encodes every command of the list into its command buffer.
class CodeGenerationPass : public CIPass {
public:
    using CIPass::CIPass;

    /// False, after an ERROR, when a command could not be encoded.
    bool Run(CommandInfoList& list) override;
    std::string GetPassName() const override { return "CodeGenerationPass"; }
};

}  // namespace ci
}  // namespace qavren::krix::V1_X
