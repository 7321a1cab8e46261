// Running command streams: each command's units in their order, fused pairs through a scratch
// tensor, and two cores interleaved on one thread by their done and wait bits.

#include "host/zovsys/model/Model.h"

#include "host/zovsys/model/Units.h"

#include <cstring>
#include <optional>
#include <vector>

namespace host::zovsys {

namespace {

// Runs one or two command streams on the calling thread and turns a CommandFault or exhausted host
// memory into a false return with a message. Control goes from ExecuteCommands to Machine::Run,
// which alternates between the cores and lets RunUnit run a single command or a fused pair
// whenever the core is not blocked. Within a command, data comes from Load or the core's scratch
// tensor, passes through Compute, and ends in Store or back in scratch. The cores share device
// memory and the signal counts, while position, expected identifier, scratch and satisfied waits
// are kept per core.
constexpr uint32_t kCores = 2;

// The units between load and store, in the order the command's flow fields give.
Tensor Compute(const Access& access, Tensor data) {
    const Command& command = access.GetCommand();
    // Each stage is optional and replaces data with its own result, so a command that enables none
    // of them passes its input through unchanged.
    if (command.Has(RegFieldId::ConvFunc)) {
        data = Convolve(access, data);
    }
    const bool pool = command.Has(RegFieldId::PoolFunc);
    // Pooling runs at most once: before the element-wise and activation units when this field is
    // set, otherwise after them.
    const bool poolFirst = command.Has(RegFieldId::PoolEweOrder);
    if (pool && poolFirst) {
        data = Pool(access, data);
    }
    const bool elementWise = command.Has(RegFieldId::ElwFunc);
    const bool activation = command.Has(RegFieldId::ActiFunc);
    if (elementWise || activation) {
        // The type fields describe the later of the two units; the earlier keeps its input type.
        command.Require(ElementOf(command.Get(RegFieldId::EweDataInType),
                                  command.Has(RegFieldId::EweTcInEn)) == data.element,
                        RegFieldId::EweDataInType, "differs from the data the unit reads");
        const Element output =
            ElementOf(command.Get(RegFieldId::EweDataOutType), command.Has(RegFieldId::EweTcOutEn));
        const bool activationFirst = command.Has(RegFieldId::EweFuncOrder);
        if (elementWise && activation) {
            // The first unit is given data.element as its output type, so the conversion to the
            // command's output type happens once, in the second unit.
            if (activationFirst) {
                data = Activate(access, data, data.element);
                data = ElementWise(access, data, output);
            } else {
                data = ElementWise(access, data, data.element);
                data = Activate(access, data, output);
            }
        } else if (elementWise) {
            data = ElementWise(access, data, output);
        } else {
            data = Activate(access, data, output);
        }
    }
    if (pool && !poolFirst) {
        data = Pool(access, data);
    }
    if (command.Has(RegFieldId::TnpsFunc)) {
        data = Transpose(access, data);
    }
    return data;
}

// The second command of a fused pair reads what the first computed, in its own input extents.
Tensor TakeScratch(const Command& command, std::optional<Tensor>& scratch) {
    command.Require(scratch.has_value(), RegFieldId::CblFunc,
                    "reads the result of a command it is not fused with");
    // Moving out of an optional leaves it engaged, so the reset is what marks the result as taken.
    // Without it, RunCommand would still see a scratch result at the next command.
    Tensor data = std::move(*scratch);
    scratch.reset();
    // The command's channel count includes the invalid channels in front, which the scratch tensor
    // does not hold: a result of 30 channels with 2 invalid ones needs InputActiCSize 32.
    const uint32_t invalidC = command.Get(RegFieldId::Input1StActiCFrontInvalidSize);
    command.Require(command.Get(RegFieldId::InputActiNSize) == data.n &&
                        command.Get(RegFieldId::InputActiHSize) == data.h &&
                        command.Get(RegFieldId::InputActiWSize) == data.w &&
                        command.Get(RegFieldId::InputActiCSize) == data.c + invalidC,
                    RegFieldId::InputActiCSize,
                    "differs from the extents of the fused command's result");
    command.Require(InputElement(command) == data.element, RegFieldId::DataType,
                    "differs from the type of the fused command's result");
    return data;
}

// Progress of one core through its stream. The scratch tensor is filled by the first command of a
// fused pair and emptied by the second, so it is empty between units.
struct Core {
    CommandStream stream;
    uint32_t next = 0;        ///< the command that runs next
    uint32_t expectedId = 0;  ///< the identifier it must carry, once the first is known
    std::optional<Tensor> scratch;
    uint32_t waited[kCores] = {};  ///< waits of this core on each core, satisfied so far
};

// Interleaves the cores of one run. A core's index in mCores is its number in the wait and done
// fields, and each stream description is copied in.
class Machine {
public:
    Machine(DeviceMemory& memory, std::span<const CommandStream> streams) : mMemory(memory) {
        for (const CommandStream& stream : streams) {
            mCores.push_back(Core{stream});
        }
    }

    void Run(const Schedule& schedule);

private:
    Command Fetch(uint32_t core, uint32_t index) const;
    // The commands of the next unit of a core: one, or the two of a fused pair.
    uint32_t UnitLength(uint32_t core) const;
    bool IsBlocked(uint32_t core) const;
    void RunUnit(uint32_t core);
    void RunCommand(uint32_t core, const Command& command, bool firstOfPair);

    DeviceMemory& mMemory;
    std::vector<Core> mCores;
    // Indexed by sender, then receiver: mSignals[0][1] counts what core 0 has signalled to core 1.
    // Counts only grow; a wait is met by comparing them with Core::waited, not by taking one away.
    uint32_t mSignals[kCores][kCores] = {};  ///< signals from one core to another
};

Command Machine::Fetch(uint32_t core, uint32_t index) const {
    const CommandStream& stream = mCores[core].stream;
    // The sum is formed in 64 bits so that it cannot wrap, and is checked against 2^32 before it
    // is narrowed. A command at 0xFFFFFF00 has only 256 bytes left below that limit and is refused
    // without a call to Translate.
    const uint64_t address = stream.address + uint64_t{index} * krix::kCommandBytes;
    const uint8_t* bytes =
        address == 0 || address + krix::kCommandBytes > (uint64_t{1} << 32)
            ? nullptr
            : mMemory.Translate(static_cast<uint32_t>(address), krix::kCommandBytes);
    if (bytes == nullptr) {
        throw CommandFault("core " + std::to_string(core) + ": command " + std::to_string(index) +
                           " of its stream lies outside every buffer");
    }
    std::array<uint32_t, krix::kRegisterCount> words;
    for (uint32_t reg = 0; reg < krix::kRegisterCount; ++reg) {
        // Words are put together byte by byte, lowest first, which depends on neither the host's
        // byte order nor its alignment: bytes 01 02 00 00 give 513.
        const uint8_t* word = bytes + 4 * reg;
        words[reg] = uint32_t{word[0]} | uint32_t{word[1]} << 8 | uint32_t{word[2]} << 16 |
                     uint32_t{word[3]} << 24;
    }
    return Command(words);
}

// Needs state.next to be below the stream's count, which Run checks first. A command with LayerEnd
// stands alone; one without it must be followed by a command that has it.
uint32_t Machine::UnitLength(uint32_t core) const {
    const Core& state = mCores[core];
    const Command first = Fetch(core, state.next);
    if (first.Has(RegFieldId::LayerEnd)) {
        return 1;
    }
    first.Require(state.next + 1 < state.stream.count, RegFieldId::LayerEnd,
                  "fuses the last command of its stream with none");
    const Command second = Fetch(core, state.next + 1);
    second.Require(second.Has(RegFieldId::LayerEnd), RegFieldId::LayerEnd,
                   "fuses more than two commands");
    return 2;
}

// Changes no state, so Run may ask repeatedly. The waits of both commands of a pair are added up
// before either runs, because a pair is never split between turns. With 2 waits already met and 1
// more in this unit, the other core must have signalled at least 3 times.
bool Machine::IsBlocked(uint32_t core) const {
    const Core& state = mCores[core];
    const uint32_t length = UnitLength(core);
    uint32_t waits[kCores] = {};
    for (uint32_t i = 0; i < length; ++i) {
        const Command command = Fetch(core, state.next + i);
        for (uint32_t other = 0; other < kCores; ++other) {
            // Relies on the wait fields being numbered consecutively in core order; the done
            // fields in RunUnit need the same.
            const auto field = static_cast<RegFieldId>(
                static_cast<uint32_t>(RegFieldId::Krix0WaitExtSwcmdDone) + other);
            if (command.Has(field)) {
                command.Require(other != core && other < mCores.size(), field,
                                "waits for a core that does not run beside it");
                ++waits[other];
            }
        }
    }
    for (uint32_t other = 0; other < kCores; ++other) {
        if (state.waited[other] + waits[other] > mSignals[other][core]) {
            return true;
        }
    }
    return false;
}

void Machine::RunUnit(uint32_t core) {
    Core& state = mCores[core];
    // The length is taken once, before state.next moves; asked again after the first command of a
    // pair, it would treat the second as a unit of its own.
    const uint32_t length = UnitLength(core);
    for (uint32_t i = 0; i < length; ++i) {
        const Command command = Fetch(core, state.next);
        // The first command of a stream may carry any identifier, and each later one must be one
        // higher: 7, then 8, then 9.
        if (state.next != 0) {
            command.Require(command.Id() == state.expectedId, RegFieldId::SwcmdId,
                            "does not follow the identifier of the command before it");
        }
        state.expectedId = command.Id() + 1;
        for (uint32_t other = 0; other < kCores; ++other) {
            const auto wait = static_cast<RegFieldId>(
                static_cast<uint32_t>(RegFieldId::Krix0WaitExtSwcmdDone) + other);
            state.waited[other] += command.Has(wait) ? 1 : 0;
        }
        RunCommand(core, command, i + 1 < length);
        // Signals are raised after RunCommand returns, so a core released by them finds this
        // command's stored bytes in memory. A command that faults raises none.
        for (uint32_t other = 0; other < kCores; ++other) {
            const auto done = static_cast<RegFieldId>(
                static_cast<uint32_t>(RegFieldId::Krix0ExtSwcmdDone) + other);
            if (command.Has(done)) {
                command.Require(other != core && other < mCores.size(), done,
                                "signals a core that does not run beside it");
                ++mSignals[core][other];
            }
        }
        ++state.next;
    }
}

void Machine::RunCommand(uint32_t core, const Command& command, bool firstOfPair) {
    Core& state = mCores[core];
    const Access access(mMemory, command);
    CheckCommand(access, firstOfPair);
    const bool fusedInput =
        command.Get(RegFieldId::CblFunc) == 2 && !command.Has(RegFieldId::InputActiAddr);
    // The equality catches both mismatches: a fused input with no scratch result, and a scratch
    // result that this command would leave unread.
    command.Require(fusedInput == state.scratch.has_value(), RegFieldId::InputActiAddr,
                    fusedInput ? "reads the result of a command it is not fused with"
                               : "ignores the result of the command fused with it");
    Tensor data = fusedInput ? TakeScratch(command, state.scratch) : Load(access);
    data = Compute(access, std::move(data));
    if (firstOfPair) {
        // Its output registers are the second command's, so its result stays on the chip.
        command.Require(!command.Has(RegFieldId::SteFunc), RegFieldId::SteFunc,
                        "stores the first result of a fused pair");
        state.scratch = std::move(data);
        return;
    }
    // The last command of a unit has to store, since its result is local and would be lost on
    // return.
    command.Require(command.Has(RegFieldId::SteFunc), RegFieldId::SteFunc,
                    "ends a layer without storing it");
    Store(access, data);
}

void Machine::Run(const Schedule& schedule) {
    const auto cores = static_cast<uint32_t>(mCores.size());
    if (cores == 0) {
        return;
    }
    if (cores > kCores) {
        throw CommandFault("the accelerator has two cores, not " + std::to_string(cores));
    }
    // A turn of zero units would let neither core run and would look like a deadlock, so it counts
    // as one.
    const uint32_t turn = schedule.unitsPerTurn == 0 ? 1 : schedule.unitsPerTurn;
    uint32_t current = schedule.firstCore < cores ? schedule.firstCore : 0;
    for (;;) {
        bool allDone = true;
        for (const Core& state : mCores) {
            allDone = allDone && state.next >= state.stream.count;
        }
        if (allDone) {
            return;
        }
        uint32_t ran = 0;
        // The order of the tests matters: IsBlocked fetches the command at next, so the count must
        // be checked before it.
        while (ran < turn && mCores[current].next < mCores[current].stream.count &&
               !IsBlocked(current)) {
            RunUnit(current);
            ++ran;
        }
        const uint32_t other = (current + 1) % cores;
        const Core& peer = mCores[other];
        const bool peerStuck = peer.next >= peer.stream.count || IsBlocked(other);
        // Signals change only when a unit runs. If this core ran nothing and the peer is finished
        // or blocked too, no later turn can make progress, and the run ends with a fault instead
        // of looping forever.
        if (ran == 0 && (cores == 1 || peerStuck)) {
            const Core& state = mCores[current];
            if (state.next < state.stream.count) {
                Fetch(current, state.next).Fail("waits for a core that will never signal it");
            }
            // Reached when the current core has finished. The peer then still has commands, or
            // allDone would have ended the run above.
            Fetch(other, peer.next).Fail("waits for a core that will never signal it");
        }
        current = other;
    }
}

}  // namespace

bool ExecuteCommands(DeviceMemory& memory, std::span<const CommandStream> streams,
                     const Schedule& schedule, std::string& error) {
    try {
        // Each call builds a new Machine, so signals, identifiers and scratch results do not carry
        // over between calls.
        Machine(memory, streams).Run(schedule);
    } catch (const CommandFault& fault) {
        error = fault.what();
        return false;
    } catch (const std::bad_alloc&) {
        error = "the model ran out of host memory";
        return false;
    }
    return true;
}

}  // namespace host::zovsys
