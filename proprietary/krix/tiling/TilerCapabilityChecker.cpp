/*
 * Decides whether a layer can run on the target by lowering it to throwaway commands and asking
 * the tiler whether each one fits the on-chip buffers. Questions about a layer go through
 * AllCommandsFit, which fills a scratch list with CreateIncompleteCI and stops at the first
 * command that does not fit. CanSupport can also remember its answer in a memo, keyed by a text
 * signature of the target, the options and the layer. The signature writers must therefore cover
 * everything the answer depends on, since a property left out would let two different layers share
 * one answer. FitSignature builds a key of the same style from commands that are already lowered.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "qavren/common/Arithmetic.h"
#include "qavren/proprietary/krix/info/FindLayer.h"
#include "qavren/proprietary/krix/info/HardwareData.h"
#include "qavren/proprietary/krix/onchip/ConvolutionBufferAllocator.h"
#include "qavren/proprietary/krix/tiling/TileCalculator.h"
#include "qavren/proprietary/krix/tiling/Tiler.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix::V1_X::tile {
namespace {

using Kind = qir::Layer::Kind;

/// The shape with a rank-2 shape read as (N, 1, 1, C).
qir::Shape Normalized(const qir::Shape& shape) {
    return shape.GetDimensions().GetRank() == 2 ? qir::Shape::Normalize2DTo4DNC(shape)
                                                : qir::Shape::NormalizeTo4D(shape);
}

/// A composite of a 2-D convolution and a 2-D pooling padded at the top or on the left: the
/// pooling's window would start inside the convolution's padding, which no command can do.
bool IsConvolutionWithPaddedPooling(const qir::Layer& layer) {
    const auto* composite = qir::dyn_cast<qir::CompositeLayer>(&layer);
    if (!composite) {
        return false;
    }
    // Padding at the bottom or on the right alone does not count. Only the first pooling found
    // among the sublayers is looked at.
    const auto* pooling = composite->FindFirstSubLayer<qir::Pool2DBase>();
    return composite->FindFirstSubLayer<qir::Convolution2DBase>() != nullptr && pooling &&
           (pooling->mPadding.top != 0 || pooling->mPadding.left != 0);
}

/// Whether the tiling reads only the shape of the operand at `slot`: a convolution's input,
/// filter and bias, which the legalizer's trials of fewer channels make as constants of zeros.
/// The values of every other constant (block sizes, permutations, boxes, paddings) shape the
/// commands.
bool IsReadByShapeOnly(const qir::Layer& layer, size_t slot) {
    // A constant in slot 3 or later still has its bytes written, even for a convolution.
    return qir::isa<qir::ConvolutionBase>(layer) && slot <= 2;
}

/// '[' and then numbers alone: the element type with whether it is quantised per channel in the
/// lowest bit, the rank and the extents, so that a shape ends where its rank says.
void WriteShape(const qir::Shape& shape, SignatureText& out) {
    const ArrayRef<uint32_t> extents = shape.GetDimensions().GetDims();
    const uint64_t type = shape.GetDataType().GetValue();
    out.Put('[')
        .Number(type << 1 | uint64_t{shape.IsPerChannelQuant()})
        .Number(extents.size())
        .Numbers(extents);
}

// Zero stays zero, and a size one byte over a whole number of units costs a full unit more.
uint64_t RoundToUnits(uint64_t bytes) {
    return AlignUp(bytes, ConvolutionBufferAllocator::kUnitSize);
}

// Writes one operand view of a command: shape, start coordinate, invalid extents, memory mode and
// pitch. An empty view becomes "-;", which cannot be mistaken for a real one because that starts
// with '['. The list may be null, in which case no recorded pitch is written.
void WriteView(const ci::IOTensor& view, const ci::CommandInfoList* list, SignatureText& out) {
    if (view.IsEmpty()) {
        out.Text("-;");
        return;
    }
    WriteShape(view.mTensor->GetShape(), out);
    const NNTesseract& start = view.mStartCoord;
    out.Put('@').Number(start.n).Put(',').Number(start.h).Put(',').Number(start.w).Put(',');
    out.Number(start.c).Put('/').Number(view.mInvalidC).Put(',').Number(view.mInvalidX).Put(',');
    out.Number(view.mGSMMode).Put('/');
    const CommandPitch& pitch = view.mPitch;
    // Strides are optional, so the leading 's' tells a view that has them from one that does not.
    if (pitch.mStrides) {
        out.Put('s').Number(pitch.mStrides->width).Put(',').Number(pitch.mStrides->height).Put(',');
        out.Number(pitch.mStrides->channel);
    }
    const auto& multiplier = pitch.mMultiplier;
    out.Put('x').Number(multiplier.mWidth).Put(',').Number(multiplier.mHeight).Put(',');
    out.Number(multiplier.mChannel).Put(',').Number(pitch.mSwapWC).Put(',');
    out.Number(static_cast<uint32_t>(pitch.mDataType.GetValue()));
    // The pitch recorded for a tensor lives in the command list and not in the view, so it has to
    // be added here for the key to reflect it. The lookup is made only after the list confirms
    // that it has an entry.
    if (list != nullptr && list->HasTensorPitch(view.mTensor)) {
        const qir::Pitch& recorded = list->DCheckGetTensorPitch(view.mTensor);
        out.Put('=').Number(recorded.width).Put(',').Number(recorded.height).Put(',');
        out.Number(recorded.channel);
    }
    out.Put(';');
}

void WriteCommandShape(const CommandShape& shape, SignatureText& out) {
    out.Number(static_cast<uint32_t>(shape.mDataType.GetValue())).Put('[').Number(shape.mN);
    out.Put(',').Number(shape.mH).Put(',').Number(shape.mW).Put(',').Number(shape.mC).Put(']');
}

}  // namespace

// Reserves the worst case of kNumberBytes for each value, then sets mUsed to where the encoding
// really ended. The size of mText is therefore room, and only its first mUsed bytes are signature.
SignatureText& SignatureText::Numbers(ArrayRef<uint32_t> values) {
    char* out = Room(values.size() * kNumberBytes);
    for (const uint32_t value : values) {
        out = EncodeNumber(value, out);
    }
    mUsed = static_cast<size_t>(out - mText.data());
    return *this;
}

SignatureText& SignatureText::Text(std::string_view text) {
    std::copy(text.begin(), text.end(), Room(text.size()));
    mUsed += text.size();
    return *this;
}

SignatureText& SignatureText::Attributes(const qir::Layer& layer) {
    // The key is appended to the signature's own bytes; the room after them is made again on
    // the next write.
    mText.resize(mUsed);
    // The layer appends at the end of the string, so the spare room had to be cut off first;
    // otherwise unused bytes would end up in the middle of the signature. Afterwards the whole
    // string is in use.
    layer.AppendAttributeKey(mText);
    mUsed = mText.size();
    return *this;
}

void SignatureText::Grow(size_t bytes) {
    // At least twice the room, so that a long signature grows its text a few times only; a
    // string that already holds that much keeps its storage.
    mText.resize(std::max({mText.capacity(), 2 * mText.size(), mUsed + bytes}));
}

// Writes kind, attributes, operands, results and then any sublayers, in that fixed order. Only
// shapes and constants are recorded for operands, not which tensor they are, so equal layers at
// different places in a graph get the same text.
void WriteLayerSignature(const qir::Layer& layer, SignatureText& out) {
    out.Number(static_cast<uint32_t>(layer.GetKind())).Put('{').Attributes(layer).Put('|');
    const std::span<const qir::Use> operands = layer.GetOperands();
    for (size_t slot = 0; slot < operands.size(); ++slot) {
        const qir::Tensor* operand = operands[slot].GetDefTensor();
        if (operand == nullptr) {
            // A missing operand still takes its place in the text, so the operands after it keep
            // their positions.
            out.Text("-;");
            continue;
        }
        WriteShape(operand->GetShape(), out);
        if (const auto* constant = qir::dyn_cast<qir::Constant>(operand)) {
            // The mark is written even when the values are left out, so a constant filter and a
            // computed filter of the same shape give different signatures, while two constant
            // filters that differ only in their values give the same one.
            out.Put('=');
            if (!IsReadByShapeOnly(layer, slot)) {
                // A constant restored without its data has no bytes.
                const ArrayRef<uint8_t> bytes = constant->GetRawData();
                // The byte count comes first because raw data may itself contain ';' or '|'; the
                // count tells where the data ends.
                out.Number(bytes.size());
                out.Text({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
            }
        }
        out.Put(';');
    }
    out.Put('|');
    for (const qir::OpResult& result : layer.GetResults()) {
        WriteShape(result.GetShape(), out);
        out.Put(';');
    }
    if (const auto* composite = qir::dyn_cast<qir::CompositeLayer>(&layer)) {
        for (const qir::Layer& subLayer : composite->GetSubLayers()) {
            // Sublayers are written inside the braces of their parent, so a composite does not
            // read like the same layers standing side by side.
            WriteLayerSignature(subLayer, out);
        }
    }
    out.Put('}');
}

// Builds one key for a whole sequence of commands. The order of the commands is part of the key,
// and each contributes its layer, its views, its three shapes and the flags that follow them.
std::string FitSignature(compiler::TargetId::Kind kind, TileOptions options,
                         const CommandInfos& commands) {
    SignatureText out;
    out.Number(static_cast<uint32_t>(kind)).Put(' ').Number(options.mValue).Put('\n');
    for (const ci::CommandInfo* command : commands) {
        WriteLayerSignature(command->GetLayer(), out);
        out.Put('<');
        for (const ci::IOTensor& view : command->mIOTensors) {
            WriteView(view, command->GetOwner(), out);
        }
        WriteCommandShape(command->mInputShape, out);
        WriteCommandShape(command->mOutputShape, out);
        WriteCommandShape(command->mStoreShape, out);
        out.Number(command->mCropIdx).Put(',').Number(command->mTransOnLoad).Put(',');
        out.Number(command->mTransOnStore).Put(',').Number(command->mAcc40BitShift).Put(',');
        out.Number(command->mReshapePostprocessed).Text(">\n");
    }
    return std::move(out).Take();
}

// An empty result means the question has not been answered yet, which is different from a stored
// false. The lock covers only the lookup, so two threads may both miss and work out the same
// answer.
std::optional<bool> CapabilityMemo::Find(const std::string& signature) const {
    const std::lock_guard lock(mMutex);
    const auto found = mAnswers.find(signature);
    return found == mAnswers.end() ? std::nullopt : std::optional<bool>(found->second);
}

void CapabilityMemo::Store(const std::string& signature, bool fits) {
    const std::lock_guard lock(mMutex);
    // emplace leaves an existing entry alone, so when two threads store under the same signature
    // the first value stays.
    mAnswers.emplace(signature, fits);
}

// Counts are kept in a map of their own under the same mutex, so a signature may have a count and
// a yes-or-no answer independently.
std::optional<uint32_t> CapabilityMemo::FindCount(const std::string& signature) const {
    const std::lock_guard lock(mMutex);
    const auto found = mCounts.find(signature);
    return found == mCounts.end() ? std::nullopt : std::optional<uint32_t>(found->second);
}

void CapabilityMemo::StoreCount(const std::string& signature, uint32_t count) {
    const std::lock_guard lock(mMutex);
    mCounts.emplace(signature, count);
}

SupportedBlock TilerCapabilityChecker::FourChannelBlock() {
    // 16 * 8 * 4 is 512 elements, the same number as the 32 * 16 * 1 of the one-channel block.
    return {TileEncodeConfig::k4ChannelBlock, NNCube{16, 8, 4}};
}

SupportedBlock TilerCapabilityChecker::OneChannelBlock() {
    return {TileEncodeConfig::k1ChannelBlock, NNCube{32, 16, 1}};
}

// A cheap lower bound that CanSupport tests before it asks the tiler. True means that no tiling
// can work; false only means that the tiler has to decide. Layers without a 2-D convolution or a
// fully connected layer are never turned down here.
bool TilerCapabilityChecker::ExceedsConvolutionBuffer(const CommandLayerInfo& info) {
    // The least that any tiling holds at once: the input window of one output point and the
    // weights of one output channel, each in whole buffer units.
    const uint64_t unit = GetTargetUnitSize(info.mLayer.GetOperand(0)->GetShape().GetDataType());
    uint64_t window = 0;
    if (const auto* conv = FindFirstQIRLayer<qir::Conv2DLayer>(&info.mLayer)) {
        const qir::Dimensions filter =
            qir::Dimensions::NormalizeTo4D(conv->GetFilter()->GetShape().GetDimensions());
        // The first factor is widened to 64 bits, so the whole product is computed in 64 bits. A 3
        // x 3 filter over 64 channels gives 576 elements, multiplied by the element size of the
        // layer's input.
        window = uint64_t{filter[qir::Dimensions::H]} * filter[qir::Dimensions::W] *
                 filter[qir::Dimensions::C] * unit;
    } else if (const auto* fc = FindFirstQIRLayer<qir::FullyConnectedLayer>(&info.mLayer)) {
        const ArrayRef<uint32_t> weight = fc->GetOperand(1)->GetShape().GetDimensions().GetDims();
        // One output needs a full row of weights, whose length is the last extent; a weight
        // without extents counts as zero.
        window = (weight.empty() ? 0 : uint64_t{weight.back()}) * unit;
    } else {
        return false;
    }
    // The weights of one output channel have as many elements as the window they are applied to,
    // so the same size is counted twice. Each part is rounded on its own because they do not share
    // a unit. Filling the buffer exactly is still allowed.
    return RoundToUnits(window) + RoundToUnits(window) > kConvolutionBufferBytes;
}

// Lowers the layer just far enough for the tiler to judge its commands. False means that the layer
// cannot be lowered at all. True with fitsAtOnce set means that the answer is already yes and no
// command was added.
bool TilerCapabilityChecker::CreateIncompleteCI(compiler::TargetId::Kind kind,
                                                const qir::Context& context,
                                                ci::CommandInfoList& list, const qir::Layer& layer,
                                                bool& fitsAtOnce) const {
    fitsAtOnce = false;
    const std::vector<const qir::Tensor*> inputs = mLowering.inputs(layer);
    ci::CIBuilder builder(context, list);
    switch (layer.GetKind()) {
        case Kind::ReshapeLayer: {
            // at(0) throws if the lowering reports no inputs, here and in the other cases that use
            // it.
            ci::CommandInfo* command = builder.LowerQIR(&layer, inputs.at(0));
            const qir::Shape& result = layer.GetResult(0)->GetShape();
            if (result.GetDimensions().GetRank() == 2) {
                // The command takes the shape of the result rather than that of the input, so a
                // result of (2, 10) is judged as (2, 1, 1, 10).
                command->mInputShape = CommandShape(Normalized(result));
            }
            return true;
        }
        case Kind::ConcatLayer:
            // Each input gets a command of its own with its own shape, so one input that does not
            // fit is enough to refuse the whole concatenation.
            for (const qir::Tensor* input : inputs) {
                builder.LowerQIR(&layer, input)->mInputShape =
                    CommandShape(Normalized(input->GetShape()));
            }
            return true;
        case Kind::BatchToSpaceLayer: {
            ci::CommandInfo* command = builder.LowerQIR(&layer, inputs.at(0));
            const ArrayRef<int32_t> block =
                qir::cast<qir::Value>(layer.GetOperand(1))->GetData<int32_t>();
            const qir::Dimensions input =
                qir::Dimensions::NormalizeTo4D(inputs.at(0)->GetShape().GetDimensions());
            qir::Shape shape = qir::Shape::NormalizeTo4D(layer.GetResult(0)->GetShape());
            qir::Dimensions dims = shape.GetDimensions();
            // A missing, zero or negative block entry counts as 1, which avoids a division by zero
            // and the huge value a negative number would become as unsigned.
            const auto blockAt = [&](size_t index) {
                return index < block.size() && block[index] > 0
                           ? static_cast<uint32_t>(block[index])
                           : 1u;
            };
            // Batch and channels stay those of the result; only height and width are derived from
            // the input. An input of 9 x 8 with blocks of 2 and 2 gives 5 x 4.
            dims[qir::Dimensions::H] = CeilDivide(input[qir::Dimensions::H], blockAt(0));
            dims[qir::Dimensions::W] = CeilDivide(input[qir::Dimensions::W], blockAt(1));
            shape.SetDimensions(dims);
            command->mInputShape = CommandShape(shape);
            return true;
        }
        case Kind::Conv2DLayer:
            // The callback is optional and is tested before it is called. Without it, or when it
            // says no, the convolution is lowered below like any other layer, but without the
            // CanCollect test of the default case.
            if (mLowering.isFCLikeConv &&
                mLowering.isFCLikeConv(kind, qir::cast<qir::Conv2DLayer>(layer))) {
                fitsAtOnce = true;
                return true;
            }
            break;
        case Kind::PadLayer:
            // No command is added, so AllCommandsFit has nothing to check and answers yes.
            return true;
        case Kind::CropAndResizeLayer: {
            const uint32_t boxes =
                layer.GetOperand(1)->GetShape().GetDimensions().GetDims().front();
            // The first extent of the boxes operand is the number of boxes, and each box becomes a
            // command that carries its index. With no boxes the list stays empty and the layer
            // counts as fitting.
            for (uint32_t box = 0; box < boxes; ++box) {
                builder.LowerQIR(&layer, inputs.at(0))->mCropIdx = box;
            }
            return true;
        }
        default:
            if (IsConvolutionWithPaddedPooling(layer) || !TileHelperCollector::CanCollect(layer)) {
                return false;
            }
            break;
    }
    builder.LowerQIR(&layer, inputs.at(0), inputs.size() >= 2 ? inputs[1] : nullptr);
    return true;
}

// The question text keeps answers to different questions about the same layer apart in a shared
// memo. The checker's own settings are included because they are passed to the tiler and can
// change its answer.
std::string TilerCapabilityChecker::Signature(const qir::Layer& layer, const char* question,
                                              const ForcedBlock& forcedBlock) const {
    SignatureText out;
    out.Number(static_cast<uint32_t>(mTiler.GetKind())).Put(' ');
    out.Number(mTiler.GetTileOptions().mValue).Put(' ').Text(question).Put(' ');
    out.Number(mExcludeChannelBlocks).Number(mSkipPitch).Put(' ');
    if (forcedBlock) {
        const NNCube& extent = forcedBlock->extent;
        out.Put('b').Number(forcedBlock->code).Put('(').Number(extent.width).Put(',');
        out.Number(extent.height).Put(',').Number(extent.channel).Put(')');
    }
    out.Put('\n');
    WriteLayerSignature(layer, out);
    return std::move(out).Take();
}

bool TilerCapabilityChecker::AllCommandsFit(
    const qir::Layer& layer, const std::function<bool(const CommandLayerInfo&)>& fits) {
    // The context is declared before the list, so it is destroyed after it and outlives the
    // commands built with it. Both are dropped on return, and nothing is added to the caller's
    // graph.
    qir::Context scratch;
    ci::CommandInfoList list(mTiler.GetKind());
    bool fitsAtOnce = false;
    if (!CreateIncompleteCI(mTiler.GetKind(), scratch, list, layer, fitsAtOnce)) {
        return false;
    }
    if (fitsAtOnce) {
        return true;
    }
    for (const ci::CommandInfo& command : list) {
        const CommandLayerInfo info = LayerInfoUtils::CreateLayerInfo(command);
        if (!fits(info)) {
            return false;
        }
    }
    return true;
}

// The signature is built only when there is a memo, and the same string serves both the lookup and
// the store. A refusal is remembered just like a yes, including one that comes from a failed
// lowering.
bool TilerCapabilityChecker::CanSupport(const qir::Layer& layer, const ForcedBlock& forcedBlock) {
    std::string signature;
    if (mMemo) {
        signature = Signature(layer, "fit", forcedBlock);
        if (const std::optional<bool> known = mMemo->Find(signature)) {
            return *known;
        }
    }
    const bool answer = AllCommandsFit(layer, [&](const CommandLayerInfo& info) {
        return !ExceedsConvolutionBuffer(info) &&
               mTiler.CanFitOnKRIXBuffer(info, mExcludeChannelBlocks, mSkipPitch, forcedBlock);
    });
    if (mMemo) {
        mMemo->Store(signature, answer);
    }
    return answer;
}

// Asks the stricter question of whether each command fits as one tile. The answer is worked out
// afresh on every call, without the memo.
bool TilerCapabilityChecker::CanSupportSingleTile(const qir::Layer& layer) {
    return AllCommandsFit(layer, [&](const CommandLayerInfo& info) {
        return mTiler.CanUseSingleTileOnKRIXBuffer(info, mExcludeChannelBlocks, mSkipPitch);
    });
}

bool TilerCapabilityChecker::CanSupport4Channel(const qir::Layer& layer) {
    return CanSupport(layer, FourChannelBlock());
}

bool TilerCapabilityChecker::CanSupport1Channel(const qir::Layer& layer) {
    return CanSupport(layer, OneChannelBlock());
}

bool TilerCapabilityChecker::CanSupport4C1C(const qir::Layer& layer) {
    // The one-channel block is tried only if the four-channel block is refused. The forced block
    // is part of the signature, so the two answers are remembered separately.
    return CanSupport4Channel(layer) || CanSupport1Channel(layer);
}

// For a command that is already lowered: its own views and shapes are judged directly by the
// tiler, with no scratch list and no memo.
bool TilerCapabilityChecker::CanSupport4Channel(const ci::CommandInfo& command) {
    return mTiler.CanFitOnKRIXBuffer(LayerInfoUtils::CreateLayerInfo(command),
                                     mExcludeChannelBlocks, mSkipPitch, FourChannelBlock());
}

bool TilerCapabilityChecker::CanSupport1Channel(const ci::CommandInfo& command) {
    return mTiler.CanFitOnKRIXBuffer(LayerInfoUtils::CreateLayerInfo(command),
                                     mExcludeChannelBlocks, mSkipPitch, OneChannelBlock());
}

}  // namespace qavren::krix::V1_X::tile
