#pragma once

// The legalizer of the KRIX 1.x accelerators: the shared rules, and the rewrites of the layer
// kinds whose form these versions need in their own way.

#include "qavren/proprietary/krix/legalize/LegalizerBase.h"

namespace qavren::krix::V1_X {

/// Converts one layer at a time into layers that KRIX 1.x runs; every other kind goes to the
/// shared rules. Owns nothing: what it makes lives in its context.
class Legalizer : public LegalizerBase {
public:
    using LegalizerBase::LegalizerBase;

    void VisitPReluLayer(const qir::PReluLayer& layer) override;
    void VisitChannelWiseAddLayer(const qir::ChannelWiseAddLayer& layer) override;
    void VisitChannelWiseMulLayer(const qir::ChannelWiseMulLayer& layer) override;
    void VisitSquareLayer(const qir::SquareLayer& layer) override;
    void VisitQuantizeLayer(const qir::QuantizeLayer& layer) override;
    void VisitDequantizeLayer(const qir::DequantizeLayer& layer) override;
    void VisitRequantizeLayer(const qir::RequantizeLayer& layer) override;
    void VisitSliceLayer(const qir::SliceLayer& layer) override;
    void VisitStridedSliceLayer(const qir::StridedSliceLayer& layer) override;
    void VisitBatchToSpaceLayer(const qir::BatchToSpaceLayer& layer) override;
    void VisitSpaceToBatchLayer(const qir::SpaceToBatchLayer& layer) override;
    void VisitSpaceToDepthLayer(const qir::SpaceToDepthLayer& layer) override;

private:
    template <typename T>
    void VisitChannelWise(const T& layer);
};

/// `constant`, one element of it, repeated into a vector of `channels` elements of its type and
/// quantisation; null unless it has one element.
qir::Constant* ConvertScalarToVector(const qir::Context& context, const qir::Constant& constant,
                                     uint32_t channels);

}  // namespace qavren::krix::V1_X
