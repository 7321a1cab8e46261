#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "qavren/proprietary/krix/command/Command.h"

namespace qavren::krix::V1_X {

/// The traits of a register-field check: values are unsigned 32-bit, and under kSkipZero a field
/// of 0 stands for a setting that is not in use and passes.
template <bool kSkipZero>
struct RegFieldTraits {
    using Value = uint32_t;
    using Callback = std::function<void(bool passed, uint32_t value)>;
    static constexpr bool kZeroMeansUnused = kSkipZero;
};

/// Checks one finished command, register by register: one hook per register, which does nothing
/// here. Not thread-safe; lives for one command, which must outlive it.
class CommandVerifierBase {
public:
    explicit CommandVerifierBase(const Command& command) : mCommand(&command) {}
    CommandVerifierBase(const CommandVerifierBase&) = delete;
    CommandVerifierBase& operator=(const CommandVerifierBase&) = delete;
    virtual ~CommandVerifierBase() = default;

#define KRIX_REGISTER(index, identifier, text) \
    virtual void Verify##identifier(const IntegerRegister<uint32_t>& /*word*/) {}
#include "qavren/platform/KrixRegisters.def"

    /// Hands each register's word to its hook, in index order. True unless a hook found a fault.
    bool Run();

    const Command& GetCommand() const {
        return *mCommand;
    }
    uint32_t Get(RegFieldId field) const {
        return mCommand->Get(field);
    }

    /// Whether the element-wise unit pads its second tensor on any side.
    bool IsElwPadding() const;
    /// The hardware data class (0 to 3) of the command's input, from the unit that reads it.
    uint32_t GetInputDataType() const;

protected:
    void Record(bool passed) {
        mResult = mResult && passed;
    }

private:
    const Command* mCommand;
    bool mResult = true;
};

/// The rules that the accelerator sets on the fields of one command. A fault does not stop the
/// check: every rule runs, and the command passes when it keeps them all.
class CommandVerifier : public CommandVerifierBase {
public:
    /// True when the command keeps every rule; otherwise logs its SwcmdId too.
    static bool Verify(const Command& command);
    /// The first rule, in register order, that the command breaks: the field, its value and
    /// the rule, as "ConvStrideW: is 5, must be one of 1, 2, 3, 4, 8". None when it keeps all.
    static std::optional<std::string> FindFault(const Command& command);

    using CommandVerifierBase::CommandVerifierBase;

#define KRIX_REGISTER(index, identifier, text)                                    \
    void Verify##identifier(const IntegerRegister<uint32_t>& /*word*/) override { \
        ApplyRules(RegId::identifier);                                            \
    }
#include "qavren/platform/KrixRegisters.def"

    /// How many registers the rules check.
    static uint32_t CountCheckedRegisters();

private:
    void ApplyRules(RegId reg);

    std::optional<std::string> mFirstFault;
};

/// The command as the accelerator that runs it sees it: the encoders leave RevId to the device,
/// which reports register map 1.8 of chip 1. Checks run on such a copy.
Command WithDeviceRevision(const Command& command);

/// Checks a command buffer in order: consecutive SwcmdIds from 1, and fused commands in pairs, a
/// command without LayerEnd being followed by one that ends the layer.
class CrossCommandVerifier {
public:
    explicit CrossCommandVerifier(bool skipCommandIdCheck = false)
        : mSkipCommandIdCheck(skipCommandIdCheck) {}

    /// The next command of the buffer. After a wrong SwcmdId the state stays as it was.
    bool Verify(const Command& command);
    bool VerifyCommandId(const Command& command);
    bool VerifyCommandFusion(const Command& command);

private:
    uint32_t mExpectedCommandId = 1;
    bool mPreviousEndedLayer = true;
    bool mSkipCommandIdCheck;
};

}  // namespace qavren::krix::V1_X
