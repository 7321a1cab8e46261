/*
 * Generates the layers that compute one tile, the one numbered mTile, of a tiled layer. VisitLayer
 * picks a rule by layer kind; the rule clones or rebuilds the layer with the shape of its output
 * tile and rewires the operands to tensors derived for the same tile. Where a derived tensor is
 * larger than the tile needs, a slice is put in between, and constants are cropped. New layers
 * collect in mLayers, slices ahead of the copy that reads them, with their kinds in mKinds.
 */
#include "qavren/proprietary/optimizer/QIRGenerator.h"

#include <algorithm>
#include <cstdint>

#include "proprietary/optimizer/TensorFacts.h"
#include "qavren/common/Logging.h"
#include "qavren/proprietary/optimizer/ConstCropper.h"
#include "qavren/proprietary/optimizer/KindRules.h"
#include "qavren/proprietary/optimizer/Meta.h"
#include "qavren/proprietary/optimizer/OptimizerUtils.h"
#include "qavren/proprietary/optimizer/Tiles.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::qir::pass::graphite {

namespace {

using Dims = Dimensions;

Constant* MakeInt32Constant(const Context& context, const std::array<int64_t, 4>& values) {
    return Constant::Create(context, Shape(DataType::Int32, {4}),
                            {values[0], values[1], values[2], values[3]});
}

}  // namespace

const TTile& QIRGenerator::InputTile(const Layer& layer, size_t operand) const {
    // The same tile number indexes the input and output matrices, so tile mTile of an output is
    // computed from tile mTile of its inputs.
    return *GetTileInfo(mContext, layer)->InTileAt(operand)->GetTile(mTile);
}

const TTile& QIRGenerator::OutputTile(const Layer& layer) const {
    return *GetTileInfo(mContext, layer)->OutTileAt(0)->GetTile(mTile);
}

// mLayers and mKinds run in parallel, so layers must be added through here to keep the indexes
// matched.
void QIRGenerator::AddDerived(Layer* layer, DerivedKind kind) {
    mLayers.push_back(layer);
    mKinds.push_back(kind);
}

// Gives the tensor that holds the operand's part for this tile: null if the tile is empty, the
// derived tensor itself if its dimensions already fit, or else a new slice of it. Callers must
// expect null.
Tensor* QIRGenerator::DeriveInput(const Layer& layer, size_t operand) {
    Tensor* tensor = layer.GetOperand(operand);
    Tensor* derived = mDerived.GetDerived(tensor);
    const TTile& tile = InputTile(layer, operand);
    if (HoldsNoElement(tile.shape)) {
        return nullptr;
    }
    if (derived->GetShape().GetDimensions() == tile.shape) {
        return derived;
    }
    return DeriveInputFromProducer(tensor, derived, tile);
}

Tensor* QIRGenerator::DeriveInputFromProducer(Tensor* source, Tensor* derived, const TTile& tile) {
    // Tile offsets count from the start of the whole tensor, while the slice needs an offset
    // within the derived one.
    TOffsets offset = tile.offset;
    if (!isa<Auxiliary>(derived)) {
        // A copy's result holds only its producer's output tile.
        const Layer& producer = *cast<OpResult>(source)->GetOwner();
        const TOffsets& origin = OutputTile(producer).offset;
        for (const Dims::Index dim : kAllDimensions) {
            // If the producer's tile starts at H 8 and this input tile at H 10, the slice starts
            // at 2. The values are unsigned, so the input tile must not start before the
            // producer's.
            offset[dim] -= origin[dim];
        }
    }
    SliceLayer* slice = CreateSlice(mContext, derived, tile.shape, offset);
    source->PropagateMetadata<false>(*slice->GetResult(0));
    // Recording the slice now puts it before the layer that reads it, as callers add their copy
    // after deriving its operands.
    AddDerived(slice, DerivedKind::Auxiliary);
    return slice->GetResult(0);
}

// Crops a constant along one dimension and leaves the others whole. Returns null if the tensor is
// not a constant, which GenerateConvolution uses to detect a bias it should leave alone.
Tensor* QIRGenerator::DeriveConstAlong(Tensor* tensor, const TTileMatrix& matrix,
                                       Dimensions::Index dim) {
    auto* constant = dyn_cast<Constant>(tensor);
    if (constant == nullptr) {
        return nullptr;
    }
    const TTile& tile = *matrix.GetTile(mTile);
    const bool atOrigin = tile.offset == TOffsets{};
    if (tile.shape == constant->GetShape().GetDimensions() && atOrigin) {
        return constant;
    }
    return CropConst(mContext, *constant, tile.shape[dim], tile.offset[dim], dim);
}

Tensor* QIRGenerator::DeriveConst(Constant* constant, const TTileMatrix& matrix) {
    const TTile& tile = *matrix.GetTile(mTile);
    Constant* result = constant;
    for (const Dims::Index dim : kAllDimensions) {
        // Compares with the original constant while cropping the running result. That works
        // because a crop changes one dimension and the others keep their original extents. A
        // 1x8x8x16 constant with a 1x4x8x8 tile at the origin is cropped twice, along H and along
        // C.
        if (tile.shape[dim] != constant->GetShape().GetDimensions()[dim] || tile.offset[dim] != 0) {
            result = CropConst(mContext, *result, tile.shape[dim], tile.offset[dim], dim);
        }
    }
    return result;
}

// Changes just the dimensions of result 0 to those of the output tile, keeping the rest of its
// shape. The copy is neither wired to derived operands nor recorded; the caller does both.
Layer* QIRGenerator::MakeCopy(const Layer& layer) const {
    Layer* copy = layer.Clone(mContext);
    Shape shape = layer.GetResult(0)->GetShape();
    shape.SetDimensions(OutputTile(layer).shape);
    copy->GetResult(0)->SetShape(shape);
    return copy;
}

void QIRGenerator::GenerateConvolution(const Layer& layer, Dimensions::Index filterDim,
                                       bool needsInput) {
    const TTileInfo& info = *GetTileInfo(mContext, layer);
    Tensor* input = DeriveInput(layer, 0);
    // With an empty input tile nothing is recorded for this layer. The test comes before MakeCopy
    // so that no unused clone is made.
    if (needsInput && input == nullptr) {
        return;
    }
    auto* copy = cast<Convolution2DBase>(MakeCopy(layer));
    copy->SetOperand(0, input);
    copy->SetOperand(1, DeriveConstAlong(layer.GetOperand(1), *info.InTileAt(1), filterDim));
    // With a null result the clone keeps the bias operand it was created with.
    if (Tensor* bias = DeriveConstAlong(layer.GetOperand(2), *info.InTileAt(2), Dims::N)) {
        copy->SetOperand(2, bias);
    }
    // Padding belongs to the tile, not the layer: tiles at different places can need different
    // amounts on each side.
    copy->mPadding = InputTile(layer, 0).padding;
    AddDerived(copy, DerivedKind::Copy);
}

void QIRGenerator::GenerateElementWise(const Layer& layer) {
    const TTileInfo& info = *GetTileInfo(mContext, layer);
    std::array<Tensor*, 2> operands{};
    for (size_t operand = 0; operand < 2; ++operand) {
        Tensor* tensor = layer.GetOperand(operand);
        // A single element applies to the whole output, so tiles share it uncut. This is tested
        // before the constant case, which would otherwise try to crop it to the tile.
        if (tensor->GetShape().GetDimensions().GetSize() == 1) {
            operands[operand] = tensor;
        } else if (auto* constant = dyn_cast<Constant>(tensor)) {
            operands[operand] = DeriveConst(constant, *info.InTileAt(operand));
        } else {
            operands[operand] = DeriveInput(layer, operand);
        }
    }
    Layer* copy = MakeCopy(layer);
    copy->SetOperand(0, operands[0]);
    copy->SetOperand(1, operands[1]);
    AddDerived(copy, DerivedKind::Copy);
}

void QIRGenerator::GenerateStore(const Layer& layer) {
    const auto& store = cast<StoreLayer>(layer);
    Tensor* input = DeriveInput(layer, 0);
    const TOffsets& tileOffset = OutputTile(layer).offset;
    const NNTesseract& stored = store.mOffsets.front();
    // Where the stored part lands in this tile's result.
    const auto local = [&](uint32_t offset, Dims::Index dim) {
        // The subtraction is unsigned, so an offset before the tile is clamped to 0 instead of
        // wrapping. With the tile at 3, a stored offset of 5 becomes 2; with the tile at 4, an
        // offset of 2 becomes 0.
        return offset > tileOffset[dim] ? offset - tileOffset[dim] : 0;
    };
    const NNTesseract offset{local(stored.n, Dims::N), local(stored.h, Dims::H),
                             local(stored.w, Dims::W), local(stored.c, Dims::C)};
    Shape shape = layer.GetResult(0)->GetShape();
    shape.SetDimensions(OutputTile(layer).shape);
    Tensor* const inputs[] = {input};
    const NNMultiplier pitch{1, 1, 1};
    StoreLayer* copy = StoreLayer::Create(mContext, shape, inputs, {offset}, {pitch});
    // This layer is created anew and not cloned, so its location must be carried over by hand.
    copy->SetLocation(layer.GetLocation());
    AddDerived(copy, DerivedKind::Copy);
}

void QIRGenerator::GenerateResize(const Layer& layer) {
    const auto& resize = cast<ResizeLayer>(layer);
    Layer* copy = MakeCopy(layer);
    copy->SetOperand(0, DeriveInput(layer, 0));
    // The factors come from the sizes of the whole layer, not of the tile, so that tiles step
    // through the input at the same rate as the untiled resize.
    const uint32_t inputH = resize.GetInputHeight();
    const uint32_t inputW = resize.GetInputWidth();
    const uint32_t outputH = resize.GetOutputHeight();
    const uint32_t outputW = resize.GetOutputWidth();
    const auto factor = [&](uint32_t input, uint32_t output) {
        // The flag is known at run time but the template needs it at compile time, hence the two
        // instantiations.
        return resize.mAlignCorners ? GetResizeFactor<true>(input, output)
                                    : GetResizeFactor<false>(input, output);
    };
    const double factorW = factor(inputW, outputW);
    const double factorH = factor(inputH, outputH);
    const TOffsets& offset = OutputTile(layer).offset;
    // The order is start W, start H, factor W, factor H, and readers of ResizeParameter depend on
    // it. The starts keep the fraction of the position where the tile begins: factor 0.75 at
    // offset 5 gives 3.75, so 0.75.
    const Attribute* const values[] = {
        AttrDouble::Create(mContext, GetFractionalStart(factorW, offset[Dims::W])),
        AttrDouble::Create(mContext, GetFractionalStart(factorH, offset[Dims::H])),
        AttrDouble::Create(mContext, factorW),
        AttrDouble::Create(mContext, factorH),
    };
    Meta::SetAttr<Meta::Kind::ResizeParameter>(mContext, *copy, values);
    AddDerived(copy, DerivedKind::Copy);
}

void QIRGenerator::GenerateSlice(const Layer& layer) {
    const TTileMatrix& input = *GetTileInfo(mContext, layer)->InTileAt(0);
    const Tensor* sourceBegin = layer.GetOperand(1);
    const Dims& extents = OutputTile(layer).shape;
    std::array<int64_t, 4> begin{};
    std::array<int64_t, 4> size{};
    for (const Dims::Index dim : kAllDimensions) {
        // Where the input is not cut, the derived input is still whole and the original begin
        // applies. In a cut dimension the begin stays 0, because the tile's offset already places
        // the input. With begin 4 in a cut H and 2 in a whole W, the copy starts at 0 and 2.
        if (input.GetCounts()[dim] == 1) {
            begin[dim] = cast<Value>(sourceBegin)->GetData<int32_t>()[dim];
        }
        // The size comes from the output tile, since the layer's own size operand describes the
        // untiled result.
        size[dim] = extents[dim];
    }
    Layer* copy = MakeCopy(layer);
    copy->SetOperand(0, DeriveInput(layer, 0));
    copy->SetOperand(1, MakeInt32Constant(mContext, begin));
    copy->SetOperand(2, MakeInt32Constant(mContext, size));
    AddDerived(copy, DerivedKind::Copy);
}

// Chooses the way to copy a layer from the generate rule of its kind. In the rules below, operands
// are derived before the copy is recorded, which keeps mLayers in an order where inputs come
// first.
void QIRGenerator::VisitLayer(const Layer& layer) {
    const TTileInfo& info = *GetTileInfo(mContext, layer);
    switch (GetKindRules(layer.GetKind()).generate) {
        case GenerateRule::Unary: {
            Layer* copy = MakeCopy(layer);
            copy->SetOperand(0, DeriveInput(layer, 0));
            AddDerived(copy, DerivedKind::Copy);
            return;
        }
        case GenerateRule::Channel: {
            Layer* copy = MakeCopy(layer);
            copy->SetOperand(0, DeriveInput(layer, 0));
            // Operands after the first are per-channel constants, cropped along N by their own
            // input matrices.
            for (size_t operand = 1; operand < layer.GetNumOperands(); ++operand) {
                copy->SetOperand(operand, DeriveConstAlong(layer.GetOperand(operand),
                                                           *info.InTileAt(operand), Dims::N));
            }
            AddDerived(copy, DerivedKind::Copy);
            return;
        }
        case GenerateRule::ChannelUnruled:
            QAVREN_LOG(FATAL) << "virtual void qavren::qir::pass::graphite::QIRGenerator::"
                              << "VisitChannelWiseBase(const qir::ChannelWiseBase &)"
                              << " unimplemented " << layer.GetName();
            return;
        case GenerateRule::Concat: {
            Layer* copy = MakeCopy(layer);
            for (size_t operand = 0; operand < layer.GetNumOperands(); ++operand) {
                // Checked per operand, since DeriveInput is meant for data tensors and not for
                // constants, which have their own cropping functions.
                if (!IsDataTensor(layer.GetOperand(operand))) {
                    QAVREN_LOG(FATAL) << "virtual void qavren::qir::pass::graphite::QIRGenerator::"
                                      << "VisitConcatLayer(const qir::ConcatLayer &)"
                                      << " unimplemented " << layer.GetName();
                }
                copy->SetOperand(operand, DeriveInput(layer, operand));
            }
            AddDerived(copy, DerivedKind::Copy);
            return;
        }
        case GenerateRule::Conv:
            // The filter is cropped along N here, but along C for the depthwise rule below.
            GenerateConvolution(layer, Dims::N, true);
            return;
        case GenerateRule::Depthwise:
            GenerateConvolution(layer, Dims::C, true);
            return;
        case GenerateRule::TransposeConv:
            // Passing false lets the transposed convolution be copied even when its input tile is
            // empty; its input operand is then null.
            GenerateConvolution(layer, Dims::N, false);
            return;
        case GenerateRule::Pool: {
            auto* copy = cast<Pool2DBase>(MakeCopy(layer));
            copy->SetOperand(0, DeriveInput(layer, 0));
            copy->mPadding = InputTile(layer, 0).padding;
            AddDerived(copy, DerivedKind::Copy);
            return;
        }
        case GenerateRule::ElementWise:
            GenerateElementWise(layer);
            return;
        case GenerateRule::Store:
            GenerateStore(layer);
            return;
        case GenerateRule::Resize:
            GenerateResize(layer);
            return;
        case GenerateRule::Slice:
            GenerateSlice(layer);
            return;
        case GenerateRule::StridedSlice: {
            Layer* copy = MakeCopy(layer);
            copy->SetOperand(0, DeriveInput(layer, 0));
            // The derived input already begins at the tile, so the begin is reset to zero; keeping
            // the old one would apply the offset twice.
            copy->SetOperand(1, MakeInt32Constant(mContext, {0, 0, 0, 0}));
            AddDerived(copy, DerivedKind::Copy);
            return;
        }
        // Leaves the switch for the fatal message below, which a rule value without a case would
        // reach too.
        case GenerateRule::None:
            break;
    }
    QAVREN_LOG(FATAL) << "virtual void qavren::qir::pass::graphite::QIRGenerator::VisitLayer("
                      << "const Layer &)"
                      << " unimplemented " << layer.GetName();
}

}  // namespace qavren::qir::pass::graphite
