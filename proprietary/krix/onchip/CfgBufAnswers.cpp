/*
 * Finds precomputed start rows for the batch-norm, PReLU and requantisation constants of a single
 * command or a fused pair. CollectFactors picks out the layers that matter, CollectTypes turns
 * them into six type slots, HasPreComputedAnswer checks the channel range and that the types
 * agree, and GetPreComputedAnswer reads one packed 64-bit word and decodes it. Single commands
 * read a table built at compile time, fused pairs one that CfgAnswerFuse builds on first use. The
 * checks must come before the read, because the index functions test no bounds. A result that
 * starts with false means that no answer is known.
 */
#include "qavren/proprietary/krix/onchip/CfgBufAnswers.h"

#include <algorithm>

#include "qavren/common/Arithmetic.h"
#include "qavren/common/Logging.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix {

// Operand 1 must be constant in each case, and a multiply-add needs a constant operand 2 as well.
// Any other channel-wise class gets false even with constant operands, which lets GetBnKind treat
// whatever is left after add and multiply as a multiply-add.
bool CanUseBN(const qir::ChannelWiseBase& layer) {
    const auto isConstant = [&](size_t operand) {
        return qir::isa<qir::Constant>(layer.GetOperand(operand));
    };
    if (!isConstant(1)) {
        return false;
    }
    if (qir::isa<qir::ChannelWiseAddLayer>(layer) || qir::isa<qir::ChannelWiseMulLayer>(layer)) {
        return true;
    }
    return qir::isa<qir::ChannelWiseMulAddLayer>(layer) && isConstant(2);
}

}  // namespace qavren::krix

namespace qavren::krix::V1_X {
namespace {

using BnKind = CfgBufSolution::BnKind;
using qir::DataType;

// The number of type columns. GetTypeIdx must stay below it, and in both index functions the type
// is the fastest-changing digit.
constexpr size_t kTypeCount = 3;
// BnKind values are used directly as digits in this base, so they must run from 0 to 3 in the
// order that the table rows follow.
constexpr size_t kBnKindCount = 4;

/// An answer for tiles of up to `maxChannels` channels, with the six start rows.
constexpr uint64_t Answer(uint64_t maxChannels, uint64_t bn0, uint64_t bn1, uint64_t prelu0,
                          uint64_t prelu1, uint64_t rqu0, uint64_t rqu1) {
    // Each start row gets one byte, bn0 the lowest, and the channel count sits above them. Nothing
    // is masked, so a row above 255 would spill into its neighbour. With prelu0 = 80, prelu1 = 32
    // and no batch norm, the low 32 bits are 80 << 16 | 32 << 24.
    return maxChannels << CfgBufSolution::kMaxChannelShift | rqu1 << 40 | rqu0 << 32 |
           prelu1 << 24 | prelu0 << 16 | bn1 << 8 | bn0;
}

/// One cell of the single-command table: the largest tile channel count, 0 for no answer, and
/// the start rows.
struct Cell {
    uint64_t maxChannels;
    // In the order of Answer's parameters: bn0, bn1, prelu0, prelu1, rqu0, rqu1.
    uint64_t rows[6];
};

constexpr Cell kNone = {0, {0, 0, 0, 0, 0, 0}};

/// A row of the single-command table: the cells of the 8-bit, 16-bit and floating-point types.
struct Row {
    Cell cells[kTypeCount];
};

// By [channel tiles is one][convolution][BnKind][PReLU]: each block of eight rows runs through
// NONE, BN_ADD, BN_MUL and BN_MULADD, each without and with a PReLU.
// clang-format off
constexpr Row kSingleRows[2 * 2 * kBnKindCount * 2] = {
    // Several channel tiles, no convolution.
    {{kNone, kNone, kNone}},
    {{{768, {0, 0, 80, 32, 0, 0}}, {768, {0, 0, 80, 32, 0, 0}}, {1024, {0, 0, 64, 0, 0, 0}}}},
    {{{1024, {64, 0, 0, 0, 0, 0}}, {1024, {64, 0, 0, 0, 0, 0}}, {1024, {64, 0, 0, 0, 0, 0}}}},
    {{{432, {99, 72, 45, 18, 0, 0}}, {432, {99, 72, 45, 18, 0, 0}}, {512, {96, 64, 32, 0, 0, 0}}}},
    {{{1024, {64, 0, 0, 0, 0, 0}}, {512, {32, 0, 0, 0, 0, 0}}, {1024, {64, 0, 0, 0, 0, 0}}}},
    {{{512, {0, 64, 96, 32, 0, 0}}, {336, {0, 32, 84, 105, 0, 0}}, {512, {96, 64, 32, 0, 0, 0}}}},
    {{{768, {80, 32, 0, 0, 0, 0}}, kNone, kNone}},
    {{{384, {104, 80, 56, 32, 0, 0}}, kNone, kNone}},
    // Several channel tiles, a convolution.
    {{{1024, {0, 0, 0, 0, 64, 0}}, {1024, {0, 0, 0, 0, 64, 0}}, {1024, {0, 0, 0, 0, 64, 0}}}},
    {{{512, {0, 0, 96, 64, 32, 0}}, {512, {0, 0, 96, 64, 32, 0}}, {672, {0, 0, 84, 42, 42, 0}}}},
    {{{816, {77, 26, 0, 0, 52, 0}}, {816, {77, 26, 0, 0, 52, 0}}, {672, {84, 42, 0, 0, 42, 0}}}},
    {{{400, {25, 100, 75, 50, 25, 0}}, {400, {25, 100, 75, 50, 25, 0}},
      {400, {100, 75, 50, 25, 25, 0}}}},
    {{{512, {96, 64, 0, 0, 32, 0}}, {400, {39, 14, 0, 0, 28, 0}}, {672, {84, 42, 0, 0, 42, 0}}}},
    {{{336, {105, 84, 63, 42, 21, 0}}, {304, {45, 26, 85, 66, 47, 28}},
      {400, {100, 75, 50, 25, 25, 0}}}},
    {{{512, {96, 64, 0, 0, 32, 0}}, kNone, kNone}},
    {{{336, {105, 84, 63, 42, 21, 0}}, kNone, kNone}},
    // One channel tile, no convolution.
    {{kNone, kNone, kNone}},
    {{{1536, {0, 0, 32, 32, 0, 0}}, {1536, {0, 0, 32, 32, 0, 0}}, {2048, {0, 0, 0, 0, 0, 0}}}},
    {{{2048, {0, 0, 0, 0, 0, 0}}, {2048, {0, 0, 0, 0, 0, 0}}, {2048, {0, 0, 0, 0, 0, 0}}}},
    {{{864, {72, 72, 18, 18, 0, 0}}, {864, {72, 72, 18, 18, 0, 0}}, {1024, {64, 64, 0, 0, 0, 0}}}},
    {{{2048, {0, 0, 0, 0, 0, 0}}, {1024, {0, 0, 0, 0, 0, 0}}, {2048, {0, 0, 0, 0, 0, 0}}}},
    {{{1024, {0, 0, 64, 64, 0, 0}}, {608, {26, 26, 65, 65, 0, 0}}, {1024, {64, 64, 0, 0, 0, 0}}}},
    {{{1536, {32, 32, 0, 0, 0, 0}}, kNone, kNone}},
    {{{768, {80, 80, 32, 32, 0, 0}}, kNone, kNone}},
    // One channel tile, a convolution.
    {{{2048, {0, 0, 0, 0, 0, 0}}, {2048, {0, 0, 0, 0, 0, 0}}, {2048, {0, 0, 0, 0, 0, 0}}}},
    {{{1024, {0, 0, 64, 64, 0, 0}}, {1024, {0, 0, 64, 64, 0, 0}}, {1360, {0, 0, 43, 43, 0, 0}}}},
    {{{1632, {26, 26, 0, 0, 0, 0}}, {1632, {26, 26, 0, 0, 0, 0}}, {1360, {43, 43, 0, 0, 0, 0}}}},
    {{{768, {32, 32, 80, 80, 32, 32}}, {768, {32, 32, 80, 80, 32, 32}},
      {816, {77, 77, 26, 26, 0, 0}}}},
    {{{1024, {64, 64, 0, 0, 0, 0}}, {816, {13, 13, 0, 0, 0, 0}}, {1360, {43, 43, 0, 0, 0, 0}}}},
    {{{672, {84, 84, 42, 42, 0, 0}}, {608, {26, 26, 65, 65, 0, 0}}, {816, {77, 77, 26, 26, 0, 0}}}},
    {{{1024, {64, 64, 0, 0, 0, 0}}, kNone, kNone}},
    {{{672, {84, 84, 42, 42, 0, 0}}, kNone, kNone}},
};
// clang-format on

constexpr auto kSingleTable = [] {
    // The size follows kSingleRows: 2 * 2 * 4 * 2 = 32 rows of three types give 96 words.
    std::array<uint64_t, std::size(kSingleRows) * kTypeCount> words{};
    for (size_t row = 0; row < std::size(kSingleRows); ++row) {
        for (size_t type = 0; type < kTypeCount; ++type) {
            const Cell& cell = kSingleRows[row].cells[type];
            const auto& rows = cell.rows;
            // A cell without channels becomes kNoAnswer, the same mark that the fused table starts
            // out with.
            words[row * kTypeCount + type] = cell.maxChannels == 0
                                                 ? CfgBufSolution::kNoAnswer
                                                 : Answer(cell.maxChannels, rows[0], rows[1],
                                                          rows[2], rows[3], rows[4], rows[5]);
        }
    }
    return words;
}();

// Builds the index digit by digit, in the order of kSingleRows' dimensions. One channel tile, a
// convolution, BN_ADD, a PReLU and type 2 give 1, then 3, 13, 27, and at last 27 * 3 + 2 = 83: the
// floating-point cell of row 27, which holds up to 816 channels.
size_t SingleIndex(bool oneChannelTile, bool hasConv, BnKind bnKind, bool hasPRelu,
                   uint32_t typeIndex) {
    size_t index = oneChannelTile ? 1 : 0;
    index = index * 2 + (hasConv ? 1 : 0);
    index = index * kBnKindCount + static_cast<size_t>(bnKind);
    index = index * 2 + (hasPRelu ? 1 : 0);
    return index * kTypeCount + typeIndex;
}

/// Which placement a fused pair gets, by the row of its second command's channels.
struct FusedKey {
    // A multiple of 8 from 8 up to kFusedMaxChannels. The first command's channels are not part of
    // the key; they are compared with the limit stored in the word that the key leads to.
    uint64_t secondChannels;
    bool hasConv;
    BnKind firstBnKind;
    BnKind secondBnKind;
    bool firstHasPRelu;
    bool secondHasPRelu;
};

// Works like SingleIndex, with the second command's channels as the slowest digit, so each channel
// count owns a block of 2 * 4 * 4 * 2 * 2 * 3 = 384 words.
size_t FusedIndex(const FusedKey& key, uint32_t typeIndex) {
    // 8 channels give block 0 and 1024 give block 127. Zero would wrap around to a huge index, so
    // HasPreComputedAnswer has to refuse it first.
    size_t index = key.secondChannels / 8 - 1;
    index = index * 2 + (key.hasConv ? 1 : 0);
    index = index * kBnKindCount + static_cast<size_t>(key.firstBnKind);
    index = index * kBnKindCount + static_cast<size_t>(key.secondBnKind);
    index = index * 2 + (key.firstHasPRelu ? 1 : 0);
    index = index * 2 + (key.secondHasPRelu ? 1 : 0);
    return index * kTypeCount + typeIndex;
}

/// Placements known at one channel count of the second command only.
struct FusedPoint {
    FusedKey key;
    // One packed word for each type column, kNoAnswer where that type has no placement.
    uint64_t answers[kTypeCount];
};

// A point holds at its exact second channel count only: the BN_ADD entry for 8 channels says
// nothing about 16. The first number of each Answer limits the first command's channels instead.
const FusedPoint kFusedPoints[] = {
    {{8, true, BnKind::BN_ADD, BnKind::NONE, true, false},
     {Answer(768, 32, 0, 80, 0, 1, 0), Answer(768, 32, 0, 80, 0, 1, 0),
      Answer(816, 77, 0, 26, 0, 1, 0)}},
    {{1024, true, BnKind::BN_ADD, BnKind::BN_ADD, false, false},
     {Answer(608, 90, 26, 0, 0, 64, 0), Answer(608, 90, 26, 0, 0, 64, 0),
      Answer(336, 107, 43, 0, 0, 64, 0)}},
    {{1024, true, BnKind::NONE, BnKind::BN_MUL, false, false},
     {CfgBufSolution::kNoAnswer, CfgBufSolution::kNoAnswer, Answer(1024, 0, 64, 0, 0, 64, 0)}},
    {{8, false, BnKind::BN_ADD, BnKind::NONE, false, false},
     {Answer(1024, 1, 0, 0, 0, 0, 0), Answer(1024, 1, 0, 0, 0, 0, 0),
      Answer(1024, 1, 0, 0, 0, 0, 0)}},
    {{512, false, BnKind::BN_ADD, BnKind::NONE, false, false},
     {Answer(1024, 8, 0, 0, 0, 0, 0), Answer(1024, 8, 0, 0, 0, 0, 0),
      Answer(1024, 16, 0, 0, 0, 0, 0)}},
};

/// The pairs whose placement follows from the second command's channels alone, where neither
/// command has a PReLU or batch-norm constants: a first command without constants starts nothing,
/// and a first command's convolution requantisation starts after the 16 channels a row that the
/// second command's need. Every other pair is answered only where its placement is known; the
/// rest have no answer, which forgoes the fusion rather than risk a wrong placement.
void FillRuledAnswers(std::vector<uint64_t>& table) {
    // Starting at 8 and stepping by 8 visits just the channel counts that FusedIndex can address.
    for (uint64_t channels = 8; channels <= CfgBufSolution::kFusedMaxChannels; channels += 8) {
        for (uint32_t type = 0; type < kTypeCount; ++type) {
            const FusedKey alone{channels, false, BnKind::NONE, BnKind::NONE, false, false};
            table[FusedIndex(alone, type)] = Answer(1024, 0, 0, 0, 0, 0, 0);

            const FusedKey conv{channels, true, BnKind::NONE, BnKind::NONE, false, false};
            // Rounding up keeps a partly filled row for the second command: 8 channels take 1 row,
            // 24 take 2 and 1024 take 64. The points in kFusedPoints that have a convolution start
            // rqu0 at the same rows for 8 and 1024 channels.
            table[FusedIndex(conv, type)] = Answer(1024, 0, 0, 0, 0, CeilDivide(channels, 16), 0);
        }
    }
}

uint64_t MaxChannels(uint64_t word) {
    return word >> CfgBufSolution::kMaxChannelShift;
}

// The first test demands a channel limit of at least 1, so a word with an empty limit holds
// nothing, not even a request for 0 channels. A limit of 432 accepts 432 channels and refuses 433.
bool Holds(uint64_t word, uint64_t channels) {
    return word >= uint64_t{1} << CfgBufSolution::kMaxChannelShift && MaxChannels(word) >= channels;
}

/// The first layer of family T: the layer itself, or the first of a composite's sub-layers in a
/// depth-first walk.
template <typename T>
const T* GetIfThereIs(const qir::Layer& layer) {
    // The layer is tested before its sub-layers, so a composite that is itself a T is returned
    // without being searched.
    if (qir::isa<T>(layer)) {
        return &qir::cast<T>(layer);
    }
    if (const auto* composite = qir::dyn_cast<qir::CompositeLayer>(&layer)) {
        for (const qir::Layer& subLayer : composite->GetSubLayers()) {
            // The walk ends at the first match, so later layers of the same family have no
            // influence on the answer. The pointer refers into the layer tree and must not outlive
            // it.
            if (const T* found = GetIfThereIs<T>(subLayer)) {
                return found;
            }
        }
    }
    return nullptr;
}

// The traits of one command that go into a CacheKey. At most one of the three batch-norm flags is
// set, and none when there is no channel-wise layer.
struct LayerFlags {
    bool bnAdd = false;
    bool bnMul = false;
    bool bnMulAdd = false;
    bool prelu = false;
    bool conv = false;
};

LayerFlags FlagsOf(const qir::ChannelWiseBase* channelWise, const qir::PReluLayer* prelu,
                   const qir::ConvolutionBase* conv) {
    LayerFlags flags{.prelu = prelu != nullptr, .conv = conv != nullptr};
    // Going through GetBnKind keeps the flags in step with the table row that the lookup picks for
    // the same layer.
    const BnKind bnKind = CfgBufSolution::GetBnKind(channelWise);
    flags.bnAdd = bnKind == BnKind::BN_ADD;
    flags.bnMul = bnKind == BnKind::BN_MUL;
    flags.bnMulAdd = bnKind == BnKind::BN_MULADD;
    return flags;
}

// Slot 5 is the one that CollectTypes fills from the PReLU's result, so a PReLU with an invalid
// result type counts as absent.
bool PlacesPRelu(const std::array<DataType, 6>& types) {
    return types[5].GetKind() != DataType::Invalid;
}

}  // namespace

std::pair<bool, DataType> CfgBufSolution::HasPreComputedAnswer(
    std::initializer_list<DataType> types, uint64_t channels) {
    // The range is tested before the types, so above the limit even a command with nothing to
    // place gets no answer.
    if (channels > kSingleMaxChannels) {
        return {false, DataType()};
    }
    return GetType(types);
}

std::pair<bool, DataType> CfgBufSolution::HasPreComputedAnswer(
    std::initializer_list<DataType> types, uint64_t firstChannels, uint64_t secondChannels) {
    // A pair whose second command has no channels has no row.
    const auto fits = [](uint64_t channels) {
        // Zero passes here. That is fine for the first command, whose count is only compared with
        // a limit and never becomes an index.
        return IsMultipleOf(channels, 8) && channels <= kFusedMaxChannels;
    };
    if (!fits(firstChannels) || !fits(secondChannels) || secondChannels == 0) {
        return {false, DataType()};
    }
    return GetType(types);
}

// Reduces the slots to the one type that selects a table column. Its two successes differ: a valid
// type asks for a table read, an invalid one says that there is nothing to place.
std::pair<bool, DataType> CfgBufSolution::GetType(std::initializer_list<DataType> types) {
    const auto placed = std::ranges::find_if(
        types, [](DataType type) { return type.GetKind() != DataType::Invalid; });
    if (placed == types.end()) {
        return {true, DataType()};
    }
    const DataType type = *placed;
    for (const DataType other : types) {
        // A table word describes one type only, so the filled slots must agree, while unfilled
        // ones are skipped. An Int8 input beside a Float16 result ends here without an answer.
        if (other.GetKind() != DataType::Invalid && other.GetValue() != type.GetValue()) {
            return {false, DataType()};
        }
    }
    // These kinds must stay the same as those that GetTypeIdx maps; a kind accepted here but
    // unknown there would end in its fatal log.
    switch (type.GetKind()) {
        case DataType::Int8:
        case DataType::Int16:
        case DataType::UInt8:
        case DataType::Float16:
        case DataType::Float32:
            return {true, type};
        default:
            return {false, type};
    }
}

CfgBufSolution::BnKind CfgBufSolution::GetBnKind(const qir::ChannelWiseBase* layer) {
    if (layer == nullptr) {
        return BnKind::NONE;
    }
    // Without the constant operands the layer counts as BN_MUL whatever its class, so an add with
    // a computed operand 1 reads the multiply rows.
    if (!CanUseBN(*layer)) {
        return BnKind::BN_MUL;
    }
    if (qir::isa<qir::ChannelWiseAddLayer>(*layer)) {
        return BnKind::BN_ADD;
    }
    // CanUseBN has let through only adds, multiplies and multiply-adds, and adds have already
    // returned, so anything but a multiply is a multiply-add here.
    return qir::isa<qir::ChannelWiseMulLayer>(*layer) ? BnKind::BN_MUL : BnKind::BN_MULADD;
}

// Gives the column of a type in both tables. The two 8-bit types share one, and so do the two
// floating-point types.
uint32_t CfgBufSolution::GetTypeIdx(DataType type) {
    switch (type.GetKind()) {
        case DataType::Int8:
        case DataType::UInt8:
            return 0;
        case DataType::Int16:
            return 1;
        case DataType::Float16:
        case DataType::Float32:
            return 2;
        default:
            break;
    }
    // Callers must filter out invalid and unsupported types first. The unreachable mark below
    // relies on the fatal log not returning.
    QAVREN_LOG(FATAL) << "unsupported data type: " << type;
    __builtin_unreachable();
}

CfgBufAnswer CfgBufSolution::GetPreComputedAnswer(uint64_t channels, bool oneChannelTile,
                                                  bool hasConv, bool hasPRelu, BnKind bnKind,
                                                  DataType type) {
    // An invalid type means that no slot was filled, so the default configuration is a real
    // answer. It must be caught before GetTypeIdx, which treats it as fatal.
    if (type.GetKind() == DataType::Invalid) {
        return {true, CfgBufConfig()};
    }
    const uint64_t word =
        kSingleTable[SingleIndex(oneChannelTile, hasConv, bnKind, hasPRelu, GetTypeIdx(type))];
    // With several channel tiles, no convolution, Int8 and BN_ADD, 800 channels fit the limit of
    // 1024 and get bn0 = 64. Adding a PReLU moves to a row with a limit of 432, and the same 800
    // channels get no answer.
    if (!Holds(word, channels)) {
        return {false, CfgBufConfig()};
    }
    return {true, Decode(word)};
}

CfgBufPairAnswer CfgBufSolution::GetPreComputedAnswer(uint64_t firstChannels,
                                                      uint64_t secondChannels, bool hasConv,
                                                      BnKind firstBnKind, BnKind secondBnKind,
                                                      bool hasPRelu1, bool hasPRelu2,
                                                      DataType type) {
    if (type.GetKind() == DataType::Invalid) {
        return {true, CfgBufConfig(), CfgBufConfig()};
    }
    const FusedKey key{secondChannels, hasConv, firstBnKind, secondBnKind, hasPRelu1, hasPRelu2};
    // The second command's channels choose the word, and the first command's channels are then
    // held against its limit.
    const uint64_t word = CfgAnswerFuse::Instance().GetTable()[FusedIndex(key, GetTypeIdx(type))];
    if (!Holds(word, firstChannels)) {
        return {false, CfgBufConfig(), CfgBufConfig()};
    }
    // The decoded rows all go to the first command's configuration; the second one is returned as
    // a default.
    return {true, Decode(word), CfgBufConfig()};
}

CfgBufConfig CfgBufSolution::Decode(uint64_t word) {
    const auto row = [word](unsigned position) {
        // Position 0 is the lowest byte, which reverses the packing in Answer. The mask drops the
        // higher rows and the channel limit.
        return static_cast<uint32_t>((word >> (8 * position)) & 0xFF);
    };
    return {row(0), row(1), row(2), row(3), row(4), row(5)};
}

const CfgAnswerFuse& CfgAnswerFuse::Instance() {
    // Built on the first call, and the language makes that initialisation safe across threads. The
    // object is const, so later readers need no lock.
    static const CfgAnswerFuse instance;
    return instance;
}

// The table starts with no answers at all, so a pair that neither the rules nor the points cover
// is refused by Holds.
CfgAnswerFuse::CfgAnswerFuse() : mTable(kEntryCount, CfgBufSolution::kNoAnswer) {
    FillRuledAnswers(mTable);
    for (const FusedPoint& point : kFusedPoints) {
        for (uint32_t type = 0; type < kTypeCount; ++type) {
            // Written after the rules, so a point would win if both ever named the same key.
            mTable[FusedIndex(point.key, type)] = point.answers[type];
        }
    }
}

CacheKey::CacheKey(uint64_t size1, uint64_t size2, bool bnAdd1, bool bnMul1, bool bnMulAdd1,
                   bool prelu1, bool conv1, bool bnAdd2, bool bnMul2, bool bnMulAdd2, bool prelu2,
                   bool conv2) {
    // Each size gets 26 bits, so sizes must stay below 2^26 for keys to remain distinct.
    constexpr uint64_t kSizeMask = (uint64_t{1} << 26) - 1;
    const bool flags[] = {bnAdd1, bnMul1, bnMulAdd1, prelu1, conv1,
                          bnAdd2, bnMul2, bnMulAdd2, prelu2, conv2};
    value = (size1 & kSizeMask) | (size2 & kSizeMask) << 26;
    for (unsigned bit = 0; bit < std::size(flags); ++bit) {
        // The ten flags take bits 52 to 61 in the order of the array. Sizes 64 and 2 with only
        // conv1 set give 64 | 2 << 26 | 1 << 56.
        value |= uint64_t{flags[bit]} << (52 + bit);
    }
}

// Slot 0 is for an add, 1 for a multiply, 2 and 3 for a multiply-add, 4 for the convolution and 5
// for the PReLU. GetType depends on slots of absent layers staying invalid, and PlacesPRelu on the
// PReLU being last.
std::array<DataType, 6> CollectTypes(const qir::ChannelWiseBase* channelWise,
                                     const qir::PReluLayer* prelu,
                                     const qir::ConvolutionBase* conv) {
    std::array<DataType, 6> types{};
    if (channelWise != nullptr) {
        // The channel-wise layer is judged by the type it reads, the convolution and the PReLU by
        // the type they produce.
        const DataType input = channelWise->GetOperand(0)->GetShape().GetDataType();
        switch (CfgBufSolution::GetBnKind(channelWise)) {
            case CfgBufSolution::BnKind::BN_ADD:
                types[0] = input;
                break;
            case CfgBufSolution::BnKind::BN_MUL:
                types[1] = input;
                break;
            case CfgBufSolution::BnKind::BN_MULADD:
                types[2] = input;
                types[3] = input;
                break;
            case CfgBufSolution::BnKind::NONE:
                break;
        }
    }
    if (conv != nullptr) {
        types[4] = conv->GetResult(0)->GetShape().GetDataType();
    }
    if (prelu != nullptr) {
        types[5] = prelu->GetResult(0)->GetShape().GetDataType();
    }
    return types;
}

// The pointers in the result are borrowed from the layers passed in and are null where no such
// layer was found. A single command passes its tile's channels and the channel tile count as the
// sizes, a pair the rounded channels of both commands.
CfgBufFactors CollectFactors(const qir::Layer& layer, uint64_t size1, uint64_t size2,
                             const qir::Layer* second) {
    const auto* channelWise = GetIfThereIs<qir::ChannelWiseBase>(layer);
    const auto* prelu = GetIfThereIs<qir::PReluLayer>(layer);
    const auto* conv = GetIfThereIs<qir::ConvolutionBase>(layer);
    const qir::ChannelWiseBase* secondChannelWise = nullptr;
    const qir::PReluLayer* secondPRelu = nullptr;
    const qir::ConvolutionBase* secondConv = nullptr;
    if (second != nullptr) {
        secondChannelWise = GetIfThereIs<qir::ChannelWiseBase>(*second);
        secondPRelu = GetIfThereIs<qir::PReluLayer>(*second);
        secondConv = GetIfThereIs<qir::ConvolutionBase>(*second);
    }
    const LayerFlags first = FlagsOf(channelWise, prelu, conv);
    const LayerFlags next =
        second != nullptr ? FlagsOf(secondChannelWise, secondPRelu, secondConv) : LayerFlags();
    return {channelWise,
            prelu,
            conv,
            CacheKey(size1, size2, first.bnAdd, first.bnMul, first.bnMulAdd, first.prelu,
                     first.conv, next.bnAdd, next.bnMul, next.bnMulAdd, next.prelu, next.conv),
            secondChannelWise,
            secondPRelu,
            secondConv};
}

// Channels are passed on unrounded, since a single command's count is only compared with limits
// and never indexes a table.
CfgBufAnswer LookUpCfgBufConfig(const qir::Layer& layer, NNCube convTile, NNCube tileCounts) {
    const uint64_t channels = convTile.channel;
    const CfgBufFactors factors = CollectFactors(layer, channels, tileCounts.channel, nullptr);
    const std::array<DataType, 6> types =
        CollectTypes(factors.channelWise, factors.prelu, factors.conv);
    const auto [found, type] = CfgBufSolution::HasPreComputedAnswer(
        {types[0], types[1], types[2], types[3], types[4], types[5]}, channels);
    if (!found) {
        return {false, CfgBufConfig()};
    }
    return CfgBufSolution::GetPreComputedAnswer(
        channels, tileCounts.channel == 1, factors.conv != nullptr, PlacesPRelu(types),
        CfgBufSolution::GetBnKind(factors.channelWise), type);
}

CfgBufPairAnswer LookUpCfgBufConfig(const qir::Layer& first, NNCube firstConvTile,
                                    const qir::Layer& second, NNCube secondConvTile) {
    // Both counts are rounded up because the fused table knows only multiples of 8: 20 channels
    // become 24 and read block 2.
    const uint64_t firstChannels = AlignUp(uint64_t{firstConvTile.channel}, 8);
    const uint64_t secondChannels = AlignUp(uint64_t{secondConvTile.channel}, 8);
    const CfgBufFactors factors = CollectFactors(first, firstChannels, secondChannels, &second);
    const std::array<DataType, 6> firstTypes =
        CollectTypes(factors.channelWise, factors.prelu, factors.conv);
    const std::array<DataType, 6> secondTypes =
        CollectTypes(factors.secondChannelWise, factors.secondPRelu, factors.secondConv);
    // All twelve slots go in together, so the two commands must share one type.
    const auto [found, type] = CfgBufSolution::HasPreComputedAnswer(
        {firstTypes[0], firstTypes[1], firstTypes[2], firstTypes[3], firstTypes[4], firstTypes[5],
         secondTypes[0], secondTypes[1], secondTypes[2], secondTypes[3], secondTypes[4],
         secondTypes[5]},
        firstChannels, secondChannels);
    if (!found) {
        return {false, CfgBufConfig(), CfgBufConfig()};
    }
    // Only the first command's convolution enters the key; the second one's counts through its
    // result type alone.
    return CfgBufSolution::GetPreComputedAnswer(
        firstChannels, secondChannels, factors.conv != nullptr,
        CfgBufSolution::GetBnKind(factors.channelWise),
        CfgBufSolution::GetBnKind(factors.secondChannelWise), PlacesPRelu(firstTypes),
        PlacesPRelu(secondTypes), type);
}

}  // namespace qavren::krix::V1_X
