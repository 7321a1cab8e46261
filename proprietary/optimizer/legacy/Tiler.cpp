/*
 * Works out, from the output tiles set on a supernode's tail, which part of its input each node
 * must read for each tile. Tiler::Process walks from tail to head: InitOPTiles gathers a node's
 * output tiles from the input tiles of its users, and Propagation then writes the node's input
 * tiles by the rule of its layer's kind, so users have to be done before their producers. The
 * questions about tileable dimensions, step and unary input go to the same GetKindRules table. A
 * false result says that some tile has no sound input; the walk still goes on to the head.
 */
#include "qavren/proprietary/optimizer/legacy/Tiler.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include "proprietary/optimizer/TensorFacts.h"
#include "qavren/common/Logging.h"
#include "qavren/proprietary/optimizer/TileCaps.h"
#include "qavren/proprietary/optimizer/TileWindows.h"
#include "qavren/proprietary/optimizer/legacy/GQOContext.h"
#include "qavren/proprietary/optimizer/legacy/LegacyKindRules.h"
#include "qavren/proprietary/optimizer/legacy/TileNetwork.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::qir::pass::graphite_legacy {

namespace {

using Dims = Dimensions;
using graphite::EffectiveWindow;
using graphite::FilterAndStrideTile;
using graphite::IsDataTensor;
using graphite::OperandTile;
using graphite::WindowRegion;

const Dims& DimsOf(const Tensor* tensor) {
    return tensor->GetShape().GetDimensions();
}

// A call without padding clears whatever the tile had, so no old padding survives.
void Write(TTile& tile, const Dims& shape, const TOffsets& offset, const NNPadding& padding = {}) {
    tile.shape = shape;
    tile.offset = offset;
    tile.padding = padding;
}

// One dynamic operand or result is enough. A composite is judged by its sub-layers alone, at any
// depth.
bool IsDynamic(const Layer& layer) {
    if (const auto* composite = dyn_cast<CompositeLayer>(&layer)) {
        const LayerList& subLayers = composite->GetSubLayers();
        return std::any_of(subLayers.begin(), subLayers.end(),
                           [](const Layer& subLayer) { return IsDynamic(subLayer); });
    }
    const auto operands = layer.GetOperands();
    const auto results = layer.GetResults();
    return std::any_of(operands.begin(), operands.end(),
                       [](const Use& use) { return DimsOf(use.GetDefTensor()).IsDynamic(); }) ||
           std::any_of(results.begin(), results.end(), [](const OpResult& result) {
               return result.GetShape().GetDimensions().IsDynamic();
           });
}

bool IsOpResult(const Tensor* tensor) {
    return isa<OpResult>(tensor);
}

bool AnswerTransposeConv(const Convolution2DBase& layer, Dims::Index dim) {
    const bool variant = layer.GetKind() == Layer::Kind::TransposeConv2DVariant;
    // The rate is the stride less one, as TransposeConvTiler uses rate + 1 for the stride. For
    // strides of 1 or more both branches below thus ask the same: a stride above 1 and a trailing
    // padding of at most stride - 1. Stride 2 with bottom padding 1 passes, with padding 2 it does
    // not. Leading padding is checked per tile in TransposedRegion.
    const NNSize step = variant ? cast<TransposeConv2DVariant>(layer).mDeconvRate : layer.mStride;
    switch (dim) {
        case Dims::N:
            return true;
        case Dims::H:
            return variant ? step.height != 0 && step.height >= layer.mPadding.bottom
                           : step.height != 1 && step.height - 1 >= layer.mPadding.bottom;
        case Dims::W:
            return variant ? step.width != 0 && step.width >= layer.mPadding.right
                           : step.width != 1 && step.width - 1 >= layer.mPadding.right;
        case Dims::C:
            return !layer.UsePerChannelQuant();
    }
    return false;
}

// N and C pass through a resize, while H and W can be cut only when the ratio is whole. 4 to 8
// gives 8 % 4 = 0 and passes. With aligned corners the spans between the end points count, so 4 to
// 8 gives 7 % 3 = 1 and fails, while 4 to 7 gives 6 % 3 = 0.
bool AnswerResize(const ResizeLayer& layer, Dims::Index dim) {
    if (dim == Dims::N || dim == Dims::C) {
        return true;
    }
    const bool height = dim == Dims::H;
    const uint32_t input = height ? layer.GetInputHeight() : layer.GetInputWidth();
    const uint32_t output = height ? layer.GetOutputHeight() : layer.GetOutputWidth();
    const bool shrinksH = layer.GetOutputHeight() < layer.GetInputHeight();
    const bool shrinksW = layer.GetOutputWidth() < layer.GetInputWidth();
    const uint32_t larger = std::max(input, output);
    const uint32_t smaller = std::min(input, output);
    uint32_t remainder = 0;
    // The guards keep a zero divisor out of the modulo. Extents of 1 or less are refused by the
    // tests in the return anyway.
    if (layer.mAlignCorners) {
        remainder = smaller <= 1 ? larger - 1 : (larger - 1) % (smaller - 1);
    } else {
        remainder = smaller == 0 ? larger : larger % smaller;
    }
    // Both dimensions must shrink or neither may, so a layer that halves H and doubles W cannot be
    // cut along either.
    return static_cast<uint32_t>(layer.mMode) < 2 && input > 1 && output > 1 &&
           shrinksH == shrinksW && remainder == 0;
}

/// The legacy rule of the layer's kind along `dim`.
bool Answer(const Layer& layer, Dims::Index dim) {
    switch (GetKindRules(layer.GetKind()).caps) {
        case CapsRule::None:
            return false;
        case CapsRule::All:
            return true;
        case CapsRule::BatchOnly:
            return dim == Dims::N;
        case CapsRule::PRelu: {
            // Channels can be cut only if operand 1 holds a single value, which suits whichever
            // channels a tile has.
            const auto& prelu = cast<PReluLayer>(layer);
            return dim != Dims::C ||
                   (!prelu.UsePerChannelQuant() && DimsOf(prelu.GetOperand(1)).GetSize() == 1);
        }
        case CapsRule::Concat:
            // ConcatTiler makes the joined axis whole for every tile, so a cut along it would have
            // no effect.
            return cast<ConcatLayer>(layer).mAxis != static_cast<uint32_t>(dim);
        case CapsRule::Conv:
            // Per-channel quantization keeps parameters for each channel, so a channel tile would
            // need its own part of them.
            return dim != Dims::C || !cast<Convolution2DBase>(layer).UsePerChannelQuant();
        case CapsRule::Depthwise: {
            // With a multiplier of 1, output channel c reads input channel c alone, so a channel
            // tile has one matching input range.
            const auto& depthwise = cast<DepthwiseConv2DLayer>(layer);
            return dim != Dims::C ||
                   (depthwise.GetMultiplier() == 1 && !depthwise.UsePerChannelQuant());
        }
        case CapsRule::TransposeConv:
            return AnswerTransposeConv(cast<Convolution2DBase>(layer), dim);
        case CapsRule::ElementWise:
            // Both operands must be made by layers; a graph input or a constant on either side
            // refuses every dimension.
            return IsOpResult(layer.GetOperand(0)) && IsOpResult(layer.GetOperand(1));
        case CapsRule::Reshape:
            // N survives a reshape only if the leading extent is unchanged: [8, 4, 4, 2] to [8,
            // 32] can be cut along N, to [4, 64] it cannot.
            return dim == Dims::N &&
                   DimsOf(layer.GetOperand(0)).GetDims().front() ==
                       layer.GetResult(0)->GetShape().GetDimensions().GetDims().front();
        case CapsRule::Transpose:
            // The first entry of the permutation must be 0, so that N stays in front.
            return dim == Dims::N && graphite::Int32At(layer.GetOperand(1), 0) == 0;
        case CapsRule::Resize:
            return AnswerResize(cast<ResizeLayer>(layer), dim);
    }
    return false;
}

constexpr std::string_view IndexName(Dims::Index dim) {
    return dim == Dims::H ? "H" : "W";
}

/// The tiles of one node: each rule walks the output tiles and writes the input tile of the same
/// position.
class Propagation {
public:
    Propagation(TLayer& node, const Layer& layer)
        : mNode(node), mLayer(layer), mOutput(*node.GetOPTiles()) {}

    void Run();

    /// False when a rule found no sound input tile for some output tile.
    bool Fits() const { return mFits; }

private:
    using TileRule = std::function<void(TTile& output, TTile& input)>;

    // Gives the operand's matrix the same counts as the output, so that one position names
    // matching tiles in both. The rule gets the output tile as mutable because ConcatTiler and
    // BatchTiler widen it.
    void ForEachTile(size_t operand, const TileRule& rule) {
        TTileMatrix& input = *mNode.GetInTiles(operand);
        input.Resize(mOutput.GetCounts());
        for (size_t position = 0; position < mOutput.GetTileCount(); ++position) {
            rule(*mOutput.GetTile(position), *input.GetTile(position));
        }
    }

    const Dims& Operand(size_t index) const { return DimsOf(mLayer.GetOperand(index)); }
    const Dims& Result() const { return mLayer.GetResult(0)->GetShape().GetDimensions(); }

    void CommonTiler(size_t operand) {
        ForEachTile(operand, [](TTile& output, TTile& input) { input.Set(output); });
    }
    // The operand follows the output along C and is read whole along the rest.
    void ChannelWiseBiasTiler(size_t operand) {
        const Dims& extents = Operand(operand);
        ForEachTile(operand, [&](TTile& output, TTile& input) {
            input.shape =
                Dims(extents[Dims::N], extents[Dims::H], extents[Dims::W], output.shape[Dims::C]);
            input.offset = MakeOffsets({0, 0, 0, output.offset[Dims::C]});
        });
    }
    void ConvBiasTiler() {
        // The bias has one dimension, so the channel range sits in the first slot: channels 16 to
        // 31 give shape 16 and offset 16 at index 0.
        ForEachTile(2, [](TTile& output, TTile& input) {
            input.shape = Dims(output.shape[Dims::C]);
            input.offset = MakeOffsets({output.offset[Dims::C]});
        });
    }
    void WeightTiler(bool depthwise) {
        const Dims& filter = Operand(1);
        ForEachTile(1, [&](TTile& output, TTile& input) {
            // Output channels are the last dimension of a depthwise filter and the first of an
            // ordinary one. The other dimensions of the weights are read whole.
            if (depthwise) {
                input.shape = Dims(1, filter[Dims::H], filter[Dims::W], output.shape[Dims::C]);
                input.offset = MakeOffsets({0, 0, 0, output.offset[Dims::C]});
            } else {
                input.shape =
                    Dims(output.shape[Dims::C], filter[Dims::H], filter[Dims::W], filter[Dims::C]);
                input.offset = MakeOffsets({output.offset[Dims::C]});
            }
        });
    }
    void FilterAndStrideTiler(NNSize window, NNSize stride, NNPadding padding, bool keepChannels);
    void ConvolutionWindow(const Convolution2DBase& layer, bool depthwise) {
        const Dims& filter = Operand(1);
        // NNSize takes the width first. The dilated extent is what counts, because that is the
        // span one output element covers in the input.
        const NNSize window{EffectiveWindow(filter[Dims::W], layer.mDilationRate.width),
                            EffectiveWindow(filter[Dims::H], layer.mDilationRate.height)};
        FilterAndStrideTiler(window, layer.mStride, layer.mPadding, depthwise);
    }
    void TransposeConvTiler(const Convolution2DBase& layer);
    void ConcatTiler();
    void BatchTiler();
    void D2STiler(uint32_t block);
    void S2DTiler(uint32_t block);
    void ResizeTiler(const ResizeLayer& layer);

    TLayer& mNode;
    const Layer& mLayer;
    TTileMatrix& mOutput;
    // Falls to false in TransposeConvTiler and is not raised again; the other rules leave it
    // alone.
    bool mFits = true;
};

void Propagation::FilterAndStrideTiler(NNSize window, NNSize stride, NNPadding padding,
                                       bool keepChannels) {
    const Dims& operand = Operand(0);
    // Each tile gets its own padding from FilterAndStrideTile rather than the layer's.
    // keepChannels is set for depthwise convolutions and pools, where a channel range carries over
    // to the input.
    ForEachTile(0, [&](TTile& output, TTile& input) {
        const OperandTile tile =
            FilterAndStrideTile(output, operand, window, stride, padding, keepChannels);
        Write(input, tile.shape, tile.offset, tile.padding);
    });
}

/// The input rows of a transposed convolution for one output tile, and the rows of the copy's
/// output to crop before and after, by the window rule of the current generation. False when a
/// tile other than the first starts within the leading padding.
bool TransposedRegion(uint32_t extent, uint32_t offset, uint32_t operandExtent,
                      uint32_t outputExtent, uint32_t stride, uint32_t window, uint32_t padBefore,
                      uint32_t padAfter, bool isFirst, WindowRegion& region) {
    // With padBefore 1, a second tile that starts at 1 is refused and one that starts at 2 goes
    // on. The first tile may start at 0.
    if (!isFirst && offset <= padBefore) {
        return false;
    }
    region = graphite::ApplyTransposedWindow(extent, offset, operandExtent, outputExtent, stride,
                                             window, padBefore, padAfter);
    return true;
}

void Propagation::TransposeConvTiler(const Convolution2DBase& layer) {
    const bool variant = layer.GetKind() == Layer::Kind::TransposeConv2DVariant;
    // A rate of 1 stands for stride 2, so both kinds share the arithmetic below.
    const NNSize stride = variant
                              ? NNSize{cast<TransposeConv2DVariant>(layer).mDeconvRate.width + 1,
                                       cast<TransposeConv2DVariant>(layer).mDeconvRate.height + 1}
                              : layer.mStride;
    const Dims& operand = Operand(0);
    const Dims& filter = Operand(1);
    const uint32_t windowH = EffectiveWindow(filter[Dims::H], layer.mDilationRate.height);
    const uint32_t windowW = EffectiveWindow(filter[Dims::W], layer.mDilationRate.width);
    const NNPadding& padding = layer.mPadding;
    TTileMatrix& input = *mNode.GetInTiles(0);
    input.Resize(mOutput.GetCounts());
    // The loop is written out instead of using ForEachTile, because the first-tile test needs the
    // tile's index along H and W.
    for (size_t position = 0; position < mOutput.GetTileCount(); ++position) {
        const TTile& output = *mOutput.GetTile(position);
        WindowRegion h;
        WindowRegion w;
        const bool fits =
            TransposedRegion(output.shape[Dims::H], output.offset[Dims::H], operand[Dims::H],
                             Result()[Dims::H], stride.height, windowH, padding.top, padding.bottom,
                             mOutput.GetIndex(Dims::H, position) == 0, h) &&
            TransposedRegion(output.shape[Dims::W], output.offset[Dims::W], operand[Dims::W],
                             Result()[Dims::W], stride.width, windowW, padding.left, padding.right,
                             mOutput.GetIndex(Dims::W, position) == 0, w);
        // A refused tile is still written, with cleared regions, and the loop goes on, so every
        // position has been set when the caller reads Fits.
        if (!fits) {
            mFits = false;
            h = {};
            w = {};
        }
        // Each output channel depends on all input channels, so C is read whole from offset 0.
        // Padding is listed as top, right, bottom, left, which is why w.after comes second.
        Write(*input.GetTile(position),
              Dims(output.shape[Dims::N], h.extent, w.extent, operand[Dims::C]),
              MakeOffsets({output.offset[Dims::N], h.offset, w.offset, 0}),
              NNPadding{h.before, w.after, h.after, w.before});
    }
}

void Propagation::ConcatTiler() {
    const auto axis = static_cast<Dims::Index>(cast<ConcatLayer>(mLayer).mAxis);
    const Dims& result = Result();
    for (size_t operand = 0; operand < mLayer.GetNumOperands(); ++operand) {
        const Tensor* tensor = mLayer.GetOperand(operand);
        if (!IsDataTensor(tensor)) {
            continue;
        }
        const Dims& extents = DimsOf(tensor);
        // With axis C and operands of 8 and 24 channels, the output tile becomes channels 0 to 31
        // and the inputs get 8 and 24 channels, both at offset 0. The widening is repeated for
        // each operand but changes nothing after the first.
        ForEachTile(operand, [&](TTile& output, TTile& input) {
            // Each copy joins whole operands along the axis, so it makes the whole axis.
            output.offset[axis] = 0;
            output.shape[axis] = result[axis];
            Dims shape = output.shape;
            shape[axis] = extents[axis];
            Write(input, shape, output.offset);
        });
    }
}

void Propagation::BatchTiler() {
    const Dims& operand = Operand(0);
    const Dims& result = Result();
    ForEachTile(0, [&](TTile& output, TTile& input) {
        // The copy reads the whole operand but along N, so it makes the whole result but
        // along N.
        for (const Dims::Index dim : {Dims::H, Dims::W, Dims::C}) {
            // A result of lower rank lacks some of these dimensions and has nothing to widen
            // there.
            if (result.Has(dim)) {
                output.offset[dim] = 0;
                output.shape[dim] = result[dim];
            }
        }
        Dims shape = operand;
        TOffsets offset;
        // Only the leading extent is replaced, which keeps the operand's rank. An operand of [8,
        // 10, 10, 3] and an output tile of N 2 at offset 4 give [2, 10, 10, 3] at offset 4. A rank
        // of 0 has nothing to cut and is read whole.
        if (shape.GetRank() != 0) {
            SmallVector<uint32_t, 5> extents(operand.begin(), operand.end());
            extents.front() = output.shape[Dims::N];
            shape = Dims(ArrayRef<uint32_t>(extents.begin(), extents.size()));
            offset.values[0] = output.offset[Dims::N];
        }
        Write(input, shape, offset);
    });
}

// Only N is ever cut by these two, so the output tile's offset holds in the operand as it stands.
void Propagation::D2STiler(uint32_t block) {
    // With block 2, an output tile of 8x8x4 reads 4x4x16. The tests for 0 avoid a division by
    // zero.
    ForEachTile(0, [&](TTile& output, TTile& input) {
        const Dims& o = output.shape;
        Write(input,
              Dims(o[Dims::N], block == 0 ? 0 : o[Dims::H] / block,
                   block == 0 ? 0 : o[Dims::W] / block, block * block * o[Dims::C]),
              output.offset);
    });
}

void Propagation::S2DTiler(uint32_t block) {
    // With block 2, an output tile of 4x4x16 reads 8x8x4.
    ForEachTile(0, [&](TTile& output, TTile& input) {
        const Dims& o = output.shape;
        Write(input,
              Dims(o[Dims::N], block * o[Dims::H], block * o[Dims::W],
                   block == 0 ? 0 : o[Dims::C] / (block * block)),
              output.offset);
    });
}

/// The legacy resize window along one dimension.
WindowRegion ResizeRegion(uint32_t outputExtent, uint32_t inputExtent, uint32_t offset,
                          uint32_t extent, bool alignCorners) {
    // A tile that covers the whole output reads the whole input, whatever the ratio. This also
    // serves layers that AnswerResize refuses along this dimension, as long as they stay uncut
    // there.
    if (extent == outputExtent) {
        return {0, inputExtent, 0, 0};
    }
    const uint32_t end = offset + extent;
    const uint32_t larger = std::max(inputExtent, outputExtent);
    const uint32_t smaller = std::min(inputExtent, outputExtent);
    uint32_t ratio = 0;
    uint32_t first = 0;
    uint32_t last = 0;
    if (alignCorners) {
        ratio = GetResizeQuotient<true>(inputExtent, outputExtent);
        first = offset * ratio;
        last = (end - 1) * ratio;
    } else {
        // These ends hold for shrinking. 8 to 4 has ratio 2, so offset 1 and extent 2 read from
        // first = 2 to last = 2 * 3 - 1 = 5, which is four rows.
        ratio = smaller == 0 ? 0 : larger / smaller;
        first = ratio * offset;
        last = ratio * end - 1;
    }
    // Enlarging, or an equal extent, replaces both ends by a division. From 4 to 8, offset 2 and
    // extent 4 give first = 2 / 2 = 1 and last = 6 / 2 = 3. `last` is inclusive, so it takes in
    // the row after the one that output row 5 falls in (5 / 2 = 2), as interpolation between rows
    // reads both.
    if (outputExtent >= inputExtent) {
        first = ratio == 0 ? 0 : offset / ratio;
        last = ratio == 0 ? 0 : end / ratio;
    }
    // The clamp matters at the far edge: from 4 to 8, offset 4 and extent 4 give last = 8 / 2 = 4,
    // but the input ends at row 3. The test for 0 keeps the subtraction from wrapping.
    const uint32_t bound = inputExtent == 0 ? 0 : inputExtent - 1;
    first = std::min(first, bound);
    last = std::min(last, bound);
    return {first, last - first + 1, 0, 0};
}

void Propagation::ResizeTiler(const ResizeLayer& layer) {
    ForEachTile(0, [&](TTile& output, TTile& input) {
        const WindowRegion h =
            ResizeRegion(layer.GetOutputHeight(), layer.GetInputHeight(), output.offset[Dims::H],
                         output.shape[Dims::H], layer.mAlignCorners);
        const WindowRegion w =
            ResizeRegion(layer.GetOutputWidth(), layer.GetInputWidth(), output.offset[Dims::W],
                         output.shape[Dims::W], layer.mAlignCorners);
        Write(input, Dims(output.shape[Dims::N], h.extent, w.extent, output.shape[Dims::C]),
              MakeOffsets({output.offset[Dims::N], h.offset, w.offset, output.offset[Dims::C]}));
    });
}

void Propagation::Run() {
    switch (GetKindRules(mLayer.GetKind()).propagate) {
        case PropagateRule::Common:
            CommonTiler(0);
            return;
        case PropagateRule::Channel:
            CommonTiler(0);
            // Operand 0 follows the output tile in full, while the others follow it along C alone.
            for (size_t operand = 1; operand < mLayer.GetNumOperands(); ++operand) {
                ChannelWiseBiasTiler(operand);
            }
            return;
        case PropagateRule::ChannelUnruled:
            CommonTiler(0);
            QAVREN_LOG(FATAL) << "virtual void qavren::qir::pass::graphite_legacy::PropagateTiler::"
                                 "VisitChannelWiseBase(const qir::ChannelWiseBase &)"
                              << " unimplemented " << mLayer.GetName();
            return;
        case PropagateRule::Concat:
            ConcatTiler();
            return;
        case PropagateRule::Conv:
        case PropagateRule::Depthwise: {
            const bool depthwise =
                GetKindRules(mLayer.GetKind()).propagate == PropagateRule::Depthwise;
            // Operands 0, 1 and 2 are the input, the weights and the bias, and each needs a rule
            // of its own.
            ConvolutionWindow(cast<Convolution2DBase>(mLayer), depthwise);
            WeightTiler(depthwise);
            ConvBiasTiler();
            return;
        }
        case PropagateRule::TransposeConv:
            TransposeConvTiler(cast<Convolution2DBase>(mLayer));
            WeightTiler(false);
            ConvBiasTiler();
            return;
        case PropagateRule::DepthToSpace:
            D2STiler(cast<DepthToSpaceLayer>(mLayer).mBlockSize);
            return;
        case PropagateRule::SpaceToDepth:
            S2DTiler(cast<SpaceToDepthLayer>(mLayer).mBlockSize);
            return;
        case PropagateRule::ElementWise:
            for (size_t operand = 0; operand < mLayer.GetNumOperands(); ++operand) {
                // Operands that are not data keep their tile matrices untouched.
                if (IsDataTensor(mLayer.GetOperand(operand))) {
                    CommonTiler(operand);
                }
            }
            return;
        case PropagateRule::Batch:
            BatchTiler();
            return;
        case PropagateRule::Pool: {
            const auto& pool = cast<Pool2DBase>(mLayer);
            FilterAndStrideTiler(pool.mFilterShape, pool.mStride, pool.mPadding, true);
            return;
        }
        case PropagateRule::Resize:
            ResizeTiler(cast<ResizeLayer>(mLayer));
            return;
        case PropagateRule::None:
            break;
    }
    QAVREN_LOG(FATAL) << "virtual void qavren::qir::pass::graphite_legacy::PropagateTiler::"
                         "VisitLayer(const Layer &)"
                      << " unimplemented " << mLayer.GetName();
}

/// The sub-layers of a composite, in order.
std::vector<Layer*> SubLayersOf(const CompositeLayer& composite) {
    // The order matters to the callers: front() takes the composite's operands and back() makes
    // its result.
    std::vector<Layer*> layers;
    for (const Layer& layer : composite.GetSubLayers()) {
        layers.push_back(const_cast<Layer*>(&layer));
    }
    return layers;
}

}  // namespace

// Dynamic extents rule out tiling in every dimension. mAnswer is set before the visit, which can
// lower it but not raise it.
template <Dimensions::Index TileDim>
TileCaps<TileDim>::TileCaps(const Layer& layer) {
    mAnswer = !IsDynamic(layer);
    layer.Accept(*this);
}

template <Dimensions::Index TileDim>
void TileCaps<TileDim>::VisitLayer(const Layer& layer) {
    // A composite can be cut only along dimensions that every sub-layer allows, since one tile
    // runs through all of them.
    if (const auto* composite = dyn_cast<CompositeLayer>(&layer)) {
        for (const Layer& subLayer : composite->GetSubLayers()) {
            mAnswer = mAnswer && Answer(subLayer, TileDim);
        }
        return;
    }
    mAnswer = mAnswer && Answer(layer, TileDim);
}

template <Dimensions::Index TileDim>
TileStepVisitor<TileDim>::TileStepVisitor(const Layer& layer) {
    layer.Accept(*this);
}

// The step of a module is that of its last leaf, the layer that makes its result.
template <Dimensions::Index TileDim>
TileStepVisitor<TileDim>::TileStepVisitor(const TLayer& node)
    : TileStepVisitor(*const_cast<TLayer&>(node).GetTail()->GetLayer()) {}

template <Dimensions::Index TileDim>
void TileStepVisitor<TileDim>::VisitLayer(const Layer& layer) {
    if (const auto* composite = dyn_cast<CompositeLayer>(&layer)) {
        const std::vector<Layer*> layers = SubLayersOf(*composite);
        // Each sub-layer overwrites mStep, so after this walk from back to front the step of the
        // first one stands.
        for (auto position = layers.rbegin(); position != layers.rend(); ++position) {
            (*position)->Accept(*this);
        }
        return;
    }
    const bool height = TileDim == Dimensions::H;
    switch (GetKindRules(layer.GetKind()).step) {
        case StepRule::One:
            mStep = 1;
            return;
        case StepRule::Stride: {
            const NNSize stride = cast<Convolution2DBase>(layer).mStride;
            mStep = height ? stride.height : stride.width;
            return;
        }
        case StepRule::Rate: {
            const NNSize rate = cast<TransposeConv2DVariant>(layer).mDeconvRate;
            // A rate of 1 gives step 2, the same value that TransposeConvTiler takes as the
            // stride.
            mStep = (height ? rate.height : rate.width) + 1;
            return;
        }
        case StepRule::Resize:
            mStep = graphite::TileStep<TileDim>(layer).GetStep();
            return;
        case StepRule::None:
            break;
    }
    QAVREN_LOG(FATAL) << "virtual void qavren::qir::pass::graphite_legacy::TileStepVisitor<"
                      << "qavren::qir::Dimensions::Index::" << IndexName(TileDim)
                      << ">::VisitLayer(const Layer &) [TileDim = qavren::qir::Dimensions::Index::"
                      << IndexName(TileDim) << "]"
                      << " unimplemented " << layer.GetName();
}

uint32_t GetStepH(const TLayer& node) {
    return TileStepVisitor<Dimensions::H>(node).GetStep();
}

uint32_t GetStepW(const TLayer& node) {
    return TileStepVisitor<Dimensions::W>(node).GetStep();
}

// The caller must have filled the tail's output tiles. Each earlier node takes its own from its
// users, which the backward order has already handled. The head must be reachable backwards from
// the tail in the same list, as TSupernode::SanityCheck demands, because the loop has no other
// end.
bool Tiler::Process(TSupernode& supernode) {
    bool fits = true;
    for (TLayer* node = supernode.mTail;; node = PreviousNode(*node)) {
        if (node != supernode.mTail) {
            InitOPTiles(*node);
        }
        if (node->GetNodeKind() == TNodeKind::Module) {
            auto& module = static_cast<TModule&>(*node);
            // A module's result is that of its last member, so the tiles pass to it before the
            // members are processed.
            module.back().GetOPTiles()->Copy(*module.GetOPTiles());
            // The call stands left of `&&`, so a failure found earlier does not keep the remaining
            // nodes from getting their tiles.
            fits = Process(module) && fits;
        } else {
            fits = Process(*node) && fits;
        }
        if (node == supernode.mHead) {
            return fits;
        }
    }
}

bool Tiler::Process(TModule& module) {
    bool fits = true;
    for (auto position = module.rbegin(); position != module.rend(); ++position) {
        TLayer& node = *position;
        // The last member got its output tiles from the caller, and gathering them again would
        // overwrite those.
        if (&node != &module.back()) {
            InitOPTiles(node);
        }
        if (node.GetNodeKind() == TNodeKind::Module) {
            auto& inner = static_cast<TModule&>(node);
            inner.back().GetOPTiles()->Copy(*inner.GetOPTiles());
            fits = Process(inner) && fits;
        } else {
            fits = Process(node) && fits;
        }
    }
    return fits;
}

bool Tiler::Process(TLayer& node) {
    const Layer& layer = *node.GetLayer();
    const auto* composite = dyn_cast<CompositeLayer>(&layer);
    if (composite == nullptr) {
        return Propagate(node);
    }
    const TTnMap& map = mContext->GetMap();
    const std::vector<Layer*> layers = SubLayersOf(*composite);
    // The composite's output tiles enter at the last sub-layer, travel back through the chain and
    // come out as the input tiles of the first. Sub-nodes are not in any list, so the map is the
    // way to reach them.
    map.GetTn(layers.back())->GetOPTiles()->Copy(*node.GetOPTiles());
    bool fits = true;
    for (auto position = layers.rbegin(); position != layers.rend(); ++position) {
        TLayer& subNode = *map.GetTn(*position);
        if (*position != layers.back()) {
            InitOPTiles(subNode);
        }
        fits = Propagate(subNode) && fits;
    }
    const TLayer& firstNode = *map.GetTn(layers.front());
    for (size_t operand = 0; operand < layer.GetNumOperands(); ++operand) {
        // Operand i of the composite is taken to be operand i of its first sub-layer, so that
        // sub-layer needs at least as many operands.
        node.GetInTiles(operand)->Copy(*firstNode.GetInTiles(operand));
    }
    return fits;
}

bool Tiler::Propagate(TLayer& node) {
    PropagateTiler tiler(node);
    node.GetLayer()->Accept(tiler);
    return tiler.Fits();
}

// A node must make what all its users read. The first user's tiles are copied, and the others
// widen them along H and W; N and C stay as the first user had them. If one user needs rows 0 to 9
// and another rows 0 to 11, the tile becomes rows 0 to 11. Without users the tiles stay as they
// were.
void Tiler::InitOPTiles(TLayer& node) {
    // For a module the uses to follow are those of its last leaf, while the gathered tiles go to
    // the module's own node.
    TLayer& producer = *node.GetTail();
    const Layer& layer = *producer.GetLayer();
    bool first = true;
    for (const Use& use : layer.GetResult(0)->GetUses()) {
        InputVisitor visitor(mContext->GetMap(), producer);
        use.GetUser()->Accept(visitor);
        if (first) {
            node.GetOPTiles()->Copy(*visitor.GetResult());
            first = false;
        } else {
            UnionHW(*node.GetOPTiles(), *visitor.GetResult());
        }
    }
}

void PropagateTiler::VisitLayer(const Layer& layer) {
    Propagation propagation(mNode, layer);
    propagation.Run();
    mFits = propagation.Fits();
}

void InputVisitor::VisitLayer(const Layer& layer) {
    if (const auto* composite = dyn_cast<CompositeLayer>(&layer)) {
        // The first sub-layer reads the composite's operands, and its node has its input tiles by
        // now, because Tiler::Process writes them there before copying them to the composite's
        // node.
        composite->GetSubLayers().front().Accept(*this);
        return;
    }
    TLayer& user = *mMap.GetTn(&layer);
    switch (GetKindRules(layer.GetKind()).input) {
        case InputRule::First:
            mResult = user.GetInTiles(0);
            return;
        case InputRule::Matching:
            // Looks for the operand that this producer makes, because a join can read a different
            // tile from each producer. If one producer feeds several operands, the last match
            // stands.
            for (size_t operand = 0; operand < layer.GetNumOperands(); ++operand) {
                const Tensor* tensor = layer.GetOperand(operand);
                if (IsDataTensor(tensor) && mMap.QirToTn(tensor) == &mProducer) {
                    mResult = user.GetInTiles(operand);
                }
            }
            return;
        case InputRule::None:
            break;
    }
    QAVREN_LOG(FATAL) << "virtual void qavren::qir::pass::graphite_legacy::InputVisitor::"
                         "VisitLayer(const Layer &)"
                      << " unimplemented " << layer.GetName();
}

Tensor* UnaryInputExtractor::Extract(const TLayer* node) {
    TLayer* current = const_cast<TLayer*>(node);
    // Follows first members down to a layer. Whatever is not a Layer is taken for a module here,
    // so the node must not be an input or a module that starts with one.
    while (current->GetNodeKind() != TNodeKind::Layer) {
        current = &static_cast<TModule*>(current)->front();
    }
    current->GetLayer()->Accept(*this);
    return mResult;
}

void UnaryInputExtractor::VisitLayer(const Layer& layer) {
    if (const auto* composite = dyn_cast<CompositeLayer>(&layer)) {
        composite->GetSubLayers().front().Accept(*this);
        return;
    }
    // Operand 0 is the answer just for kinds the table marks as unary; asking about another kind
    // is fatal.
    if (GetKindRules(layer.GetKind()).unary) {
        mResult = layer.GetOperand(0);
        return;
    }
    QAVREN_LOG(FATAL) << "virtual void qavren::qir::pass::graphite_legacy::UnaryInputExtractor::"
                         "VisitLayer(const Layer &)"
                      << " unimplemented " << layer.GetName();
}

// The template bodies live in this source file, so other units can link only against the
// instantiations listed here. Steps are provided for H and W alone.
template class TileCaps<Dimensions::N>;
template class TileCaps<Dimensions::H>;
template class TileCaps<Dimensions::W>;
template class TileCaps<Dimensions::C>;
template class TileStepVisitor<Dimensions::H>;
template class TileStepVisitor<Dimensions::W>;

}  // namespace qavren::qir::pass::graphite_legacy
