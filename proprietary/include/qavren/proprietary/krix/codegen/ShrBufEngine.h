#pragma once

namespace qavren::krix::V1_X {

class Command;

namespace ci {
class CommandInfo;
}

/// Writes where each engine of a command reads and writes in the shared buffer, and the block X2
/// and direct-link switches, from the command's selected configuration. The in-place fields
/// change only their bits; the whole-word registers are written only when they are not 0, so an
/// empty range leaves them as they were.
class ShrBufEngineImpl {
public:
    ShrBufEngineImpl(Command& command, const ci::CommandInfo& info)
        : mCommand(command), mInfo(info) {}

    /// Encodes the command of a tiled command info.
    static void BuildFor(const ci::CommandInfo& info);

    bool EncodeImpl();

private:
    Command& mCommand;
    const ci::CommandInfo& mInfo;
};

}  // namespace qavren::krix::V1_X
