/*
 * Two graph passes that rewrite layers into fully connected ones the accelerator handles. The
 * first gives a layer with a constant filter one more input channel, holding a non-zero constant,
 * and one more filter column, holding zero, so the products it adds vanish. The second swaps a
 * convolution that acts like a fully connected layer for a real one, provided the accelerator
 * takes the new layer without rewriting it. Both change the layer list while walking it, and both
 * redirect the old result's uses before erasing the old layer.
 */
#include "qavren/proprietary/krix/target/FullyConnectedRewrites.h"

#include <algorithm>
#include <array>
#include <vector>

#include "qavren/proprietary/krix/info/HardwareData.h"
#include "qavren/proprietary/krix/legalize/Legalizer.h"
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
    // Two questions in order of need: the legalizer must have nothing to replace, and the verifier
    // must then accept the layer. The verifier gets a clone because it works on a list; the
    // caller's layer stays outside the scratch list and can still be inserted or destroyed.
    Legalizer legalizer(context, kind, options);
    if (!legalizer.Convert(fc).first.empty()) {
        return false;
    }
    qir::LayerList scratch;
    scratch.push_back(fc.Clone(context));
    KRIXLayerVerifier verifier(kind, options, scratch, false);
    verifier.Run();
    return verifier.IsGraphSupported();
}

/// The filter with one more column, holding the filter's zero point, after every row.
template <typename Source, typename Stored, hardware::Data kData, bool kQuantised>
struct CreateFCFilterDispatchee {
    static qir::Constant* Run(const qir::Context& context, const qir::FullyConnectedLayer& fc) {
        const auto& filter = qir::cast<qir::Constant>(*fc.GetFilter());
        const qir::Shape& shape = filter.GetShape();
        const uint64_t rows = fc.GetFilterBatchSize();
        const uint64_t channels = fc.GetFilterChannelSize();
        const bool asymmetric = shape.GetDataType().IsAsymmetric();
        // The column must stand for real zero, which in an asymmetric type is the zero point: with
        // zero point 3, each added product is (3 - 3) * input = 0.
        const auto zero = static_cast<Source>(asymmetric ? shape.GetQuantParams().GetOffset() : 0);
        Source* const data = context.GetAllocator().allocate<Source>(rows * (channels + 1));
        const auto* const from = reinterpret_cast<const Source*>(filter.GetRawData().data());
        for (uint64_t row = 0; row < rows; ++row) {
            // Rows move apart by one element. With 3 channels, row 1 is read from index 3, written
            // from index 4, and its zero goes to index 7.
            std::copy_n(from + row * channels, channels, data + row * (channels + 1));
            data[row * (channels + 1) + channels] = zero;
        }
        qir::Shape widened = shape;
        widened.SetDimensions(qir::Dimensions(std::vector<uint32_t>{
            static_cast<uint32_t>(rows), static_cast<uint32_t>(channels + 1)}));
        return qir::Constant::Create(context, widened, data);
    }
};

/// Extents of a Concat result: the input's, one channel more.
qir::Shape MakeConcatShape(const qir::Shape& input, uint32_t extra) {
    qir::Shape shape = input;
    const ArrayRef<uint32_t> in = input.GetDimensions().GetDims();
    // Reads four extents, so the input must have rank 4; the reshape in
    // FCActZeroSkippingWorkaroundPass::Run sees to that.
    shape.SetDimensions(qir::Dimensions(std::vector<uint32_t>{in[0], in[1], in[2], in[3] + extra}));
    return shape;
}

}  // namespace

bool FCActZeroSkippingWorkaroundPass::Run(qir::Graph& graph) {
    const qir::Context& context = graph.GetContext();
    qir::LayerList& layers = graph.GetLayers();
    for (auto position = layers.begin(); position != layers.end(); ++position) {
        auto* fc = qir::dyn_cast<qir::FullyConnectedLayer>(&*position);
        if (fc == nullptr) {
            continue;
        }
        // The second-last result extent must be 1: [1, 10] is rewritten, [4, 10] is left alone.
        // The filter must be constant because its data is copied into the wider one.
        const ArrayRef<uint32_t> result = fc->GetResult(0)->GetShape().GetDimensions().GetDims();
        if (result.size() < 2 || result[result.size() - 2] != 1 ||
            !qir::isa<qir::Constant>(fc->GetFilter())) {
            continue;
        }
        qir::Tensor* input = fc->GetInput();
        // The input in four extents, its last the filter's channels.
        if (input->GetShape().GetRank() != 4 ||
            fc->GetFilterChannelSize() != input->GetShape().GetDimensions().GetLastSize()) {
            qir::Layer* reshape = new (context.GetAllocator().allocate<qir::ReshapeLayer>())
                qir::ReshapeLayer(FCCheckerBase::NormalizeFCInputShape(*fc), input);
            graph.InsertAt(position, reshape);
            input = reshape->GetResult(0);
        }
        const qir::Shape& in = input->GetShape();
        const ArrayRef<uint32_t> extents = in.GetDimensions().GetDims();
        qir::Shape constantShape = in;
        constantShape.SetDimensions(
            qir::Dimensions(std::vector<uint32_t>{extents[0], extents[1], extents[2], 1}));
        // One step above the zero point, hence different from real zero: 129 for an asymmetric
        // zero point of 128, and 1 for a symmetric type. Each input position thus has at least one
        // non-zero channel.
        const int32_t one =
            1 + (in.GetDataType().IsAsymmetric() ? in.GetQuantParams().GetOffset() : 0);
        qir::Constant* never = qir::Constant::Create(context, constantShape, one);
        const std::array<qir::Tensor*, 2> operands{input, never};
        // Axis 3 is the channel axis, so the constant lands behind the input's own channels, in
        // line with the filter's added last column.
        qir::Layer* concat = qir::ConcatLayer::Create(context, MakeConcatShape(in, 1), operands, 3);
        graph.InsertAt(position, concat);
        qir::Constant* filter = TypeDispatch<CreateFCFilterDispatchee>(
            fc->GetFilter()->GetShape().GetDataType(), context, *fc);
        qir::Layer* widened = new (context.GetAllocator().allocate<qir::FullyConnectedLayer>())
            qir::FullyConnectedLayer(fc->GetResult(0)->GetShape(), concat->GetResult(0), filter,
                                     fc->GetBias());
        const auto inserted = graph.InsertAt(position, widened);
        // Uses move to the new layer before the old one is erased. The walk then resumes from the
        // widened layer, so the loop's increment steps past it; visited again, it would meet the
        // same conditions and be widened once more.
        fc->GetResult(0)->ReplaceAllUsesWith(widened->GetResult(0));
        layers.erase(position);
        position = inserted;
    }
    return true;
}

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
        // The new layer is not in the graph yet, so a rejected one has to be destroyed here.
        qir::FullyConnectedLayer* fc = CreateFCFrom(context, *convolution);
        if (!RunsUnchanged(context, mKind, options, *fc)) {
            qir::Layer::Destroy(fc);
            continue;
        }
        // Erasing waits until the walk is over. The convolution stays in the list without users,
        // while the position moves on to the inserted layer.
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
