/*
 * Rewrites graph layers in two passes that share the TransposeConv2DVariant form.
 * CanonicalizeGraphPass first turns each TransposeConv2DLayer into a variant, then legalizes the
 * other layers and leaves the variants alone. LegalizeTransposeConvPass later maps the variants
 * that qualify to their direct form. Both gather layer pointers before changing the graph, so no
 * loop walks the layer list while it is edited.
 */
#include "qavren/proprietary/krix/target/CanonicalizeGraphPass.h"

#include <new>

#include "qavren/proprietary/krix/legalize/DirectTransposeConv.h"
#include "qavren/proprietary/krix/legalize/Legalizer.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/LayerConverter.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix::V1_X::pass {

void CanonicalizeGraphPass::LegalizeTransposeConv2DLayer(qir::Graph& graph) {
    std::vector<qir::TransposeConv2DLayer*> transposed;
    for (qir::Layer& layer : graph.GetLayers()) {
        if (auto* const convolution = qir::dyn_cast<qir::TransposeConv2DLayer>(&layer)) {
            transposed.push_back(convolution);
        }
    }
    for (qir::TransposeConv2DLayer* const convolution : transposed) {
        auto* const variant =
            new (graph.GetContext().GetAllocator().allocate<qir::TransposeConv2DVariant>())
                qir::TransposeConv2DVariant(*convolution);
        variant->SetLocation(convolution->GetLocation());
        graph.InsertAt(convolution->getIterator(), variant);
        // Users must move to the variant's result before the old layer is erased, or they would
        // refer to a result that is gone.
        convolution->GetResult(0)->ReplaceAllUsesWith(variant->GetResult(0));
        graph.GetLayers().erase(convolution->getIterator());
    }
}

// Reports whether the layer was rewritten but leaves it in the graph; Run erases it afterwards.
bool CanonicalizeGraphPass::Legalize(const qir::Context& context, qir::Layer& layer) const {
    Legalizer legalizer(context, mKind, mOptions, mFitMemo);
    auto [replacements, results] = legalizer.Convert(layer);
    return qir::LayerConverter::Rewrite(layer, replacements, results, true);
}

bool CanonicalizeGraphPass::Run(qir::Graph& graph) {
    LegalizeTransposeConv2DLayer(graph);
    // Layers added during legalization are not in this snapshot, so this run does not legalize
    // them in turn.
    std::vector<qir::Layer*> layers;
    for (qir::Layer& layer : graph.GetLayers()) {
        if (layer.GetKind() != qir::Layer::Kind::TransposeConv2DVariant) {
            layers.push_back(&layer);
        }
    }
    std::vector<qir::Layer*> replaced;
    for (qir::Layer* const layer : layers) {
        if (Legalize(graph.GetContext(), *layer)) {
            replaced.push_back(layer);
        }
    }
    for (qir::Layer* const layer : replaced) {
        graph.GetLayers().erase(layer->getIterator());
    }
    return true;
}

bool LegalizeTransposeConvPass::Run(qir::Graph& graph) {
    std::vector<qir::TransposeConv2DVariant*> variants;
    for (qir::Layer& layer : graph.GetLayers()) {
        auto* const variant = qir::dyn_cast<qir::TransposeConv2DVariant>(&layer);
        if (variant != nullptr && CanBeDirectTransposeConv2D(*variant)) {
            variants.push_back(variant);
        }
    }
    for (qir::TransposeConv2DVariant* const variant : variants) {
        qir::LayerList replacement;
        qir::LayerBuilder builder(graph.GetContext(), replacement);
        MapToDirectTransposeConv2D(*variant, builder, mKind, mOptions, graph.GetContext());
        // With nothing built, the variant stays in the graph unchanged.
        if (replacement.empty()) {
            continue;
        }
        // The last layer built has to be the one that yields the final value, as its result 0
        // stands in for the variant's.
        const std::vector<qir::Tensor*> results = {replacement.back().GetResult(0)};
        qir::LayerConverter::Rewrite(*variant, replacement, results, false);
        graph.GetLayers().erase(variant->getIterator());
    }
    return true;
}

}  // namespace qavren::krix::V1_X::pass
