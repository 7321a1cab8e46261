/*
 * Carries tile shapes from the results of a supernode back to the operands of its layers.
 * BasicTiler walks the layers in reverse: it merges the operand tiles already written for a
 * layer's users into that layer's output tiles, then has PropagateTiler derive the operand tiles.
 * PropagateTiler runs the rule for the layer's kind in a Propagation, while InputVisitor finds the
 * operand matrix of a user that belongs to a given producer. The matrices in each layer's
 * TTileInfo are the shared state, so the results depend on users being handled before their
 * producers.
 */
#include "qavren/proprietary/optimizer/Tiler.h"

#include <cmath>
#include <functional>

#include "proprietary/optimizer/TensorFacts.h"
#include "qavren/common/Logging.h"
#include "qavren/proprietary/optimizer/GQOContext.h"
#include "qavren/proprietary/optimizer/KindRules.h"
#include "qavren/proprietary/optimizer/OptimizerUtils.h"
#include "qavren/proprietary/optimizer/Supernode.h"
#include "qavren/proprietary/optimizer/TileCaps.h"
#include "qavren/proprietary/optimizer/TileWindows.h"
#include "qavren/proprietary/optimizer/Tiles.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::qir::pass::graphite {

namespace {

using Dims = Dimensions;

const Dims& DimsOf(const Tensor* tensor) {
    return tensor->GetShape().GetDimensions();
}

/// Writes a whole operand tile: shape, offset and padding; history and derived tensor reset.
void Write(TTile& tile, const Dims& shape, const TOffsets& offset, const NNPadding& padding = {}) {
    tile.shape = shape;
    tile.offset = offset;
    tile.padding = padding;
    tile.history = kDefaultHistory;
    tile.derived = nullptr;
}

/// The output tile covers the whole result along `dim`.
void Widen(TTile& tile, const Dims& result, Dims::Index dim) {
    tile.offset[dim] = 0;
    tile.shape[dim] = result[dim];
}

/// The rules of one layer: each walks the output tiles and writes the operand tile of the same
/// position.
class Propagation {
public:
    // Needs tile info already attached to the layer, since the pointer is dereferenced at once. It
    // keeps references to the layer and its tiles and must not outlive them.
    Propagation(const Context& context, const Layer& layer)
        : mLayer(layer),
          mInfo(*GetTileInfo(context, layer)),
          mOutput(*mInfo.OutTileAt(0)),
          mResult(DimsOf(layer.GetResult(0))) {}

    void Run(PropagateRule rule);

private:
    using TileRule = std::function<void(TTile& output, TTile& input)>;

    void ForEachTile(size_t operand, const TileRule& rule) {
        TTileMatrix& input = *mInfo.InTileAt(operand);
        // Gives the operand as many tiles as the output, so that one position names matching tiles
        // on both sides. The output is passed as non-const because some rules enlarge it.
        input.Resize(mOutput.GetCounts());
        for (size_t position = 0; position < mOutput.GetTileCount(); ++position) {
            rule(*mOutput.GetTile(position), *input.GetTile(position));
        }
    }

    const Dims& Operand(size_t index) const { return DimsOf(mLayer.GetOperand(index)); }

    void TileCommon(size_t operand) {
        ForEachTile(operand, [](TTile& output, TTile& input) { input.Set(output); });
    }
    void TileBias(size_t operand) {
        // A vector indexed by output channel: a tile with channels 16..31 gets shape 16 and offset
        // 16 in the first slot. Padding, history and derived keep what they held.
        ForEachTile(operand, [](TTile& output, TTile& input) {
            input.shape = Dims(output.shape[Dims::C]);
            input.offset = TOffsets{{output.offset[Dims::C], 0, 0, 0}};
        });
    }
    /// The channels of the output tile, for a per-channel operand of rank 4. No kind's rule
    /// uses it.
    void TileChannelWise(size_t operand) {
        ForEachTile(operand, [](TTile& output, TTile& input) {
            input.shape = Dims(1, 1, 1, output.shape[Dims::C]);
            input.offset = TOffsets{{0, 0, 0, output.offset[Dims::C]}};
        });
    }
    void TileWeight(size_t operand, bool depthwise);
    void TileFilterAndStride(NNSize window, NNSize stride, NNPadding padding, bool keepChannels);
    void TileTransposeConv(const TransposeConv2DLayer& layer);
    void TileConcat();
    void TileElementWise();
    void TileBatch();
    void TileStore(const StoreLayer& layer);
    void TileMean();
    void TileResize(const ResizeLayer& layer);
    void TileSlice();
    void TileStridedSlice();
    void TileD2S(uint32_t block);
    void TileS2D(uint32_t block);

    void ConvolutionWindow(const Convolution2DBase& layer, bool depthwise) {
        const Dims& filter = Operand(1);
        // NNSize takes the width first. The window includes the dilation, so the region read also
        // spans the gaps between filter taps.
        const NNSize window{EffectiveWindow(filter[Dims::W], layer.mDilationRate.width),
                            EffectiveWindow(filter[Dims::H], layer.mDilationRate.height)};
        TileFilterAndStride(window, layer.mStride, layer.mPadding, depthwise);
    }

    const Layer& mLayer;
    TTileInfo& mInfo;
    TTileMatrix& mOutput;
    const Dims& mResult;
};

// Filters are cut along output channels only, so tiles that differ just in height or width get
// equal weight tiles. A depthwise filter holds the output channels in its last dimension, other
// filters in their first. With 32 output channels at offset 32, a 3x3 filter over 8 input channels
// gives shape (32, 3, 3, 8) and offset 32 along N.
void Propagation::TileWeight(size_t operand, bool depthwise) {
    const Dims& filter = Operand(operand);
    ForEachTile(operand, [&](TTile& output, TTile& input) {
        if (depthwise) {
            input.shape = Dims(1, filter[Dims::H], filter[Dims::W], output.shape[Dims::C]);
            input.offset = TOffsets{{0, 0, 0, output.offset[Dims::C]}};
        } else {
            input.shape =
                Dims(output.shape[Dims::C], filter[Dims::H], filter[Dims::W], filter[Dims::C]);
            input.offset = TOffsets{{output.offset[Dims::C], 0, 0, 0}};
        }
    });
}

void Propagation::TileFilterAndStride(NNSize window, NNSize stride, NNPadding padding,
                                      bool keepChannels) {
    const Dims& operand = Operand(0);
    ForEachTile(0, [&](TTile& output, TTile& input) {
        const OperandTile tile =
            FilterAndStrideTile(output, operand, window, stride, padding, keepChannels);
        // Padding is set per tile: a tile whose windows stay inside the operand gets none, where
        // the layer's own padding would shift its values.
        Write(input, tile.shape, tile.offset, tile.padding);
    });
}

void Propagation::TileTransposeConv(const TransposeConv2DLayer& layer) {
    const Dims& operand = Operand(0);
    const Dims& filter = Operand(1);
    const uint32_t windowH = EffectiveWindow(filter[Dims::H], layer.mDilationRate.height);
    const uint32_t windowW = EffectiveWindow(filter[Dims::W], layer.mDilationRate.width);
    const NNPadding& padding = layer.mPadding;
    ForEachTile(0, [&](TTile& output, TTile& input) {
        // The result extent is needed because a tile that ends there takes another path: it reads
        // to the operand's end and keeps the layer's trailing padding.
        const WindowRegion h = ApplyTransposedWindow(
            output.shape[Dims::H], output.offset[Dims::H], operand[Dims::H], mResult[Dims::H],
            layer.mStride.height, windowH, padding.top, padding.bottom);
        const WindowRegion w = ApplyTransposedWindow(
            output.shape[Dims::W], output.offset[Dims::W], operand[Dims::W], mResult[Dims::W],
            layer.mStride.width, windowW, padding.left, padding.right);
        Write(input, Dims(output.shape[Dims::N], h.extent, w.extent, operand[Dims::C]),
              TOffsets{{output.offset[Dims::N], h.offset, w.offset, 0}},
              NNPadding{h.before, w.after, h.after, w.before});
    });
}

void Propagation::TileConcat() {
    const auto axis = static_cast<Dims::Index>(cast<ConcatLayer>(mLayer).mAxis);
    for (size_t operand = 0; operand < mLayer.GetNumOperands(); ++operand) {
        const Tensor* tensor = mLayer.GetOperand(operand);
        if (!IsDataTensor(tensor)) {
            continue;
        }
        const Dims& extents = DimsOf(tensor);
        ForEachTile(operand, [&](TTile& output, TTile& input) {
            // Each copy joins whole operands along the axis, so it makes the whole axis.
            Widen(output, mResult, axis);
            // Copied after widening, so the axis offset is already 0 and only the extent needs
            // replacing. Widening again for the next operand changes nothing. When 8 and 24
            // channels are joined, a tile at H 4..7 reads H 4..7 of both, with C 0..7 and C 0..23.
            Dims shape = output.shape;
            shape[axis] = extents[axis];
            Write(input, shape, output.offset);
        });
    }
}

void Propagation::TileElementWise() {
    for (size_t operand = 0; operand < mLayer.GetNumOperands(); ++operand) {
        const Dims& extents = Operand(operand);
        // A single element is the same for each tile, so its matrix is neither resized nor
        // written.
        if (extents.GetSize() == 1) {
            continue;
        }
        ForEachTile(operand, [&](TTile& output, TTile& input) {
            Dims shape = extents;
            TOffsets offset;
            for (const Dims::Index dim : kAllDimensions) {
                // An extent of 1 is broadcast and stays 1 whatever the output tile covers. For an
                // operand (1, 16, 1, 32), an output tile (1, 4, 16, 32) at H 8 reads (1, 4, 1, 32)
                // at H 8.
                if (extents[dim] >= 2) {
                    shape[dim] = output.shape[dim];
                    offset[dim] = output.offset[dim];
                }
            }
            Write(input, shape, offset);
        });
    }
}

void Propagation::TileBatch() {
    const Dims& extents = Operand(0);
    ForEachTile(0, [&](TTile& output, TTile& input) {
        // Only the batch may be split here. The other dimensions are widened first, so
        // output.offset holds nothing but a batch offset when it is passed on for the operand.
        for (const Dims::Index dim : {Dims::H, Dims::W, Dims::C}) {
            Widen(output, mResult, dim);
        }
        Dims shape = extents;
        shape[Dims::N] = output.shape[Dims::N];
        Write(input, shape, output.offset);
    });
}

void Propagation::TileStore(const StoreLayer& layer) {
    const Dims& extents = Operand(0);
    const NNTesseract& stored = layer.mOffsets.front();
    const TOffsets storeOffset{{stored.n, stored.h, stored.w, stored.c}};
    ForEachTile(0, [&](TTile& output, TTile& input) {
        Dims shape = extents;
        TOffsets offset;
        for (const Dims::Index dim : kAllDimensions) {
            // Intersects the output tile with the stored region, then shifts the overlap into
            // operand coordinates. Output rows 4..7 with 5 rows stored at 6 overlap in 6..7, which
            // is 2 operand rows from offset 0.
            const uint32_t low = std::max(output.offset[dim], storeOffset[dim]);
            const uint32_t high =
                std::min(output.offset[dim] + output.shape[dim], storeOffset[dim] + extents[dim]);
            // A tile beside the stored region reads nothing of it.
            shape[dim] = high > low ? high - low : 0;
            offset[dim] = high > low ? low - storeOffset[dim] : 0;
        }
        Write(input, shape, offset);
    });
}

void Propagation::TileMean() {
    const Dims& extents = Operand(0);
    const Dims& counts = mOutput.GetCounts();
    ForEachTile(0, [&](TTile& output, TTile& input) {
        Dims shape = extents;
        TOffsets offset;
        for (const Dims::Index dim : kAllDimensions) {
            // A dimension cut into several tiles is passed straight through, so it must be one
            // that the mean does not reduce. With a single tile the operand is read whole and the
            // output covers the whole result.
            if (counts[dim] >= 2) {
                shape[dim] = output.shape[dim];
                offset[dim] = output.offset[dim];
            } else {
                Widen(output, mResult, dim);
            }
        }
        Write(input, shape, offset);
    });
}

void Propagation::TileResize(const ResizeLayer& layer) {
    const Dims& extents = Operand(0);
    const auto region = [&](const TTile& output, Dims::Index dim) -> std::pair<uint32_t, uint32_t> {
        const uint32_t whole = mResult[dim];
        const uint32_t input = extents[dim];
        // Leaving early for an empty operand also keeps input - 1 below from wrapping around.
        if (output.shape[dim] == whole || input == 0) {
            return {0, input};
        }
        const double factor = layer.mAlignCorners ? GetResizeFactor<true>(input, whole)
                                                  : GetResizeFactor<false>(input, whole);
        // Rounds outwards so that both neighbours of an interpolated position are read, and clamps
        // to the last row. With a factor of 0.5 and 8 operand rows, output rows 4..5 map to 2.0
        // and 2.5, giving first 2, last 3 and an extent of 2.
        const uint32_t first = std::min<uint32_t>(
            input - 1, static_cast<uint32_t>(std::floor(factor * output.offset[dim])));
        const uint32_t last = std::min<uint32_t>(
            input - 1, static_cast<uint32_t>(std::ceil(
                           factor * (double(output.offset[dim]) + output.shape[dim] - 1))));
        return {first, last - first + 1};
    };
    ForEachTile(0, [&](TTile& output, TTile& input) {
        const auto [firstH, extentH] = region(output, Dims::H);
        const auto [firstW, extentW] = region(output, Dims::W);
        Write(input, Dims(output.shape[Dims::N], extentH, extentW, output.shape[Dims::C]),
              TOffsets{{output.offset[Dims::N], firstH, firstW, output.offset[Dims::C]}});
    });
}

void Propagation::TileSlice() {
    const Dims& extents = Operand(0);
    const Tensor* begin = mLayer.GetOperand(1);
    const Dims& counts = mOutput.GetCounts();
    ForEachTile(0, [&](TTile& output, TTile& input) {
        Dims shape = output.shape;
        TOffsets offset;
        for (const Dims::Index dim : kAllDimensions) {
            if (counts[dim] == 1) {
                // The copy slices the whole operand again with the source begin.
                Widen(output, mResult, dim);
                shape[dim] = extents[dim];
            } else {
                // A split dimension moves by the begin: with begin 3, the tile at offset 4 starts
                // at operand offset 7 and keeps its extent.
                offset[dim] = output.offset[dim] + static_cast<uint32_t>(Int32At(begin, dim));
            }
        }
        Write(input, shape, offset);
    });
}

void Propagation::TileStridedSlice() {
    const Tensor* begin = mLayer.GetOperand(1);
    const Tensor* strides = mLayer.GetOperand(2);
    ForEachTile(0, [&](TTile& output, TTile& input) {
        Dims shape = output.shape;
        TOffsets offset;
        for (const Dims::Index dim : kAllDimensions) {
            const auto stride = static_cast<uint32_t>(Int32At(strides, dim));
            // Covers the first to the last picked element without the tail of the stride: begin 1,
            // stride 2 and 4 outputs at offset 3 pick 7, 9, 11 and 13, so offset 7 and extent 7.
            // The test for 0 keeps the subtraction from wrapping.
            offset[dim] = static_cast<uint32_t>(Int32At(begin, dim)) + output.offset[dim] * stride;
            shape[dim] = output.shape[dim] == 0 ? 0 : (output.shape[dim] - 1) * stride + 1;
        }
        Write(input, shape, offset);
    });
}

void Propagation::TileD2S(uint32_t block) {
    ForEachTile(0, [&](TTile& output, TTile& input) {
        for (const Dims::Index dim : {Dims::H, Dims::W}) {
            // One input position makes a whole block, so the output tile is grown to block borders
            // before it is divided. With block 2, output rows 3..6 become 2..7 and read input rows
            // 1..3. The growth is written back, so the layer may make more than its users asked
            // for.
            const uint32_t first = block == 0 ? 0 : output.offset[dim] / block * block;
            const uint32_t end = output.offset[dim] + output.shape[dim];
            const uint32_t last = block == 0 ? 0 : (end + block - 1) / block * block;
            output.offset[dim] = first;
            output.shape[dim] = last - first;
        }
        const auto divide = [block](uint32_t value) { return block == 0 ? 0 : value / block; };
        const auto channels =
            static_cast<uint32_t>(double(block) * double(block) * output.shape[Dims::C]);
        Write(input,
              Dims(output.shape[Dims::N], divide(output.shape[Dims::H]),
                   divide(output.shape[Dims::W]), channels),
              TOffsets{{output.offset[Dims::N], divide(output.offset[Dims::H]),
                        divide(output.offset[Dims::W]), 0}});
    });
}

void Propagation::TileS2D(uint32_t block) {
    ForEachTile(0, [&](TTile& output, TTile& input) {
        // Each output position covers one whole block, so no rounding to borders is needed. With
        // block 2, output rows 2..4 with 64 channels read input rows 4..9 with 16 channels. A
        // block of 0 gives 0 channels instead of a division by 0.
        const double area = double(block) * double(block);
        const auto channels =
            static_cast<uint32_t>(area == 0 ? 0 : double(output.shape[Dims::C]) / area);
        Write(input,
              Dims(output.shape[Dims::N], block * output.shape[Dims::H],
                   block * output.shape[Dims::W], channels),
              TOffsets{{output.offset[Dims::N], block * output.offset[Dims::H],
                        block * output.offset[Dims::W], 0}});
    });
}

// Operand 0 is the data; convolutions follow it with weights at 1 and bias at 2. InTileAt checks
// these indexes, so the tile info must hold a matrix for each.
void Propagation::Run(PropagateRule rule) {
    switch (rule) {
        case PropagateRule::Common:
            TileCommon(0);
            return;
        case PropagateRule::Channel:
            TileCommon(0);
            for (size_t operand = 1; operand < mLayer.GetNumOperands(); ++operand) {
                TileBias(operand);
            }
            return;
        case PropagateRule::ChannelUnruled:
            TileCommon(0);
            QAVREN_LOG(FATAL) << "virtual void qavren::qir::pass::graphite::PropagateTiler::"
                              << "VisitChannelWiseBase(const qir::ChannelWiseBase &)"
                              << " unimplemented " << mLayer.GetName();
            return;
        case PropagateRule::Concat:
            TileConcat();
            return;
        case PropagateRule::Conv:
            ConvolutionWindow(cast<Convolution2DBase>(mLayer), false);
            TileWeight(1, false);
            TileBias(2);
            return;
        case PropagateRule::Depthwise: {
            const auto& depthwise = cast<DepthwiseConv2DLayer>(mLayer);
            ConvolutionWindow(depthwise, true);
            // Must follow ConvolutionWindow, which wrote the output's channel count into the
            // operand tile. Each input channel makes multiplier output channels, so 32 of them
            // with multiplier 2 come from 16.
            const uint32_t multiplier = depthwise.GetMultiplier();
            TTileMatrix& input = *mInfo.InTileAt(0);
            for (size_t position = 0; position < input.GetTileCount(); ++position) {
                uint32_t& channels = input.GetTile(position)->shape[Dims::C];
                channels = multiplier == 0 ? 0 : channels / multiplier;
            }
            TileWeight(1, true);
            TileBias(2);
            return;
        }
        case PropagateRule::TransposeConv:
            TileTransposeConv(cast<TransposeConv2DLayer>(mLayer));
            TileWeight(1, false);
            TileBias(2);
            return;
        case PropagateRule::Pool: {
            const auto& pool = cast<Pool2DBase>(mLayer);
            TileFilterAndStride(pool.mFilterShape, pool.mStride, pool.mPadding, true);
            return;
        }
        case PropagateRule::DepthToSpace:
            TileD2S(static_cast<uint32_t>(cast<DepthToSpaceLayer>(mLayer).mBlockSize));
            return;
        case PropagateRule::SpaceToDepth:
            TileS2D(static_cast<uint32_t>(cast<SpaceToDepthLayer>(mLayer).mBlockSize));
            return;
        case PropagateRule::ElementWise:
            TileElementWise();
            return;
        case PropagateRule::Batch:
            TileBatch();
            return;
        case PropagateRule::Store:
            TileStore(cast<StoreLayer>(mLayer));
            return;
        case PropagateRule::Mean:
            TileMean();
            return;
        case PropagateRule::Resize:
            TileResize(cast<ResizeLayer>(mLayer));
            return;
        case PropagateRule::Slice:
            TileSlice();
            return;
        case PropagateRule::StridedSlice:
            TileStridedSlice();
            return;
        case PropagateRule::None:
            break;
    }
    QAVREN_LOG(FATAL) << "virtual void qavren::qir::pass::graphite::PropagateTiler::VisitLayer("
                      << "const Layer &)"
                      << " unimplemented " << mLayer.GetName();
}

// TileCaps takes the dimension as a template argument, so the switch in BasicTiler::IsTileable
// picks one of these instances for a runtime value.
template <Dims::Index kDim>
bool AskCaps(const Context& context, const Layer& layer) {
    return TileCaps<kDim>(context, layer).IsTileable();
}

template <Dims::Index kDim>
uint32_t AskStep(const Layer& layer) {
    return TileStep<kDim>(layer).GetStep();
}

}  // namespace

Tiler::~Tiler() = default;

std::unique_ptr<Tiler> Tiler::Create(std::string_view name, GQOContext& context) {
    if (name == "Basic") {
        return CreateTilerBasic(context);
    }
    QAVREN_LOG(FATAL) << "No match type of tiler: " << name;
    return nullptr;
}

std::unique_ptr<Tiler> CreateTilerBasic(GQOContext& context) {
    return std::make_unique<BasicTiler>(context);
}

const Context& BasicTiler::GetIRContext() const {
    return mContext->GetIRContext();
}

void BasicTiler::Tile(const Layer& layer) {
    // The layer's output tiles must be set by now: the rules start from them to fill the operand
    // tiles.
    PropagateTiler propagate(GetIRContext());
    layer.Accept(propagate);
}

void BasicTiler::Tile(const TSupernode& supernode) {
    const std::vector<Layer*>& layers = supernode.GetLayers();
    // Reversed because a layer's output tiles are built from its users' operand tiles, which are
    // ready only once the user has been tiled. The list must therefore hold producers before
    // users. InitOutTile comes first in each step, as Tile reads what it wrote.
    for (auto layer = layers.rbegin(); layer != layers.rend(); ++layer) {
        InitOutTile(**layer, supernode);
        Tile(**layer);
    }
}

void BasicTiler::InitOutTile(const Layer& layer, const TSupernode& supernode) {
    std::vector<TTileMatrix*> matrices;
    CollectTileMatrixFromUser(layer, supernode, matrices);
    // Here the tiles already set on this result join the union, so they are not lost when users
    // inside the supernode ask for less. If nothing is collected at all, the output tiles stay as
    // they are.
    if (supernode.HasProducer(layer)) {
        matrices.push_back(GetTileInfo(GetIRContext(), layer)->OutTileAt(0));
    }
    UnionAllAndCopy(GetTileInfo(GetIRContext(), layer)->OutTileAt(0), matrices);
}

void BasicTiler::CollectTileMatrixFromUser(const Layer& layer, const TSupernode& supernode,
                                           std::vector<TTileMatrix*>& matrices) {
    for (const Use& use : layer.GetResult(0)->GetUses()) {
        const Layer* user = use.GetUser();
        if (user == nullptr || !supernode.HasLayer(*user)) {
            continue;
        }
        // A layer that uses the result twice is visited twice and can add the same matrix again,
        // which is harmless because joining a region with itself leaves it unchanged.
        InputVisitor visitor(GetIRContext(), layer);
        user->Accept(visitor);
        matrices.push_back(visitor.GetResult());
    }
}

void BasicTiler::UnionAllAndCopy(TTileMatrix* target, const std::vector<TTileMatrix*>& matrices) {
    if (matrices.empty()) {
        return;
    }
    // Merged in a scratch matrix because the target can itself be in the list: copying the first
    // matrix straight into it would destroy its tiles before they are read.
    TTileMatrix* scratch = TTileMatrix::Create(GetIRContext());
    scratch->Copy(*matrices.front());
    for (size_t index = 1; index < matrices.size(); ++index) {
        scratch->Union(*matrices[index]);
    }
    target->Copy(*scratch);
    TTileMatrix::Destroy(scratch);
}

bool BasicTiler::IsTileable(const Layer& layer, const Dimensions::Index& dim) {
    const Context& context = GetIRContext();
    switch (dim) {
        case Dims::N:
            return AskCaps<Dims::N>(context, layer);
        case Dims::H:
            return AskCaps<Dims::H>(context, layer);
        case Dims::W:
            return AskCaps<Dims::W>(context, layer);
        case Dims::C:
            return AskCaps<Dims::C>(context, layer);
    }
    return false;
}

bool BasicTiler::IsTileable(const TSupernode& supernode, const Dimensions::Index& dim) {
    // Channels are refused for a supernode whatever its layers allow; a single layer can still be
    // asked about them.
    if (dim == Dims::C) {
        return false;
    }
    bool tileable = true;
    for (const Layer* layer : supernode.GetLayers()) {
        // The call stands left of && so that each layer is asked even after one has refused. A
        // supernode without layers counts as tileable in N, H and W.
        tileable = IsTileable(*layer, dim) && tileable;
    }
    return tileable;
}

uint32_t BasicTiler::GetTileStep(const Layer& layer, const Dimensions::Index& dim) {
    switch (dim) {
        case Dims::N:
            return AskStep<Dims::N>(layer);
        case Dims::H:
            return AskStep<Dims::H>(layer);
        case Dims::W:
            return AskStep<Dims::W>(layer);
        case Dims::C:
            return AskStep<Dims::C>(layer);
    }
    return 0;
}

void PropagateTiler::VisitLayer(const Layer& layer) {
    Propagation(mContext, layer).Run(GetKindRules(layer.GetKind()).propagate);
}

void InputVisitor::VisitLayer(const Layer& layer) {
    const TTileInfo& info = *GetTileInfo(mContext, layer);
    switch (GetKindRules(layer.GetKind()).input) {
        case InputRule::First:
            // Takes operand 0 without looking at the producer, so it suits kinds where only that
            // operand comes from another layer of the supernode.
            mResult = info.InTileAt(0);
            return;
        case InputRule::Matching:
            for (size_t operand = 0; operand < layer.GetNumOperands(); ++operand) {
                // Operands that are not the result of a layer give a null cast and are skipped.
                // The loop has no break, so if the producer feeds several operands, the matrix of
                // the last one is returned.
                const auto* result = dyn_cast<OpResult>(layer.GetOperand(operand));
                if (result != nullptr && result->GetOwner() == &mProducer) {
                    mResult = info.InTileAt(operand);
                }
            }
            return;
        case InputRule::None:
            break;
    }
    QAVREN_LOG(FATAL) << "virtual void qavren::qir::pass::graphite::InputVisitor::VisitLayer("
                      << "const Layer &)"
                      << " unimplemented " << layer.GetName();
}

}  // namespace qavren::qir::pass::graphite
