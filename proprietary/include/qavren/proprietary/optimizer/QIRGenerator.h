#pragma once

// The copy of one member layer for one tile: same kind and attributes, over the tile's share of
// its operands, with the tile's window padding and its constants cropped to the tile.

#include <cstddef>
#include <vector>

#include "qavren/proprietary/optimizer/Graphian.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Visitor.h"

namespace qavren::qir::pass::graphite {

struct TTile;

/// Visiting a member appends, in order, the operand slices and the copy that compute tile
/// `tile` of it, each with its kind. Nothing is inserted into a graph. Fatal for a kind without
/// a rule.
class QIRGenerator : public Visitor {
public:
    QIRGenerator(const Context& context, const TensorMap& derived, size_t tile,
                 std::vector<Layer*>& layers, std::vector<DerivedKind>& kinds)
        : mContext(context), mDerived(derived), mTile(tile), mLayers(layers), mKinds(kinds) {}

    void VisitLayer(const Layer& layer) override;

    /// The tensor that stands for operand `operand` in the tile: the derived tensor itself, or a
    /// slice of it that AddDerived emits. Null when the tile reads nothing of the operand.
    Tensor* DeriveInput(const Layer& layer, size_t operand);
    /// A slice of `derived`, the tile's value of `source`, to the region of `tile`; its offsets
    /// are taken relative to the producer's output tile when `derived` is a copy's result.
    Tensor* DeriveInputFromProducer(Tensor* source, Tensor* derived, const TTile& tile);
    /// The constant cut to the tile of `matrix` along dimension 0 or C; null for a tensor that is
    /// no constant.
    Tensor* DeriveConstAlong(Tensor* tensor, const TTileMatrix& matrix, Dimensions::Index dim);
    /// The constant cut to the tile of `matrix` in every dimension.
    Tensor* DeriveConst(Constant* constant, const TTileMatrix& matrix);
    void AddDerived(Layer* layer, DerivedKind kind);

private:
    /// The source's kind over the same operands, with the result extents of the output tile.
    Layer* MakeCopy(const Layer& layer) const;
    const TTile& InputTile(const Layer& layer, size_t operand) const;
    const TTile& OutputTile(const Layer& layer) const;
    void GenerateConvolution(const Layer& layer, Dimensions::Index filterDim, bool needsInput);
    void GenerateElementWise(const Layer& layer);
    void GenerateStore(const Layer& layer);
    void GenerateResize(const Layer& layer);
    void GenerateSlice(const Layer& layer);

    const Context& mContext;
    const TensorMap& mDerived;
    size_t mTile;
    std::vector<Layer*>& mLayers;
    std::vector<DerivedKind>& mKinds;
};

}  // namespace qavren::qir::pass::graphite
