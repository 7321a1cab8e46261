#include "qavren/proprietary/krix/codegen/PoolingEngine.h"

#include <bit>
#include <cmath>

#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/codegen/Engine.h"
#include "qavren/proprietary/krix/command/Command.h"
#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "qavren/proprietary/krix/info/FindLayer.h"
#include "qavren/proprietary/krix/info/HardwareData.h"

namespace qavren::krix::V1_X {
namespace {

/// Output blocks of a global pooling, and of any other.
constexpr uint8_t kGlobalBlockShape = 3;
constexpr uint8_t kWindowBlockShape = 0;

/// The resize unit's fixed-point values have 23 fractional bits.
constexpr double kFixedOne = 8388608.0;  // 2^23

bool IsFloatingPoint(qir::DataType type) {
    return type.GetKind() >= qir::DataType::Float16 && type.GetKind() <= qir::DataType::DLFloat16;
}

/// `value` in 23 fractional bits, cut toward zero; a negative value in two's complement.
uint64_t ToFixed(double value) {
    return static_cast<uint64_t>(static_cast<int64_t>(std::trunc(value * kFixedOne)));
}

uint64_t High4(uint64_t fixed) {
    return (fixed >> 32) & 0xF;
}

uint32_t Low32(uint64_t fixed) {
    return static_cast<uint32_t>(fixed);
}

}  // namespace

uint64_t PoolRecip::Compute(uint32_t width, uint32_t height, uint32_t unitSize) {
    const int exponent = unitSize == 1 ? 26 : 34;
    const double reciprocal = std::ldexp(1.0, exponent) / (static_cast<double>(width) * height);
    const auto rounded = static_cast<uint64_t>(std::round(reciprocal));
    return unitSize == 1 ? rounded * 256 : rounded;
}

void PoolingEngineImpl::EncodeGlobal() {
    const uint64_t reciprocal =
        PoolRecip::Compute(mFilterSize.width, mFilterSize.height, GetTargetUnitSize(mOutputType));
    uint64_t subtrahend = 0;
    uint64_t leftShift = 0;
    if (IsFloatingPoint(mOutputType)) {
        const int zeros = std::countl_zero(reciprocal);
        subtrahend = static_cast<uint64_t>((zeros + 51) % 64);
        leftShift = static_cast<uint64_t>(((zeros - 29) % 32 + 32) % 32);
    }
    mCommand.Set(RegFieldId::PoolFp16Subamt, subtrahend);
    mCommand.Set(RegFieldId::PoolFp16Lsh, leftShift);
    mCommand.Set(RegFieldId::PoolRecipB33ToB32, (reciprocal >> 32) & 0x3);
    WriteRegisterIfNonZero(mCommand, RegId::PoolFunc2,
                           {{RegFieldId::PoolRecipB31ToB0, Low32(reciprocal)}});
    mFilterSize = {0, 0};
}

bool PoolingEngineImpl::EncodeImpl() {
    uint8_t blockShape = kWindowBlockShape;
    bool padded = false;
    if (mGlobal != 0) {
        EncodeGlobal();
        blockShape = kGlobalBlockShape;
    } else if (mPadding.HasPadding()) {
        WriteRegisterIfNonZero(mCommand, RegId::PoolPad,
                               {{RegFieldId::PoolPadLeft, mPadding.left},
                                {RegFieldId::PoolPadRight, mPadding.right},
                                {RegFieldId::PoolPadTop, mPadding.top},
                                {RegFieldId::PoolPadBottom, mPadding.bottom},
                                {RegFieldId::PoolPadValue, mPadValue}});
        padded = true;
    }
    WriteRegisterIfNonZero(mCommand, RegId::PoolFunc0,
                           {{RegFieldId::PoolFunc, mMode},
                            {RegFieldId::PoolSizeW, mFilterSize.width},
                            {RegFieldId::PoolSizeH, mFilterSize.height},
                            {RegFieldId::PoolStrideW, mStride.width},
                            {RegFieldId::PoolStrideH, mStride.height},
                            {RegFieldId::PoolHistEn, 0},
                            {RegFieldId::PoolOblkShape, blockShape},
                            {RegFieldId::PoolZeroPoint, static_cast<uint8_t>(mInputZeroPoint)},
                            {RegFieldId::PoolGbl, mGlobal}});
    return padded;
}

ResizeEngineImpl::ResizeEngineImpl(Command& command, compiler::TargetId::Kind kind,
                                   const ci::CommandInfo& info, const CommandShape& inputShape,
                                   double horizontalScale, double verticalScale,
                                   qir::ResizeLayer::Mode mode, const Box& box)
    : mCommand(command),
      mInfo(info),
      mInputShape(inputShape),
      mHorizontalScale(horizontalScale),
      mVerticalScale(verticalScale),
      mKind(kind),
      mEngineMode(0),
      mBox(box) {
    mEngineMode = GetResizeEngineMode(mode);
}

uint8_t ResizeEngineImpl::GetResizeEngineMode(qir::ResizeLayer::Mode mode) const {
    if (mode == qir::ResizeLayer::Mode::BILINEAR) {
        return static_cast<uint8_t>(PoolMode::Bilinear);
    }
    const auto* resize = FindFirstQIRLayer<qir::ResizeLayer>(mInfo.mLayer);
    if (resize != nullptr && resize->mAlignCorners) {
        return static_cast<uint8_t>(PoolMode::NearestAligned);
    }
    if (mKind == compiler::TargetId::KRIX_1_5) {
        QAVREN_LOG(FATAL) << "KRIX1.5 doesn't support ResizeNearest with align_corners=false";
    }
    return static_cast<uint8_t>(PoolMode::NearestUnaligned);
}

std::pair<float, float> ResizeEngineImpl::CalculateScaledLayerStart(float horizontalScale,
                                                                    float verticalScale) const {
    constexpr float kUnit = 1.0f / 8388608.0f;  // 2^-23
    if (mCrop == 0) {
        return {kUnit * horizontalScale, kUnit * verticalScale};
    }
    // The product is taken in single precision, the sum in double and then rounded: a start on
    // a whole input coordinate keeps no fraction.
    const auto start = [](float fraction, uint32_t extent) {
        const float product = fraction * static_cast<float>(extent - 1);
        const auto sum = static_cast<float>(double{kUnit} + double{product});
        return sum - std::trunc(sum);
    };
    return {start(mBox[1], mInputShape.mW), start(mBox[0], mInputShape.mH)};
}

bool ResizeEngineImpl::Encode() {
    if (mEngineMode != 0) {
        mCommand.SetRegister(
            RegId::PoolFunc0,
            ComposeRegister(RegId::PoolFunc0, {{RegFieldId::PoolFunc, mEngineMode}}));
    }
    mCommand.Set(RegFieldId::SblBlkShape, 0);

    const uint64_t tileX = ToFixed(mHorizontalScale);
    const uint64_t tileY = ToFixed(mVerticalScale);
    mCommand.Set(RegFieldId::BilinearSfxTileB35ToB32, High4(tileX));
    mCommand.Set(RegFieldId::BilinearSfyTileB35ToB32, High4(tileY));
    WriteRegisterIfNonZero(mCommand, RegId::PoolFunc6,
                           {{RegFieldId::BilinearSfxTileB31ToB0, Low32(tileX)}});
    WriteRegisterIfNonZero(mCommand, RegId::PoolFunc7,
                           {{RegFieldId::BilinearSfyTileB31ToB0, Low32(tileY)}});

    const auto [startX, startY] = CalculateScaledLayerStart(static_cast<float>(mHorizontalScale),
                                                            static_cast<float>(mVerticalScale));
    const uint64_t layerX = ToFixed(startX);
    const uint64_t layerY = ToFixed(startY);
    mCommand.Set(RegFieldId::BilinearSfxLayerStartB35ToB32, High4(layerX));
    mCommand.Set(RegFieldId::BilinearSfyLayerStartB35ToB32, High4(layerY));
    WriteRegisterIfNonZero(mCommand, RegId::PoolFunc4,
                           {{RegFieldId::BilinearSfxLayerStartB31ToB0, Low32(layerX)}});
    WriteRegisterIfNonZero(mCommand, RegId::PoolFunc5,
                           {{RegFieldId::BilinearSfyLayerStartB31ToB0, Low32(layerY)}});
    return true;
}

bool TransposeEngineImpl::EncodeImpl() {
    mCommand.Set(RegFieldId::TnpsFunc, 1);
    mCommand.Set(RegFieldId::TnpsOblkShape, 0);
    return true;
}

bool ReuseEngineImpl::EncodeImpl() {
    mCommand.Set(RegFieldId::WtReuse, mWeightReuse);
    mCommand.Set(RegFieldId::ActiReuse, mActivationReuse);
    return true;
}

}  // namespace qavren::krix::V1_X
