/*
 * Turns one command's description into register fields: the mode of a space, depth or batch
 * rearrangement, the input, output and store shapes, and the input and output pitches. BuildFor
 * makes a short-lived encoder whose constructor gathers these values, with height and width
 * already exchanged where the command transposes on load or store. EncodeImpl then writes them
 * through the encoder's reference to the command. When a reshape is to be settled later, marks
 * take the place of the output strides and of the stored width and channels.
 */
#include "qavren/proprietary/krix/codegen/IOEngine.h"

#include <utility>

#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/codegen/Engine.h"
#include "qavren/proprietary/krix/info/HardwareData.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/DataMovementLayers.h"

namespace qavren::krix::V1_X {
namespace {

/// What a reshape-postprocessed command stores its output with: the pitch registers then hold
/// these marks, and the reshape is patched in later.
constexpr uint32_t kReshapeMark = 0x8000;

enum SteTensorMode : uint32_t { kSpaceToDepth = 1, kDepthToSpace = 2, kSpaceToBatch = 3 };

/// The block size of a space-to-batch layer: below 16, the width of its field.
uint32_t GetBlockSize(const qir::SpaceToBatchLayer& layer) {
    const int32_t blockSize = qir::cast<qir::Value>(layer.GetOperand(1))->GetData<int32_t>()[0];
    // The test runs on the signed value, before the conversion to unsigned, so a negative size is
    // caught as well: 15 passes, 16 and -1 do not.
    QAVREN_CHECK(blockSize >= 0 && blockSize < 16) << "a block size of " << blockSize;
    return static_cast<uint32_t>(blockSize);
}

/// The view of `pitch` that a transpose on load or store takes.
CommandPitch Transposed(CommandPitch pitch, bool transpose) {
    if (transpose) {
        // The flag is toggled rather than set, so a pitch that was already swapped returns to its
        // plain order.
        pitch.mSwapWC = pitch.mSwapWC != 0 ? 0 : 1;
    }
    return pitch;
}

CommandShape Transposed(CommandShape shape, bool transpose) {
    if (transpose) {
        std::swap(shape.mH, shape.mW);
    }
    return shape;
}

}  // namespace

// The plane is the product of the three strides and the batch step, in elements, kept to 32 bits.
// Strides of 10 by 8 with 16 channels and a step of 1 give 1280. A step of -1 wraps to 0xFFFFFB00,
// which ComputeBatchPitch reads back as -1280. A pitch without strides falls back on a default
// one.
PitchQuantities GetPitchQuantities(const CommandPitch& pitch) {
    const qir::Pitch strides = pitch.mStrides.value_or(qir::Pitch());
    const auto plane = static_cast<uint32_t>(strides.channel * strides.width * strides.height *
                                             static_cast<uint32_t>(pitch.BatchStep()));
    return {plane, static_cast<uint32_t>(pitch.GetWidth()),
            static_cast<uint32_t>(pitch.GetChannel())};
}

uint64_t ComputeBatchPitch(qir::DataType type, const CommandPitch& pitch) {
    // Going through int32_t first restores the sign that the unsigned plane lost; widening it
    // directly would turn a backward step into a huge forward one. With two-byte elements, -1280
    // becomes -2560 bytes.
    const auto plane = static_cast<int64_t>(static_cast<int32_t>(GetPitchQuantities(pitch).plane));
    return static_cast<uint64_t>(plane) * GetTargetUnitSize(type);
}

void IOEngineImpl::BuildFor(const ci::CommandInfo& info) {
    IOEngineImpl(info.GetCommand(), info).EncodeImpl();
}

// The store shape is taken as it is, without the exchange that a transpose on store applies to the
// output shape and pitch. The invalid channel and column counts come from the first input alone.
IOEngineImpl::IOEngineImpl(Command& command, const ci::CommandInfo& info)
    : mCommand(command),
      mInputShape(Transposed(info.mInputShape, info.mTransOnLoad != 0)),
      mOutputShape(Transposed(info.mOutputShape, info.mTransOnStore != 0)),
      mStoreShape(info.mStoreShape),
      mInputPitch(Transposed(info.GetIOTensor(ci::IORole::Input).mPitch, info.mTransOnLoad != 0)),
      mOutputPitch(
          Transposed(info.GetIOTensor(ci::IORole::Output).mPitch, info.mTransOnStore != 0)),
      mLayer(info.GetLayer()),
      mInvalidC(info.GetIOTensor(ci::IORole::Input).mInvalidC),
      mInvalidX(info.GetIOTensor(ci::IORole::Input).mInvalidX),
      mReshapePostprocessed(info.mReshapePostprocessed) {}

bool IOEngineImpl::EncodeImpl() {
    EncodeSTE4C1C(mLayer);
    EncodeInputShape(mInputShape);
    EncodeOutputShape(mOutputShape);
    EncodeStoreShape(mStoreShape);
    EncodeInputPitch(mInputShape.mDataType, mInputPitch);
    EncodeOutputPitch(mOutputShape.mDataType, mOutputPitch);
    return true;
}

// The mode goes by the command's layer itself; a composite's sub-layers are not searched here. For
// a layer of another kind the register is not touched.
void IOEngineImpl::EncodeSTE4C1C(const qir::Layer& layer) {
    if (qir::isa<qir::SpaceToDepthLayer>(&layer)) {
        mCommand.SetRegister(
            RegId::SteFunc,
            ComposeRegister(RegId::SteFunc, {{RegFieldId::Ste4C1CTensorMode, kSpaceToDepth}}));
    } else if (qir::isa<qir::DepthToSpaceLayer>(&layer)) {
        mCommand.SetRegister(
            RegId::SteFunc,
            ComposeRegister(RegId::SteFunc, {{RegFieldId::Ste4C1CTensorMode, kDepthToSpace}}));
    } else if (const auto* spaceToBatch = qir::dyn_cast<qir::SpaceToBatchLayer>(&layer)) {
        mCommand.SetRegister(
            RegId::SteFunc,
            ComposeRegister(RegId::SteFunc,
                            {{RegFieldId::Ste4C1CTensorMode, kSpaceToBatch},
                             {RegFieldId::Ste4C1CBatch, GetBlockSize(*spaceToBatch)}}));
    }
}

void IOEngineImpl::EncodeInputShape(const CommandShape& shape) {
    WriteRegisterIfNonZero(
        mCommand, RegId::InputActiShape0,
        {{RegFieldId::InputActiNSize, shape.mN}, {RegFieldId::InputActiHSize, shape.mH}});
    // The columns and, below, the channels read only for the sake of alignment share a register
    // with the size they belong to, so both values must be written in one go.
    WriteRegisterIfNonZero(mCommand, RegId::InputActiShape1,
                           {{RegFieldId::InputActiWSize, shape.mW},
                            {RegFieldId::Input1StActi1C4CInvalidXSize, mInvalidX}});
    WriteRegisterIfNonZero(mCommand, RegId::InputActiShape2,
                           {{RegFieldId::Input1StActiCFrontInvalidSize, mInvalidC},
                            {RegFieldId::InputActiCSize, shape.mC}});
}

void IOEngineImpl::EncodeOutputShape(const CommandShape& shape) {
    WriteRegisterIfNonZero(
        mCommand, RegId::Output0ActiShape,
        {{RegFieldId::OutputActiNSize, shape.mN}, {RegFieldId::OutputActiOhSize, shape.mH}});
    WriteRegisterIfNonZero(mCommand, RegId::Output1ActiShape,
                           {{RegFieldId::OutputActiOwSize, shape.mW},
                            {RegFieldId::OutputActiKSize, shape.mC & 0xFFFFu}});
}

void IOEngineImpl::EncodeStoreShape(const CommandShape& shape) {
    // A store shape with an invalid data type means that no reshape was folded into the command. A
    // command marked for later patching goes on all the same, as its store shape is not needed.
    if (mReshapePostprocessed == 0 && shape.mDataType.GetKind() == qir::DataType::Invalid) {
        return;
    }
    mCommand.Set(RegFieldId::SteReshapeEn, 1);
    const bool marked = mReshapePostprocessed != 0;
    mCommand.SetRegister(
        RegId::ThreeReshapeFunc,
        ComposeRegister(RegId::ThreeReshapeFunc,
                        {{RegFieldId::OactiWReshape, marked ? kReshapeMark : shape.mW},
                         {RegFieldId::OactiCReshape, marked ? kReshapeMark : shape.mC & 0xFFFFu}}));
}

// Plane, width and channel are written in elements, but the batch pitch in bytes. Its cut to 32
// bits keeps a negative pitch in two's complement form.
void IOEngineImpl::EncodeInputPitch(qir::DataType type, const CommandPitch& pitch) {
    const PitchQuantities quantities = GetPitchQuantities(pitch);
    const auto batchPitch = static_cast<uint32_t>(ComputeBatchPitch(type, pitch));
    WriteRegisterIfNonZero(mCommand, RegId::InputActiPitch0,
                           {{RegFieldId::InputActiPitchHSize, quantities.plane}});
    WriteRegisterIfNonZero(mCommand, RegId::InputActiPitch1,
                           {{RegFieldId::InputActiPitchWSize, quantities.width}});
    WriteRegisterIfNonZero(mCommand, RegId::InputActiPitch2,
                           {{RegFieldId::InputActiPitchCSize, quantities.channel}});
    WriteRegisterIfNonZero(mCommand, RegId::InputActi0BatchPitch,
                           {{RegFieldId::InputActi1BatchPitchSize, batchPitch}});
}

void IOEngineImpl::EncodeOutputPitch(qir::DataType type, const CommandPitch& pitch) {
    CommandPitch stored = pitch;
    if (mReshapePostprocessed != 0) {
        // Width and channel strides become marks and the height 1, so the plane is 0x8000 * 0x8000
        // = 0x40000000 times the batch step. The unit multiplier and the cleared swap keep the
        // command's own scaling and transposition out of the marked values.
        stored.mStrides = qir::Pitch{kReshapeMark, 1, kReshapeMark};
        stored.mMultiplier = NNMultiplier{1, 1, 1};
        stored.mSwapWC = 0;
    }
    const PitchQuantities quantities = GetPitchQuantities(stored);
    // This takes the real pitch, not the marked copy, so the batch register holds its final value
    // even when the other three wait for the patch.
    const auto batchPitch = static_cast<uint32_t>(ComputeBatchPitch(type, pitch));
    WriteRegisterIfNonZero(mCommand, RegId::Output0ActiPitch,
                           {{RegFieldId::Output0ActiPitchOhSize, quantities.plane}});
    WriteRegisterIfNonZero(mCommand, RegId::Output1ActiPitch,
                           {{RegFieldId::Output1ActiPitchOwSize, quantities.width}});
    WriteRegisterIfNonZero(mCommand, RegId::Output2ActiPitch,
                           {{RegFieldId::Output2ActiPitchOcSize, quantities.channel}});
    WriteRegisterIfNonZero(mCommand, RegId::OutputActiBatchPitch,
                           {{RegFieldId::OutputActiBatchPitchSize, batchPitch}});
}

}  // namespace qavren::krix::V1_X
