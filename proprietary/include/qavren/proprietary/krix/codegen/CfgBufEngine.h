#pragma once

#include <cstdint>

#include "qavren/common/Geometry.h"
#include "qavren/proprietary/krix/onchip/CfgBufAnswers.h"
#include "qavren/qir/Visitor.h"
#include "qavren/target/TargetId.h"

namespace qavren::krix::V1_X {

class Command;

namespace ci {
class CommandInfo;
}

/// Writes where a command's constants start in the configuration buffer, as its tiling found
/// them, and selects the activation lookup table of a command fused with its predecessor.
class CfgBufEngineImpl : public qir::Visitor {
public:
    using CfgBufConfig = V1_X::CfgBufConfig;

    CfgBufEngineImpl(Command& command, const ci::CommandInfo& info)
        : mCommand(command), mInfo(info) {}

    /// Encodes the command of a tiled, allocated command info.
    static void BuildFor(const ci::CommandInfo& info);

    /// The placement for one command, or for a fused pair (the tables of the configuration
    /// buffer). The target kind does not change the answer.
    static CfgBufAnswer BuildFor(compiler::TargetId::Kind kind, const qir::Layer& layer,
                                 NNCube convTile, NNCube tileCounts);
    static CfgBufPairAnswer BuildFor(compiler::TargetId::Kind kind, const qir::Layer& first,
                                     NNCube firstConvTile, const qir::Layer& second,
                                     NNCube secondConvTile);

    /// Visits the command's layer, or each sub-layer of a fused one.
    void Visit();
    bool EncodeImpl();

    void VisitSigmoidLayer(const qir::SigmoidLayer& layer) override;
    void VisitTanhLayer(const qir::TanhLayer& layer) override;
    void VisitEluLayer(const qir::EluLayer& layer) override;
    void VisitExpLayer(const qir::ExpLayer& layer) override;
    void VisitHardSwishLayer(const qir::HardSwishLayer& layer) override;
    void VisitRecipLayer(const qir::RecipLayer& layer) override;
    void VisitRSqrtLayer(const qir::RSqrtLayer& layer) override;
    void VisitSqrtLayer(const qir::SqrtLayer& layer) override;

private:
    /// A quantised activation after a fused predecessor reads the lookup table that the
    /// predecessor's command leaves selected.
    void SelectLookupTable(const qir::Layer& layer);

    Command& mCommand;
    uint8_t mLutSelect = 0;
    const ci::CommandInfo& mInfo;
};

}  // namespace qavren::krix::V1_X
