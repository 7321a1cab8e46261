#pragma once

// Commands that only load, store or reshape data a neighbouring command could read or write in
// place: their readers and writers are redirected to the data's real source or destination and
// the commands leave the list.

#include <optional>
#include <string>

#include "qavren/proprietary/krix/codegen/CIPassPipeline.h"

namespace qavren::krix::V1_X::ci {

/// Points the operand of `info` in `role` at `tensor`, keeping the list's tensor maps exact: the
/// command leaves the entries of its old tensors and joins those of its new ones.
void RedirectRole(CommandInfoList& list, CommandInfo& info, IORole role, const qir::Tensor* tensor);

/// Every writer of `tensor` writes into `target`'s tensor instead, at its own start moved by
/// `target`'s, under the pitch of `target`'s tensor and, when given, with `multiplier`.
void RedirectWriters(CommandInfoList& list, const qir::Tensor* tensor, const IOTensor& target,
                     std::optional<NNMultiplier> multiplier);

/// Whether the operand's rows are dense: a row of its tensor fills the pitch's row exactly.
bool IsWidthAligned(const IOTensor& io);
/// Whether the operand's channels are dense: the tensor's channels fill the pitch's column.
bool IsChannelAligned(const IOTensor& io);

/// The readers of the load's result read the load's input instead, at the load's view of it.
void EliminateLoadBeforeReader(CommandInfoList& list, CommandInfo& load);
/// The single writer of the load's input writes the load's result instead.
void EliminateLoadAfterWriter(CommandInfoList& list, CommandInfo& load);

/// Removes loads that their readers can do themselves. Always true.
class LoadEliminationPass : public CIPass {
public:
    using CIPass::CIPass;

    bool Run(CommandInfoList& list) override;
    std::string GetPassName() const override { return "LoadEliminationPass"; }
};

/// Lets the single writer of a reshape's input store straight into the reshaped tensor. Always
/// true.
class ReshapeErasingPass : public CIPass {
public:
    using CIPass::CIPass;

    bool Run(CommandInfoList& list) override;
    std::string GetPassName() const override { return "ReshapeErasingPass"; }
};

/// Lets the writers of a store's input write into the store's result. Always true.
class StoreLayerErasingPass : public CIPass {
public:
    using CIPass::CIPass;

    bool Run(CommandInfoList& list) override;
    std::string GetPassName() const override { return "StoreLayerErasingPass"; }
};

/// Removes reshapes that change no byte of the buffer, and undoes folded reshapes whose plain
/// layout is the padded one already. Always true.
class ReshapeDisablePass : public CIPass {
public:
    using CIPass::CIPass;

    bool Run(CommandInfoList& list) override;
    std::string GetPassName() const override { return "ReshapeDisablePass"; }
};

/// Removes a volatile load that only re-reads, in fewer channels, what a reshape just wrote.
/// Always true; not part of the pipeline.
class RemoveRedundantLoadAfterReshapePass : public CIPass {
public:
    using CIPass::CIPass;

    bool Run(CommandInfoList& list) override;
    std::string GetPassName() const override { return "RemoveRedundantLoadAfterReshapePass"; }
};

}  // namespace qavren::krix::V1_X::ci
