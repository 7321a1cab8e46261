/*
 * Turns the layers of a QIR graph into commands for the accelerator, appended through one builder
 * to a command list. The pass at the end creates the visitor and starts the walk, which calls one
 * visit method per layer. A visit first has the builder make a command, then overwrites the
 * shapes, start coordinates and pitch multipliers for which the builder's values do not fit.
 * Layers that one command cannot cover are split into several, each addressing its own slice of
 * the same tensors.
 */
#include "qavren/proprietary/krix/target/Lowering.h"

#include <algorithm>
#include <cstdlib>

#include "qavren/common/Arithmetic.h"
#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/info/FindLayer.h"
#include "qavren/proprietary/krix/info/TransposeEngineHelper.h"
#include "qavren/proprietary/krix/onchip/CfgBufAnswers.h"
#include "qavren/proprietary/krix/target/InputMapper.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix::V1_X::pass {

using qir::Dimensions;
using Kind = qir::Layer::Kind;

namespace {

// Largest batch extent that the code below gives one command. Transposes are cut into pieces of
// this size, and reshapes with a larger batch are folded.
constexpr uint32_t kMaxCommandBatch = 255;

/// `shape` with the extent at `index` replaced.
qir::Shape With(qir::Shape shape, Dimensions::Index index, uint32_t extent) {
    // The parameter is a copy, so the caller's shape, often a reference into a tensor, stays as it
    // was.
    shape.GetDimensions()[index] = extent;
    return shape;
}

// Puts `offset` on one of the four axes, in the order batch, height, width, channel, and leaves
// the others at zero: axis 3 with offset 16 gives {0, 0, 0, 16}. An axis of 4 or more ends the
// program.
NNTesseract OnAxis(uint32_t axis, uint32_t offset) {
    switch (axis) {
        case 0:
            return {offset, 0, 0, 0};
        case 1:
            return {0, offset, 0, 0};
        case 2:
            return {0, 0, offset, 0};
        case 3:
            return {0, 0, 0, offset};
        default:
            QAVREN_LOG(FATAL) << "unsupported rank";
            std::abort();
    }
}

// Returns a reference into the command, so the visits patch the tensor in place.
ci::IOTensor& Input(ci::CommandInfo& info) {
    return info.GetIOTensor(ci::IORole::Input);
}

ci::IOTensor& Output(ci::CommandInfo& info) {
    return info.GetIOTensor(ci::IORole::Output);
}

const qir::Shape& ShapeOf(const qir::Tensor* tensor) {
    return tensor->GetShape();
}

}  // namespace

LowerQirToCommandInfo::LowerQirToCommandInfo(qir::Graph& graph, compiler::TargetId::Kind kind,
                                             ci::CommandInfoList& list)
    : GraphVisitor(graph), mKind(kind), mBuilder(graph.GetContext(), list) {}

// Takes the operands from the input mapper instead of the layer. The mapper has to yield at least
// one; a second is optional and passed as null when absent, and further ones are ignored here.
ci::CommandInfo* LowerQirToCommandInfo::DefaultLowering(const qir::Layer& layer) {
    const std::vector<qir::Tensor*> inputs = InputMapper().GetInputs(layer);
    return mBuilder.LowerQIR(&layer, inputs.front(), inputs.size() >= 2 ? inputs[1] : nullptr);
}

void LowerQirToCommandInfo::BindDynamicWeight(ci::CommandInfo& info,
                                              const qir::ConvolutionBase& layer) {
    if (!layer.HasDynamicWeight()) {
        return;
    }
    // The weight role is filled before the map is updated, because the update is handed only the
    // command and has to find the weight there.
    info.GetIOTensor(ci::IORole::Weight) = ci::IOTensor(layer.GetFilter());
    mBuilder.UpdateDynWeightCIMap(&info);
}

void LowerQirToCommandInfo::VisitChannelWiseBase(const qir::ChannelWiseBase& layer) {
    const Kind kind = layer.GetKind();
    // A constant operand that ends up in coefficient tables is not passed as a second input. A
    // multiply-add qualifies only if `CanUseBN` accepts it. For the other channel-wise kinds, such
    // as subtraction or minimum, even a constant operand stays an ordinary input tensor.
    const bool table = qir::isa<qir::Constant>(layer.GetOperand(1)) &&
                       (kind == Kind::ChannelWiseAddLayer || kind == Kind::ChannelWiseMulLayer ||
                        (kind == Kind::ChannelWiseMulAddLayer && CanUseBN(layer)));
    mBuilder.LowerQIR(&layer, layer.GetOperand(0), table ? nullptr : layer.GetOperand(1));
}

void LowerQirToCommandInfo::VisitElementWiseBase(const qir::ElementWiseBase& layer) {
    // In the stored order: a fusion that was tried and given up may have turned the layer round.
    mBuilder.LowerQIR(&layer, layer.GetInput1(), layer.GetInput2());
}

void LowerQirToCommandInfo::VisitConv2DLayer(const qir::Conv2DLayer& layer) {
    // Only the activation is passed to the builder. A run-time filter is attached afterwards in
    // the weight role, while a constant one leaves that role untouched here.
    BindDynamicWeight(*mBuilder.LowerQIR(&layer, layer.GetInput()), layer);
}

void LowerQirToCommandInfo::VisitDepthwiseConv2DLayer(const qir::DepthwiseConv2DLayer& layer) {
    BindDynamicWeight(*DefaultLowering(layer), layer);
}

void LowerQirToCommandInfo::VisitFullyConnectedLayer(const qir::FullyConnectedLayer& layer) {
    ci::CommandInfo* const info = mBuilder.LowerQIR(&layer, layer.GetInput());
    NormalizeFCInputOutputShape(*info, layer, *layer.GetInput());
}

// Describes the layer as `rows` images of one pixel each, whatever the rank of its tensors. With
// an output of {8, 1000} and a filter of 512 input channels, the command reads 8x1x1x512 and
// writes 8x1x1x1000. A composite that starts with such a layer uses this method too.
void LowerQirToCommandInfo::NormalizeFCInputOutputShape(ci::CommandInfo& info,
                                                        const qir::FullyConnectedLayer& layer,
                                                        const qir::Tensor& input) {
    const Dimensions& output = layer.GetResult(0)->GetShape().GetDimensions();
    // An output of rank 1 has no row dimension and counts as a single row.
    const uint32_t rows = output.GetRank() >= 2 ? output.GetDims()[output.GetRank() - 2] : 1;
    // Starting from the tensor's own shape keeps its data type; only the dimensions are replaced.
    qir::Shape in = input.GetShape();
    in.GetDimensions() = Dimensions(rows, 1, 1, layer.GetFilterChannelSize());
    qir::Shape out = layer.GetResult(0)->GetShape();
    out.GetDimensions() = Dimensions(rows, 1, 1, layer.GetFilterBatchSize());
    info.mInputShape = CommandShape(in);
    info.mOutputShape = CommandShape(out);
}

// Emits one command per operand, each copying its operand to the place where the previous one
// ended. Channel extents of 16, 32 and 8 on axis 3 give the starts 0, 16 and 48.
void LowerQirToCommandInfo::VisitConcatLayer(const qir::ConcatLayer& layer) {
    uint32_t start = 0;
    for (size_t slot = 0; slot < layer.GetNumOperands(); ++slot) {
        const qir::Tensor* const input = layer.GetOperand(slot);
        ci::CommandInfo* const info = mBuilder.LowerQIR(&layer, input);
        // The command writes only its operand's share, so its output extent is that of the
        // operand, not of the whole result.
        info->mOutputShape = CommandShape(input->GetShape());
        Output(*info).mStartCoord = OnAxis(layer.mAxis, start);
        // The index is clamped to the last dimension, so an operand whose rank does not reach the
        // axis is not read out of range.
        start += input->GetShape()
                     .GetDimensions()
                     .GetDims()[std::min<size_t>(layer.mAxis, input->GetShape().GetRank() - 1)];
    }
}

void LowerQirToCommandInfo::VisitLoadLayer(const qir::LoadLayer& layer) {
    ci::CommandInfo* const info = mBuilder.LowerQIR(&layer, layer.GetOperand(0));
    // The command reads just a window of the operand. The window has the extent of the result,
    // starts at the layer's offset and advances by its pitch multiplier.
    info->mInputShape = CommandShape(layer.GetResult(0)->GetShape());
    Input(*info).mStartCoord = layer.mOffset;
    Input(*info).mPitch.mMultiplier = layer.mPitchMultiplier;
}

// The mirror image of a load: one command per operand, each writing a window of the shared result.
// `mOffsets` and `mPitchMultipliers` are indexed by operand and need an entry for each.
void LowerQirToCommandInfo::VisitStoreLayer(const qir::StoreLayer& layer) {
    for (size_t slot = 0; slot < layer.GetNumOperands(); ++slot) {
        const qir::Tensor* const input = layer.GetOperand(slot);
        ci::CommandInfo* const info = mBuilder.LowerQIR(&layer, input);
        info->mOutputShape = CommandShape(input->GetShape());
        Output(*info).mStartCoord = layer.mOffsets[slot];
        Output(*info).mPitch.mMultiplier = layer.mPitchMultipliers[slot];
    }
}

// Input and output extents of the command are both those of the input, since no element changes
// its value. The new extents appear only in the store shape.
void LowerQirToCommandInfo::VisitReshapeLayer(const qir::ReshapeLayer& layer) {
    qir::Shape input = qir::Shape::NormalizeTo4D(layer.GetOperand(0)->GetShape());
    qir::Shape result = qir::Shape::NormalizeTo4D(layer.GetResult(0)->GetShape());
    ci::CommandInfo* const info = mBuilder.LowerQIR(&layer, layer.GetOperand(0));
    info->mOutputShape = CommandShape(input);
    info->mStoreShape = CommandShape(result);

    const Dimensions& in = input.GetDimensions();
    const Dimensions& out = result.GetDimensions();
    // Folding multiplies batch and height, which has no meaning while either is unknown, so such a
    // command keeps its unfolded shapes.
    if (in.IsDynamic(Dimensions::N) || in.IsDynamic(Dimensions::H) ||
        out.IsDynamic(Dimensions::N) || out.IsDynamic(Dimensions::H)) {
        return;
    }
    const auto plane = [](const Dimensions& dims) {
        return dims[Dimensions::H] * dims[Dimensions::W] * dims[Dimensions::C];
    };
    // Batches may stay separate only if an image holds equally many elements on both sides and
    // both batches fit a command. Going from 2x4x4x8 to 4x2x4x8 fails this test, with 128 against
    // 64 elements per image, and both sides are folded to 1x8x4x8.
    if (plane(in) == plane(out) && in[Dimensions::N] <= kMaxCommandBatch &&
        out[Dimensions::N] <= kMaxCommandBatch) {
        return;
    }
    // The batch folds into the height, where the command has room for it.
    const auto fold = [](qir::Shape shape) {
        Dimensions& dims = shape.GetDimensions();
        // The height has to take in the batch before the next line resets the batch to 1.
        dims[Dimensions::H] *= dims[Dimensions::N];
        dims[Dimensions::N] = 1;
        return shape;
    };
    info->mInputShape = CommandShape(fold(input));
    info->mOutputShape = CommandShape(fold(input));
    info->mStoreShape = CommandShape(fold(result));
}

// Emits one command per box, because each box may read another image and starts at its own corner.
// Boxes and image indices are read while lowering, so both operands must be values known by then.
void LowerQirToCommandInfo::VisitCropAndResizeLayer(const qir::CropAndResizeLayer& layer) {
    const qir::Shape& input = ShapeOf(layer.GetOperand(0));
    const auto* const boxes = qir::cast<qir::Value>(layer.GetOperand(1));
    const auto* const indices = qir::cast<qir::Value>(layer.GetOperand(2));
    const uint32_t count = boxes->GetShape().GetDimensions().GetDims().front();
    const ArrayRef<float> corners = boxes->GetData<float>();
    const ArrayRef<int32_t> batches = indices->GetData<int32_t>();
    const uint32_t height = input.GetSizeOf(Dimensions::H);
    const uint32_t width = input.GetSizeOf(Dimensions::W);
    for (uint32_t box = 0; box < count; ++box) {
        ci::CommandInfo* const info = DefaultLowering(layer);
        // The input keeps its full height and width and only the batch drops to 1; the start
        // coordinate selects the image and the corner.
        info->mInputShape = CommandShape(With(input, Dimensions::N, 1));
        info->mOutputShape = CommandShape(With(layer.GetResult(0)->GetShape(), Dimensions::N, 1));
        // Each box takes four floats, of which the first two give the top and left corner as
        // fractions. With a height of 101, a `y1` of 0.25 becomes row 25; a fractional product is
        // cut, not rounded, so 4.5 gives row 4.
        const float y1 = corners[4 * box];
        const float x1 = corners[4 * box + 1];
        Input(*info).mStartCoord = {static_cast<uint32_t>(batches[box]),
                                    TruncateToUint32(y1 * static_cast<float>(height - 1)),
                                    TruncateToUint32(x1 * static_cast<float>(width - 1)), 0};
        // Box number `box` fills image number `box` of the result, so the commands write disjoint
        // images.
        Output(*info).mStartCoord = {box, 0, 0, 0};
        info->mCropIdx = box;
    }
}

// Emits one command per row phase. Command `k` reads every `block`-th row from row `k` on and
// writes `block` images from image `k * block` on. With block 2 and one image of four rows,
// command 0 takes rows 0 and 2 into images 0 and 1, and command 1 takes rows 1 and 3 into images 2
// and 3.
void LowerQirToCommandInfo::VisitSpaceToBatchLayer(const qir::SpaceToBatchLayer& layer) {
    const int32_t block = qir::cast<qir::Value>(layer.GetOperand(1))->GetData<int32_t>().front();
    const qir::Shape& input = ShapeOf(layer.GetOperand(0));
    for (int32_t index = 0; index < block; ++index) {
        const auto k = static_cast<uint32_t>(index);
        const auto b = static_cast<uint32_t>(block);
        ci::CommandInfo* const info = mBuilder.LowerQIR(&layer, layer.GetOperand(0));
        info->mInputShape =
            CommandShape(With(input, Dimensions::H, SafeDivide(input.GetSizeOf(Dimensions::H), b)));
        // The input skips rows through its height multiplier while the output is written densely,
        // which is why the input height above is divided by the block.
        Input(*info).mPitch.mMultiplier = NNMultiplier{block, 1, 1};
        Input(*info).mStartCoord = {0, k, 0, 0};
        info->mOutputShape = CommandShape(With(layer.GetResult(0)->GetShape(), Dimensions::N, b));
        Output(*info).mPitch.mMultiplier = NNMultiplier{1, 1, 1};
        Output(*info).mStartCoord = {k * b, 0, 0, 0};
    }
}

// Uses the same row phases as the space-to-batch lowering, but stacks the pieces along the
// channels. With block 2 and 3 input channels each command writes 6 channels, the first from
// channel 0 and the second from channel 6 of the 12 in the result.
void LowerQirToCommandInfo::VisitSpaceToDepthLayer(const qir::SpaceToDepthLayer& layer) {
    const qir::Shape& input = ShapeOf(layer.GetOperand(0));
    const uint32_t height = input.GetSizeOf(Dimensions::H);
    const uint32_t width = input.GetSizeOf(Dimensions::W);
    const uint32_t channels = input.GetSizeOf(Dimensions::C);
    for (int32_t index = 0; index < layer.mBlockSize; ++index) {
        const auto k = static_cast<uint32_t>(index);
        const auto a = static_cast<uint32_t>(layer.mBlockSize);
        ci::CommandInfo* const info = mBuilder.LowerQIR(&layer, layer.GetOperand(0));
        info->mInputShape = CommandShape(With(input, Dimensions::H, SafeDivide(height, a)));
        Input(*info).mPitch.mMultiplier = NNMultiplier{layer.mBlockSize, 1, 1};
        Input(*info).mStartCoord = {0, k, 0, 0};
        qir::Shape output = layer.GetResult(0)->GetShape();
        output = With(output, Dimensions::H, SafeDivide(height, a));
        output = With(output, Dimensions::W, SafeDivide(width, a));
        info->mOutputShape = CommandShape(With(output, Dimensions::C, a * channels));
        Output(*info).mPitch.mMultiplier = NNMultiplier{1, 1, 1};
        Output(*info).mStartCoord = {0, 0, 0, k * a * channels};
    }
}

// Splits the result by batch into pieces that fit a command. The result's batch axis is the
// input's axis `permutation[0]`, so the input is cut along that axis by the same amounts. For
// permutation {3, 0, 1, 2} and 600 input channels, three commands take 255, 255 and 90 channels
// from 0, 255 and 510.
void LowerQirToCommandInfo::VisitTransposeLayer(const qir::TransposeLayer& layer) {
    const ArrayRef<int32_t> permutation =
        qir::cast<qir::Value>(layer.GetOperand(1))->GetData<int32_t>();
    // The conversion to unsigned turns a negative entry into a large number, which the range check
    // below also rejects.
    const auto first = static_cast<uint32_t>(permutation.front());
    if (first > 3) {
        QAVREN_LOG(FATAL) << "Cannot support 5D+ transpose";
        std::abort();
    }
    const qir::Shape& input = ShapeOf(layer.GetOperand(0));
    const qir::Shape& result = layer.GetResult(0)->GetShape();
    const uint32_t batch = result.GetSizeOf(Dimensions::N);
    const bool late =
        mKind == compiler::TargetId::KRIX_2_0 || mKind == compiler::TargetId::KRIX_2_1;
    for (uint32_t offset = 0; offset < batch; offset += kMaxCommandBatch) {
        const uint32_t count = std::min(batch - offset, kMaxCommandBatch);
        ci::CommandInfo* const info = mBuilder.LowerQIR(&layer, layer.GetOperand(0));
        Input(*info).mStartCoord = OnAxis(first, offset);
        Output(*info).mStartCoord = {offset, 0, 0, 0};
        info->mInputShape = CommandShape(With(input, static_cast<Dimensions::Index>(first), count));
        info->mOutputShape = CommandShape(With(result, Dimensions::N, count));
        // On these two targets the helper decides for loading and storing separately. Elsewhere
        // only the load flag is set, for permutations of three or more axes, and the store flag
        // keeps the value it had.
        if (late) {
            info->mTransOnLoad = TransposeEngineHelper::HasTransOnLoad(layer);
            info->mTransOnStore = TransposeEngineHelper::HasTransOnStore(layer);
        } else {
            info->mTransOnLoad = permutation.size() >= 3;
        }
    }
}

// Gives the whole chain a single command. Its main input is that of the first sub-layer, and its
// second input is the extra operand of an element-wise or channel-wise sub-layer, or null if there
// is none to pass.
void LowerQirToCommandInfo::VisitCompositeLayer(const qir::CompositeLayer& layer) {
    const qir::Layer& first = layer.GetSubLayers().front();
    qir::Tensor* const input = InputMapper().GetInputs(first).front();
    const qir::Tensor* second = nullptr;
    if (const auto* elementWise = FindFirstQIRLayer<qir::ElementWiseBase>(&layer)) {
        // Fusion may have swapped the inputs so that the chain feeds the first.
        second = elementWise->GetInput2();
    } else if (mKind >= compiler::TargetId::KRIX_2_0) {
        // A channel-wise operand is looked for only if the chain has no element-wise layer, and is
        // passed only if `CanUseBN` turns the layer down. The test on the target kind relies on
        // the order of the enumerators.
        const auto* channelWise = FindFirstQIRLayer<qir::ChannelWiseBase>(&layer);
        if (channelWise != nullptr && !CanUseBN(*channelWise)) {
            second = channelWise->GetOperand(1);
        }
    }
    ci::CommandInfo* const info = mBuilder.LowerQIR(&layer, input, second);
    // The row count comes from the fully connected sub-layer's own result, not from that of the
    // chain.
    if (const auto* fc = qir::dyn_cast<qir::FullyConnectedLayer>(&first)) {
        NormalizeFCInputOutputShape(*info, *fc, *input);
    }
}

bool LowerQirToCommandInfoPass::Run(qir::Graph& graph) {
    // The target kind is taken from the list that receives the commands, so version-dependent
    // choices match that list.
    LowerQirToCommandInfo lowering(graph, mList.GetKind(), mList);
    lowering.Visit();
    return true;
}

}  // namespace qavren::krix::V1_X::pass
