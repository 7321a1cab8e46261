#include "qavren/proprietary/krix/command/CommandVerifier.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <concepts>
#include <span>

#include "qavren/common/Logging.h"
#include "qavren/common/ValueVerifier.h"

namespace qavren::krix::V1_X {
namespace {

using F = RegFieldId;
using Verifier = CommandVerifierBase;

/// The register-map revisions that the accelerator accepts, with the largest function code that
/// each allows in three units; any other revision allows none but 0.
struct RevisionLimits {
    uint32_t revision;
    uint32_t elwFunc;
    uint32_t actiFunc;
    uint32_t poolFunc;
};

constexpr RevisionLimits kRevisionLimits[] = {
    {6, 11, 8, 6},
    {7, 11, 8, 7},
    {8, 13, 11, 15},
};

constexpr auto kRevisions = [] {
    std::array<uint32_t, std::size(kRevisionLimits)> revisions{};
    std::ranges::transform(kRevisionLimits, revisions.begin(), &RevisionLimits::revision);
    return revisions;
}();

constexpr uint32_t kAsymQ8 = 2;

/// The revision that the devices report.
constexpr uint32_t kDeviceRevision = 8;
constexpr uint32_t kDeviceMajorRevision = 1;
constexpr uint32_t kDeviceChip = 1;

uint32_t ComposeRevision() {
    uint32_t word = Insert(0, F::MregMinorChangesVerId, kDeviceRevision);
    word = Insert(word, F::MregMajorChangesVerId, kDeviceMajorRevision);
    return Insert(word, F::MchipVerId, kDeviceChip);
}

RevisionLimits GetRevisionLimits(const Verifier& verifier) {
    const uint32_t revision = verifier.Get(F::MregMinorChangesVerId);
    for (const RevisionLimits& limits : kRevisionLimits) {
        if (limits.revision == revision) {
            return limits;
        }
    }
    return {revision, 0, 0, 0};
}

bool HasEightBitInput(const Verifier& verifier) {
    const uint32_t type = verifier.GetInputDataType();
    return type == 0 || type == kAsymQ8;
}

bool IsRevision6(const Verifier& verifier) {
    return verifier.Get(F::MregMinorChangesVerId) == 6;
}

bool UsesChannelBlocks(const Verifier& verifier) {
    const uint32_t block = verifier.Get(F::Blk0Cfg);
    return block == 9 || block == 10;
}

template <RegFieldId field, uint32_t value>
bool Is(const Verifier& verifier) {
    return verifier.Get(field) == value;
}

template <RegFieldId field, uint32_t value>
bool IsNot(const Verifier& verifier) {
    return verifier.Get(field) != value;
}

bool PadsWithoutElwFunc(const Verifier& verifier) {
    return verifier.Get(F::ElwFunc) == 0 && verifier.IsElwPadding();
}

bool ConvolvesWithoutFullyConnected(const Verifier& verifier) {
    const uint32_t conv = verifier.Get(F::ConvFunc);
    return conv != 0 && conv != 3;
}

bool HasSecondTensor(const Verifier& verifier) {
    const uint32_t elw = verifier.Get(F::ElwFunc);
    return elw >= 5 && elw <= 10;
}

/// A rule's value taken from the rest of the command.
using Operand = uint32_t (*)(const Verifier&);
/// Whether a rule applies to the command.
using Condition = bool (*)(const Verifier&);

uint32_t PaddedTileHeight(const Verifier& verifier) {
    return verifier.Get(F::EweTileTopPad2NdTensor) + verifier.Get(F::EweTileBottomPad2NdTensor) +
           verifier.Get(F::InputWtFhSize);
}

uint32_t PaddedTileWidth(const Verifier& verifier) {
    return verifier.Get(F::EweTileLeftPad2NdTensor) + verifier.Get(F::EweTileRightPad2NdTensor) +
           verifier.Get(F::InputWtFwSize);
}

/// Invalid columns are allowed only in 4- and 1-channel blocks, fewer for wider elements.
uint32_t InvalidXLimit(const Verifier& verifier) {
    if (!UsesChannelBlocks(verifier)) {
        return 0;
    }
    return HasEightBitInput(verifier) ? 3 : 1;
}

/// Invalid leading channels stay within a 16-byte unit and within the channel pitch; a pitch of
/// 0 wraps and bounds nothing.
uint32_t FrontInvalidLimit(const Verifier& verifier, RegFieldId channelPitch) {
    const uint32_t unitLimit = HasEightBitInput(verifier) ? 15 : 7;
    return std::min(unitLimit, verifier.Get(channelPitch) - 1);
}

uint32_t FirstFrontInvalidLimit(const Verifier& verifier) {
    return FrontInvalidLimit(verifier, F::InputActiPitchCSize);
}

uint32_t SecondFrontInvalidLimit(const Verifier& verifier) {
    return FrontInvalidLimit(verifier, F::Input2WeightPitchCSize);
}

uint32_t ElwFuncLimit(const Verifier& verifier) {
    return GetRevisionLimits(verifier).elwFunc;
}

uint32_t ActiFuncLimit(const Verifier& verifier) {
    return GetRevisionLimits(verifier).actiFunc;
}

uint32_t PoolFuncLimit(const Verifier& verifier) {
    return GetRevisionLimits(verifier).poolFunc;
}

enum class Check : uint8_t { kEqual, kMin, kMax, kInRange, kInList, kReserved };

/// A constant, or a value read from the command.
struct Bound {
    template <std::integral T>
    constexpr Bound(T value) : constant(static_cast<uint32_t>(value)) {}
    constexpr Bound(Operand operand) : computed(operand) {}

    uint32_t Of(const Verifier& verifier) const {
        return computed != nullptr ? computed(verifier) : constant;
    }

    uint32_t constant = 0;
    Operand computed = nullptr;
};

struct FieldRule {
    RegFieldId field;
    Check check;
    Bound first = 0u;
    Bound second = 0u;
    std::span<const uint32_t> list = {};
    Condition when = nullptr;
    /// A field of 0 is a unit that is not in use, and passes.
    bool skipZero = false;
};

constexpr FieldRule Equal(RegFieldId field, Bound value, Condition when = nullptr) {
    return {.field = field, .check = Check::kEqual, .first = value, .when = when};
}

constexpr FieldRule Min(RegFieldId field, Bound value, Condition when = nullptr) {
    return {.field = field, .check = Check::kMin, .first = value, .when = when};
}

constexpr FieldRule Max(RegFieldId field, Bound value, Condition when = nullptr) {
    return {.field = field, .check = Check::kMax, .first = value, .when = when};
}

constexpr FieldRule InRange(RegFieldId field, Bound low, Bound high, Condition when = nullptr) {
    return {.field = field, .check = Check::kInRange, .first = low, .second = high, .when = when};
}

constexpr FieldRule InList(RegFieldId field, std::span<const uint32_t> list,
                           Condition when = nullptr) {
    return {.field = field, .check = Check::kInList, .list = list, .when = when};
}

constexpr FieldRule Reserved(RegFieldId field) {
    return {.field = field, .check = Check::kReserved};
}

constexpr FieldRule SkipZero(FieldRule rule) {
    rule.skipZero = true;
    return rule;
}

constexpr uint32_t kFullyConnectedBatches[] = {1, 2, 4, 8};
constexpr uint32_t kEvenFrontInvalidSizes[] = {0, 2, 4, 6, 8, 10, 12, 14};
constexpr uint32_t kTileWalkerModes[] = {0, 1, 2, 3};
constexpr uint32_t kBlockWalkerModes[] = {0, 1, 2};
constexpr uint32_t kConvStrides[] = {1, 2, 3, 4, 8};

bool FrontInvalidOfEightBitOnRevision6(const Verifier& verifier) {
    return verifier.Get(F::ConvFunc) != 0 && HasEightBitInput(verifier) && IsRevision6(verifier);
}

bool FrontInvalidOfEightBitOnLaterRevision(const Verifier& verifier) {
    return verifier.Get(F::ConvFunc) != 0 && HasEightBitInput(verifier) && !IsRevision6(verifier);
}

bool FrontInvalidOfWideInput(const Verifier& verifier) {
    return verifier.Get(F::ConvFunc) != 0 && !HasEightBitInput(verifier);
}

bool ElementWiseWithoutFullyConnected(const Verifier& verifier) {
    return verifier.Get(F::ConvFunc) != 3 && verifier.Get(F::ElwFunc) != 0;
}

bool PadsWithoutFullyConnected(const Verifier& verifier) {
    return verifier.Get(F::ConvFunc) != 3 && PadsWithoutElwFunc(verifier);
}

bool HasNoSecondTensor(const Verifier& verifier) {
    return !HasSecondTensor(verifier);
}

// ConvFunc 3 is a fully connected layer, which reads its batch as the input's N.
// In register order; a register's rules run in the order given.
constexpr FieldRule kRules[] = {
    Min(F::InputActiHSize, 1),
    InList(F::InputActiNSize, kFullyConnectedBatches, Is<F::ConvFunc, 3>),
    Equal(F::InputActiHSize, 1, Is<F::ConvFunc, 3>),
    Equal(F::InputActiHSize, PaddedTileHeight, PadsWithoutElwFunc),

    Equal(F::InputActiWSize, 1, Is<F::ConvFunc, 3>),
    Min(F::InputActiWSize, 1, ElementWiseWithoutFullyConnected),
    Equal(F::InputActiWSize, PaddedTileWidth, PadsWithoutFullyConnected),
    Max(F::Input1StActi1C4CInvalidXSize, InvalidXLimit),
    Reserved(F::Reserved0),

    InList(F::Input1StActiCFrontInvalidSize, kEvenFrontInvalidSizes,
           FrontInvalidOfEightBitOnRevision6),
    Max(F::Input1StActiCFrontInvalidSize, 15, FrontInvalidOfEightBitOnLaterRevision),
    Max(F::Input1StActiCFrontInvalidSize, 7, FrontInvalidOfWideInput),
    Max(F::Input1StActiCFrontInvalidSize, FirstFrontInvalidLimit),
    Min(F::InputActiCSize, 1),
    Max(F::Input2NdActi1C4CInvalidXSize, InvalidXLimit, HasSecondTensor),
    Max(F::Input2NdActiCFrontInvalidSize, SecondFrontInvalidLimit, HasSecondTensor),
    Equal(F::Input2NdActi1C4CInvalidXSize, 0, HasNoSecondTensor),
    Equal(F::Input2NdActiCFrontInvalidSize, 0, HasNoSecondTensor),

    Min(F::OutputActiNSize, 1),
    Min(F::OutputActiOhSize, 1),
    Min(F::OutputActiOwSize, 1),
    Min(F::OutputActiKSize, 1),

    Reserved(F::Reserved1),
    SkipZero(InRange(F::ElwRequantMul1StTensorConst, 0, 0x7FFFFFFF)),
    SkipZero(InRange(F::ElwRequantMul2NdTensorConst, 0, 0x7FFFFFFF)),
    Reserved(F::Reserved2),
    Reserved(F::Reserved3),

    InList(F::TileWalkerMode, kTileWalkerModes),
    InList(F::BlkWalkerMode, kBlockWalkerModes),
    Min(F::TileCntX, 1),
    Min(F::TileCntY, 1),
    Min(F::TileCntZ, 1),
    Min(F::TileCntBatch, 1),
    Min(F::TileCntS, 1),
    Reserved(F::Reserved4),

    InRange(F::Blk0Cfg, 0, 10),
    InRange(F::Blk1Cfg, 0, 10),
    InRange(F::Blk2Cfg, 0, 10),
    InRange(F::Blk3Cfg, 0, 10),
    InRange(F::Blk4Cfg, 0, 10),
    InRange(F::Blk5Cfg, 0, 10),
    InRange(F::Blk6Cfg, 0, 10),
    InRange(F::Blk7Cfg, 0, 10),
    InRange(F::CblFunc, 0, 2),
    Reserved(F::Reserved5),
    InRange(F::ConvFunc, 0, 6),
    Reserved(F::Reserved6),
    InList(F::ConvStrideW, kConvStrides, ConvolvesWithoutFullyConnected),
    InList(F::ConvStrideH, kConvStrides, ConvolvesWithoutFullyConnected),
    Equal(F::ConvPadValue, 0, IsNot<F::ConvRquDataInType, kAsymQ8>),

    InRange(F::ElwFunc, 0, ElwFuncLimit),
    Reserved(F::Reserved7),
    InRange(F::ActiFunc, 0, ActiFuncLimit),
    Reserved(F::Reserved8),
    SkipZero(Equal(F::ActiLutSize, 64)),

    InRange(F::PoolFunc, 0, PoolFuncLimit),
    Equal(F::PoolZeroPoint, 0, IsNot<F::DataType, kAsymQ8>),
    Reserved(F::Reserved9),
    Equal(F::PoolPadValue, 0, IsNot<F::DataType, kAsymQ8>),
    Reserved(F::Reserved10),
    Equal(F::SblBlkShape, 0),
    Reserved(F::Reserved11),

    Reserved(F::Reserved12),
    Reserved(F::Reserved13),
    Reserved(F::Reserved14),
    Reserved(F::Reserved15),
    Reserved(F::Reserved16),
    Reserved(F::Reserved17),
    Reserved(F::Reserved18),
    Equal(F::BilinearOxLayerStart, 0),
    Equal(F::BilinearOyLayerStart, 0),
    Reserved(F::Reserved19),
    Reserved(F::Reserved20),
    Reserved(F::Reserved21),
    Reserved(F::Reserved23),

    Equal(F::MregMajorChangesVerId, 1),
    InList(F::MregMinorChangesVerId, kRevisions),
    Equal(F::MchipVerId, 1),
    Reserved(F::Reserved24),
};

constexpr bool RulesComeInRegisterOrder() {
    return std::ranges::is_sorted(kRules, {}, [](const FieldRule& rule) {
        return static_cast<uint32_t>(Info(rule.field).reg);
    });
}

static_assert(RulesComeInRegisterOrder());

template <bool kSkipZero>
bool Passes(const FieldRule& rule, const Verifier& verifier, uint32_t value) {
    bool passed = true;
    const typename RegFieldTraits<kSkipZero>::Callback record = [&](bool outcome, uint32_t) {
        passed = passed && outcome;
    };
    ValueVerifier<RegFieldTraits<kSkipZero>> check(value, record);
    switch (rule.check) {
        case Check::kEqual:
            check.Equal(rule.first.Of(verifier));
            break;
        case Check::kMin:
            check.Min(rule.first.Of(verifier));
            break;
        case Check::kMax:
            check.Max(rule.first.Of(verifier));
            break;
        case Check::kInRange:
            check.InRange(rule.first.Of(verifier), rule.second.Of(verifier));
            break;
        case Check::kInList:
            check.UpdateResult(std::ranges::find(rule.list, value) != rule.list.end());
            break;
        case Check::kReserved:
            check.Reserved();
            break;
    }
    return passed;
}

/// Why the value breaks the rule, in the words of the rule.
std::string DescribeFault(const FieldRule& rule, const Verifier& verifier, uint32_t value) {
    const std::string found = fmt::format("is {}, ", value);
    switch (rule.check) {
        case Check::kEqual:
            return found + fmt::format("must be {}", rule.first.Of(verifier));
        case Check::kMin:
            return found + fmt::format("must be at least {}", rule.first.Of(verifier));
        case Check::kMax:
            return found + fmt::format("must be at most {}", rule.first.Of(verifier));
        case Check::kInRange:
            return found + fmt::format("must lie in {} to {}", rule.first.Of(verifier),
                                       rule.second.Of(verifier));
        case Check::kInList:
            return found + fmt::format("must be one of {}", fmt::join(rule.list, ", "));
        case Check::kReserved:
            return found + "must be 0 in a reserved field";
    }
    return found;
}

}  // namespace

bool CommandVerifierBase::Run() {
#define KRIX_REGISTER(index, identifier, text) \
    Verify##identifier(mCommand->GetRegisterView(RegId::identifier));
#include "qavren/platform/KrixRegisters.def"
    return mResult;
}

bool CommandVerifierBase::IsElwPadding() const {
    return Get(F::EweTileTopPad2NdTensor) != 0 || Get(F::EweTileBottomPad2NdTensor) != 0 ||
           Get(F::EweTileLeftPad2NdTensor) != 0 || Get(F::EweTileRightPad2NdTensor) != 0 ||
           mCommand->GetRegister(RegId::Ewe1TwoTensorFunc) != 0;
}

uint32_t CommandVerifierBase::GetInputDataType() const {
    if (Get(F::CommandType) == 1) {
        return Get(F::DataType);
    }
    return Get(F::ConvFunc) == 0 ? Get(F::EweDataInType) : Get(F::ConvRquDataInType);
}

bool CommandVerifier::Verify(const Command& command) {
    CommandVerifier verifier(command);
    const bool passed = verifier.Run();
    if (!passed) {
        QAVREN_LOG(ERROR) << "Fail SwcmdId is " << command.Get(F::SwcmdId);
    }
    return passed;
}

std::optional<std::string> CommandVerifier::FindFault(const Command& command) {
    CommandVerifier verifier(command);
    verifier.Run();
    return verifier.mFirstFault;
}

uint32_t CommandVerifier::CountCheckedRegisters() {
    std::array<bool, kRegisterCount> checked{};
    for (const FieldRule& rule : kRules) {
        checked[static_cast<uint32_t>(Info(rule.field).reg)] = true;
    }
    return static_cast<uint32_t>(std::ranges::count(checked, true));
}

void CommandVerifier::ApplyRules(RegId reg) {
    for (const FieldRule& rule : kRules) {
        if (Info(rule.field).reg != reg || (rule.when != nullptr && !rule.when(*this))) {
            continue;
        }
        const uint32_t value = Get(rule.field);
        const bool passed =
            rule.skipZero ? Passes<true>(rule, *this, value) : Passes<false>(rule, *this, value);
        Record(passed);
        if (!passed && !mFirstFault) {
            mFirstFault =
                fmt::format("{}: {}", Name(rule.field), DescribeFault(rule, *this, value));
        }
    }
}

Command WithDeviceRevision(const Command& command) {
    Command stamped = command;
    stamped.SetRegister(RegId::RevId, ComposeRevision());
    return stamped;
}

bool CrossCommandVerifier::Verify(const Command& command) {
    return VerifyCommandId(command) && VerifyCommandFusion(command);
}

bool CrossCommandVerifier::VerifyCommandId(const Command& command) {
    if (mSkipCommandIdCheck) {
        return true;
    }
    const uint32_t id = command.Get(F::SwcmdId);
    if (id != mExpectedCommandId) {
        QAVREN_LOG(ERROR) << "Fail to verify SwcmdId";
        return false;
    }
    mExpectedCommandId = id + 1;
    return true;
}

bool CrossCommandVerifier::VerifyCommandFusion(const Command& command) {
    if (command.Get(F::LayerEnd) == 1) {
        mPreviousEndedLayer = true;
        return true;
    }
    if (mPreviousEndedLayer) {
        mPreviousEndedLayer = false;
        return true;
    }
    QAVREN_LOG(ERROR) << "Fail to verify command fusion";
    return false;
}

}  // namespace qavren::krix::V1_X
