#pragma once

// How a command sees its first input and its output in memory: extents, invalid leading channels
// and columns, pitches, batch pitches, the space-to-depth family of store modes and the reshape
// done while storing. Transposes on load or store exchange height and width here.

#include <cstdint>

#include "qavren/proprietary/krix/info/CommandInfo.h"

namespace qavren::krix::V1_X {

/// The pitch quantities that a command's IO registers take, in elements, as unsigned 32-bit
/// products: a batch plane, a step in width and a step in channel.
struct PitchQuantities {
    uint32_t plane = 0;
    uint32_t width = 0;
    uint32_t channel = 0;
};

PitchQuantities GetPitchQuantities(const CommandPitch& pitch);

/// Bytes from one batch to the next of a tensor of `type` under `pitch`.
uint64_t ComputeBatchPitch(qir::DataType type, const CommandPitch& pitch);

/// The IO record of one command. The first engine of every command.
class IOEngineImpl {
public:
    /// Builds the record of `info` and writes its registers into the info's command.
    static void BuildFor(const ci::CommandInfo& info);

    IOEngineImpl(Command& command, const ci::CommandInfo& info);

    bool EncodeImpl();

    void EncodeSTE4C1C(const qir::Layer& layer);
    void EncodeInputShape(const CommandShape& shape);
    void EncodeOutputShape(const CommandShape& shape);
    void EncodeStoreShape(const CommandShape& shape);
    void EncodeInputPitch(qir::DataType type, const CommandPitch& pitch);
    void EncodeOutputPitch(qir::DataType type, const CommandPitch& pitch);

private:
    Command& mCommand;
    CommandShape mInputShape;
    CommandShape mOutputShape;
    CommandShape mStoreShape;
    CommandPitch mInputPitch;
    CommandPitch mOutputPitch;
    const qir::Layer& mLayer;
    uint8_t mInvalidC;
    uint8_t mInvalidX;
    uint8_t mReshapePostprocessed;
};

}  // namespace qavren::krix::V1_X
