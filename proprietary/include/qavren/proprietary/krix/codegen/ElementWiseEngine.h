#pragma once

// The element-wise and activation units of a command: the operation, the requantisation of the
// first input, the second input and the output, the layout of a second input read through the
// weight port, broadcasting, bounded activations, PReLU and lookup-table activations. The tables
// that some of these read are built apart, when static data is placed.

#include <cstdint>
#include <limits>

#include "qavren/proprietary/krix/info/ElwPadding.h"
#include "qavren/proprietary/krix/info/HardwareData.h"

namespace qavren::qir {
class Shape;
}

namespace qavren::krix {
struct CommandPitch;
}

namespace qavren::krix::V1_X {

class Command;

/// The element-wise record of one command. The emitter fills it; Encode writes it.
class ElementWiseEngineImpl {
public:
    /// The operation; its value is the ElwFunc code.
    enum class ElwMode : uint8_t {
        NONE = 0,
        CHW_ADD = 1,
        CHW_MUL = 2,
        CHW_MULADD = 3,
        ABS = 4,
        ADD = 5,
        SUB = 6,
        RSUB = 7,
        MUL = 8,
        MAX = 9,
        MIN = 10,
        NEG = 11,
        SQUARE = 12,
        /// The unit has no such operation.
        INSUB = 13,
    };

    /// The activation; its value is the ActiFunc code. 9 is no activation the unit has; 12
    /// and 13 are carried out by lookup tables of other codes and never encoded as such.
    enum class ActMode : uint8_t {
        NONE = 0,
        SIGMOID = 1,
        TANH = 2,
        EXP = 3,
        RELU1 = 4,
        CLIP = 5,
        RELU = 6,
        PRELU = 7,
        ELU = 8,
        RCP = 10,
        SQRT = 11,
        HARDSWISH = 12,
    };

    explicit ElementWiseEngineImpl(Command& command) : mCommand(command) {}

    /// Writes the record by the element type of the first input. True whenever it returns: an
    /// operation or activation that the units lack, an element type they do not compute in and
    /// a global broadcast are fatal.
    bool Encode();

    Command& mCommand;
    /// The first input's type selects the encoder.
    const qir::Shape* mInput1Shape = nullptr;
    /// Null for operations of one input.
    const qir::Shape* mInput2Shape = nullptr;
    const CommandPitch* mInput2Pitch = nullptr;
    uint8_t mInput2CFrontInvalid = 0;
    /// Invalid columns of the second input in 1-channel and 4-channel modes.
    uint8_t mInput2InvalidX = 0;
    const qir::Shape* mOutputShape = nullptr;
    /// The scale of the addend of a channel-wise multiply-add; its table carries it.
    float mCoeffScale = 0.0f;
    float mPosSlope = std::numeric_limits<float>::quiet_NaN();
    /// NaN when the slope is one a channel, read from tables.
    float mNegSlope = std::numeric_limits<float>::quiet_NaN();
    ElwMode mElwMode = ElwMode::NONE;
    ActMode mActMode = ActMode::NONE;
    /// The bounds of a clamp, as real values.
    float mActMax = std::numeric_limits<float>::max();
    float mActMin = -std::numeric_limits<float>::max();
    ElwPadding mPadding;
    int16_t mPadValue = 0;
    hardware::BroadcastMode mBroadcastMode = hardware::BroadcastMode::NONE;
};

}  // namespace qavren::krix::V1_X
