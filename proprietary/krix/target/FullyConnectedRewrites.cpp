#include "qavren/proprietary/krix/target/FullyConnectedRewrites.h"

#include <vector>

#include "qavren/proprietary/krix/legalize/LegalizerBase.h"
#include "qavren/proprietary/krix/target/FCChecker.h"
#include "qavren/proprietary/krix/target/KRIXLayerVerifier.h"
#include "qavren/proprietary/krix/target/LayerUtilities.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerList.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix::V1_X::pass {
namespace {

/// Whether the accelerator runs the fully connected layer as it is.
bool RunsUnchanged(const qir::Context& context, compiler::TargetId::Kind kind,
                   const compiler::CompilerOptions& options, const qir::FullyConnectedLayer& fc) {
    LegalizerBase legalizer(context, kind, options);
    if (!legalizer.Convert(fc).first.empty()) {
        return false;
    }
    qir::LayerList scratch;
    scratch.push_back(fc.Clone(context));
    KRIXLayerVerifier verifier(kind, options, scratch, false);
    verifier.Run();
    return verifier.IsGraphSupported();
}

}  // namespace

bool FCLikeConv2DToFCPass::Run(qir::Graph& graph) {
    const qir::Context& context = graph.GetContext();
    std::vector<qir::Layer*> replaced;
    qir::LayerList& layers = graph.GetLayers();
    for (auto position = layers.begin(); position != layers.end(); ++position) {
        const auto* convolution = qir::dyn_cast<qir::Conv2DLayer>(&*position);
        if (convolution == nullptr || !FCChecker::IsFCLikeConv(mKind, *convolution)) {
            continue;
        }
        const compiler::CompilerOptions options = mOptions;
        qir::FullyConnectedLayer* fc = CreateFCFrom(context, *convolution);
        if (!RunsUnchanged(context, mKind, options, *fc)) {
            qir::Layer::Destroy(fc);
            continue;
        }
        replaced.push_back(&*position);
        position->GetResult(0)->ReplaceAllUsesWith(fc->GetResult(0));
        position = graph.InsertAfter(position, fc);
    }
    for (qir::Layer* convolution : replaced) {
        layers.erase(convolution->getIterator());
    }
    return true;
}

}  // namespace qavren::krix::V1_X::pass
