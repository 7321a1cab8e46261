#pragma once

#include <cstdint>
#include <optional>

#include "qavren/qir/Layer.h"
#include "qavren/qir/Shape.h"

namespace qavren::qir {

class Graph;

/// Double dispatch over the layer kinds: one operation per kind and one per family base. Each
/// default passes the layer on, a member's to its family base's, a base's to its parent family's
/// and from there to VisitLayer, which does nothing; a derived visitor overrides what it needs.
/// No operation visits operands or results by itself.
class Visitor {
public:
    virtual ~Visitor();

    virtual void VisitLayer(const Layer& layer);

#define QAVREN_LAYER_FAMILY(Family, Parent) virtual void Visit##Family(const Family& layer);
#define QAVREN_LAYER(number, Class, ...) virtual void Visit##Class(const Class& layer);
#include "qavren/qir/LayerKinds.def"
#undef QAVREN_LAYER
};

/// Visits the top-level layers of one graph in order, between two hooks. Sub-layers of
/// composites are not entered.
class GraphVisitor : public Visitor {
public:
    explicit GraphVisitor(Graph& graph) : mGraph(&graph) {}

    /// VisitBegin, DoVisit, VisitEnd.
    void Visit();

    virtual void VisitBegin() {}
    virtual void VisitEnd() {}

protected:
    void DoVisit();

    Graph* mGraph;
};

/// The shape of a layer's result, with its extents normalised to rank 4; the same for every
/// kind.
class GetNormalizedShapeVisitor : public Visitor {
public:
    explicit GetNormalizedShapeVisitor(uint64_t resultIndex) : mResultIndex(resultIndex) {}

    /// Empty until a layer is visited.
    const std::optional<Shape>& GetShape() const { return mShape; }

    void VisitLayer(const Layer& layer) override;
    void VisitChannelWiseBase(const ChannelWiseBase& layer) override;
    void VisitElementWiseBase(const ElementWiseBase& layer) override;
    void VisitConcatLayer(const ConcatLayer& layer) override;
    void VisitSliceLayer(const SliceLayer& layer) override;
    void VisitStridedSliceLayer(const StridedSliceLayer& layer) override;
    void VisitTransposeLayer(const TransposeLayer& layer) override;
    void VisitPackLayer(const PackLayer& layer) override;
    void VisitSplitLayer(const SplitLayer& layer) override;
    void VisitUnpackLayer(const UnpackLayer& layer) override;

private:
    void Store(const Layer& layer);

    uint64_t mResultIndex;
    std::optional<Shape> mShape;
};

}  // namespace qavren::qir
