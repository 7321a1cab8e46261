#pragma once

// How a convolution's accumulator is rescaled to its output: the fixed-point multiplier and
// shift of each direction of conversion, the repairs of values just outside the encodable ranges,
// and whether the hardware of a target kind can encode them. The layer verifier and the encoders
// both construct these rules, so that they cannot disagree.

#include <array>
#include <cstdint>
#include <utility>

#include "qavren/qir/DataType.h"
#include "qavren/target/TargetId.h"

namespace qavren::krix::conv_rqu {

using compiler::TargetId;

/// Kinds below KRIX 2.0 share narrower register ranges.
constexpr bool IsLateKind(TargetId::Kind kind) {
    return kind >= TargetId::KRIX_2_0;
}

/// A rescaling rule. Scales are positive; a constructed rule always holds its values.
class RequantBase {
public:
    virtual ~RequantBase() = default;

    /// The three register values of the rule.
    virtual std::array<int32_t, 3> Get() const = 0;

    /// Whether the values fit the hardware of the rule's target kind.
    virtual bool IsLegal() const = 0;

    /// Whether the multiplier stage is needed.
    virtual bool GetConvRquUseScale() const = 0;

    /// Recomputes and stores the multiplier and the shift.
    virtual void Compute() = 0;

    int32_t GetMultiplier() const { return mMultiplier; }
    int32_t GetShift() const { return mShift; }

protected:
    RequantBase(TargetId::Kind kind, qir::DataType output, float inputScale, float weightScale,
                float outputScale);

    bool IsLate() const { return IsLateKind(mKind); }

    /// Moves m into [lo, hi] keeping m x 2^e. A value found at lo, within a tolerance, moves to
    /// the next double above it; one at hi to the next below only when `excludeHigh` is set.
    /// A value that doubling or halving cannot bring into range (0 below a positive lo, a
    /// negative value, one not finite) is left as it is: such a rule is illegal.
    static void FixMultiplier(double& m, int& e, double lo, double hi, bool excludeHigh);

    /// Moves e into [lo, hi] keeping m x 2^e.
    static void FixShift(double& m, int& e, int lo, int hi);

    /// Late kinds clamp an exponent below -32 or from 16 to the nearest encodable value.
    void FixOverflow(double& m, int& e) const;

    /// The Q31 multiplier and right shift of m x 2^e.
    static std::pair<int32_t, int32_t> Round(double m, int e);

    bool IsLegalRquShift(int32_t shift) const;

    static bool LessThenAlmostEqual(float a, float b);
    static bool GreaterThanAlmostEqual(float a, float b);

    TargetId::Kind mKind;
    qir::DataType mOutputType;
    double mInputScale;
    double mWeightScale;
    double mOutputScale;
    int32_t mMultiplier = 0;
    int32_t mShift = 0;
};

/// The rules whose output is an integer, with its zero point.
class Requant2I : public RequantBase {
protected:
    Requant2I(TargetId::Kind kind, qir::DataType output, float inputScale, float weightScale,
              float outputScale, int32_t zeroPoint);

    /// Whether the zero point fits the output's 8-bit type: [0, 255] for UInt8, else
    /// [-128, 127].
    bool IsLegalAsymQ8Offset() const;

    int32_t mZeroPoint;
};

/// Integer accumulator to integer output.
class RequantI2I final : public Requant2I {
public:
    RequantI2I(TargetId::Kind kind, qir::DataType output, float inputScale, float weightScale,
               float outputScale, int32_t zeroPoint);

    /// Multiplier, shift, output zero point.
    std::array<int32_t, 3> Get() const override;
    bool IsLegal() const override;
    /// The Q31 register value is what is compared with 1: every non-zero factor takes the stage.
    bool GetConvRquUseScale() const override { return mMultiplier != 1; }
    void Compute() override;

private:
    std::pair<double, int> Fixup() const;

    int8_t mMaxExponent;
    /// Fixup's multiplier and exponent, which Compute rounds and IsLegal judges.
    std::pair<double, int> mFixed;
};

/// Float input to integer output.
class RequantF2I final : public Requant2I {
public:
    RequantF2I(TargetId::Kind kind, qir::DataType output, float inputScale, float weightScale,
               float outputScale, int32_t zeroPoint);

    /// Multiplier, the shift biased by 151 (at most 276), output zero point.
    std::array<int32_t, 3> Get() const override;
    bool IsLegal() const override;
    bool GetConvRquUseScale() const override { return true; }
    void Compute() override;

private:
    std::pair<double, int> Fixup() const;

    /// Fixup's multiplier and exponent, which Compute rounds and IsLegal judges.
    std::pair<double, int> mFixed;
};

/// Integer accumulator to float output, in two stages: a first-stage exponent, then a
/// multiplier and shift. With a fixed first stage the first stage scales by 1/256 and the
/// second carries the weight scale.
class RequantI2F final : public RequantBase {
public:
    RequantI2F(TargetId::Kind kind, qir::DataType output, float inputScale, float weightScale,
               float outputScale, bool fixedFirstStage);

    /// Multiplier, 27 minus the shift, the negated first-stage exponent.
    std::array<int32_t, 3> Get() const override;
    bool IsLegal() const override;
    bool GetConvRquUseScale() const override { return true; }
    void Compute() override;

    int32_t GetFirstStageExponent() const { return mFirstStageExponent; }

private:
    struct Stages {
        double m2;
        int e2;
        int e1;
    };

    /// Both stages, the second one fixed up.
    Stages ComputeStages() const;

    int32_t mFirstStageExponent = 0;
    bool mFixedFirstStage;
    float mFirstStageFactor;
    float mSecondStageFactor;
};

}  // namespace qavren::krix::conv_rqu
