// The consistency rules every command keeps before the model computes it: the value rules of the
// register map, the tile counts and modifiers, and the mapping of every table it loads.

#include "host/zovsys/model/Units.h"

#include <algorithm>
#include <initializer_list>

namespace host::zovsys {

namespace {

using F = RegFieldId;

bool OneOf(uint32_t value, std::initializer_list<uint32_t> allowed) {
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// A command as the accelerator sees it once the run has stamped its revision: a command built
// without one reads as the newest revision.
std::array<uint32_t, krix::kRegisterCount> Stamped(const Command& command) {
    // This is a copy, so the caller's command keeps its revision of 0; only the words the checks
    // read are stamped.
    std::array<uint32_t, krix::kRegisterCount> words = command.Words();
    uint32_t& revision = words[static_cast<uint32_t>(RegId::RevId)];
    // The whole word must be 0 to be filled in. A command that sets any bit of it keeps its own
    // values and has to pass CheckRevision with them.
    if (revision == 0) {
        // The inserted 8, 1 and 1 are values CheckRevision accepts, and minor version 8 selects
        // the widest code ranges in CheckCodes.
        revision = krix::Insert(
            krix::Insert(krix::Insert(0, F::MregMinorChangesVerId, 8), F::MregMajorChangesVerId, 1),
            F::MchipVerId, 1);
    }
    return words;
}

// Walks the field ids from 0 to kFieldCount and picks out reserved ones by the prefix of their
// name, so a field added to the register map under such a name is covered without a change here.
void CheckReserved(const Command& command) {
    for (uint32_t index = 0; index < krix::kFieldCount; ++index) {
        const auto field = static_cast<RegFieldId>(index);
        if (krix::Name(field).starts_with("Reserved")) {
            command.Require(command.Get(field) == 0, field, "is reserved and must be 0");
        }
    }
}

// What the value rules of one command depend on, read once.
struct Terms {
    // One of 6, 7 or 8 once CheckRevision has passed; the limits that differ by revision are
    // chosen from it.
    uint32_t version = 0;
    uint32_t conv = 0;
    uint32_t elw = 0;
    bool eightBit = false;
    // Highest count of invalid leading channels the data type allows: 15 for 8-bit data, 7
    // otherwise.
    uint32_t invalidCLimit = 0;
    // Stays 0 unless the first block kind is 9 or 10, which forces the invalid X fields to 0 for
    // the other kinds.
    uint32_t invalidXLimit = 0;
    bool padding = false;
};

// Reads without refusing anything, so the values may still be out of range; the checks that take
// the result do the refusing.
Terms ReadTerms(const Command& command) {
    Terms terms;
    terms.version = command.Get(F::MregMinorChangesVerId);
    terms.conv = command.Get(F::ConvFunc);
    terms.elw = command.Get(F::ElwFunc);
    // The field that gives the input type depends on the command: DataType when CommandType is
    // set, else the element-wise type if there is no convolution, else the convolution's own type.
    const uint32_t inputClass = command.Has(F::CommandType) ? command.Get(F::DataType)
                                : terms.conv == 0           ? command.Get(F::EweDataInType)
                                                            : command.Get(F::ConvRquDataInType);
    terms.eightBit = inputClass == 0 || inputClass == 2;
    terms.invalidCLimit = terms.eightBit ? 15 : 7;
    const uint32_t block = command.Get(F::Blk0Cfg);
    // Block kinds 9 and 10 allow up to 3 invalid X positions for 8-bit data and 1 for other data.
    terms.invalidXLimit = block == 9 || block == 10 ? (terms.eightBit ? 3 : 1) : 0;
    // Any bit in the upper half of the first word or anywhere in the second counts as padding; the
    // lower 16 bits of the first word are ignored.
    terms.padding = (command.Word(RegId::Ewe0TwoTensorFunc) >> 16) != 0 ||
                    command.Word(RegId::Ewe1TwoTensorFunc) != 0;
    return terms;
}

void CheckRevision(const Command& command, const Terms& terms) {
    command.Require(command.Get(F::MregMajorChangesVerId) == 1 && command.Get(F::MchipVerId) == 1,
                    F::MregMajorChangesVerId, "names no revision the model knows");
    // The later checks depend on this: CheckCodes, for one, takes a version that is neither 6 nor
    // 7 to be 8 when it picks the pooling limit.
    command.Require(OneOf(terms.version, {6, 7, 8}), F::MregMinorChangesVerId,
                    "names no revision the model knows");
}

void CheckInputShape(const Command& command, const Terms& terms) {
    command.Require(command.Get(F::InputActiHSize) >= 1, F::InputActiHSize, "is 0");
    // In mode 3 the samples lie along N alone, so height and width must both be 1 and only four
    // batch sizes pass.
    if (terms.conv == 3) {
        command.Require(OneOf(command.Get(F::InputActiNSize), {1, 2, 4, 8}), F::InputActiNSize,
                        "gives a fully connected command no batch of 1, 2, 4 or 8");
        command.Require(command.Get(F::InputActiHSize) == 1, F::InputActiHSize,
                        "is not 1 in a fully connected command");
        command.Require(command.Get(F::InputActiWSize) == 1, F::InputActiWSize,
                        "is not 1 in a fully connected command");
    } else if (terms.elw != 0) {
        command.Require(command.Get(F::InputActiWSize) >= 1, F::InputActiWSize, "is 0");
    }
    // With padding set and no element-wise operation, the input must be as large as the padded
    // second operand. A top pad of 1, a bottom pad of 2 and an InputWtFhSize of 5 require an input
    // height of 8.
    if (terms.elw == 0 && terms.padding) {
        command.Require(
            command.Get(F::InputActiHSize) == command.Get(F::EweTileTopPad2NdTensor) +
                                                  command.Get(F::EweTileBottomPad2NdTensor) +
                                                  command.Get(F::InputWtFhSize),
            F::InputActiHSize, "differs from the padded second operand");
        command.Require(
            command.Get(F::InputActiWSize) == command.Get(F::EweTileLeftPad2NdTensor) +
                                                  command.Get(F::EweTileRightPad2NdTensor) +
                                                  command.Get(F::InputWtFwSize),
            F::InputActiWSize, "differs from the padded second operand");
    }
    command.Require(command.Get(F::Input1StActi1C4CInvalidXSize) <= terms.invalidXLimit,
                    F::Input1StActi1C4CInvalidXSize, "is out of range for the input mode");
    const uint32_t invalidC = command.Get(F::Input1StActiCFrontInvalidSize);
    if (terms.conv != 0) {
        // For 8-bit data, version 6 takes only even counts up to 14, while 7 and 8 take every
        // count up to 15. A count of 5 therefore passes on 7 and is refused on 6.
        const bool allowed = !terms.eightBit      ? invalidC <= 7
                             : terms.version == 6 ? invalidC % 2 == 0 && invalidC <= 14
                                                  : invalidC <= 15;
        command.Require(allowed, F::Input1StActiCFrontInvalidSize,
                        "is out of range for the input type");
    }
    // Applies without a convolution too. A pitch of 4 with 8-bit data gives min(15, 3) = 3, which
    // leaves at least one valid channel in the pitch.
    command.Require(
        invalidC <= std::min(terms.invalidCLimit, command.Get(F::InputActiPitchCSize) - 1),
        F::Input1StActiCFrontInvalidSize, "exceeds the pixel pitch or the limit");
    command.Require(command.Get(F::InputActiCSize) >= 1, F::InputActiCSize, "is 0");
}

void CheckSecondInput(const Command& command, const Terms& terms) {
    // Operations 5 to 10 are the ones that read a second tensor. They get the same limits as the
    // first input, measured against the second pitch; for every other code both fields must be 0.
    if (terms.elw >= 5 && terms.elw <= 10) {
        command.Require(command.Get(F::Input2NdActi1C4CInvalidXSize) <= terms.invalidXLimit,
                        F::Input2NdActi1C4CInvalidXSize, "is out of range for the input mode");
        command.Require(
            command.Get(F::Input2NdActiCFrontInvalidSize) <=
                std::min(terms.invalidCLimit, command.Get(F::Input2WeightPitchCSize) - 1),
            F::Input2NdActiCFrontInvalidSize, "exceeds the pixel pitch or the limit");
        return;
    }
    command.Require(command.Get(F::Input2NdActi1C4CInvalidXSize) == 0,
                    F::Input2NdActi1C4CInvalidXSize, "is set without a second tensor");
    command.Require(command.Get(F::Input2NdActiCFrontInvalidSize) == 0,
                    F::Input2NdActiCFrontInvalidSize, "is set without a second tensor");
}

void CheckExtentsAndCounts(const Command& command) {
    for (const F field :
         {F::OutputActiNSize, F::OutputActiOhSize, F::OutputActiOwSize, F::OutputActiKSize,
          F::TileCntX, F::TileCntY, F::TileCntZ, F::TileCntBatch, F::TileCntS}) {
        command.Require(command.Get(field) >= 1, field, "is 0");
    }
    for (const F field : {F::ElwRequantMul1StTensorConst, F::ElwRequantMul2NdTensorConst}) {
        // Keeps both constants non-negative when their 32 bits are read as a signed number.
        command.Require(command.Get(field) <= 0x7FFFFFFF, field, "has its sign bit set");
    }
    command.Require(command.Get(F::TileWalkerMode) <= 3, F::TileWalkerMode, "is out of range");
    command.Require(command.Get(F::BlkWalkerMode) <= 2, F::BlkWalkerMode, "is out of range");
    // Steps through the enum by number, so the ids from Blk0Cfg to Blk7Cfg must stay consecutive
    // and in this order.
    for (uint32_t index = static_cast<uint32_t>(F::Blk0Cfg);
         index <= static_cast<uint32_t>(F::Blk7Cfg); ++index) {
        const auto field = static_cast<F>(index);
        command.Require(command.Get(field) <= 10, field, "names no block kind");
    }
}

void CheckCodes(const Command& command, const Terms& terms) {
    command.Require(command.Get(F::CblFunc) <= 2, F::CblFunc, "names no loader function");
    command.Require(terms.conv <= 6, F::ConvFunc, "names no convolution mode");
    // Strides are skipped for mode 3 as well as for no convolution, because MakeWindow returns for
    // a fully connected command before it reads them.
    if (terms.conv != 0 && terms.conv != 3) {
        command.Require(OneOf(command.Get(F::ConvStrideW), {1, 2, 3, 4, 8}), F::ConvStrideW,
                        "is no stride the unit takes");
        command.Require(OneOf(command.Get(F::ConvStrideH), {1, 2, 3, 4, 8}), F::ConvStrideH,
                        "is no stride the unit takes");
    }
    // Version 8 adds operations 12 and 13; a command stamped 6 or 7 that uses them is refused.
    command.Require(terms.elw <= (terms.version == 8 ? 13u : 11u), F::ElwFunc,
                    "names no element-wise operation");
    command.Require(command.Get(F::ActiFunc) <= (terms.version == 8 ? 11u : 8u), F::ActiFunc,
                    "names no activation");
    command.Require(command.Get(F::ActiLutSize) == 0 || command.Get(F::ActiLutSize) == 64,
                    F::ActiLutSize, "is no table size");
    // The highest pooling code grows with the revision: 6 on version 6, 7 on version 7 and 15 on
    // version 8.
    const uint32_t poolLimit = terms.version == 6 ? 6 : terms.version == 7 ? 7 : 15;
    command.Require(command.Get(F::PoolFunc) <= poolLimit, F::PoolFunc, "names no pooling");
    command.Require(command.Get(F::SblBlkShape) == 0, F::SblBlkShape, "is not 0");
    command.Require(
        command.Get(F::BilinearOxLayerStart) == 0 && command.Get(F::BilinearOyLayerStart) == 0,
        F::BilinearOxLayerStart, "is not 0");
}

// Pad values and zero points belong to asymmetric data alone.
void CheckOffsets(const Command& command) {
    // Type code 2 is the asymmetric one. The convolution's pad value follows the convolution's
    // input type, while the pooling fields below follow DataType, so one command can be held to
    // both rules.
    if (command.Get(F::ConvRquDataInType) != 2) {
        command.Require(command.Get(F::ConvPadValue) == 0, F::ConvPadValue,
                        "pads symmetric or half data with a value");
    }
    if (command.Get(F::DataType) != 2) {
        command.Require(command.Get(F::PoolZeroPoint) == 0, F::PoolZeroPoint,
                        "gives symmetric or half data a zero point");
        command.Require(command.Get(F::PoolPadValue) == 0, F::PoolPadValue,
                        "pads symmetric or half data with a value");
    }
}

void CheckValues(const Command& command) {
    const Terms terms = ReadTerms(command);
    // Runs first because the checks after it choose their limits by version. Each refusal throws,
    // so a command with several faults reports only the first in this order.
    CheckRevision(command, terms);
    CheckInputShape(command, terms);
    CheckSecondInput(command, terms);
    CheckExtentsAndCounts(command);
    CheckCodes(command, terms);
    CheckOffsets(command);
}

// Rounds up: 50 over 16 is 65 / 16 = 4. The divisor must not be 0, which CheckTiling rules out
// before it calls.
uint32_t CeilDiv(uint32_t value, uint32_t divisor) {
    return (value + divisor - 1) / divisor;
}

// Tiles cover the output exactly: as many as the extent needs, the last one cut by the modifier.
void CheckTiling(const Command& command, bool firstOfPair) {
    // A fully connected command counts one batch tile whatever its batch size, so a batch of 4
    // still needs TileCntBatch to be 1.
    const uint64_t batch = command.Get(F::ConvFunc) == 3 ? 1 : command.Get(F::InputActiNSize);
    command.Require(command.Get(F::TileCntBatch) == batch, F::TileCntBatch,
                    "differs from the batch");
    // Widening the first factor makes the whole product 64-bit, so large counts are not cut to 32
    // bits before they are compared with TileCntS.
    const uint64_t tiles = uint64_t{command.Get(F::TileCntX)} * command.Get(F::TileCntY) *
                           command.Get(F::TileCntZ) * command.Get(F::TileCntBatch);
    command.Require(command.Get(F::TileCntS) == tiles, F::TileCntS,
                    "differs from the product of the tile counts");
    // The batch and product rules above hold for every command; the rules per axis are left out
    // for the first command of a pair and whenever TnpsFunc is set.
    if (firstOfPair || command.Has(F::TnpsFunc)) {
        return;
    }
    struct Extent {
        F extent;
        F tile;
        F count;
        F modifier;
    };
    // F::End stands for "no modifier" on the channel axis, where only the count is compared.
    for (const Extent& axis :
         {Extent{F::OutputActiOwSize, F::OTileShapeW, F::TileCntX, F::OTileModifierR},
          Extent{F::OutputActiOhSize, F::OTileShapeH, F::TileCntY, F::OTileModifierB},
          Extent{F::OutputActiKSize, F::OTileShapeC, F::TileCntZ, F::End}}) {
        const uint32_t extent = command.Get(axis.extent);
        const uint32_t tile = command.Get(axis.tile);
        command.Require(tile != 0, axis.tile, "is 0");
        const uint32_t count = CeilDiv(extent, tile);
        command.Require(command.Get(axis.count) == count, axis.count,
                        "differs from the tiles the output needs");
        if (axis.modifier != F::End) {
            // A width of 50 with tiles of 16 needs 4 tiles and a modifier of 4 * 16 - 50 = 14.
            // Rounding up keeps count * tile at or above the extent, so the unsigned difference
            // does not go below 0.
            command.Require(command.Get(axis.modifier) == count * tile - extent, axis.modifier,
                            "differs from the excess of the last tile");
        }
    }
}

// Asks for a single byte at the start of each table whose update flag is set, so a missing mapping
// shows before anything is computed. It does not establish that the whole table is mapped.
void CheckTables(const Access& access) {
    const Command& command = access.GetCommand();
    const struct {
        F flag;
        F address;
    } tables[] = {
        {F::CfgConvMulUpd, F::ConvMulConstAddr},
        {F::CfgConvAddUpd, F::ConvAddConstAddr},
        {F::CfgRquMulUpd, F::ConvRquMulConstAddr},
        {F::CfgRquShiftUpd, F::ConvRquShiftConstAddr},
        {F::CfgPreluMulUpd, F::PreluMulAddr},
        {F::CfgPreluShiftUpd, F::PreluShiftAddr},
        {F::CfgBnMulUpd, F::BnMultAddr},
        {F::CfgBnAddUpd, F::BnAddAddr},
        {F::CfgLutUpd, F::ActiLutAddr},
    };
    for (const auto& table : tables) {
        if (command.Has(table.flag)) {
            access.Bytes(table.address, 0, 1);
        }
    }
}

}  // namespace

void CheckCommand(const Access& access, bool firstOfPair) {
    // The value rules read the stamped copy, while CheckTables takes the original access because
    // it needs the memory behind the command. Stamping touches only the revision word, so both see
    // the same table flags.
    const Command stamped(Stamped(access.GetCommand()));
    CheckReserved(stamped);
    CheckValues(stamped);
    CheckTiling(stamped, firstOfPair);
    CheckTables(access);
}

}  // namespace host::zovsys
