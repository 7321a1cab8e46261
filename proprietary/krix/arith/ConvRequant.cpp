#include "qavren/proprietary/krix/arith/ConvRequant.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <tuple>

#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/arith/FixedPoint.h"

namespace qavren::krix::conv_rqu {
namespace {

// (2^31 - 1) / 2^30: the largest multiplier that a late kind encodes.
constexpr double kLargestMultiplier = 1.9999999990686774;

bool IsEightBit(qir::DataType type) {
    return type.GetKind() == qir::DataType::UInt8 || type.GetKind() == qir::DataType::Int8;
}

/// UInt8, and Int8 with a zero point in use.
bool NeedsZeroPointCheck(qir::DataType type) {
    return type.GetKind() == qir::DataType::UInt8 ||
           (type.GetKind() == qir::DataType::Int8 && type.IsAsymmetric());
}

/// Whether a is b within five units of the last place relative, or absolutely below the least
/// normal value.
template <typename Real>
bool IsAlmostEqual(Real a, Real b) {
    const Real difference = std::fabs(a - b);
    return difference < std::numeric_limits<Real>::min() ||
           difference < 5 * std::numeric_limits<Real>::epsilon() * std::fabs(a + b);
}

}  // namespace

RequantBase::RequantBase(TargetId::Kind kind, qir::DataType output, float inputScale,
                         float weightScale, float outputScale)
    : mKind(kind),
      mOutputType(output),
      mInputScale(inputScale),
      mWeightScale(weightScale),
      mOutputScale(outputScale) {}

void RequantBase::FixMultiplier(double& m, int& e, double lo, double hi, bool excludeHigh) {
    if (!std::isfinite(m) || (m < lo && m <= 0)) {
        return;
    }
    if (m < lo) {
        while (m < lo) {
            m *= 2;
            --e;
        }
        return;
    }
    if (m > hi) {
        while (m > hi) {
            m /= 2;
            ++e;
        }
        return;
    }
    if (IsAlmostEqual(m, lo)) {
        m = std::nextafter(m, std::numeric_limits<double>::infinity());
    } else if (excludeHigh && IsAlmostEqual(m, hi)) {
        m = std::nextafter(m, -std::numeric_limits<double>::infinity());
    }
}

void RequantBase::FixShift(double& m, int& e, int lo, int hi) {
    if (e < lo) {
        while (e < lo) {
            m /= 2;
            ++e;
        }
        return;
    }
    while (e > hi) {
        m *= 2;
        --e;
    }
}

void RequantBase::FixOverflow(double& m, int& e) const {
    if (!IsLate()) {
        return;
    }
    if (e < -32) {
        e = -32;
        m = 0.5;
    } else if (e >= 16) {
        e = 15;
        m = kLargestMultiplier;
    }
}

std::pair<int32_t, int32_t> RequantBase::Round(double m, int e) {
    if (m == 0.0 && e == 0) {
        return {0, 0};
    }
    constexpr int64_t kOne = int64_t{1} << 31;
    const int64_t quantized = RoundToInt64(m * static_cast<double>(kOne));
    if (quantized > kOne) {
        QAVREN_LOG(INFO) << "Multiplier is out of range, may exist accuracy issue !";
    } else if (e >= -31 && quantized != kOne) {
        return {LowWord(quantized), -e};
    }
    return {LowWord(quantized / 2), -e - 1};
}

bool RequantBase::IsLegalRquShift(int32_t shift) const {
    if (!IsLate()) {
        return shift >= 0 && shift <= 31;
    }
    const int32_t lowest = IsEightBit(mOutputType) ? -7 : -15;
    return shift >= lowest && shift <= 31;
}

bool RequantBase::LessThenAlmostEqual(float a, float b) {
    return a < b || IsAlmostEqual(a, b);
}

bool RequantBase::GreaterThanAlmostEqual(float a, float b) {
    return a > b || IsAlmostEqual(a, b);
}

Requant2I::Requant2I(TargetId::Kind kind, qir::DataType output, float inputScale, float weightScale,
                     float outputScale, int32_t zeroPoint)
    : RequantBase(kind, output, inputScale, weightScale, outputScale), mZeroPoint(zeroPoint) {}

bool Requant2I::IsLegalAsymQ8Offset() const {
    if (mOutputType.GetKind() == qir::DataType::UInt8) {
        return mZeroPoint >= 0 && mZeroPoint <= 255;
    }
    return mZeroPoint >= -128 && mZeroPoint <= 127;
}

RequantI2I::RequantI2I(TargetId::Kind kind, qir::DataType output, float inputScale,
                       float weightScale, float outputScale, int32_t zeroPoint)
    : Requant2I(kind, output, inputScale, weightScale, outputScale, zeroPoint),
      mMaxExponent(IsLateKind(kind) ? 15 : 0) {
    Compute();
}

std::pair<double, int> RequantI2I::Fixup() const {
    auto [m, e] = UnroundedMultiplier(static_cast<float>(mInputScale),
                                      static_cast<float>(mWeightScale), mOutputScale);
    if (e < -32 || e > mMaxExponent) {
        if (IsLate()) {
            FixOverflow(m, e);
        } else {
            FixShift(m, e, -32, 0);
        }
    } else if (!(m > 0 && m <= 2)) {
        FixMultiplier(m, e, 0, 2, false);
    }
    return {m, e};
}

void RequantI2I::Compute() {
    mFixed = Fixup();
    std::tie(mMultiplier, mShift) = Round(mFixed.first, mFixed.second);
}

std::array<int32_t, 3> RequantI2I::Get() const {
    return {mMultiplier, mShift, mZeroPoint};
}

bool RequantI2I::IsLegal() const {
    const auto [m, e] = mFixed;
    return m > 0 && m <= 2 && e >= -32 && e <= mMaxExponent && IsLegalRquShift(mShift) &&
           (!NeedsZeroPointCheck(mOutputType) || IsLegalAsymQ8Offset());
}

RequantF2I::RequantF2I(TargetId::Kind kind, qir::DataType output, float inputScale,
                       float weightScale, float outputScale, int32_t zeroPoint)
    : Requant2I(kind, output, inputScale, weightScale, outputScale, zeroPoint) {
    Compute();
}

std::pair<double, int> RequantF2I::Fixup() const {
    auto [m, e] = UnroundedMultiplier(static_cast<float>(mInputScale),
                                      static_cast<float>(mWeightScale), mOutputScale);
    if (!(m > 0 && m <= 2)) {
        FixMultiplier(m, e, 0, 2, false);
    } else if (e < -127 || e > 127) {
        FixShift(m, e, -127, 127);
    }
    return {m, e};
}

void RequantF2I::Compute() {
    mFixed = Fixup();
    std::tie(mMultiplier, mShift) = Round(mFixed.first, mFixed.second);
}

std::array<int32_t, 3> RequantF2I::Get() const {
    const int32_t biased = 151 + static_cast<int8_t>(mShift);
    return {mMultiplier, biased > 276 ? 276 : biased, mZeroPoint};
}

bool RequantF2I::IsLegal() const {
    const auto [m, e] = mFixed;
    const double ratio = mInputScale * mWeightScale / mOutputScale;
    return m > 0 && m <= 2 && e >= -127 && e <= 127 && ratio > std::ldexp(1.0, -131) &&
           (!NeedsZeroPointCheck(mOutputType) || IsLegalAsymQ8Offset());
}

RequantI2F::RequantI2F(TargetId::Kind kind, qir::DataType output, float inputScale,
                       float weightScale, float outputScale, bool fixedFirstStage)
    : RequantBase(kind, output, inputScale, weightScale, outputScale),
      mFixedFirstStage(fixedFirstStage),
      mFirstStageFactor(fixedFirstStage ? 1.0f / 256 : weightScale),
      mSecondStageFactor(fixedFirstStage ? weightScale * 256 : outputScale) {
    Compute();
}

RequantI2F::Stages RequantI2F::ComputeStages() const {
    auto [m1, e1] =
        UnroundedMultiplier(static_cast<float>(mInputScale), mFirstStageFactor, mOutputScale);
    if (IsLate() && e1 < -32) {
        e1 = -32;
        m1 = 0.5;
    } else if (IsLate() && e1 > 15) {
        e1 = 15;
        m1 = kLargestMultiplier;
    }
    auto [m2, e2] = UnroundedMultiplier(mSecondStageFactor, static_cast<float>(m1), 1.0);
    FixMultiplier(m2, e2, 1, 2, true);
    return {m2, e2, e1};
}

void RequantI2F::Compute() {
    const Stages stages = ComputeStages();
    std::tie(mMultiplier, mShift) = Round(stages.m2 * 0.5, stages.e2);
    mFirstStageExponent = stages.e1;
}

std::array<int32_t, 3> RequantI2F::Get() const {
    return {mMultiplier, 27 - static_cast<int8_t>(mShift),
            static_cast<int8_t>(-mFirstStageExponent)};
}

bool RequantI2F::IsLegal() const {
    const Stages stages = ComputeStages();
    const float m2 = static_cast<float>(stages.m2);
    const int32_t secondLimit = IsLate() ? 174 : 191;
    const int32_t firstLimit = IsLate() ? 48 : 32;
    return LessThenAlmostEqual(1, m2) && GreaterThanAlmostEqual(2, m2) && stages.e2 + 110 >= 0 &&
           stages.e2 + 110 < secondLimit && mFirstStageExponent + 31 >= 0 &&
           mFirstStageExponent + 31 < firstLimit && IsLegalRquShift(-mFirstStageExponent);
}

}  // namespace qavren::krix::conv_rqu
