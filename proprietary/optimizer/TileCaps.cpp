/*
 * Decides whether a layer can be cut along one dimension, and in what step. TileCaps first rejects
 * layers by shape and by execution target, and only then visits the layer, where the rule listed
 * for its kind gives the final answer. TileStep visits the layer in the same way but looks up a
 * step rule. Both take the dimension as a template argument, so each object answers for a single
 * dimension.
 */
#include "qavren/proprietary/optimizer/TileCaps.h"

#include <algorithm>
#include <string_view>

#include "proprietary/optimizer/TensorFacts.h"
#include "qavren/common/Logging.h"
#include "qavren/proprietary/optimizer/KindRules.h"
#include "qavren/proprietary/optimizer/Meta.h"
#include "qavren/proprietary/optimizer/OptimizerUtils.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/pass/PlanAttr.h"

namespace qavren::qir::pass::graphite {

namespace {

using Dim = Dimensions::Index;

bool IsConstant(const Tensor* tensor) {
    return isa<Constant>(tensor);
}

bool HoldsOneElement(const Tensor* tensor) {
    return tensor->GetShape().GetDimensions().GetSize() == 1;
}

/// A bias that the copies keep: a constant, or none at all.
bool HasKeptBias(const ConvolutionBase& layer) {
    return IsConstant(layer.GetBias()) || isa<Invalid>(layer.GetBias());
}

/// The extent of `tensor` along `dim` with its extents aligned to the innermost of rank 4.
uint32_t AlignedExtent(const Tensor* tensor, Dim dim) {
    // Missing leading extents count as 1, as in broadcasting. For a tensor of extents {16}, C is
    // position 3 and reads index 3 + 1 - 4 = 0, giving 16, while W is position 2, where 2 + 1 < 4
    // gives 1. A rank above 4 also gives 1.
    const ArrayRef<uint32_t> dims = tensor->GetShape().GetDimensions().GetDims();
    const size_t position = static_cast<size_t>(dim);
    if (dims.size() > 4 || position + dims.size() < 4) {
        return 1;
    }
    return dims[position + dims.size() - 4];
}

bool AnswerPRelu(const PReluLayer& layer, Dim dim) {
    const Tensor* alpha = layer.GetOperand(1);
    // The copies share alpha whole, so it must not vary along the cut. An alpha of {1, 1, 16} has
    // extent 1 along H and passes there, but has 16 along C and fails.
    if (!IsConstant(alpha) || AlignedExtent(alpha, dim) > 1) {
        return false;
    }
    return dim != Dimensions::C ||
           (!alpha->GetShape().IsPerChannelQuant() && HoldsOneElement(alpha));
}

bool AnswerConvolution(const Convolution2DBase& layer, Dim dim) {
    // Each copy reuses the same filter and bias, which rules out weights computed in the graph. A
    // cut along N, H or W needs nothing more; a cut along C also depends on the quantization
    // below.
    if (!IsConstant(layer.GetFilter()) || !HasKeptBias(layer)) {
        return false;
    }
    if (dim != Dimensions::C) {
        return true;
    }
    const bool perChannel = layer.UsePerChannelQuant();
    // A depthwise layer ties each output channel to one input channel only when the multiplier is
    // 1, so other multipliers are refused along C.
    if (const auto* depthwise = dyn_cast<DepthwiseConv2DLayer>(&layer)) {
        return depthwise->GetMultiplier() == 1 && !perChannel;
    }
    return !perChannel;
}

bool AnswerResize(const ResizeLayer& layer, Dim dim) {
    if (dim == Dimensions::N || dim == Dimensions::C) {
        return true;
    }
    if (layer.mHalfPixelCenters) {
        return false;  // the copies cannot shift their sampling grid by half a pixel
    }
    const bool shrinksH = layer.GetOutputHeight() < layer.GetInputHeight();
    const bool shrinksW = layer.GetOutputWidth() < layer.GetInputWidth();
    const uint32_t input = dim == Dimensions::H ? layer.GetInputHeight() : layer.GetInputWidth();
    const uint32_t output = dim == Dimensions::H ? layer.GetOutputHeight() : layer.GetOutputWidth();
    // Height and width must both shrink or both not shrink, whichever of them is cut; an unchanged
    // extent counts as not shrinking. Going from 64x64 to 32x128 is therefore refused along H and
    // along W.
    return input > 1 && output > 1 && shrinksH == shrinksW;
}

bool AnswerStridedSlice(const StridedSliceLayer& layer, Dim dim) {
    const size_t position = static_cast<size_t>(dim);
    for (size_t index = 0; index < 4; ++index) {
        // One negative value among the first four refuses the layer for every dimension, not just
        // for the one it belongs to.
        if (Int32At(layer.GetOperand(2), index) < 0) {
            return false;
        }
    }
    const int64_t input = layer.GetOperand(0)->GetShape().GetDimensions().GetDims()[position];
    // The sum is taken in 64 bits, so two large Int32 values cannot overflow. With an input extent
    // of 10, values 2 and 1 pass since 3 < 10, while 8 and 2 fail since 10 is not below 10.
    return Int32At(layer.GetOperand(1), position) + Int32At(layer.GetOperand(2), position) < input;
}

bool AnswerMean(const MeanLayer& layer, Dim dim) {
    for (const int32_t axis : layer.GetAxisData()) {
        // Negative axes count from the end of rank 4, so -1 becomes 3, which is C. A reduced
        // dimension cannot be cut, because every output element needs the whole extent.
        if ((axis < 0 ? axis + 4 : axis) == static_cast<int32_t>(dim)) {
            return false;
        }
    }
    return true;
}

bool AnswerStore(const StoreLayer& layer) {
    return layer.GetNumOperands() == 1 && layer.mPitchMultipliers.size() == 1 &&
           layer.mPitchMultipliers.front() == StoreLayer::kDefaultPitchMultiplier;
}

/// The rule of the layer's kind along `dim`.
bool Answer(const Layer& layer, Dim dim) {
    // The callers' checks on rank and dynamic shapes have passed by now, so the cases may index
    // the four extents of data operands and results directly.
    switch (GetKindRules(layer.GetKind()).caps) {
        case CapsRule::None:
            return false;
        case CapsRule::All:
            return true;
        case CapsRule::BatchOnly:
            return dim == Dimensions::N;
        case CapsRule::PRelu:
            return AnswerPRelu(cast<PReluLayer>(layer), dim);
        case CapsRule::Channel: {
            const auto operands = layer.GetOperands();
            // Only operand 0 may be data; the others must be constants. The range starts one past
            // the first operand, so the layer needs at least one.
            return std::all_of(operands.begin() + 1, operands.end(),
                               [](const Use& use) { return IsConstant(use.GetDefTensor()); });
        }
        case CapsRule::Concat: {
            const auto operands = layer.GetOperands();
            // Tiles along the concatenation axis would straddle the joined operands, so that axis
            // is refused.
            return cast<ConcatLayer>(layer).mAxis != static_cast<uint32_t>(dim) &&
                   std::none_of(operands.begin(), operands.end(),
                                [](const Use& use) { return IsConstant(use.GetDefTensor()); });
        }
        case CapsRule::Conv:
        case CapsRule::Depthwise:
            return AnswerConvolution(cast<Convolution2DBase>(layer), dim);
        case CapsRule::SpaceDepth:
            return dim != Dimensions::C;
        case CapsRule::ElementWise: {
            const auto operands = layer.GetOperands();
            return std::all_of(operands.begin(), operands.end(), [](const Use& use) {
                const Tensor* tensor = use.GetDefTensor();
                // A single element is broadcast to each tile unchanged. Anything else needs all
                // four extents to be cut, and this also holds for constants, which IsNormalized
                // lets through at any rank.
                return HoldsOneElement(tensor) || tensor->GetShape().GetDimensions().GetRank() == 4;
            });
        }
        case CapsRule::Reshape:
            // Only the outermost extent can survive a reshape in place: {2, 4, 4, 8} to {2, 1, 1,
            // 128} keeps N at 2 and passes.
            return dim == Dimensions::N &&
                   layer.GetOperand(0)->GetShape().GetDimensions().GetDims().front() ==
                       layer.GetResult(0)->GetShape().GetDimensions().GetDims().front();
        case CapsRule::Transpose:
            // A first permutation entry of 0 means that N stays outermost, so a cut of the result
            // along N is the same cut of the input.
            return dim == Dimensions::N && Int32At(layer.GetOperand(1), 0) == 0;
        case CapsRule::Pow:
            return HoldsOneElement(layer.GetOperand(1));
        case CapsRule::Store:
            return AnswerStore(cast<StoreLayer>(layer));
        case CapsRule::Mean:
            return AnswerMean(cast<MeanLayer>(layer), dim);
        case CapsRule::Resize:
            return AnswerResize(cast<ResizeLayer>(layer), dim);
        case CapsRule::StridedSlice:
            return AnswerStridedSlice(cast<StridedSliceLayer>(layer), dim);
    }
    return false;
}

constexpr std::string_view IndexName(Dim dim) {
    switch (dim) {
        case Dimensions::N:
            return "N";
        case Dimensions::H:
            return "H";
        case Dimensions::W:
            return "W";
        case Dimensions::C:
            return "C";
    }
    return "?";
}

}  // namespace

template <Dimensions::Index TileDim>
TileCaps<TileDim>::TileCaps(const Context& context, const Layer& layer) : mContext(context) {
    // The order matters: the rules run by VisitLayer read fixed extents of rank 4, so they are
    // reached only after these tests. VisitLayer then overwrites mAnswer.
    mAnswer = !IsDynamic(layer) && IsNormalized(layer) && IsRunOnKrix(layer);
    if (mAnswer) {
        layer.Accept(*this);
    }
}

template <Dimensions::Index TileDim>
bool TileCaps<TileDim>::IsDynamic(const Layer& layer) const {
    const auto operands = layer.GetOperands();
    const auto results = layer.GetResults();
    return std::any_of(operands.begin(), operands.end(),
                       [](const Use& use) {
                           return use.GetDefTensor()->GetShape().GetDimensions().IsDynamic();
                       }) ||
           std::any_of(results.begin(), results.end(), [](const OpResult& result) {
               return result.GetShape().GetDimensions().IsDynamic();
           });
}

template <Dimensions::Index TileDim>
bool TileCaps<TileDim>::IsNormalized(const Layer& layer) const {
    const auto operands = layer.GetOperands();
    const auto results = layer.GetResults();
    // The copies cut data operands in the four dimensions of the tiles, so they need rank 4 too.
    return std::all_of(results.begin(), results.end(),
                       [](const OpResult& result) {
                           return result.GetShape().GetDimensions().GetRank() == 4;
                       }) &&
           std::all_of(operands.begin(), operands.end(), [](const Use& use) {
               const Tensor* tensor = use.GetDefTensor();
               return !IsDataTensor(tensor) || tensor->GetShape().GetDimensions().GetRank() == 4;
           });
}

template <Dimensions::Index TileDim>
bool TileCaps<TileDim>::IsRunOnKrix(const Layer& layer) const {
    const auto kind = static_cast<uint32_t>(
        PlanAttr::GetTargetId(layer, Meta::GetId(Meta::Kind::ExecutionPlan, mContext)).GetKind());
    // The target comes from the execution plan attribute; kind 0 and kinds from 200 up are
    // accepted, and 1 to 199 are refused.
    return kind == 0 || kind >= 200;
}

template <Dimensions::Index TileDim>
void TileCaps<TileDim>::VisitLayer(const Layer& layer) {
    mAnswer = Answer(layer, TileDim);
}

template <Dimensions::Index TileDim>
TileStep<TileDim>::TileStep(const Layer& layer) {
    layer.Accept(*this);
}

template <Dimensions::Index TileDim>
void TileStep<TileDim>::VisitLayer(const Layer& layer) {
    switch (GetKindRules(layer.GetKind()).step) {
        case StepRule::One:
            mStep = 1;
            return;
        case StepRule::Resize: {
            // A resize leaves batches and channels independent of each other, so only H and W need
            // a step taken from the extents.
            if (TileDim == Dimensions::N || TileDim == Dimensions::C) {
                mStep = 1;
                return;
            }
            const auto& resize = cast<ResizeLayer>(layer);
            const bool height = TileDim == Dimensions::H;
            const uint32_t input = height ? resize.GetInputHeight() : resize.GetInputWidth();
            const uint32_t output = height ? resize.GetOutputHeight() : resize.GetOutputWidth();
            mStep = resize.mAlignCorners ? GetResizeQuotient<true>(input, output)
                                         : GetResizeQuotient<false>(input, output);
            return;
        }
        case StepRule::None:
            break;
    }
    // Reached for a kind whose step rule is None, so a step should be requested only for kinds
    // that have one.
    QAVREN_LOG(FATAL) << "virtual void qavren::qir::pass::graphite::TileStep<qavren::qir::"
                      << "Dimensions::Index::" << IndexName(TileDim)
                      << ">::VisitLayer(const Layer &) [TileDim = qavren::qir::Dimensions::Index::"
                      << IndexName(TileDim) << "]"
                      << " unimplemented " << layer.GetName();
}

// The member templates are defined in this source file, so other files can link only against the
// instantiations listed here. A further dimension would need its own pair.
template class TileCaps<Dimensions::N>;
template class TileCaps<Dimensions::H>;
template class TileCaps<Dimensions::W>;
template class TileCaps<Dimensions::C>;
template class TileStep<Dimensions::N>;
template class TileStep<Dimensions::H>;
template class TileStep<Dimensions::W>;
template class TileStep<Dimensions::C>;

}  // namespace qavren::qir::pass::graphite
