#pragma once

// Inputs that start inside a 16-byte memory granule are read from the aligned position before
// them: the command records the leading channels and columns it reads in excess and widens its
// shapes over them. And which outputs may be stored in their plain layout instead of the
// padded one.

#include <string>

#include "qavren/proprietary/krix/codegen/CIPassPipeline.h"

namespace qavren::krix::V1_X {

namespace ci {

/// Moves each unaligned input start back to its granule and records the excess.
class InvalidCXRewriter {
public:
    explicit InvalidCXRewriter(CommandInfoList& list) : mList(list) {}

    void OverwriteInvalidCX();

private:
    void Rewrite(CommandInfo& info, IOTensor& io);

    CommandInfoList& mList;
};

class RewriteInvalidCAndInvalidXPass : public CIPass {
public:
    using CIPass::CIPass;

    /// Always true.
    bool Run(CommandInfoList& list) override;
    std::string GetPassName() const override { return "RewriteInvalidCAndInvalidXPass"; }
};

/// Lets each command whose output leaves the step (no command of the list reads it) store it in
/// its plain layout where `CanBeReshapePostprocessed` allows: the command is marked for the IO
/// engine, and the list's pitch map takes the plain pitch. Always true.
class ReshapePostprocessingPass : public CIPass {
public:
    using CIPass::CIPass;

    bool Run(CommandInfoList& list) override;
    std::string GetPassName() const override { return "ReshapePostprocessingPass"; }
};

/// Whether the first input and the output have the same channel block: both 1 channel, both 2
/// to 4, or both more.
bool IsDataFormatUnchanged(const CommandInfo& info);

}  // namespace ci

/// Whether the command may store its output `tensor`, now under `pitch`, in its plain layout.
/// Never for a command that reads invalid channels, walks its output with a multiplier, moves
/// data across axes, writes more channels than the tensor has (an enlarged command), or whose
/// output is a concatenation, transpose, store or a batched fully connected result.
bool CanBeReshapePostprocessed(const ci::CommandInfo& info, const qir::Pitch& pitch,
                               const qir::Tensor& tensor, compiler::TargetId::Kind kind);

}  // namespace qavren::krix::V1_X
