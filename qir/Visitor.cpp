#include "qavren/qir/Visitor.h"

#include "qavren/qir/Graph.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::qir {
namespace {

#define QAVREN_LAYER(number, Class, ...)                 \
    void VisitAs(Visitor& visitor, const Class& layer) { \
        visitor.Visit##Class(layer);                     \
    }
#include "qavren/qir/LayerKinds.def"
#undef QAVREN_LAYER

}  // namespace

Visitor::~Visitor() = default;

void Visitor::VisitLayer(const Layer&) {}

#define QAVREN_LAYER_FAMILY(Family, Parent)            \
    void Visitor::Visit##Family(const Family& layer) { \
        Visit##Parent(layer);                          \
    }
#define QAVREN_LAYER(number, Class, Family, ...)     \
    void Visitor::Visit##Class(const Class& layer) { \
        Visit##Family(layer);                        \
    }
#include "qavren/qir/LayerKinds.def"
#undef QAVREN_LAYER

void Layer::Accept(Visitor& visitor) const {
    dispatch(*this, [&](const auto& layer) { VisitAs(visitor, layer); });
}

void GraphVisitor::Visit() {
    VisitBegin();
    DoVisit();
    VisitEnd();
}

void GraphVisitor::DoVisit() {
    for (const Layer& layer : *mGraph) {
        layer.Accept(*this);
    }
}

void GetNormalizedShapeVisitor::Store(const Layer& layer) {
    mShape = Shape::NormalizeTo4D(layer.GetResult(mResultIndex)->GetShape());
}

void GetNormalizedShapeVisitor::VisitLayer(const Layer& layer) {
    Store(layer);
}
void GetNormalizedShapeVisitor::VisitChannelWiseBase(const ChannelWiseBase& layer) {
    Store(layer);
}
void GetNormalizedShapeVisitor::VisitElementWiseBase(const ElementWiseBase& layer) {
    Store(layer);
}
void GetNormalizedShapeVisitor::VisitConcatLayer(const ConcatLayer& layer) {
    Store(layer);
}
void GetNormalizedShapeVisitor::VisitSliceLayer(const SliceLayer& layer) {
    Store(layer);
}
void GetNormalizedShapeVisitor::VisitStridedSliceLayer(const StridedSliceLayer& layer) {
    Store(layer);
}
void GetNormalizedShapeVisitor::VisitTransposeLayer(const TransposeLayer& layer) {
    Store(layer);
}
void GetNormalizedShapeVisitor::VisitPackLayer(const PackLayer& layer) {
    Store(layer);
}
void GetNormalizedShapeVisitor::VisitSplitLayer(const SplitLayer& layer) {
    Store(layer);
}
void GetNormalizedShapeVisitor::VisitUnpackLayer(const UnpackLayer& layer) {
    Store(layer);
}

}  // namespace qavren::qir
