#pragma once

// The pooling unit of a command, which also carries out resizing, and the two switches of the
// command as a whole that sit beside it: the transpose unit and the reuse flags.

#include <array>
#include <cstdint>
#include <utility>

#include "qavren/common/Geometry.h"
#include "qavren/qir/DataType.h"
#include "qavren/qir/layers/ResizeLayers.h"
#include "qavren/target/TargetId.h"

namespace qavren::krix::V1_X {

class Command;
struct CommandShape;

namespace ci {
class CommandInfo;
}

/// The pooling unit's functions, as its PoolFunc field takes them.
enum class PoolMode : uint8_t {
    Average = 1,
    L2 = 2,
    Max = 3,
    Min = 4,
    Bilinear = 5,
    NearestAligned = 6,
    NearestUnaligned = 7,
    Recip2DSum = 10,
    Recip2DMean = 11,
    Sqrt2DSum = 12,
    Sqrt2DMean = 13,
    RecipSqrtOf2DSum = 14,
    RecipSqrtOf2DMean = 15,
};

struct PoolRecip {
    /// The reciprocal of a window of `width` x `height` elements as the unit multiplies by it:
    /// 2^26 / area rounded and times 256 for an 8-bit output (`unitSize` 1), else 2^34 / area
    /// rounded. The area must not be 0.
    static uint64_t Compute(uint32_t width, uint32_t height, uint32_t unitSize);
};

/// The pooling record of one command. The emitter fills it and calls EncodeImpl.
class PoolingEngineImpl {
public:
    explicit PoolingEngineImpl(Command& command) : mCommand(command) {}

    /// Writes the unit's registers. True only for a pooling over a window, not global, that
    /// pads its input.
    bool EncodeImpl();

    NNPadding mPadding;
    NNSize mFilterSize;
    NNSize mStride;
    int32_t mInputZeroPoint = 0;
    uint16_t mPadValue = 0;
    uint8_t mGlobal = 0;
    /// A PoolMode.
    uint8_t mMode = 0;
    qir::DataType mOutputType;

private:
    /// Writes the reciprocal of the whole plane; the window's extents then no longer matter.
    void EncodeGlobal();

    Command& mCommand;
};

/// The resize record of one command, run through the engine wrapper.
class ResizeEngineImpl {
public:
    /// y1, x1, y2, x2 as fractions of the input's extent, as a crop box stores them.
    using Box = std::array<float, 4>;

    static constexpr Box kInvalidBox{0.0f, 0.0f, 0.0f, 0.0f};

    /// The engine mode follows `mode`; the crop flag is clear.
    ResizeEngineImpl(Command& command, compiler::TargetId::Kind kind, const ci::CommandInfo& info,
                     const CommandShape& inputShape, double horizontalScale, double verticalScale,
                     qir::ResizeLayer::Mode mode, const Box& box);

    /// Bilinear for mode BILINEAR; nearest neighbour with or without aligned corners, as the
    /// command's first resize layer asks. KRIX 1.5 has no unaligned nearest neighbour: fatal.
    uint8_t GetResizeEngineMode(qir::ResizeLayer::Mode mode) const;

    /// Where the first output sample of the command falls, in input elements, horizontal first:
    /// the fraction of the crop box's start, or one fixed-point unit times each scale.
    std::pair<float, float> CalculateScaledLayerStart(float horizontalScale,
                                                      float verticalScale) const;

    /// Always true.
    bool Encode();

    Command& mCommand;
    const ci::CommandInfo& mInfo;
    const CommandShape& mInputShape;
    double mHorizontalScale;
    double mVerticalScale;
    compiler::TargetId::Kind mKind;
    /// A PoolMode: Bilinear, NearestAligned or NearestUnaligned.
    uint8_t mEngineMode;
    uint8_t mCrop = 0;
    Box mBox;
};

/// Switches on the transpose unit of a command whose permutation it carries out.
class TransposeEngineImpl {
public:
    TransposeEngineImpl(Command& command, const ci::CommandInfo& info)
        : mCommand(command), mInfo(info) {}

    bool EncodeImpl();

    Command& mCommand;
    const ci::CommandInfo& mInfo;
};

/// Whether a command reuses the weights, and the activations, that its predecessor loaded.
class ReuseEngineImpl {
public:
    ReuseEngineImpl(Command& command, uint8_t weightReuse, uint8_t activationReuse)
        : mCommand(command), mWeightReuse(weightReuse), mActivationReuse(activationReuse) {}

    bool EncodeImpl();

private:
    Command& mCommand;
    uint8_t mWeightReuse;
    uint8_t mActivationReuse;
};

}  // namespace qavren::krix::V1_X
