#pragma once

// What the engines that encode command infos into commands share: the wrapper that encodes an
// engine's record when it goes, the one rule by which engines write registers, and the lookups
// of layers inside a fused command.

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/command/Command.h"
#include "qavren/proprietary/krix/info/FindLayer.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/layers/CompositeLayer.h"

namespace qavren::krix::V1_X {

namespace ci {
class CommandInfo;
}

/// The batch tile count of a command: 1 when it holds a fully connected layer, which takes its
/// batch as rows, else the batch of its input.
uint32_t GetTileCntBatch(const ci::CommandInfo& info);

/// A value for one field of a register being composed.
struct FieldSetting {
    RegFieldId field;
    uint64_t value;
};

namespace detail {

/// Ends the program when the field is not one of the register's.
void CheckFieldOfRegister(RegId reg, const FieldSetting& setting);

/// Reports to the thread's FieldOverflowScope that the value does not fit its field.
void ReportFieldOverflow(const FieldSetting& setting);

}  // namespace detail

/// The word of `reg` with the given fields, each of which must be the register's and hold its
/// value, and every other field 0. Inline, so that where the fields are constants, as they are
/// at every engine's call, their lookups and the register check fold away; the failures stay
/// out of line.
inline uint32_t ComposeRegister(RegId reg, std::initializer_list<FieldSetting> fields) {
    uint32_t word = 0;
    for (const FieldSetting& setting : fields) {
        if (Info(setting.field).reg != reg) {
            detail::CheckFieldOfRegister(reg, setting);
        }
        if (!Command::Fits(setting.field, setting.value)) {
            detail::ReportFieldOverflow(setting);
        }
        word = Insert(word, setting.field, static_cast<uint32_t>(setting.value));
    }
    return word;
}

/// How engines write whole registers: the composed word is stored only when it is not 0, so that
/// an engine with nothing to say leaves what an earlier engine wrote. True when it stored.
inline bool WriteRegisterIfNonZero(Command& command, RegId reg,
                                   std::initializer_list<FieldSetting> fields) {
    const uint32_t word = ComposeRegister(reg, fields);
    if (word == 0) {
        return false;
    }
    command.SetRegister(reg, word);
    return true;
}

/// Holds an engine's record and encodes it when it goes. A record with `Encode()` must succeed,
/// or the program ends; a record with only `EncodeImpl()` is encoded for what it can do.
template <typename Impl>
class Engine {
public:
    template <typename... Arguments>
    explicit Engine(Arguments&&... arguments) : mImpl(std::forward<Arguments>(arguments)...) {}
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    virtual ~Engine() {
        if constexpr (requires(Impl & impl) { impl.Encode(); }) {
            QAVREN_CHECK(this->Encode()) << "Fail to encode command";
        } else {
            static_cast<void>(mImpl.EncodeImpl());
        }
    }

    Impl& operator*() { return mImpl; }
    Impl* operator->() { return &mImpl; }

private:
    bool Encode() { return mImpl.Encode(); }

    Impl mImpl;
};

}  // namespace qavren::krix::V1_X
