/*
 * Turns the layers of one command into its register fields. CrossOpEmitter fills what does not
 * belong to a single operation, such as I/O, flow, tiling and buffers; SingleOpEmitter is a layer
 * visitor that then fills the unit for each operation. Both take their data from the CommandInfo
 * and write to its Command. Records held in an Engine wrapper are encoded when the wrapper leaves
 * scope, whereas the convolution, pooling and transpose engines need an explicit EncodeImpl after
 * their last field is set. A visit that cannot encode its layer reports it through the generator's
 * Fail.
 */
#include "qavren/proprietary/krix/codegen/CommandEmitter.h"

#include <optional>

#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/codegen/CfgBufEngine.h"
#include "qavren/proprietary/krix/codegen/CodeGenerator.h"
#include "qavren/proprietary/krix/codegen/ConvEngine.h"
#include "qavren/proprietary/krix/codegen/Engine.h"
#include "qavren/proprietary/krix/codegen/FlowEngine.h"
#include "qavren/proprietary/krix/codegen/IOEngine.h"
#include "qavren/proprietary/krix/codegen/PReluTables.h"
#include "qavren/proprietary/krix/codegen/PoolingEngine.h"
#include "qavren/proprietary/krix/codegen/QuantEngine.h"
#include "qavren/proprietary/krix/codegen/ShrBufEngine.h"
#include "qavren/proprietary/krix/codegen/TargetFilter.h"
#include "qavren/proprietary/krix/codegen/TileEngine.h"
#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "qavren/proprietary/krix/info/LayerPredicates.h"
#include "qavren/proprietary/krix/info/PoolingPredicates.h"
#include "qavren/proprietary/krix/info/TransposeEngineHelper.h"
#include "qavren/proprietary/krix/tiling/CustomPooling.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/CompositeLayer.h"
#include "qavren/qir/layers/ConvolutionLayers.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix::V1_X {
namespace {

/// The zero point of a quantised asymmetric tensor, else 0.
uint16_t ZeroPoint(const qir::Tensor& tensor) {
    const qir::Shape& shape = tensor.GetShape();
    if (shape.GetDataType().GetValue() < 0xC0) {
        return 0;
    }
    // A negative offset keeps its low 16 bits: -128 becomes 0xFF80, which the int16_t cast in
    // EncodeTwoTensors turns back into -128.
    return static_cast<uint16_t>(shape.GetQuantParams().GetOffset());
}

// The result is a reference into the command's own tile configurations, so it is good only as long
// as they are. Tiling has to be done before any visit that reads padding or scale from here.
const TileEncodeConfig& CurrentTiling(const ci::CommandInfo& info) {
    QAVREN_CHECK(info.mTileEncodeConfigs != nullptr) << "an untiled command is encoded";
    return info.mTileEncodeConfigs->GetCurrent();
}

uint8_t FirstInputInvalidC(const ci::CommandInfo& info) {
    return info.GetIOTensor(ci::IORole::Input).mInvalidC;
}

bool IsQuantized(const qir::Tensor& tensor) {
    return tensor.GetShape().GetDataType().IsQuantized();
}

using ElwMode = ElementWiseEngineImpl::ElwMode;
using ActMode = ElementWiseEngineImpl::ActMode;

/// The element-wise record of `layer`: its input, its output and the mode.
void FillRecord(ElementWiseEngineImpl& record, const qir::Layer& layer, ElwMode mode) {
    // The record keeps pointers to the shapes, so the layer must outlive the engine that encodes
    // it.
    record.mInput1Shape = &layer.GetOperand(0)->GetShape();
    record.mOutputShape = &layer.GetResult(0)->GetShape();
    record.mElwMode = mode;
}

/// Whether `second`, as it is or with `padding` around it, has the extents of `first`.
bool CoversFirstInput(const qir::Shape& first, const qir::Shape& second,
                      const ElwPadding& padding) {
    const std::optional<qir::Dimensions> big =
        qir::Dimensions::TryNormalizeTo4D(first.GetDimensions());
    const std::optional<qir::Dimensions> small =
        qir::Dimensions::TryNormalizeTo4D(second.GetDimensions());
    // Shapes that do not fit four dimensions count as not covered, which makes the caller refuse
    // the layer.
    if (!big || !small) {
        return false;
    }
    // Equal extents pass whatever the padding says.
    if (*big == *small) {
        return true;
    }
    const ArrayRef<uint32_t> b = big->GetDims();
    const ArrayRef<uint32_t> s = small->GetDims();
    // The first dimension is never padded and has to match. A second input of 1x6x8x16 with top
    // and bottom 1 covers 1x8x8x16, since 6 + 1 + 1 = 8; one of 1x1x1x16 without padding does not,
    // since 1 is not 8.
    return b[0] == s[0] && b[1] == s[1] + padding.mTop + padding.mBottom &&
           b[2] == s[2] + padding.mLeft + padding.mRight &&
           b[3] == s[3] + padding.mFront + padding.mBack;
}

/// The pooling unit's function of a pooling layer's kind.
uint8_t GetPoolMode(const qir::Pool2DBase& layer) {
    switch (layer.GetKind()) {
        case qir::Layer::Kind::AvgPool2DLayer:
            return static_cast<uint8_t>(PoolMode::Average);
        case qir::Layer::Kind::L2Pool2DLayer:
            return static_cast<uint8_t>(PoolMode::L2);
        case qir::Layer::Kind::MaxPool2DLayer:
            return static_cast<uint8_t>(PoolMode::Max);
        case qir::Layer::Kind::MinPool2DLayer:
            return static_cast<uint8_t>(PoolMode::Min);
        case qir::Layer::Kind::Recip2DSumLayer:
            return static_cast<uint8_t>(PoolMode::Recip2DSum);
        case qir::Layer::Kind::RecipSqrtOf2DMeanLayer:
            return static_cast<uint8_t>(PoolMode::RecipSqrtOf2DMean);
        default:
            break;
    }
    // The fatal log must not return, because running on into __builtin_unreachable is undefined
    // behaviour.
    QAVREN_LOG(FATAL) << "Unsupported pooling mode";
    __builtin_unreachable();
}

/// The pooling unit's function of a custom operation, by its name.
uint8_t GetPoolMode(const qir::BackendCustomLayer& layer) {
    struct Named {
        const char* name;
        PoolMode mode;
    };
    static constexpr Named kModes[] = {
        {"Recip2DSum", PoolMode::Recip2DSum},
        {"Recip2DMean", PoolMode::Recip2DMean},
        {"Sqrt2DSum", PoolMode::Sqrt2DSum},
        {"Sqrt2DMean", PoolMode::Sqrt2DMean},
        {"RecipSqrtOf2DSum", PoolMode::RecipSqrtOf2DSum},
        {"RecipSqrtOf2DMean", PoolMode::RecipSqrtOf2DMean},
    };
    // The name has to match an entry exactly; an unknown one ends in the fatal log below.
    for (const Named& named : kModes) {
        if (layer.mOpName == named.name) {
            return static_cast<uint8_t>(named.mode);
        }
    }
    QAVREN_LOG(FATAL) << "Unsupported pooling mode for BackendCustomLayer: " << layer.mOpName;
    __builtin_unreachable();
}

}  // namespace

// Covers two ways of applying per-channel values. The CHW modes describe the second shape only for
// quantised input, and take a coefficient scale from third if there is one; the other modes read
// channel as an ordinary second input, broadcast over X and Y. The record holds pointers to the
// shapes until it is encoded on return, so the arguments only need to live as long as the call.
void EncodeChannelWiseOperation(Command& command, ElwMode mode, const qir::Shape& output,
                                const qir::Tensor& input, const qir::Tensor& channel,
                                const qir::Tensor* third) {
    Engine<ElementWiseEngineImpl> engine(command);
    engine->mInput1Shape = &input.GetShape();
    engine->mOutputShape = &output;
    engine->mElwMode = mode;
    const bool table =
        mode == ElwMode::CHW_ADD || mode == ElwMode::CHW_MUL || mode == ElwMode::CHW_MULADD;
    if (!table) {
        engine->mInput2Shape = &channel.GetShape();
        engine->mBroadcastMode = hardware::BroadcastMode::XY;
        // Returning here still encodes the record, as the engine goes out of scope.
        return;
    }
    if (IsQuantized(input)) {
        engine->mInput2Shape = &channel.GetShape();
        if (third != nullptr) {
            engine->mCoeffScale = third->GetShape().GetQuantParams().GetScale();
        }
    }
}

// Boxes lie one after another, four floats each: index 2 reads values 8 to 11 and needs at least
// 12 of them. Boxes computed at run time are not supported, since the values must be known while
// encoding.
std::array<float, 4> ResizeUtils::GetConstBox(const qir::CropAndResizeLayer& layer,
                                              uint32_t index) {
    const auto* boxes = qir::dyn_cast<qir::Constant>(layer.GetOperand(1));
    QAVREN_CHECK(boxes != nullptr) << "a crop without constant boxes";
    const ArrayRef<float> values = boxes->GetData<float>();
    // Widened to 64 bits because a large index would wrap in 32: 0x40000000 times 4 would come out
    // as 0 and pass the test.
    QAVREN_CHECK(4 * uint64_t{index} + 4 <= values.size()) << "no crop box " << index;
    return {values[4 * index], values[4 * index + 1], values[4 * index + 2], values[4 * index + 3]};
}

Command& CommandEmitter::GetCommand() const {
    return mInfo.GetCommand();
}

// Runs before the operation's own visits, once per command, even when a composite layer holds
// several operations. The Composite flag only selects the FlowEngineImpl overload, which needs the
// composite type to see the sub-layers.
template <bool Composite>
void CrossOpEmitter::Emit(const qir::Layer& layer) {
    IOEngineImpl::BuildFor(mInfo);
    if constexpr (Composite) {
        FlowEngineImpl::BuildFor(mInfo, qir::cast<qir::CompositeLayer>(layer));
    } else {
        FlowEngineImpl::BuildFor(mInfo, layer);
    }
    // Commands read their activations and weights afresh: nothing is kept from the one before.
    Command& command = GetCommand();
    ReuseEngineImpl(command, 0, 0).EncodeImpl();

    // The variable needs its name: it holds the engine until Emit returns, so the tile fields are
    // encoded after the two BuildFor calls below. An unnamed temporary would encode at once.
    const Engine<TileEngineImpl> tile(command, CurrentTiling(mInfo), GetTileCntBatch(mInfo));
    ShrBufEngineImpl::BuildFor(mInfo);
    CfgBufEngineImpl::BuildFor(mInfo);
}

// The template's body is in this source file while CodeGenerator.cpp calls it, so both forms must
// be instantiated here or the link fails.
template void CrossOpEmitter::Emit<true>(const qir::Layer& layer);
template void CrossOpEmitter::Emit<false>(const qir::Layer& layer);

// Fails the generation instead of leaving a command whose operation was never set up.
void SingleOpEmitter::VisitLayer(const qir::Layer& layer) {
    QAVREN_LOG(ERROR)
        << "virtual void qavren::krix::V1_X::SingleOpEmitter::VisitLayer(const qir::Layer &)"
        << " unimplemented " << layer.GetName();
    mGenerator.Fail();
}

// RunEmitter hands over the sub-layers of a composite, never the composite itself, so this is
// reached only when one composite is nested in another.
void SingleOpEmitter::VisitCompositeLayer(const qir::CompositeLayer& layer) {
    QAVREN_LOG(ERROR) << "Invalid sub-op: " << layer.GetName();
    mGenerator.Fail();
}

void SingleOpEmitter::VisitConv2DLayer(const qir::Conv2DLayer& layer) {
    const bool dilated = layer.mDilationRate != NNSize{1, 1};
    ConvEngineImpl engine(GetCommand(), mInfo,
                          dilated ? ConvEngineImpl::Mode::DILATED_CONV : ConvEngineImpl::Mode::CONV,
                          layer.GetFilter()->GetShape(), layer.GetConstBias(),
                          FirstInputInvalidC(mInfo));
    // Padding comes from the current tile and not from the layer, because a tile in the middle of
    // the image may need none at an edge where the whole layer has some. The pad value is the
    // input's zero point, so that padded elements stand for a real 0.
    engine.mPadding = CurrentTiling(mInfo).mEffConvPadding;
    engine.mPadValue = ZeroPoint(*layer.GetInput());
    engine.mDilationRate = layer.mDilationRate;
    // A dilated convolution never uses the one-channel mode, even if the command info allows it;
    // the four-channel mode has no such condition.
    engine.mIs1CHMode = !dilated && mInfo.Is1CHMode();
    engine.mIs4CHMode = mInfo.Is4CHMode();
    FinishConvolution(layer, engine);
}

void SingleOpEmitter::VisitDepthwiseConv2DLayer(const qir::DepthwiseConv2DLayer& layer) {
    const uint32_t multiplier = layer.GetMultiplier();
    ConvEngineImpl engine(
        GetCommand(), mInfo,
        multiplier == 1 ? ConvEngineImpl::Mode::DW : ConvEngineImpl::Mode::DW_1TON,
        layer.GetFilter()->GetShape(), layer.GetConstBias(), FirstInputInvalidC(mInfo));
    if (multiplier != 1) {
        // The field takes eight bits, so the multiplier must not exceed 255.
        engine.mDepthMultiplier = static_cast<uint8_t>(multiplier);
    }
    engine.mPadding = CurrentTiling(mInfo).mEffConvPadding;
    engine.mPadValue = ZeroPoint(*layer.GetInput());
    engine.mDilationRate = layer.mDilationRate;
    FinishConvolution(layer, engine);
}

// Same course as the plain convolution, but the upsampling rate goes in through mDeconvRate and no
// dilation is set.
void SingleOpEmitter::VisitTransposeConv2DVariant(const qir::TransposeConv2DVariant& layer) {
    ConvEngineImpl engine(GetCommand(), mInfo, ConvEngineImpl::Mode::TRANSPOSE_CONV,
                          layer.GetFilter()->GetShape(), layer.GetConstBias(),
                          FirstInputInvalidC(mInfo));
    engine.mPadding = CurrentTiling(mInfo).mEffConvPadding;
    engine.mPadValue = ZeroPoint(*layer.GetInput());
    engine.mDeconvRate = layer.mDeconvRate;
    engine.mIs4CHMode = mInfo.Is4CHMode();
    FinishConvolution(layer, engine);
}

void SingleOpEmitter::VisitFullyConnectedLayer(const qir::FullyConnectedLayer& layer) {
    // The filter shape is normalised first so that the convolution engine can take it. No padding
    // is set, as a fully connected layer has no window to slide.
    ConvEngineImpl engine(GetCommand(), mInfo, ConvEngineImpl::Mode::FC,
                          NormalizeFCWeightShape(layer.GetFilter()->GetShape()),
                          layer.GetConstBias(), FirstInputInvalidC(mInfo));
    const qir::Dimensions& output = layer.GetResult(0)->GetShape().GetDimensions();
    // The rows are the second-to-last output dimension: 32 for an output of 32x1000 as for one of
    // 4x32x1000. A rank below 2 has no such dimension and counts as one row.
    engine.mRowCount = output.GetRank() >= 2 ? output.GetDims()[output.GetRank() - 2] : 1;
    FinishConvolution(layer, engine);
}

// Common path of the activations that need just a mode and at most two limits. No element-wise
// operation is chosen, so the activation works on the first input alone.
void SingleOpEmitter::EncodeActivation(const qir::Layer& layer, ActMode mode, bool withOutput,
                                       float lower, float upper) {
    Engine<ElementWiseEngineImpl> engine(GetCommand());
    FillRecord(*engine, layer, ElwMode::NONE);
    // FillRecord has already set the output shape, so it has to be cleared afterwards; sigmoid,
    // tanh and ELU ask for this.
    if (!withOutput) {
        engine->mOutputShape = nullptr;
    }
    engine->mActMode = mode;
    engine->mActMin = lower;
    engine->mActMax = upper;
}

void SingleOpEmitter::EncodeSingleOperand(const qir::Layer& layer, ElwMode mode) {
    Engine<ElementWiseEngineImpl> engine(GetCommand());
    FillRecord(*engine, layer, mode);
}

void SingleOpEmitter::EncodeTwoTensors(const qir::ElementWiseBase& layer, ElwMode mode) {
    const ci::IOTensor& second = mInfo.GetIOTensor(ci::IORole::SecondInput);
    QAVREN_CHECK(!second.IsEmpty()) << "a two-input command without its second input";
    const ElwPadding padding = ElwPadding::Of(layer);
    // The layer's operands are the views the command reads. The passes that erase a load, a
    // reshape or a dummy convolution point a role at the tensor behind it, whose extents may
    // differ, and leave the view to the role's start and pitch.
    if (!CoversFirstInput(layer.GetInput1()->GetShape(), layer.GetInput2()->GetShape(), padding)) {
        // The unit reads its second input element for element; a broadcast is the legalizer's
        // to resolve, and an unresolved one would give wrong values.
        QAVREN_LOG(ERROR) << "Fail to encode " << layer.GetName()
                          << ": its second input is broadcast";
        mGenerator.Fail();
        return;
    }
    // Created only after the checks, because its destructor encodes: an early return with the
    // engine alive would write a half-filled record.
    Engine<ElementWiseEngineImpl> engine(GetCommand());
    FillRecord(*engine, layer, mode);
    engine->mInput1Shape = &layer.GetInput1()->GetShape();
    // Shape and pitch come from the tensor behind the role, since that is what lies in memory,
    // while the check above used the layer's view. Both are stored as pointers into data that must
    // last until the engine encodes.
    engine->mInput2Shape = &second.mTensor->GetShape();
    engine->mInput2Pitch = &second.mPitch;
    engine->mInput2CFrontInvalid = second.mInvalidC;
    engine->mInput2InvalidX = second.mInvalidX;
    engine->mPadding = padding;
    if (padding.HasPadding()) {
        // Padding around the second input takes that tensor's own zero point, so that the added
        // elements stand for a real 0.
        engine->mPadValue = static_cast<int16_t>(ZeroPoint(*second.mTensor));
    }
}

void SingleOpEmitter::VisitReLULayer(const qir::ReLULayer& layer) {
    EncodeActivation(layer, ActMode::RELU);
}

void SingleOpEmitter::VisitReLU1Layer(const qir::ReLU1Layer& layer) {
    EncodeActivation(layer, ActMode::RELU1, true, -1.0f, 1.0f);
}

// Expressed as a clip with fixed limits, so -2 becomes 0 and 7.5 becomes 6; ReLU1 above has a mode
// of its own but passes its limits as well.
void SingleOpEmitter::VisitReLU6Layer(const qir::ReLU6Layer& layer) {
    EncodeActivation(layer, ActMode::CLIP, true, 0.0f, 6.0f);
}

void SingleOpEmitter::VisitClipLayer(const qir::ClipLayer& layer) {
    EncodeActivation(layer, ActMode::CLIP, true, layer.mFloor, layer.mCeiling);
}

void SingleOpEmitter::VisitSigmoidLayer(const qir::SigmoidLayer& layer) {
    EncodeActivation(layer, ActMode::SIGMOID, false);
}

void SingleOpEmitter::VisitTanhLayer(const qir::TanhLayer& layer) {
    EncodeActivation(layer, ActMode::TANH, false);
}

void SingleOpEmitter::VisitEluLayer(const qir::EluLayer& layer) {
    EncodeActivation(layer, ActMode::ELU, false);
}

void SingleOpEmitter::VisitExpLayer(const qir::ExpLayer& layer) {
    EncodeActivation(layer, ActMode::EXP);
}

// Hard-swish takes the sigmoid's code: its lookup table says what it computes. The reciprocal
// square root has no table of its own; the legalizer makes it a square root and a reciprocal.
void SingleOpEmitter::VisitHardSwishLayer(const qir::HardSwishLayer& layer) {
    EncodeActivation(layer, ActMode::SIGMOID);
}

void SingleOpEmitter::VisitRecipLayer(const qir::RecipLayer& layer) {
    EncodeActivation(layer, ActMode::RCP);
}

void SingleOpEmitter::VisitSqrtLayer(const qir::SqrtLayer& layer) {
    EncodeActivation(layer, ActMode::SQRT);
}

void SingleOpEmitter::VisitAbsLayer(const qir::AbsLayer& layer) {
    EncodeSingleOperand(layer, ElwMode::ABS);
}

void SingleOpEmitter::VisitNegLayer(const qir::NegLayer& layer) {
    EncodeSingleOperand(layer, ElwMode::NEG);
}

void SingleOpEmitter::VisitSquareLayer(const qir::SquareLayer& layer) {
    EncodeSingleOperand(layer, ElwMode::SQUARE);
}

void SingleOpEmitter::VisitPReluLayer(const qir::PReluLayer& layer) {
    Engine<ElementWiseEngineImpl> engine(GetCommand());
    FillRecord(*engine, layer, ElwMode::NONE);
    engine->mActMode = ActMode::PRELU;
    engine->mPosSlope = 1.0f;
    // Only a single alpha fits into the record as the negative slope. With more of them mNegSlope
    // keeps its default here.
    if (layer.GetAlpha()->GetShape().GetDimensions().GetSize() == 1) {
        engine->mNegSlope = elw_helper::GetPReluCoeff(layer).front();
    }
}

void SingleOpEmitter::VisitElementWiseAddLayer(const qir::ElementWiseAddLayer& layer) {
    EncodeTwoTensors(layer, ElwMode::ADD);
}

void SingleOpEmitter::VisitElementWiseSubLayer(const qir::ElementWiseSubLayer& layer) {
    EncodeTwoTensors(layer, ElwMode::SUB);
}

void SingleOpEmitter::VisitElementWiseRSubLayer(const qir::ElementWiseRSubLayer& layer) {
    EncodeTwoTensors(layer, ElwMode::RSUB);
}

void SingleOpEmitter::VisitElementWiseMulLayer(const qir::ElementWiseMulLayer& layer) {
    EncodeTwoTensors(layer, ElwMode::MUL);
}

void SingleOpEmitter::VisitElementWiseMaxLayer(const qir::ElementWiseMaxLayer& layer) {
    EncodeTwoTensors(layer, ElwMode::MAX);
}

void SingleOpEmitter::VisitElementWiseMinLayer(const qir::ElementWiseMinLayer& layer) {
    EncodeTwoTensors(layer, ElwMode::MIN);
}

void SingleOpEmitter::VisitChannelWiseAddLayer(const qir::ChannelWiseAddLayer& layer) {
    // Constant values use the CHW mode; values computed at run time must be read as a second
    // input, which the plain mode does with a broadcast over X and Y. The multiplication below
    // chooses in the same way.
    const bool table = qir::isa<qir::Constant>(layer.GetOperand(1));
    EncodeChannelWiseOperation(GetCommand(), table ? ElwMode::CHW_ADD : ElwMode::ADD,
                               layer.GetResult(0)->GetShape(), *layer.GetOperand(0),
                               *layer.GetOperand(1), nullptr);
}

void SingleOpEmitter::VisitChannelWiseMulLayer(const qir::ChannelWiseMulLayer& layer) {
    const bool table = qir::isa<qir::Constant>(layer.GetOperand(1));
    EncodeChannelWiseOperation(GetCommand(), table ? ElwMode::CHW_MUL : ElwMode::MUL,
                               layer.GetResult(0)->GetShape(), *layer.GetOperand(0),
                               *layer.GetOperand(1), nullptr);
}

// Always takes the CHW mode without asking whether the operands are constant. It is the one caller
// that passes a third operand, whose scale is used when the input is quantised.
void SingleOpEmitter::VisitChannelWiseMulAddLayer(const qir::ChannelWiseMulAddLayer& layer) {
    EncodeChannelWiseOperation(GetCommand(), ElwMode::CHW_MULADD, layer.GetResult(0)->GetShape(),
                               *layer.GetOperand(0), *layer.GetOperand(1), layer.GetOperand(2));
}

// Subtraction, like the reverse form, minimum and maximum below, has no CHW mode in
// EncodeChannelWiseOperation, so even constant values are read as a broadcast second input.
void SingleOpEmitter::VisitChannelWiseSubLayer(const qir::ChannelWiseSubLayer& layer) {
    EncodeChannelWiseOperation(GetCommand(), ElwMode::SUB, layer.GetResult(0)->GetShape(),
                               *layer.GetOperand(0), *layer.GetOperand(1), nullptr);
}

void SingleOpEmitter::VisitChannelWiseRSubLayer(const qir::ChannelWiseRSubLayer& layer) {
    EncodeChannelWiseOperation(GetCommand(), ElwMode::RSUB, layer.GetResult(0)->GetShape(),
                               *layer.GetOperand(0), *layer.GetOperand(1), nullptr);
}

void SingleOpEmitter::VisitChannelWiseMinLayer(const qir::ChannelWiseMinLayer& layer) {
    EncodeChannelWiseOperation(GetCommand(), ElwMode::MIN, layer.GetResult(0)->GetShape(),
                               *layer.GetOperand(0), *layer.GetOperand(1), nullptr);
}

void SingleOpEmitter::VisitChannelWiseMaxLayer(const qir::ChannelWiseMaxLayer& layer) {
    EncodeChannelWiseOperation(GetCommand(), ElwMode::MAX, layer.GetResult(0)->GetShape(),
                               *layer.GetOperand(0), *layer.GetOperand(1), nullptr);
}

// Shared by the pooling layers that have a kind of their own. The mode follows from that kind, so
// a new pooling layer also needs a case in GetPoolMode, or encoding ends in a fatal log.
void SingleOpEmitter::EncodePool2D(const qir::Pool2DBase& layer) {
    PoolingEngineImpl engine(GetCommand());
    engine.mMode = GetPoolMode(layer);
    engine.mGlobal = IsGlobalPoolingOnly(layer, &GetPoolingHWMinMax) ? 1 : 0;
    engine.mFilterSize = layer.mFilterShape;
    engine.mInputZeroPoint = ZeroPoint(*layer.GetInput());
    engine.mOutputType = layer.GetResult(0)->GetShape().GetDataType();
    // Global pooling leaves stride, padding and pad value at their defaults, since one window
    // covers the whole input. Otherwise the padding is that of the current tile.
    if (engine.mGlobal == 0) {
        engine.mStride = layer.mStride;
        engine.mPadding = CurrentTiling(mInfo).mEffPoolPadding;
        engine.mPadValue = ZeroPoint(*layer.GetInput());
    }
    engine.EncodeImpl();
}

void SingleOpEmitter::VisitAvgPool2DLayer(const qir::AvgPool2DLayer& layer) {
    EncodePool2D(layer);
}

void SingleOpEmitter::VisitL2Pool2DLayer(const qir::L2Pool2DLayer& layer) {
    EncodePool2D(layer);
}

void SingleOpEmitter::VisitMaxPool2DLayer(const qir::MaxPool2DLayer& layer) {
    EncodePool2D(layer);
}

void SingleOpEmitter::VisitMinPool2DLayer(const qir::MinPool2DLayer& layer) {
    EncodePool2D(layer);
}

void SingleOpEmitter::VisitRecip2DSumLayer(const qir::Recip2DSumLayer& layer) {
    EncodePool2D(layer);
}

void SingleOpEmitter::VisitRecipSqrtOf2DMeanLayer(const qir::RecipSqrtOf2DMeanLayer& layer) {
    EncodePool2D(layer);
}

// Mirrors EncodePool2D for pooling given as a custom operation. Such a layer is no Pool2DBase, so
// the filter shape and stride come from helper functions and the mode from the operation's name.
void SingleOpEmitter::VisitBackendCustomLayer(const qir::BackendCustomLayer& layer) {
    PoolingEngineImpl engine(GetCommand());
    engine.mMode = GetPoolMode(layer);
    engine.mGlobal = IsGlobalPoolingOnly(layer, 1, 8) ? 1 : 0;
    engine.mFilterSize = GetFilterShape(layer);
    engine.mInputZeroPoint = ZeroPoint(*layer.GetOperand(0));
    engine.mOutputType = layer.GetResult(0)->GetShape().GetDataType();
    if (engine.mGlobal == 0) {
        engine.mStride = GetStride(layer);
        engine.mPadding = CurrentTiling(mInfo).mEffPoolPadding;
        engine.mPadValue = ZeroPoint(*layer.GetOperand(0));
    }
    engine.EncodeImpl();
}

// The scales are those computed for the current tile, not derived from the layer here. kInvalidBox
// tells the engine that there is no crop.
void SingleOpEmitter::VisitResizeLayer(const qir::ResizeLayer& layer) {
    const ResizeScale& scale = CurrentTiling(mInfo).mResizeScale;
    const Engine<ResizeEngineImpl> engine(GetCommand(), mInfo.GetOwner()->GetKind(), mInfo,
                                          mInfo.mInputShape, scale.width, scale.height, layer.mMode,
                                          ResizeEngineImpl::kInvalidBox);
}

void SingleOpEmitter::VisitCropAndResizeLayer(const qir::CropAndResizeLayer& layer) {
    const ResizeScale& scale = CurrentTiling(mInfo).mResizeScale;
    // The crop chooses its interpolation itself: no resize layer of the command says it.
    Engine<ResizeEngineImpl> engine(GetCommand(), mInfo.GetOwner()->GetKind(), mInfo,
                                    mInfo.mInputShape, scale.width, scale.height,
                                    qir::ResizeLayer::Mode::BILINEAR,
                                    ResizeUtils::GetConstBox(layer, mInfo.mCropIdx));
    // Replaces the mode that follows from the BILINEAR argument above; this works because the
    // engine encodes only at the end of the visit. Each command handles a single box, the one at
    // mCropIdx.
    engine->mEngineMode = static_cast<uint8_t>(layer.mMode == qir::CropAndResizeLayer::Mode::NEAREST
                                                   ? PoolMode::NearestAligned
                                                   : PoolMode::Bilinear);
    engine->mCrop = 1;
}

void SingleOpEmitter::VisitTransposeLayer(const qir::TransposeLayer& layer) {
    // Otherwise no transpose fields are written and the visit still counts as a success.
    if (TransposeEngineHelper::HasTransOnTnps(layer)) {
        TransposeEngineImpl(GetCommand(), mInfo).EncodeImpl();
    }
}

// Last step of the four convolution visits: it encodes the engine, so a field set after this call
// would be lost.
void SingleOpEmitter::FinishConvolution(const qir::ConvolutionBase& layer, ConvEngineImpl& engine) {
    // A weight computed at run time is no Constant, so the cast below would not hold, and there is
    // no prepared filter to look up.
    if (!layer.HasDynamicWeight()) {
        const TargetFilter& filter =
            TargetFilter::Get(*qir::cast<qir::Constant>(layer.GetFilter()));
        // A weight header exists only for a compressed filter, and only then are the flag and the
        // pivot set.
        if (filter.mWtHeader != nullptr) {
            engine.mCompressed = 1;
            engine.mPivot = filter.mPivot;
        }
    }
    SetupQuantEngine(layer);
    engine.EncodeImpl();
}

void SingleOpEmitter::SetupQuantEngine(const qir::ConvolutionBase& layer) {
    // One quantised side is enough: a float input with a quantised output still needs the
    // quantisation fields. Only when both are unquantised is the engine left out.
    if (!IsQuantized(*layer.GetResult(0)) && !IsQuantized(*layer.GetInput())) {
        return;
    }
    // Encoded as this function returns, hence before the convolution engine's own EncodeImpl.
    const Engine<QuantEngineImpl> quant(GetCommand(), mInfo);
}

}  // namespace qavren::krix::V1_X
