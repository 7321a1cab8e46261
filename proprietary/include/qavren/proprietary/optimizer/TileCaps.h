#pragma once

// Along which dimensions a layer may be cut into tiles, and in which unit.

#include <cstdint>

#include "qavren/qir/Context.h"
#include "qavren/qir/Dimensions.h"
#include "qavren/qir/Visitor.h"

namespace qavren::qir::pass::graphite {

/// Whether the layer it is built over may be cut along `TileDim`: no dynamic extent, results of
/// rank 4, data operands of rank 4, placed on no target or on KRIX, and the rule of its kind.
/// A kind without a rule is not tileable.
template <Dimensions::Index TileDim>
class TileCaps : public Visitor {
public:
    TileCaps(const Context& context, const Layer& layer);

    bool IsTileable() const { return mAnswer; }

    void VisitLayer(const Layer& layer) override;

private:
    bool IsDynamic(const Layer& layer) const;
    bool IsNormalized(const Layer& layer) const;
    bool IsRunOnKrix(const Layer& layer) const;

    const Context& mContext;
    bool mAnswer = true;
};

/// The unit in which the layer it is built over may be cut along `TileDim`. Fatal for a kind
/// without a rule.
template <Dimensions::Index TileDim>
class TileStep : public Visitor {
public:
    explicit TileStep(const Layer& layer);

    uint32_t GetStep() const { return mStep; }

    void VisitLayer(const Layer& layer) override;

private:
    uint32_t mStep = 0;
};

extern template class TileCaps<Dimensions::N>;
extern template class TileCaps<Dimensions::H>;
extern template class TileCaps<Dimensions::W>;
extern template class TileCaps<Dimensions::C>;
extern template class TileStep<Dimensions::N>;
extern template class TileStep<Dimensions::H>;
extern template class TileStep<Dimensions::W>;
extern template class TileStep<Dimensions::C>;

}  // namespace qavren::qir::pass::graphite
