/*
 * Removes load, store and reshape commands that only move data, by pointing the commands before or
 * after them straight at the other tensor. Each pass settles its candidates first, then rewires
 * the neighbours and erases the command that has become idle. The list keeps maps from tensors to
 * the commands that load and store them, and RedirectRole keeps these in step with each change of
 * tensor. Start coordinates, multipliers and output pitches are carried over separately by the
 * code that redirects. Erasure comes last, because the rewiring still reads from the command that
 * goes.
 */
#include "qavren/proprietary/krix/codegen/LoadStoreErasing.h"

#include <cstdlib>
#include <vector>

#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/codegen/CalculatePitchPass.h"
#include "qavren/proprietary/krix/codegen/EnlargeChannel.h"
#include "qavren/proprietary/krix/info/FindLayer.h"
#include "qavren/proprietary/krix/info/HardwareData.h"
#include "qavren/proprietary/krix/info/LayerPredicates.h"
#include "qavren/proprietary/krix/info/TransposeEngineHelper.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix::V1_X::ci {
namespace {

/// The accelerator's memory granule, in bytes.
constexpr uint64_t kGranule = 16;

std::unique_ptr<CIPass> MakeLoadEliminationPass(const CIPassArguments& /*arguments*/) {
    return CIPass::Create<LoadEliminationPass>();
}
std::unique_ptr<CIPass> MakeReshapeErasingPass(const CIPassArguments& /*arguments*/) {
    return CIPass::Create<ReshapeErasingPass>();
}
std::unique_ptr<CIPass> MakeStoreLayerErasingPass(const CIPassArguments& /*arguments*/) {
    return CIPass::Create<StoreLayerErasingPass>();
}
std::unique_ptr<CIPass> MakeReshapeDisablePass(const CIPassArguments& /*arguments*/) {
    return CIPass::Create<ReshapeDisablePass>();
}

const CIPassRegistration<LoadEliminationPass> kLoadElimination(CIPassSlot::LoadEliminationPass,
                                                               MakeLoadEliminationPass);
const CIPassRegistration<ReshapeErasingPass> kReshapeErasing(CIPassSlot::ReshapeErasingPass,
                                                             MakeReshapeErasingPass);
const CIPassRegistration<StoreLayerErasingPass> kStoreErasing(CIPassSlot::StoreLayerErasingPass,
                                                              MakeStoreLayerErasingPass);
const CIPassRegistration<ReshapeDisablePass> kReshapeDisable(CIPassSlot::ReshapeDisablePass,
                                                             MakeReshapeDisablePass);

// For a composite's result this is the composite itself, not one of its sub-layers, so the kind
// tests below see only the outer layer.
const qir::Layer* GetProducer(const qir::Tensor& tensor) {
    const auto* result = qir::dyn_cast<qir::OpResult>(&tensor);
    return result == nullptr ? nullptr : result->GetOwner();
}

// Counts from the last dimension, so 0 is the channels and 1 the width. A dimension that the shape
// lacks counts as 1: for 8 x 10 x 32, index 1 gives 10 and index 3 gives 1.
uint64_t GetExtent(const qir::Tensor& tensor, size_t fromLast) {
    const ArrayRef<uint32_t> dims = tensor.GetShape().GetDimensions().GetDims();
    return dims.size() > fromLast ? dims[dims.size() - 1 - fromLast] : 1;
}

uint64_t GetChannels(const qir::Tensor& tensor) {
    return GetExtent(tensor, 0);
}

// Tensors are matched by id, not by address, and an unused role matches nothing.
bool IsSameTensor(const IOTensor& io, const qir::Tensor* tensor) {
    return !io.IsEmpty() && io.mTensor->GetId() == tensor->GetId();
}

/// The kinds whose commands read a loaded view in place.
bool ReadsLoadedViews(const qir::Layer& layer) {
    using Kind = qir::Layer::Kind;
    switch (layer.GetKind()) {
        case Kind::ReLULayer:
        case Kind::ReLU1Layer:
        case Kind::ReLU6Layer:
        case Kind::SigmoidLayer:
        case Kind::TanhLayer:
        case Kind::ClipLayer:
        case Kind::PReluLayer:
        case Kind::Conv2DLayer:
        case Kind::DepthwiseConv2DLayer:
        case Kind::TransposeConv2DLayer:
        case Kind::TransposeConv2DVariant:
        case Kind::ElementWiseAddLayer:
        case Kind::ElementWiseMaxLayer:
        case Kind::ElementWiseMinLayer:
        case Kind::ElementWiseMulLayer:
        case Kind::ElementWiseRSubLayer:
        case Kind::ElementWiseSubLayer:
        case Kind::AvgPool2DLayer:
        case Kind::L2Pool2DLayer:
        case Kind::MaxPool2DLayer:
        case Kind::MinPool2DLayer:
        case Kind::ResizeLayer:
        case Kind::AbsLayer:
        case Kind::NegLayer:
            return true;
        // A kind that is not listed keeps its load, which costs a copy but leaves the result
        // unchanged.
        default:
            return false;
    }
}

/// The first layer of a command, or of its composite.
template <typename T>
bool StartsWith(const CommandInfo& info) {
    return GetFirstQIRLayer<T>(info.mLayer) != nullptr;
}

/// Whether the reader `reader` can read the load's view itself.
bool CanReadInPlace(const CommandInfo& load, const CommandInfo& reader) {
    const qir::Tensor* loaded = load.GetIOTensor(IORole::Output).mTensor;
    const bool first = IsSameTensor(reader.GetIOTensor(IORole::Input), loaded);
    const bool second = IsSameTensor(reader.GetIOTensor(IORole::SecondInput), loaded);
    // Only an element-wise unit is pointed at the load's source for its second operand: another
    // reader of the load there, a channel-wise layer's table, would be left reading a tensor
    // that no command writes.
    if (second && FindFirstQIRLayer<qir::ElementWiseBase>(reader.mLayer) == nullptr) {
        return false;
    }
    const qir::Layer* layer = reader.mLayer;
    // Walks down nested composites to the layer that takes the loaded tensor: the front one for
    // the first input, the first element-wise one for the second. If both inputs read the load,
    // the front path is followed. A composite that reads it through neither role is refused.
    while (const auto* composite = qir::dyn_cast<qir::CompositeLayer>(layer)) {
        if (first) {
            layer =
                composite->GetSubLayers().empty() ? nullptr : &composite->GetSubLayers().front();
        } else if (second) {
            layer = composite->FindFirstSubLayer<qir::ElementWiseBase>();
        } else {
            return false;
        }
        if (layer == nullptr) {
            return false;
        }
    }
    if (qir::isa<qir::ChannelWiseBase>(layer)) {
        if (!first) {
            return false;
        }
    } else if (const auto* transpose = qir::dyn_cast<qir::TransposeLayer>(layer)) {
        // A transpose that does its work while loading is refused; one that does not may read the
        // view.
        if (TransposeEngineHelper::HasTransOnLoad(*transpose)) {
            return false;
        }
    } else if (!ReadsLoadedViews(*layer)) {
        return false;
    }
    const auto& loadLayer = qir::cast<qir::LoadLayer>(load.GetLayer());
    const uint32_t offset = loadLayer.mOffset.c;
    // From here only the channel offset matters. Without one, the view starts at the head of a
    // column and the reader has nothing to skip.
    if (offset == 0) {
        return true;
    }
    if (StartsWith<qir::ConvolutionBase>(reader) &&
        !StartsWith<qir::DepthwiseConv2DLayer>(reader)) {
        const uint32_t size = GetTargetUnitSize(loadLayer.GetResult(0)->GetShape().GetDataType());
        // An ordinary convolution needs a result of at least 5 channels. An offset of 3 is then
        // accepted for two-byte elements but refused for one-byte ones, which need an even offset.
        return GetChannels(*reader.GetLayer().GetResult(0)) >= 5 &&
               (size == 2 || (size == 1 && offset % 2 == 0));
    }
    if (StartsWith<qir::ElementWiseBase>(reader)) {
        // The offset is counted in elements, so it must be a multiple of 16 whatever the element
        // size: 16 passes, 8 does not, even with two-byte elements.
        return offset % 16 == 0;
    }
    // A run-time depthwise filter is laid out without slots for channels read in excess.
    if (const auto* depthwise = GetFirstQIRLayer<qir::DepthwiseConv2DLayer>(reader.mLayer)) {
        return !depthwise->HasDynamicWeight();
    }
    return true;
}

// A volatile load stays, and so does one whose result is an output, as that tensor has to be
// written. One unwilling reader is enough to keep the load, because the others would otherwise
// lose their only gain while the copy remained. A load without readers passes and is simply
// erased.
bool IsLoadCandidate(const CommandInfoList& list, const CommandInfo& info) {
    const auto* load = qir::dyn_cast<qir::LoadLayer>(info.mLayer);
    if (load == nullptr || load->mVolatility || info.GetIOTensor(IORole::Output).IsOutput()) {
        return false;
    }
    for (const CommandInfo* reader : list.GetLoadCIs(load->GetResult(0))) {
        if (!CanReadInPlace(info, *reader)) {
            return false;
        }
    }
    return true;
}

// The caller must already know that the command is a reshape. The test asks whether the command
// that writes the reshape's input can store in the reshaped form itself.
bool IsReshapeCandidate(const CommandInfoList& list, const CommandInfo& reshape) {
    const qir::Tensor* input = reshape.GetIOTensor(IORole::Input).mTensor;
    if (input->IsOutput()) {
        return false;
    }
    const qir::Layer* producer = GetProducer(*input);
    if (producer != nullptr && qir::isa<qir::TransposeLayer>(producer) &&
        TransposeEngineHelper::HasTransOnStore(qir::cast<qir::TransposeLayer>(*producer))) {
        return false;
    }
    const ArrayRef<CommandInfo*> storers = list.GetStoreCIs(input);
    const ArrayRef<CommandInfo*> loaders = list.GetLoadCIs(input);
    // The tensor in between is no longer written after the folding, so the reshape must be its
    // only reader, and the one writer must account for all of it.
    if (storers.size() != 1 || loaders.size() != 1 || loaders.front() != &reshape) {
        return false;
    }
    // A widened writer would store its extra channels as elements of the reshaped rows.
    if (HasWidenedWriter(list, input)) {
        return false;
    }
    const CommandInfo& storer = *storers.front();
    const IOTensor& second = storer.GetIOTensor(IORole::SecondInput);
    // The writer has to read from channel zero on both inputs and cover the same batches as the
    // reshape; a writer with hardware X-to-Y layers is left alone.
    return storer.GetIOTensor(IORole::Input).mStartCoord.c == 0 &&
           (second.IsEmpty() || second.mStartCoord.c == 0) &&
           storer.mOutputShape.mN == reshape.mInputShape.mN &&
           !HasHardwareXToYLayers(storer.GetLayer());
}

// Erasing a store sends the producer's output straight to the store's target. The store must be
// the sole use of its input, since nothing fills that tensor afterwards, and both tensors must
// have the same pitch mode, so that the writer's layout suits the target.
bool IsStoreCandidate(const CommandInfoList& list, const CommandInfo& store) {
    if (!qir::isa<qir::StoreLayer>(store.mLayer)) {
        return false;
    }
    const qir::Tensor* input = store.GetIOTensor(IORole::Input).mTensor;
    const qir::Layer* producer = GetProducer(*input);
    // A widened writer would write its extra channels over what follows its own in the store's
    // result.
    return producer != nullptr && input->HasOneUse() && !qir::isa<qir::ReshapeLayer>(producer) &&
           !HasWidenedWriter(list, input) &&
           GetPitchMode(list, input) ==
               GetPitchMode(list, store.GetIOTensor(IORole::Output).mTensor);
}

bool IsStatic(const qir::Tensor& tensor) {
    return !tensor.GetShape().GetDimensions().IsDynamic();
}

/// A reshape that changes no byte: its readers can read its input's buffer as it is.
bool IsRemovableReshape(const CommandInfoList& list, const CommandInfo& reshape) {
    if (!qir::isa<qir::ReshapeLayer>(reshape.mLayer)) {
        return false;
    }
    const IOTensor& input = reshape.GetIOTensor(IORole::Input);
    const IOTensor& output = reshape.GetIOTensor(IORole::Output);
    // A reshape already redirected into another tensor (a concatenation's, say) writes part of
    // that tensor: its readers could not read the input in its place.
    if (output.mTensor != reshape.GetLayer().GetResult(0)) {
        return false;
    }
    const NNMultiplier unit{1, 1, 1};
    const uint32_t channelStride = list.DCheckGetTensorPitch(input.mTensor).channel;
    // Both tensors must have the same element type and channel stride, start at zero and be
    // unscaled, so that one buffer serves for both. The stride must also fill a granule: 8
    // channels of two bytes pass, 8 of one byte do not.
    return reshape.mOutputShape.mC == reshape.mStoreShape.mC &&
           !list.GetLoadCIs(output.mTensor).empty() && !output.IsOutput() &&
           IsStatic(*output.mTensor) &&
           input.mTensor->GetShape().GetDataType() == output.mTensor->GetShape().GetDataType() &&
           input.mStartCoord.IsZero() && output.mStartCoord.IsZero() &&
           input.mPitch.mMultiplier == unit && output.mPitch.mMultiplier == unit &&
           channelStride == list.DCheckGetTensorPitch(output.mTensor).channel &&
           uint64_t{channelStride} * GetTargetUnitSize(reshape.mInputShape.mDataType) >= kGranule;
}

/// Whether the command's folded reshape stores exactly the padded layout, so that it can go.
bool CanDisableFoldedReshape(const CommandInfo& info) {
    if (info.mStoreShape.mDataType == qir::DataType::Invalid) {
        return false;
    }
    // The counts are widened to 64 bits before the multiplication, so large shapes do not wrap in
    // the comparisons with the granule.
    const uint64_t outputBytes =
        uint64_t{info.mOutputShape.mC} * GetTargetUnitSize(info.mOutputShape.mDataType);
    const uint64_t storeBytes =
        uint64_t{info.mStoreShape.mC} * GetTargetUnitSize(info.mStoreShape.mDataType);
    const IOTensor& input = info.GetIOTensor(IORole::Input);
    const IOTensor& output = info.GetIOTensor(IORole::Output);
    const qir::Layer* producer = GetProducer(*output.mTensor);
    // Columns narrower than a granule, results of a concatenation and rows with padding at their
    // end are ruled out; with such padding, a different split into rows would put the data
    // elsewhere.
    if (outputBytes < kGranule || storeBytes < kGranule ||
        (producer != nullptr && qir::isa<qir::ConcatLayer>(producer)) || !IsWidthAligned(input) ||
        !IsWidthAligned(output)) {
        return false;
    }
    // With equal channel counts the columns keep their contents, and only the way they are divided
    // into rows changes.
    if (info.mOutputShape.mC == info.mStoreShape.mC) {
        return true;
    }
    // The first input's channels being dense says nothing of the stored data's: without whole
    // granules of output channels the padded rows would not be the plain ones.
    return IsChannelAligned(input) && IsChannelAligned(output) && outputBytes % kGranule == 0;
}

// Clears the folded reshape and stores with the command's own output shape, its channels rounded
// up to whole granules. With one-byte elements, 20 channels become (20 + 15) / 16 * 16 = 32; with
// two-byte ones, they become 24.
void DisableFoldedReshape(CommandInfo& info) {
    const uint32_t elements = static_cast<uint32_t>(
        kGranule /
        GetTargetUnitSize(info.GetIOTensor(IORole::Output).mTensor->GetShape().GetDataType()));
    info.mStoreShape = CommandShape();
    const uint32_t channels = (info.mOutputShape.mC + elements - 1) / elements * elements;
    OverrideCIOutputPitch(info, qir::Pitch{info.mOutputShape.mW, info.mOutputShape.mH, channels});
}

/// The start of `io`, an offset into the buffer under `from`, as coordinates under `to`.
NNTesseract ConvertStart(const IOTensor& io, const qir::Pitch& from, const qir::Pitch& to) {
    const uint64_t unit = GetTargetUnitSize(io.mTensor->GetShape().GetDataType());
    const uint64_t bytes = io.GetTensorAddrOffsetInBytes(from);
    const uint64_t column = unit * to.channel;
    const uint64_t row = column * to.width;
    const uint64_t batch = row * to.height;
    // Peels the byte offset from the largest stride to the smallest. For an offset of 176 with
    // one-byte elements and a pitch of 5 by 8 with 16 channels, the column is 16 bytes and the row
    // 80, so h is 2, w is 1 and c is 0. The strides of the target pitch must not be zero, as each
    // one is divided by.
    return NNTesseract{
        static_cast<uint32_t>(bytes / batch), static_cast<uint32_t>(bytes % batch / row),
        static_cast<uint32_t>(bytes % row / column), static_cast<uint32_t>(bytes % column / unit)};
}

void RemoveReshape(CommandInfoList& list, CommandInfo& reshape) {
    const IOTensor& input = reshape.GetIOTensor(IORole::Input);
    const qir::Tensor* output = reshape.GetIOTensor(IORole::Output).mTensor;
    const qir::Pitch& pIn = list.DCheckGetTensorPitch(input.mTensor);
    const qir::Pitch& pOut = list.DCheckGetTensorPitch(output);
    const ArrayRef<CommandInfo*> found = list.GetLoadCIs(output);
    // The loaders are copied because each redirect changes the map from which the found array
    // came.
    const std::vector<CommandInfo*> loaders(found.begin(), found.end());
    for (CommandInfo* loader : loaders) {
        bool reads = false;
        for (const IORole role : {IORole::Input, IORole::SecondInput}) {
            IOTensor& io = loader->GetIOTensor(role);
            if (!IsSameTensor(io, output)) {
                continue;
            }
            reads = true;
            // A start of zero is the same place under both pitches; another one has to be
            // recomputed so that it still names the same byte.
            if (!io.mStartCoord.IsZero()) {
                io.mStartCoord = ConvertStart(io, pOut, pIn);
            }
            RedirectRole(list, *loader, role, input.mTensor);
        }
        // The map listed this command as a loader, yet neither input role reads the tensor: the
        // map and the commands disagree, and going on would leave a reader of a tensor without a
        // writer.
        if (!reads) {
            QAVREN_LOG(FATAL) << "Error def-use chain of CIs. " << loader->GetLayer().GetKind()
                              << " does not load " << reshape.GetLayer().GetKind();
        }
    }
    list.erase(CommandInfoList::iterator(&reshape));
}

// Looks for volatile loads, which the load elimination pass leaves in place, directly after a
// reshape from at least 5 channels to at most 4, such as 8 to 4. Equal channel pitches on both
// sides of the load let the reshape write the load's result itself.
bool IsRedundantLoadAfterReshape(const CommandInfoList& list, const CommandInfo& info) {
    const auto* load = qir::dyn_cast<qir::LoadLayer>(info.mLayer);
    if (load == nullptr || !load->mVolatility || load->mOffset.c != 0) {
        return false;
    }
    const qir::Tensor* input = info.GetIOTensor(IORole::Input).mTensor;
    const ArrayRef<CommandInfo*> storers = list.GetStoreCIs(input);
    if (storers.size() != 1 || !qir::isa<qir::ReshapeLayer>(storers.front()->mLayer)) {
        return false;
    }
    // A reshape command's own shapes both hold its input's: the result is its layer's.
    const qir::Layer& reshape = storers.front()->GetLayer();
    return GetChannels(*reshape.GetOperand(0)) >= 5 && GetChannels(*reshape.GetResult(0)) <= 4 &&
           list.DCheckGetTensorPitch(input).channel ==
               list.DCheckGetTensorPitch(info.GetIOTensor(IORole::Output).mTensor).channel;
}

// Gathers the commands before any is changed, so that a pass never erases from the list it is
// walking. The test therefore sees the state before the pass's first change; whatever an earlier
// step may alter has to be looked up again.
template <typename Test>
std::vector<CommandInfo*> Collect(CommandInfoList& list, Test test) {
    std::vector<CommandInfo*> candidates;
    for (CommandInfo& info : list) {
        if (test(list, info)) {
            candidates.push_back(&info);
        }
    }
    return candidates;
}

}  // namespace

void RedirectRole(CommandInfoList& list, CommandInfo& info, IORole role,
                  const qir::Tensor* tensor) {
    // The old entries are removed while the role still names the old tensor. After the assignment
    // the cleanup could no longer find them, and the old tensor would seem to be still in use.
    list.CleanUpLoadStoreCIMaps(info);
    info.GetIOTensor(role).mTensor = tensor;
    list.UpdateLoadCIMap(info);
    list.UpdateStoreCIMap(info);
    list.UpdateDynWeightCIMap(info);
}

// Sends the writers of a tensor to the target, which may be a part of a larger tensor. Starts,
// multiplier and pitch are all adjusted here; leaving the multiplier out keeps each writer's own.
void RedirectWriters(CommandInfoList& list, const qir::Tensor* tensor, const IOTensor& target,
                     std::optional<NNMultiplier> multiplier) {
    const ArrayRef<CommandInfo*> found = list.GetStoreCIs(tensor);
    const std::vector<CommandInfo*> writers(found.begin(), found.end());
    for (CommandInfo* writer : writers) {
        IOTensor& io = writer->GetIOTensor(IORole::Output);
        // A writer's start is relative to the old tensor, so the target's is added rather than
        // assigned: a writer at w 4 and a target at w 10 give w 14.
        io.mStartCoord = io.mStartCoord + target.mStartCoord;
        if (multiplier) {
            io.mPitch.mMultiplier = *multiplier;
        }
        RedirectRole(list, *writer, IORole::Output, target.mTensor);
        // The stride must come from the tensor that is now written. The old tensor's pitch would
        // space the rows wrongly in the larger buffer.
        OverrideCIOutputPitch(*writer, list.DCheckGetTensorPitch(target.mTensor));
    }
}

// Tells whether the row pitch is just the width times the channel pitch. With a channel pitch of
// 16 and a width of 10, a row pitch of 160 passes and 176 does not. The absolute values let
// pitches that run backwards pass too.
bool IsWidthAligned(const IOTensor& io) {
    return std::llabs(io.mPitch.GetChannel() * static_cast<int64_t>(GetExtent(*io.mTensor, 1))) ==
           std::llabs(io.mPitch.GetWidth());
}

// Dense channels mean a channel pitch equal to the channel count, in either direction: 20 channels
// at a pitch of 32 leave padding and fail.
bool IsChannelAligned(const IOTensor& io) {
    return static_cast<int64_t>(GetChannels(*io.mTensor)) == std::llabs(io.mPitch.GetChannel());
}

// Makes the readers take the load's source directly, with the load's start and multiplier in place
// of their own. The caller must have found that each reader can do so, as nothing is checked again
// here.
void EliminateLoadBeforeReader(CommandInfoList& list, CommandInfo& load) {
    const IOTensor source = load.GetIOTensor(IORole::Input);
    const qir::Tensor* loaded = load.GetIOTensor(IORole::Output).mTensor;
    const ArrayRef<CommandInfo*> found = list.GetLoadCIs(loaded);
    const std::vector<CommandInfo*> readers(found.begin(), found.end());
    const auto redirect = [&](CommandInfo& reader, IORole role) {
        IOTensor& io = reader.GetIOTensor(role);
        // Start and multiplier describe the view within the source tensor, so they have to move
        // together with the tensor; the reader would otherwise read from the head of the source.
        io.mStartCoord = source.mStartCoord;
        io.mPitch.mMultiplier = source.mPitch.mMultiplier;
        RedirectRole(list, reader, role, source.mTensor);
    };
    for (CommandInfo* reader : readers) {
        const bool first = IsSameTensor(reader->GetIOTensor(IORole::Input), loaded);
        // Both inputs of one command may read the same load, as when a tensor is added to itself,
        // so each role is handled separately. The second one is redirected only if the command
        // holds an element-wise layer, in line with CanReadInPlace.
        if (IsSameTensor(reader->GetIOTensor(IORole::SecondInput), loaded) &&
            FindFirstQIRLayer<qir::ElementWiseBase>(reader->mLayer) != nullptr) {
            redirect(*reader, IORole::SecondInput);
        }
        if (first) {
            redirect(*reader, IORole::Input);
        }
    }
    list.erase(CommandInfoList::iterator(&load));
}

// Works in the other direction from EliminateLoadBeforeReader: the command that writes the load's
// input is made to store into the load's result, and the readers of that result stay as they are.
void EliminateLoadAfterWriter(CommandInfoList& list, CommandInfo& load) {
    const IOTensor& target = load.GetIOTensor(IORole::Output);
    const ArrayRef<CommandInfo*> storers =
        list.GetStoreCIs(load.GetIOTensor(IORole::Input).mTensor);
    QAVREN_CHECK(storers.size() == 1) << "a load after a writer reads one writer's tensor";
    CommandInfo& writer = *storers.front();
    // The start is replaced by the target's, where RedirectWriters would add the two.
    writer.GetIOTensor(IORole::Output).mStartCoord = target.mStartCoord;
    RedirectRole(list, writer, IORole::Output, target.mTensor);
    OverrideCIOutputPitch(writer, list.DCheckGetTensorPitch(target.mTensor));
    list.erase(CommandInfoList::iterator(&load));
}

bool LoadEliminationPass::Run(CommandInfoList& list) {
    for (CommandInfo* load : Collect(list, IsLoadCandidate)) {
        EliminateLoadBeforeReader(list, *load);
    }
    return true;
}

bool ReshapeErasingPass::Run(CommandInfoList& list) {
    const auto isReshape = [](const CommandInfoList& commands, const CommandInfo& info) {
        // The kind is tested first because IsReshapeCandidate assumes a reshape and reads its
        // input without checking it.
        return qir::isa<qir::ReshapeLayer>(info.mLayer) && IsReshapeCandidate(commands, info);
    };
    for (CommandInfo* reshape : Collect(list, isReshape)) {
        // Looked up now: an earlier erasure may have given the input another writer.
        const ArrayRef<CommandInfo*> storers =
            list.GetStoreCIs(reshape->GetIOTensor(IORole::Input).mTensor);
        if (storers.size() != 1) {
            continue;
        }
        CommandInfo& storer = *storers.front();
        RedirectRole(list, storer, IORole::Output, reshape->GetIOTensor(IORole::Output).mTensor);
        // The writer keeps its own output shape and takes over the reshape's store shape; a valid
        // data type in it is what later shows that a reshape was folded in.
        storer.mStoreShape = reshape->mStoreShape;
        list.erase(CommandInfoList::iterator(reshape));
    }
    return true;
}

bool StoreLayerErasingPass::Run(CommandInfoList& list) {
    for (CommandInfo* store : Collect(list, IsStoreCandidate)) {
        const IOTensor& target = store->GetIOTensor(IORole::Output);
        // The writers are looked up at this point, so those that an earlier erasure redirected
        // into this store's input are moved on as well. The target is part of the store command,
        // which must therefore outlive the call.
        RedirectWriters(list, store->GetIOTensor(IORole::Input).mTensor, target,
                        target.mPitch.mMultiplier);
        list.erase(CommandInfoList::iterator(store));
    }
    return true;
}

// Reshape commands that change no byte are only noted during the walk, because removing them
// alters the list. Folded reshapes are undone on the spot, as that touches nothing but the command
// itself. A command noted for removal is not considered for the second treatment.
bool ReshapeDisablePass::Run(CommandInfoList& list) {
    std::vector<CommandInfo*> removable;
    for (CommandInfo& info : list) {
        if (IsRemovableReshape(list, info)) {
            removable.push_back(&info);
        } else if (CanDisableFoldedReshape(info)) {
            DisableFoldedReshape(info);
        }
    }
    for (CommandInfo* reshape : removable) {
        RemoveReshape(list, *reshape);
    }
    return true;
}

bool RemoveRedundantLoadAfterReshapePass::Run(CommandInfoList& list) {
    // After this the reshape writes the result of the volatile load directly, and the tensor
    // between them has no writer left.
    for (CommandInfo* load : Collect(list, IsRedundantLoadAfterReshape)) {
        EliminateLoadAfterWriter(list, *load);
    }
    return true;
}

}  // namespace qavren::krix::V1_X::ci
