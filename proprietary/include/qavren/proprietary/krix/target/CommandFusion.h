#pragma once

// Command fusion: two neighbouring commands whose intermediate tensor never needs to reach
// memory run as one pass through the on-chip buffers. The first command's output tiles go
// straight into the second command, and only the second writes memory. The rules decide which
// pairs may fuse; the fused-pair tiler decides whether they fit and tiles them.

#include <cstdint>
#include <span>
#include <string>

#include "qavren/proprietary/krix/codegen/CIPassPipeline.h"
#include "qavren/proprietary/krix/tiling/Tiler.h"

namespace qavren::qir {
class Layer;
class Tensor;
}  // namespace qavren::qir

namespace qavren::krix::V1_X {
class Command;
}

namespace qavren::krix::V1_X::ci {

/// Whether a layer may be the first of a fused pair (`kFirst`) or the second.
template <bool kFirst>
bool CheckSingleOp(const qir::Layer& layer);

/// The rules of fusing two commands of one list, and the register fix-up of fused pairs. Made
/// for one run over the list, which asks about each neighbouring pair once: no fit is kept.
class CommandFusionHelper {
public:
    CommandFusionHelper(const CommandInfoList& list, const compiler::CompilerOptions& options)
        : mList(list), mOptions(options) {}

    /// Fuses `second` into `first` when the rules allow and the pair tiler tiles them, which
    /// gives both their tilings; marks them as a pair.
    bool TryFuse(CommandInfo& first, CommandInfo& second);
    bool CanFuse(CommandInfo& first, CommandInfo& second);
    bool CanFuseImpl(CommandInfo& first, CommandInfo& second);
    bool CheckCrossCommand(CommandInfo& first, CommandInfo& second);
    /// A resize that the second command's convolution reads must be read in whole windows.
    static bool CheckResize(const CommandInfo& first, const CommandInfo& second);
    /// One storer, one loader, not an output, and at least 16 bytes per channel step.
    bool CheckInternalTensor(const qir::Tensor& tensor) const;

    /// Whether fusing keeps each command's block utilisation within one point of what it has
    /// alone. Tiles the pair on success, so only for commands that are about to fuse.
    bool IsFuseBeneficial(CommandInfo& first, CommandInfo& second);

    /// Completes the first command of every fused pair (LayerEnd 0) with the output pitches of
    /// the command after it.
    static void FixupCommand(std::span<Command> commands);

    compiler::TargetId::Kind GetTargetKind() const { return mList.GetKind(); }

private:
    /// Whether the pair tiler can tile the two.
    bool CanTile(CommandInfo& first, CommandInfo& second);
    std::unique_ptr<tile::ITiler> MakeTiler(CommandInfo& first, CommandInfo& second) const;

    const CommandInfoList& mList;
    const compiler::CompilerOptions& mOptions;
};

/// Fuses neighbouring commands in list order; a command fused as the second of a pair is never
/// the first of another. Always true.
class CommandFusionPass : public CIPass {
public:
    CommandFusionPass(uint64_t passId, const compiler::CompilerOptions& options)
        : CIPass(passId), mOptions(options) {}

    bool Run(CommandInfoList& list) override;
    std::string GetPassName() const override { return "CommandFusionPass"; }

private:
    const compiler::CompilerOptions& mOptions;
};

/// Runs the fused-pair fix-up over the list's encoded commands; fails without a command buffer.
class FixupCommandPass : public CIPass {
public:
    using CIPass::CIPass;

    bool Run(CommandInfoList& list) override;
    std::string GetPassName() const override { return "FixupCommandPass"; }
};

}  // namespace qavren::krix::V1_X::ci
