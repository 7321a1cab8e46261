#include "qavren/proprietary/krix/device/CodeVerifier.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "proprietary/krix/device/CommandFields.h"
#include "qavren/proprietary/krix/command/Command.h"
#include "qavren/proprietary/krix/command/CommandVerifier.h"
#include "qavren/proprietary/krix/info/HardwareData.h"

namespace qavren::platforms::krix_device::V1_X {
namespace {

using command_fields::Access;
using command_fields::ActivationAccesses;
using command_fields::At;
using command_fields::CheckCarriedExtents;
using command_fields::CheckCompressedFilter;
using command_fields::CheckConvolutionBufferRings;
using command_fields::CheckConvolutionExtents;
using command_fields::CheckFilterShape;
using command_fields::CheckFusedInput;
using command_fields::CheckInputTile;
using command_fields::CheckInputTileModifiers;
using command_fields::CheckOutputTiles;
using command_fields::CheckResampling;
using command_fields::Command;
using command_fields::Convolution;
using command_fields::ConvolutionOf;
using command_fields::F;
using command_fields::OutputDataClass;
using command_fields::RegId;
using command_fields::Resamples;
using command_fields::Signed;
using krix::V1_X::CommandVerifier;
using krix::V1_X::CommandVerifierBase;
using krix::V1_X::CrossCommandVerifier;
using krix::V1_X::kCommandBytes;
using krix::V1_X::kRegisterCount;

/// The binding that writes each register of one command; null where none does.
using CommandBindings = std::array<const dla::Binding*, kRegisterCount>;

using BufferType = dla::MemoryMap::BufferType;

/// Whether the register holds the address of an input or output activation.
bool IsActivation(RegId reg) {
    return reg == RegId::InputActiAddr || reg == RegId::InputActi2Addr ||
           reg == RegId::OutputActiAddr;
}

/// The first operand that every command of its kind reaches and that no binding places, which
/// the device would reach at address 0: a convolution's weights and the output of a command that
/// ends its layer. The second command of a fused pair takes its input on chip.
std::optional<RegId> UnboundOperand(const Command& command, const CommandBindings& bound) {
    const auto missing = [&](RegId reg) { return bound[static_cast<uint32_t>(reg)] == nullptr; };
    if (ConvolutionOf(command) != Convolution::None && missing(RegId::InputWtAddr)) {
        return RegId::InputWtAddr;
    }
    if (command.Get(F::LayerEnd) != 0 && missing(RegId::OutputActiAddr)) {
        return RegId::OutputActiAddr;
    }
    return std::nullopt;
}

/// A table of the convolution's output channels and the bytes of each entry: multipliers, the
/// bias or zero-point sums, requantising multipliers and shifts.
struct ChannelTable {
    RegId address;
    uint32_t entryBytes;
};

constexpr ChannelTable kChannelTables[] = {
    {RegId::Conv0Param, 1},
    {RegId::Conv1Param, 4},
    {RegId::Conv4Param, 4},
    {RegId::Conv5Param, 1},
};

/// The bytes of one object that commands have written, as disjoint ranges.
class WrittenBytes {
public:
    void Add(int64_t first, int64_t last) {
        auto next = mRanges.upper_bound(first);
        if (next != mRanges.begin() && std::prev(next)->second >= first) {
            --next;
            first = next->first;
        }
        while (next != mRanges.end() && next->first <= last) {
            last = std::max(last, next->second);
            next = mRanges.erase(next);
        }
        mRanges.emplace(first, last);
    }

    /// The first bytes of [first, last) that no range holds; empty when they all lie in one.
    std::optional<std::pair<int64_t, int64_t>> Missing(int64_t first, int64_t last) const {
        if (first >= last) {
            return std::nullopt;
        }
        auto holder = mRanges.upper_bound(first);
        if (holder != mRanges.begin() && std::prev(holder)->second > first) {
            const int64_t end = std::prev(holder)->second;
            if (end >= last) {
                return std::nullopt;
            }
            first = end;
        }
        return std::pair{first, holder == mRanges.end() ? last : std::min(last, holder->first)};
    }

private:
    /// The first byte of each range and the byte past it.
    std::map<int64_t, int64_t> mRanges;
};

/// Calls `run` with the first byte and the byte past each run of elements that lie one after
/// another in the access, from where its binding places it, until `run` returns false, and returns
/// how many runs the access takes; calls it for none where they are more than `limit`. A row of
/// columns whose channels meet is one run, and so is a batch of such rows that meet.
template <typename Run>
uint64_t ForEachRun(const Access& access, int64_t address, uint64_t limit, const Run& run) {
    const int64_t element = access.elementBytes;
    const int64_t channels = int64_t{access.channels} * element;
    const bool rowJoined = access.columnPitch == static_cast<int32_t>(access.channels);
    const int64_t rowBytes = rowJoined ? access.columns * channels : channels;
    const bool batchJoined =
        rowJoined && int64_t{access.rowPitch} == int64_t{access.columns} * access.channels;
    const uint32_t rows = batchJoined ? 1 : access.rows;
    const uint32_t columns = rowJoined ? 1 : access.columns;
    const int64_t runBytes = batchJoined ? access.rows * rowBytes : rowBytes;
    const uint64_t runs = uint64_t{access.batches} * rows * columns;
    if (runs > limit) {
        return runs;
    }
    for (uint32_t batch = 0; batch < access.batches; ++batch) {
        for (uint32_t row = 0; row < rows; ++row) {
            for (uint32_t column = 0; column < columns; ++column) {
                const int64_t first =
                    address + batch * int64_t{access.batchPitch} +
                    (row * int64_t{access.rowPitch} + column * int64_t{access.columnPitch}) *
                        element;
                if (!run(first, first + runBytes)) {
                    return runs;
                }
            }
        }
    }
    return runs;
}

class BufferVerifier {
public:
    BufferVerifier(ArrayRef<uint8_t> code, const dla::BindingTable& bindings,
                   const dla::MemoryMap& map, const ConstantBytes& constants)
        : mCode(code),
          mBindings(bindings),
          mMap(map),
          mConstants(constants),
          mBound(code.size() / kCommandBytes) {}

    std::optional<std::string> Run() {
        if (mCode.size() % kCommandBytes != 0) {
            return fmt::format("a command buffer of {} bytes, not whole commands of {}",
                               mCode.size(), kCommandBytes);
        }
        if (std::optional<std::string> fault = CollectBindings()) {
            return fault;
        }
        CrossCommandVerifier sequence;
        for (uint64_t index = 0; index < mBound.size(); ++index) {
            if (std::optional<std::string> fault =
                    CheckCommand(index, CommandAt(index), sequence)) {
                return fault;
            }
        }
        if (std::optional<std::string> fault = CheckDataFlow()) {
            return fault;
        }
        if (std::optional<std::string> fault = CheckWrittenBeforeRead()) {
            return fault;
        }
        if (std::optional<std::string> fault = CheckElementWidths()) {
            return fault;
        }
        if (std::optional<std::string> fault = CheckInputWidths()) {
            return fault;
        }
        if (std::optional<std::string> fault = CheckColumnPitches()) {
            return fault;
        }
        if (std::optional<std::string> fault = CheckSharedFilters()) {
            return fault;
        }
        if (std::optional<std::string> fault = CheckFilterTensors()) {
            return fault;
        }
        return CheckSharedBytes();
    }

private:
    Command CommandAt(uint64_t index) const {
        Command command;
        std::memcpy(command.GetBytes().data(), mCode.data() + index * kCommandBytes, kCommandBytes);
        return command;
    }

    /// A working tensor is read in the data class that its first writer stores: read in another,
    /// each element would be taken for half of one, two of them, or a number of the other sign.
    std::optional<std::string> CheckElementWidths() const {
        std::unordered_map<uint64_t, uint32_t> stored;
        for (uint64_t index = 0; index < mBound.size(); ++index) {
            const Command command = CommandAt(index);
            for (const auto& [reg, dataClass] : ReadClasses(command)) {
                const dla::Binding* input = mBound[index][static_cast<uint32_t>(reg)];
                const auto written = input == nullptr ? stored.end() : stored.find(input->mObjId);
                if (written != stored.end() && written->second != dataClass) {
                    return At(index, reg,
                              fmt::format("reads tensor 0x{:x} in data class {}, stored in {}",
                                          input->mObjId, dataClass, written->second));
                }
            }
            const dla::Binding* output =
                mBound[index][static_cast<uint32_t>(RegId::OutputActiAddr)];
            if (output != nullptr && command.Get(F::LayerEnd) != 0) {
                stored.try_emplace(output->mObjId, OutputDataClass(command));
            }
        }
        return std::nullopt;
    }

    /// Whether the command reads its input in the layout its writer stores, as it stands: a
    /// plain or depthwise convolution, or an element-wise unit that no pool follows, that neither
    /// transposes nor resamples. Others read a tensor in pitches of their own, to transpose,
    /// reduce or rearrange it.
    static bool ReadsWriterLayout(const Command& command) {
        const Convolution convolution = ConvolutionOf(command);
        const bool elementWise = convolution == Convolution::None && command.Get(F::ElwFunc) != 0 &&
                                 command.Get(F::PoolFunc) == 0;
        return (convolution == Convolution::Plain || convolution == Convolution::Depthwise ||
                elementWise) &&
               command.Get(F::TnpsFunc) == 0 && !Resamples(command);
    }

    /// How a command stores its output: the elements between its columns and between its rows,
    /// and whether it stores more than one row.
    struct StoredPitches {
        int64_t column;
        int64_t row;
        bool rows;
    };

    /// A convolution reads a working tensor's columns as its last writer stores them, and a
    /// network input's as the caller hands them in, or every few of them, within one stored
    /// row: at another pitch it would take part of one column's channels for its neighbour's, or
    /// columns of the next row for those of its own. Rows are left out: a strided read takes
    /// every other row, and a read of a piece of a wider tensor, rows of its own. A store of one
    /// column, or a reshaping one, leaves the pitch free.
    std::optional<std::string> CheckColumnPitches() const {
        std::unordered_map<uint64_t, StoredPitches> stored = InputPitches();
        for (uint64_t index = 0; index < mBound.size(); ++index) {
            const Command command = CommandAt(index);
            for (const Access& read : LaidOutReads(command)) {
                const dla::Binding* input = mBound[index][static_cast<uint32_t>(read.address)];
                const auto written = input == nullptr ? stored.end() : stored.find(input->mObjId);
                if (written != stored.end() && read.columns > 1 &&
                    !ReadsStoredColumns(read, written->second)) {
                    return At(index, read.address,
                              fmt::format("reads tensor 0x{:x} in columns {} elements apart, "
                                          "stored {} apart in rows {} apart",
                                          input->mObjId, read.columnPitch, written->second.column,
                                          written->second.row));
                }
            }
            const dla::Binding* output =
                mBound[index][static_cast<uint32_t>(RegId::OutputActiAddr)];
            if (output == nullptr || command.Get(F::LayerEnd) == 0) {
                continue;
            }
            if (command.Get(F::SteReshapeEn) != 0 ||
                ConvolutionOf(command) == Convolution::FullyConnected ||
                command.Get(F::OutputActiOwSize) <= 1) {
                stored.erase(output->mObjId);
            } else {
                stored.insert_or_assign(output->mObjId,
                                        StoredPitches{Signed(command, F::Output2ActiPitchOcSize),
                                                      Signed(command, F::Output1ActiPitchOwSize),
                                                      command.Get(F::OutputActiOhSize) > 1});
            }
        }
        return std::nullopt;
    }

    /// A network input is read in elements of the width that the device holds its data type in:
    /// read in another, each element would be taken for half of one, or two of them.
    std::optional<std::string> CheckInputWidths() const {
        for (uint64_t index = 0; index < mBound.size(); ++index) {
            for (const Access& access : ActivationAccesses(CommandAt(index))) {
                const dla::Binding* binding = mBound[index][static_cast<uint32_t>(access.address)];
                if (binding == nullptr || BoundType(*binding) != BufferType::Input) {
                    continue;
                }
                const qir::DataType type = mMap.QueryObject(binding->mObjId)->objDataType;
                const uint32_t width = krix::GetTargetUnitSize(type);
                if ((width == 1 || width == 2) && width != access.elementBytes) {
                    return At(index, access.address,
                              fmt::format("reads input 0x{:x} in elements of {} bytes, held in {}",
                                          binding->mObjId, access.elementBytes, width));
                }
            }
        }
        return std::nullopt;
    }

    /// The pitches in which the caller hands in each input of the network, where its object
    /// records them.
    std::unordered_map<uint64_t, StoredPitches> InputPitches() const {
        std::unordered_map<uint64_t, StoredPitches> stored;
        for (const dla::MemoryObject& object : mMap.GetObjects()) {
            if (mMap.GetBuffers()[object.bufferIdx].bufferType != BufferType::Input ||
                !object.pitch.IsValid()) {
                continue;
            }
            const ArrayRef<uint32_t> strides = object.pitch.mStrides.GetDims();
            stored.emplace(object.objId,
                           StoredPitches{strides[0], strides[1], strides[2] > strides[1]});
        }
        return stored;
    }

    /// Whether the command's input columns are the stored ones, or every few of them within one
    /// stored row.
    static bool ReadsStoredColumns(const Access& read, const StoredPitches& stored) {
        const int64_t pitch = read.columnPitch;
        if (pitch == stored.column) {
            return true;
        }
        if (stored.column <= 0 || pitch <= 0 || pitch % stored.column != 0) {
            return false;
        }
        const int64_t reach = (int64_t{read.columns} - 1) * pitch + read.channels;
        return !stored.rows || reach <= std::abs(stored.row);
    }

    /// The tensors that the command reads in the layout their writers store: its input where it
    /// reads that so, and the element-wise unit's second tensor, which meets the result element
    /// by element.
    static std::vector<Access> LaidOutReads(const Command& command) {
        std::vector<Access> reads;
        for (const Access& access : ActivationAccesses(command)) {
            const bool first = access.address == RegId::InputActiAddr && ReadsWriterLayout(command);
            const bool second =
                access.address == RegId::InputActi2Addr || (access.address == RegId::InputWtAddr);
            if (first || second) {
                reads.push_back(access);
            }
        }
        return reads;
    }

    /// The fields that give a convolution's filter its layout; commands that share a filter
    /// and its tables, the pieces of one layer, agree in all of them.
    static constexpr F kFilterFields[] = {
        F::ConvFunc,      F::InputWtKSize,          F::InputWtCSize,   F::InputWtFhSize,
        F::InputWtFwSize, F::PackedWeightPitchSize, F::OutputActiKSize};

    /// A constant filter, its header and its channel tables are read by the commands of one
    /// layer: a command that names another layer's reads it in the layout of its own.
    std::optional<std::string> CheckSharedFilters() const {
        std::unordered_map<uint64_t, uint64_t> firstReaders;
        for (uint64_t index = 0; index < mBound.size(); ++index) {
            const Command command = CommandAt(index);
            if (ConvolutionOf(command) == Convolution::None) {
                continue;
            }
            for (const RegId reg : {RegId::InputWtAddr, RegId::CblFcWtHdAddr, RegId::Conv0Param,
                                    RegId::Conv1Param, RegId::Conv4Param, RegId::Conv5Param}) {
                const dla::Binding* binding = mBound[index][static_cast<uint32_t>(reg)];
                if (binding == nullptr || BoundType(*binding) != BufferType::Static) {
                    continue;
                }
                const uint64_t first =
                    firstReaders.try_emplace(binding->mObjId, index).first->second;
                const Command owner = CommandAt(first);
                for (const F field : kFilterFields) {
                    if (owner.Get(field) != command.Get(field)) {
                        return At(index, reg,
                                  fmt::format("reads constant 0x{:x}, which command {} reads "
                                              "with {} {}, not {}",
                                              binding->mObjId, first, krix::V1_X::Name(field),
                                              owner.Get(field), command.Get(field)));
                    }
                }
            }
        }
        return std::nullopt;
    }

    /// The registers through which the command reads working tensors, each with the data class
    /// it reads in: the first input, unless a resampling pool places it, and the element-wise
    /// unit's second tensor.
    static std::vector<std::pair<RegId, uint32_t>> ReadClasses(const Command& command) {
        std::vector<std::pair<RegId, uint32_t>> reads;
        if (!Resamples(command)) {
            reads.emplace_back(RegId::InputActiAddr,
                               CommandVerifierBase(command).GetInputDataType());
        }
        const uint32_t elementWise = command.Get(F::ElwFunc);
        if (elementWise >= 5 && elementWise <= 10) {
            reads.emplace_back(ConvolutionOf(command) == Convolution::None ? RegId::InputWtAddr
                                                                           : RegId::InputActi2Addr,
                               command.Get(F::EweDataInType));
        }
        return reads;
    }

    std::optional<std::string> CollectBindings() {
        for (const dla::Binding& binding : mBindings.GetBindings()) {
            const uint64_t index = binding.mOffset / kCommandBytes;
            const uint32_t byte = binding.mOffset % kCommandBytes;
            const auto reg = static_cast<RegId>(byte / 4);
            if (index >= mBound.size() || byte % 4 != 0 || !krix::V1_X::IsAddress(reg)) {
                return fmt::format(
                    "a binding at byte {} of the commands, which is no address "
                    "register",
                    binding.mOffset);
            }
            const dla::MemoryObject* object = mMap.QueryObject(binding.mObjId);
            if (binding.mAttrs != dla::Binding::Attrs::Plain(dla::Binding::LengthType::k32Bit)) {
                return At(index, reg, "a binding that does not write the whole register");
            }
            if (mBound[index][static_cast<uint32_t>(reg)] != nullptr) {
                return At(index, reg, "written by two bindings");
            }
            if (object == nullptr || binding.mOffsetInObject < 0 ||
                static_cast<uint64_t>(binding.mOffsetInObject) >= object->objSize) {
                return At(index, reg,
                          fmt::format("bound at byte {} of object 0x{:x}, outside it",
                                      binding.mOffsetInObject, binding.mObjId));
            }
            if (std::optional<std::string> fault = CheckObjectKind(reg, binding, *object)) {
                return At(index, reg, *fault);
            }
            mBound[index][static_cast<uint32_t>(reg)] = &binding;
        }
        return std::nullopt;
    }

    /// A command reads no code and writes neither code, constants nor the result's inputs;
    /// the registers of tables and weights read constants from their start. Weights and tables
    /// may also be activations of the network, computed at run time.
    std::optional<std::string> CheckObjectKind(RegId reg, const dla::Binding& binding,
                                               const dla::MemoryObject& object) const {
        const BufferType type = mMap.GetBuffers()[object.bufferIdx].bufferType;
        const bool written = reg == RegId::OutputActiAddr;
        if (type == BufferType::Code ||
            (written && (type == BufferType::Static || type == BufferType::Input))) {
            return fmt::format("{} object 0x{:x} in a buffer of type {}",
                               written ? "writes" : "reads", object.objId,
                               static_cast<uint32_t>(type));
        }
        if (!IsActivation(reg) && type == BufferType::Static && binding.mOffsetInObject != 0) {
            return fmt::format("binds byte {} of constant 0x{:x}, not its start",
                               binding.mOffsetInObject, object.objId);
        }
        return std::nullopt;
    }

    std::optional<std::string> CheckCommand(uint64_t index, const Command& command,
                                            CrossCommandVerifier& sequence) {
        // The encoders leave the revision to the device; one that the command names is checked
        // as it stands.
        const bool stamped = command.GetRegister(RegId::RevId) == 0;
        if (std::optional<std::string> fault =
                CommandVerifier::FindFault(stamped ? WithDeviceRevision(command) : command)) {
            return fmt::format("command {}, {}", index, *fault);
        }
        const uint32_t id = command.Get(F::SwcmdId);
        if (!sequence.VerifyCommandId(command)) {
            return At(index, RegId::SwcmdId, fmt::format("is {}, must be {}", id, index + 1));
        }
        if (!sequence.VerifyCommandFusion(command)) {
            return At(index, F::LayerEnd, "is 0 after a command that did not end its layer either");
        }
        if (index > 0 && CommandAt(index - 1).Get(F::LayerEnd) == 0) {
            if (std::optional<std::string> fault =
                    CheckFusedInput(CommandAt(index - 1), command, index)) {
                return fault;
            }
        }
        // The splitter sets the signals between cores when it splits a stream to run it; a
        // stored stream is one, and a wait in it would stop a core for a signal never sent.
        for (const RegId reg : {RegId::GeneralCtrl2, RegId::GeneralCtrl3}) {
            if (command.GetRegister(reg) != 0) {
                return At(index, reg,
                          fmt::format("holds 0x{:x}: a stored stream signals no other core",
                                      command.GetRegister(reg)));
            }
        }
        const CommandBindings& bound = mBound[index];
        for (uint32_t reg = 0; reg < kRegisterCount; ++reg) {
            const auto id = static_cast<RegId>(reg);
            if (krix::V1_X::IsAddress(id) && bound[reg] == nullptr &&
                command.GetRegister(id) != 0) {
                return At(
                    index, id,
                    fmt::format("holds 0x{:x}, which no binding writes", command.GetRegister(id)));
            }
        }
        if (std::optional<RegId> unbound = UnboundOperand(command, bound)) {
            return At(index, *unbound, "names an operand that no binding places");
        }
        if (command.Get(F::SteReshapeEn) != 0 &&
            (command.Get(F::OactiWReshape) == 0 || command.Get(F::OactiCReshape) == 0)) {
            return At(index, RegId::ThreeReshapeFunc,
                      "a reshaping store of no columns or channels");
        }
        if (std::optional<std::string> fault = CheckConvolutionExtents(command, index)) {
            return fault;
        }
        for (const Access& access : ActivationAccesses(command)) {
            if (std::optional<std::string> fault = CheckAccess(index, access)) {
                return fault;
            }
        }
        if (std::optional<std::string> fault = CheckConstants(index, command)) {
            return fault;
        }
        if (std::optional<std::string> fault = CheckWeightFill(index, command)) {
            return fault;
        }
        for (const auto check :
             {CheckOutputTiles, CheckFilterShape, CheckResampling, CheckInputTile,
              CheckInputTileModifiers, CheckCarriedExtents, CheckConvolutionBufferRings}) {
            if (std::optional<std::string> fault = check(command, index)) {
                return fault;
            }
        }
        return std::nullopt;
    }

    /// The bytes of an object from where its binding places the register.
    uint64_t BoundBytes(const dla::Binding& binding) const {
        return mMap.QueryObject(binding.mObjId)->objSize - binding.mOffsetInObject;
    }

    BufferType BoundType(const dla::Binding& binding) const { return BoundType(binding.mObjId); }

    BufferType BoundType(uint64_t object) const {
        return mMap.GetBuffers()[mMap.QueryObject(object)->bufferIdx].bufferType;
    }

    /// A convolution's channel tables and the header of its compressed filter are constants of
    /// the result. Each table holds one entry for every output channel, or for all but those in
    /// front that the input's invalid channels carry, where it is a table of the layer's own
    /// channels. A filter may be a tensor of the run, but a
    /// compressed one is a constant, and an uncompressed one holds each of its elements at least
    /// once.
    std::optional<std::string> CheckConstants(uint64_t index, const Command& command) const {
        if (ConvolutionOf(command) == Convolution::None) {
            return std::nullopt;
        }
        const CommandBindings& bound = mBound[index];
        for (const ChannelTable& table : kChannelTables) {
            const dla::Binding* binding = bound[static_cast<uint32_t>(table.address)];
            if (binding == nullptr) {
                continue;
            }
            const uint64_t needed = uint64_t{command.Get(F::OutputActiKSize)} * table.entryBytes;
            const uint64_t carried =
                uint64_t{std::min(command.Get(F::Input1StActiCFrontInvalidSize),
                                  command.Get(F::OutputActiKSize))} *
                table.entryBytes;
            const uint64_t bytes = BoundBytes(*binding);
            if (BoundType(*binding) != BufferType::Static ||
                (bytes != needed && bytes != needed - carried)) {
                return At(index, table.address,
                          fmt::format("binds {} bytes of object 0x{:x} in a buffer of type {}, "
                                      "not a table of {} constant bytes",
                                      BoundBytes(*binding), binding->mObjId,
                                      static_cast<uint32_t>(BoundType(*binding)), needed));
            }
        }
        const dla::Binding* header = bound[static_cast<uint32_t>(RegId::CblFcWtHdAddr)];
        if (header != nullptr && BoundType(*header) != BufferType::Static) {
            return At(index, RegId::CblFcWtHdAddr,
                      fmt::format("binds object 0x{:x}, which is no constant", header->mObjId));
        }
        const dla::Binding* filter = bound[static_cast<uint32_t>(RegId::InputWtAddr)];
        if (filter != nullptr && header != nullptr && BoundType(*filter) != BufferType::Static) {
            return At(index, RegId::InputWtAddr,
                      fmt::format("binds object 0x{:x}, which is no constant, to a compressed "
                                  "filter",
                                  filter->mObjId));
        }
        const uint64_t elements = uint64_t{command.Get(F::InputWtKSize)} *
                                  command.Get(F::InputWtCSize) * command.Get(F::InputWtFhSize) *
                                  command.Get(F::InputWtFwSize);
        if (filter != nullptr && header == nullptr && BoundBytes(*filter) < elements) {
            return At(index, RegId::InputWtAddr,
                      fmt::format("binds {} bytes of object 0x{:x}, fewer than the {} elements "
                                  "of the filter",
                                  BoundBytes(*filter), filter->mObjId, elements));
        }
        return std::nullopt;
    }

    /// The stored bytes of the constant that the command's register reads; empty where the
    /// register reads none or the result holds no bytes for it.
    std::string_view ConstantOf(uint64_t index, RegId reg) const {
        const dla::Binding* binding = mBound[index][static_cast<uint32_t>(reg)];
        if (binding == nullptr || BoundType(*binding) != BufferType::Static) {
            return {};
        }
        const auto stored = mConstants.find(binding->mObjId);
        return stored == mConstants.end() ? std::string_view() : stored->second;
    }

    /// A convolution's compressed filter and its header are constants whose bytes the result
    /// holds: the words the filter stores are read against the fill that stands for the others.
    std::optional<std::string> CheckWeightFill(uint64_t index, const Command& command) const {
        const Convolution convolution = ConvolutionOf(command);
        if (convolution == Convolution::None || convolution == Convolution::FullyConnected ||
            command.Get(F::CblWdecEn) == 0) {
            return std::nullopt;
        }
        return CheckCompressedFilter(command, index, ConstantOf(index, RegId::InputWtAddr),
                                     ConstantOf(index, RegId::CblFcWtHdAddr));
    }

    std::optional<std::string> CheckAccess(uint64_t index, const Access& access) const {
        const dla::Binding* binding = mBound[index][static_cast<uint32_t>(access.address)];
        if (binding == nullptr) {
            return std::nullopt;
        }
        if (access.Overlaps()) {
            return At(index, access.address,
                      fmt::format("walks {} rows {} elements apart of {} columns {} apart of {} "
                                  "channels: its elements overlap",
                                  access.rows, access.rowPitch, access.columns, access.columnPitch,
                                  access.channels));
        }
        const dla::MemoryObject& object = *mMap.QueryObject(binding->mObjId);
        const auto [low, high] = access.Span();
        const int64_t first = binding->mOffsetInObject + low;
        const int64_t last = binding->mOffsetInObject + high;
        if (first >= 0 && static_cast<uint64_t>(last) <= object.objSize) {
            return std::nullopt;
        }
        return At(index, access.address,
                  fmt::format("reaches bytes {} to {} of object 0x{:x} of {} bytes", first, last,
                              binding->mObjId, object.objSize));
    }

    /// Each constant is read by registers of one kind, each working tensor and each output of
    /// the result is written before it is read, and each output is written: a binding that names
    /// another object than its own breaks one of these, unless it names another constant or
    /// tensor of the same use. An output read first would hand the command the caller's bytes.
    std::optional<std::string> CheckDataFlow() const {
        std::unordered_map<uint64_t, RegId> constantReaders;
        std::unordered_map<uint64_t, uint64_t> firstWrites;
        for (const dla::Binding& binding : mBindings.GetBindings()) {
            const uint64_t index = binding.mOffset / kCommandBytes;
            const auto reg = static_cast<RegId>(binding.mOffset % kCommandBytes / 4);
            const dla::MemoryObject& object = *mMap.QueryObject(binding.mObjId);
            const BufferType type = mMap.GetBuffers()[object.bufferIdx].bufferType;
            if (type == BufferType::Static &&
                constantReaders.try_emplace(object.objId, reg).first->second != reg) {
                return At(index, reg,
                          fmt::format("binds constant 0x{:x}, which a register of another kind "
                                      "reads",
                                      object.objId));
            }
            if (reg == RegId::OutputActiAddr) {
                firstWrites.try_emplace(object.objId, index);
                firstWrites[object.objId] = std::min(firstWrites[object.objId], index);
            }
        }
        for (const dla::Binding& binding : mBindings.GetBindings()) {
            const uint64_t index = binding.mOffset / kCommandBytes;
            const auto reg = static_cast<RegId>(binding.mOffset % kCommandBytes / 4);
            const dla::MemoryObject& object = *mMap.QueryObject(binding.mObjId);
            const BufferType type = mMap.GetBuffers()[object.bufferIdx].bufferType;
            if (reg == RegId::OutputActiAddr ||
                (type != BufferType::Temporary && type != BufferType::Output)) {
                continue;
            }
            const auto written = firstWrites.find(object.objId);
            if (written == firstWrites.end() || written->second >= index) {
                return At(
                    index, reg,
                    fmt::format("reads tensor 0x{:x} before any command writes it", object.objId));
            }
        }
        for (const dla::MemoryObject& object : mMap.GetObjects()) {
            if (mMap.GetBuffers()[object.bufferIdx].bufferType == BufferType::Output &&
                !firstWrites.contains(object.objId)) {
                return fmt::format("no command writes output 0x{:x}", object.objId);
            }
        }
        return std::nullopt;
    }

    /// Runs of elements that the check of written bytes walks for each byte of commands. A sound
    /// result walks its tensors in rows, or in columns where a command takes part of their
    /// channels: under one run a byte. A damaged one may name extents of billions of runs in an
    /// object of any size, as a working buffer's size is only a number that the result stores.
    static constexpr uint64_t kRunsPerCommandByte = 16;

    /// A working tensor of the result is read only where commands before the reader have
    /// written it: a command whose output names another tensor than its own leaves its own
    /// tensor's bytes unwritten for the command that reads them next. The walk takes at most
    /// `kRunsPerCommandByte` runs for each byte of commands, so that its time and the ranges it
    /// keeps grow with the stored commands alone: past them a read goes unchecked, inside its
    /// object as checked before, and a write writes all that it spans.
    std::optional<std::string> CheckWrittenBeforeRead() const {
        std::unordered_map<uint64_t, WrittenBytes> written;
        uint64_t budget = kRunsPerCommandByte * mCode.size();
        const auto walk = [&budget](const Access& access, int64_t address, uint64_t bytes,
                                    const auto& run) {
            const uint64_t limit = std::min(bytes, budget);
            const uint64_t runs = ForEachRun(access, address, limit, run);
            if (runs > limit) {
                return false;
            }
            budget -= runs;
            return true;
        };
        for (uint64_t index = 0; index < mBound.size(); ++index) {
            const Command command = CommandAt(index);
            const std::vector<Access> accesses = ActivationAccesses(command);
            for (const Access& access : WithFilter(command, accesses)) {
                const dla::Binding* binding = mBound[index][static_cast<uint32_t>(access.address)];
                if (binding == nullptr || access.address == RegId::OutputActiAddr ||
                    !IsWorking(BoundType(*binding))) {
                    continue;
                }
                const WrittenBytes& bytes = written[binding->mObjId];
                std::optional<std::pair<int64_t, int64_t>> missing;
                // A read that walks bytes more than once has been refused before.
                walk(access, binding->mOffsetInObject, BoundBytes(*binding),
                     [&](int64_t first, int64_t last) {
                         missing = bytes.Missing(first, last);
                         return !missing;
                     });
                if (missing) {
                    return At(index, access.address,
                              fmt::format("reads bytes {} to {} of tensor 0x{:x}, which no "
                                          "command before it writes",
                                          missing->first, missing->second, binding->mObjId));
                }
            }
            for (const Access& access : accesses) {
                const dla::Binding* binding = mBound[index][static_cast<uint32_t>(access.address)];
                if (binding != nullptr && access.address == RegId::OutputActiAddr) {
                    WrittenBytes& bytes = written[binding->mObjId];
                    const auto add = [&bytes](int64_t first, int64_t last) {
                        bytes.Add(first, last);
                        return true;
                    };
                    // A write that walks bytes more than once writes all that it spans.
                    if (!walk(WithColumnSlots(access), binding->mOffsetInObject,
                              BoundBytes(*binding), add)) {
                        const auto [low, high] = access.Span();
                        add(binding->mOffsetInObject + low, binding->mOffsetInObject + high);
                    }
                }
            }
        }
        return std::nullopt;
    }

    /// The accesses with a convolution's filter as one run of its elements: a filter that the run
    /// computes is read from where its writers have stored it.
    static std::vector<Access> WithFilter(const Command& command, std::vector<Access> accesses) {
        if (ConvolutionOf(command) == Convolution::None) {
            return accesses;
        }
        const uint64_t elements = uint64_t{command.Get(F::InputWtKSize)} *
                                  command.Get(F::InputWtCSize) * command.Get(F::InputWtFhSize) *
                                  command.Get(F::InputWtFwSize);
        const auto channels = static_cast<uint32_t>(
            std::min<uint64_t>(elements, std::numeric_limits<int32_t>::max()));
        accesses.push_back({RegId::InputWtAddr, 1, 1, 1, channels, 0, 0, 0, 1});
        return accesses;
    }

    /// The write with each column taking the whole of its place in the row: a reader may take
    /// more channels than are stored, the spare ones of each column's place, which a filter
    /// weighs with zeros.
    static Access WithColumnSlots(Access write) {
        if (write.columnPitch > static_cast<int32_t>(write.channels)) {
            write.channels = static_cast<uint32_t>(write.columnPitch);
        }
        return write;
    }

    static bool IsWorking(BufferType type) {
        return type == BufferType::Temporary || type == BufferType::Output;
    }

    /// A filter is an object of its own, a constant or a tensor that its writers lay out as the
    /// convolution reads its weights: an object that a command reads as its activations, or that
    /// the network hands in for them, is no filter.
    std::optional<std::string> CheckFilterTensors() const {
        std::unordered_map<uint64_t, std::pair<uint64_t, bool>> firstReads;
        for (uint64_t index = 0; index < mBound.size(); ++index) {
            const Command command = CommandAt(index);
            for (uint32_t reg = 0; reg < kRegisterCount; ++reg) {
                const dla::Binding* binding = mBound[index][reg];
                const auto id = static_cast<RegId>(reg);
                if (binding == nullptr || id == RegId::OutputActiAddr) {
                    continue;
                }
                const bool filter =
                    id == RegId::InputWtAddr && ConvolutionOf(command) != Convolution::None;
                const auto& [first, firstFilter] =
                    firstReads.try_emplace(binding->mObjId, index, filter).first->second;
                if (firstFilter != filter) {
                    return At(index, id,
                              fmt::format("reads object 0x{:x} as {}, which command {} reads as {}",
                                          binding->mObjId, filter ? "a filter" : "activations",
                                          first, filter ? "activations" : "a filter"));
                }
            }
        }
        return std::nullopt;
    }

    /// The commands from the first to the last that reach an object, where the object may not
    /// share bytes with another. A constant is in use throughout.
    struct Use {
        const dla::MemoryObject* object;
        uint64_t first;
        uint64_t last;
    };

    std::vector<Use> CollectUses() const {
        std::vector<Use> uses;
        std::unordered_map<const dla::MemoryObject*, size_t> places;
        const auto use = [&](const dla::MemoryObject& object, uint64_t first, uint64_t last) {
            const auto [place, added] = places.try_emplace(&object, uses.size());
            if (added) {
                uses.push_back({&object, first, last});
                return;
            }
            Use& known = uses[place->second];
            known.first = std::min(known.first, first);
            known.last = std::max(known.last, last);
        };
        for (const dla::Binding& binding : mBindings.GetBindings()) {
            const dla::MemoryObject& object = *mMap.QueryObject(binding.mObjId);
            const BufferType type = mMap.GetBuffers()[object.bufferIdx].bufferType;
            const uint64_t index = binding.mOffset / kCommandBytes;
            if (type == BufferType::Static) {
                use(object, 0, mBound.size());
            } else if (type == BufferType::Temporary) {
                use(object, index, index);
            }
        }
        return uses;
    }

    /// Two objects of one buffer whose bytes meet must not be in use at once: one would change
    /// what the other holds. The uses are taken in the order of their bytes, so that each meets
    /// only those that begin before it ends.
    std::optional<std::string> CheckSharedBytes() const {
        std::vector<Use> uses = CollectUses();
        std::ranges::sort(uses, {}, [](const Use& use) {
            return std::pair(use.object->bufferIdx, use.object->offsetInBuffer);
        });
        for (size_t one = 0; one < uses.size(); ++one) {
            const dla::MemoryObject& a = *uses[one].object;
            for (size_t other = one + 1; other < uses.size(); ++other) {
                const dla::MemoryObject& b = *uses[other].object;
                if (b.bufferIdx != a.bufferIdx ||
                    b.offsetInBuffer >= a.offsetInBuffer + a.objSize) {
                    break;
                }
                const bool together =
                    uses[one].first <= uses[other].last && uses[other].first <= uses[one].last;
                const bool meet = a.offsetInBuffer < b.offsetInBuffer + b.objSize;
                if (together && meet) {
                    return fmt::format(
                        "objects 0x{:x} and 0x{:x} share bytes of buffer {} while "
                        "both are in use, from command {}",
                        a.objId, b.objId, a.bufferIdx,
                        std::max(uses[one].first, uses[other].first));
                }
            }
        }
        return std::nullopt;
    }

    ArrayRef<uint8_t> mCode;
    const dla::BindingTable& mBindings;
    const dla::MemoryMap& mMap;
    const ConstantBytes& mConstants;
    std::vector<CommandBindings> mBound;
};

}  // namespace

std::optional<std::string> VerifyCommandBuffer(ArrayRef<uint8_t> code,
                                               const dla::BindingTable& bindings,
                                               const dla::MemoryMap& map,
                                               const ConstantBytes& constants) {
    return BufferVerifier(code, bindings, map, constants).Run();
}

}  // namespace qavren::platforms::krix_device::V1_X
