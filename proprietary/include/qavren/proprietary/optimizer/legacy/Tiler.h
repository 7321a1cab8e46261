#pragma once

// Tile propagation of the legacy graph optimizer: from the output tiles that an agent chose for
// a supernode's tail, the tiles of every node inside it, back to front, through modules and
// composite layers. Also the legacy capability and step rules and the main-input extractor.

#include <cstdint>

#include "qavren/qir/Dimensions.h"
#include "qavren/qir/Layer.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/Visitor.h"

namespace qavren::qir::pass::graphite {
class TTileMatrix;
}

namespace qavren::qir::pass::graphite_legacy {

class GQOContext;
class TLayer;
class TModule;
class TSupernode;
class TTnMap;

/// Whether the layer it is built over may be cut along `TileDim`: no dynamic extent, and the
/// legacy rule of its kind. A kind without a rule is not tileable.
template <Dimensions::Index TileDim>
class TileCaps : public Visitor {
public:
    explicit TileCaps(const Layer& layer);

    bool IsTileable() const { return mAnswer; }

    void VisitLayer(const Layer& layer) override;

private:
    bool mAnswer = true;
};

/// The unit in which the layer of a node may be cut along H or W. Fatal for a kind without a
/// rule.
template <Dimensions::Index TileDim>
class TileStepVisitor : public Visitor {
public:
    explicit TileStepVisitor(const Layer& layer);
    explicit TileStepVisitor(const TLayer& node);

    uint32_t GetStep() const { return mStep; }

    void VisitLayer(const Layer& layer) override;

private:
    uint32_t mStep = 0;
};

/// The H and W steps of a node's layer (of a module's tail).
uint32_t GetStepH(const TLayer& node);
uint32_t GetStepW(const TLayer& node);

/// Propagates tiles over the network of the context. One per turn, on the agent's stack.
class Tiler {
public:
    explicit Tiler(GQOContext& context) : mContext(&context) {}

    /// The tail's output tiles must be filled. False when some output tile has no sound input
    /// tile (a transposed convolution's tile, not the first, that starts within its leading
    /// padding): such a tiling must not be kept.
    bool Process(TSupernode& supernode);
    bool Process(TModule& module);
    bool Process(TLayer& node);
    /// The union of what the users of the node's (or module tail's) first result read.
    void InitOPTiles(TLayer& node);

private:
    bool Propagate(TLayer& node);

    GQOContext* mContext;
};

/// Writes the input tiles of a node from its output tiles, by the legacy rule of its layer's
/// kind. Fatal for a kind without one.
class PropagateTiler : public Visitor {
public:
    explicit PropagateTiler(TLayer& node) : mNode(node) {}

    bool Fits() const { return mFits; }

    void VisitLayer(const Layer& layer) override;

private:
    TLayer& mNode;
    bool mFits = true;
};

/// Finds the input tile matrix of the visited user's node that reads the producer's result.
/// Fatal for a kind without a rule.
class InputVisitor : public Visitor {
public:
    InputVisitor(const TTnMap& map, const TLayer& producer) : mMap(map), mProducer(producer) {}

    /// Null until a layer is visited.
    graphite::TTileMatrix* GetResult() const { return mResult; }

    void VisitLayer(const Layer& layer) override;

private:
    const TTnMap& mMap;
    const TLayer& mProducer;
    graphite::TTileMatrix* mResult = nullptr;
};

/// The main input of a run: operand 0 of the first layer of a node.
class UnaryInputExtractor : public Visitor {
public:
    Tensor* Extract(const TLayer* node);

    void VisitLayer(const Layer& layer) override;

private:
    Tensor* mResult = nullptr;
};

extern template class TileCaps<Dimensions::N>;
extern template class TileCaps<Dimensions::H>;
extern template class TileCaps<Dimensions::W>;
extern template class TileCaps<Dimensions::C>;
extern template class TileStepVisitor<Dimensions::H>;
extern template class TileStepVisitor<Dimensions::W>;

}  // namespace qavren::qir::pass::graphite_legacy
