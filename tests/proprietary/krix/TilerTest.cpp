#include "qavren/proprietary/krix/tiling/Tiler.h"

#include <cstdint>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qavren/proprietary/krix/tiling/BufferPlacement.h"
#include "qavren/proprietary/krix/tiling/SingleCIExecutionTimer.h"
#include "qavren/proprietary/krix/tiling/TileConfigGenerator.h"
#include "qavren/proprietary/krix/tiling/TileConstraintChecker.h"
#include "qavren/proprietary/krix/tiling/TileWalker.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/proprietary/krix/TilingBench.h"

namespace qavren::krix::V1_X::tile {
namespace {

using compiler::TargetId;
using qir::DataType;
using test::TilingBench;

// Three fields share one 64-bit word: 4000 in the low 16 bits, 800 from bit 16 and 3 from bit 32.
// Both 4000 and 800 are below 65536, so no field spills into the next. The uint64_t casts matter,
// because shifting a 32-bit int by 32 is undefined. Adding 1 to the word, as a later test does,
// changes only the lowest field, to 4001.
constexpr TileOptions kOptions{uint64_t{3} << 32 | uint64_t{800} << 16 | 4000};

// The tiler may be a temporary at the call: what Tile() finds stays on the command in
// mTileEncodeConfigs, which callers read after the tiler is gone.
std::unique_ptr<ITiler> TilerOf(ci::CommandInfo* command, TargetId::Kind kind) {
    return TilerCreator::Get(kOptions).MakeTiler(kind, CommandInfos{command});
}

/// The search without its shortcuts: every tile of every range in order, each checked by the
/// tile rules and placed afresh, the first that fits kept.
struct PlainSearch {
    // Both members are references, so the tiler and the info must outlive the object. The callers
    // build it as a temporary inside one expression and keep only the candidates it returns.
    SingleCITiler& tiler;
    const CommandLayerInfo& info;

    // Gives at most one candidate for each range, in the order of the ranges. A range in which
    // nothing fits adds nothing, so an index in the result is not the index of a range.
    SingleCITiler::Candidates Candidates(const TileSearchRange& ranges,
                                         const SupportedBlock& block) {
        SingleCITiler::Candidates result;
        const CommandBlockSelectController controller(tiler.GetKind(), {&info, nullptr}, true);
        const BlockWalkerModeSelector<CommandLayerInfo, TileEncodeConfig> walker(tiler.GetKind(),
                                                                                 {&info, nullptr});
        // The helper is taken by value because StepForward changes it; the ranges themselves stay
        // at their starts.
        for (TileIterateHelper range : ranges.GetRanges()) {
            // A zero tile marks the end of a range. A range that starts at zero is skipped without
            // a trial.
            for (; !range.GetTile().IsZero(); range.StepForward()) {
                auto config = TileConfigGenerator::Generate(tiler.GetKind(), info, range.GetTile());
                if (!config) {
                    // The loop header still steps forward after this continue, so a tile without a
                    // configuration costs one step and does not end the range.
                    continue;
                }
                const CompileContext external =
                    CompileContext::CreateExternalCtx(tiler.GetKind(), {});
                const CompileContext single =
                    CompileContext::CreateSingleCmdCtx(tiler.GetKind(), &info.mLayer);
                // The walk has to be set before TryAllocBuffers, because the weight work mode
                // chosen there depends on it: the same tile gets mode 3 under BCXY and mode 1
                // under XYBC in a later test.
                config->mTileWalkerMode = static_cast<uint8_t>(krix::TilerUtils::GetTileWalkerMode(
                    external, single,
                    krix::TilerUtils::CreateTileWalkerModeEvaluatorInfo(*config)));
                hardware::DiagnosisRecord record;
                // A new memo for each tile, with no shared placements behind it, keeps a result
                // remembered for one tile from answering for the next. That independence is what
                // makes this search a yardstick for the tiler's own.
                SearchMemo fresh(info.mLayer, nullptr);
                // The conditions run left to right and stop at the first failure. The blocks and
                // the block walk are written into the configuration first, then the size rules are
                // checked on it, and buffers are tried only for a tile that passed them.
                if (controller.SelectBlocks({SelectBlocksParam{config.get(), block.code}, {}}) &&
                    walker.SetBlockWalkerMode({config.get(), nullptr}) &&
                    tiler.CheckTileSize(record, info, *config, nullptr, nullptr, {}) &&
                    tiler.TryAllocBuffers(fresh, info, *config)) {
                    result.push_back(std::move(config));
                    break;
                }
            }
        }
        return result;
    }
};

/// The candidates of a command's first search and of the plain search over the same ranges.
void ExpectSameAsPlainSearch(TilingBench& bench, ci::CommandInfo* command) {
    const CommandLayerInfo info = TilingBench::Info(command);
    SingleCITiler tiler(bench.GetKind(), kOptions, CommandInfos{command});
    const SingleCITiler::Candidates fast = tiler.TileSearch(info);
    const SupportedBlock block = tiler.GetController()->GetVolume0Blocks(0).front();
    TileSearchRange ranges = TileSearchRange::ForCommand(info, kOptions);
    // The ranges move in whole blocks: a block extent 4 wide, 4 high and 32 channels deep gives
    // steps of 4, 4 and 32.
    const TileSearchRangeStep step{static_cast<int32_t>(block.extent.width),
                                   static_cast<int32_t>(block.extent.height),
                                   static_cast<int32_t>(block.extent.channel)};
    // Outputs of exactly 4 or 1 channels are searched with continual X ranges, other counts with
    // ranges that fill the buffer. The choice has to match the tiler's own, or the two searches
    // would walk different tiles and their candidates could not be compared one by one.
    if (info.mOutputC == 4 || info.mOutputC == 1) {
        ranges.UseContinualX(step);
    } else {
        ranges.UseMaxBuffer(step);
    }
    SingleCITiler::Candidates plain = PlainSearch{tiler, info}.Candidates(ranges, block);
    // The second round begins with newly built ranges because the first set was already shaped by
    // the call above. It steps by single elements, and its candidates count only when the first
    // round found none at all.
    if (plain.empty()) {
        TileSearchRange split = TileSearchRange::ForCommand(info, kOptions);
        split.SplitXYCDims({1, 1, 1});
        plain = PlainSearch{tiler, info}.Candidates(split, block);
    }
    // Equal sizes are asserted, not merely expected, because the loop below indexes both lists
    // with one counter.
    ASSERT_EQ(fast.size(), plain.size());
    for (size_t index = 0; index < fast.size(); ++index) {
        EXPECT_EQ(fast[index]->mOTile, plain[index]->mOTile) << index;
        EXPECT_EQ(fast[index]->mBlocks, plain[index]->mBlocks) << index;
        EXPECT_EQ(fast[index]->mCBAddress, plain[index]->mCBAddress) << index;
    }
    // With no candidates there is nothing to rank, and reading plain[0] below would run past the
    // end of the list.
    if (fast.empty()) {
        return;
    }
    // The picks, by plain minima over the plain candidates.
    SingleCITiler::Picks expected{};
    // Picks are compared only for layers ranked by time, and only when no candidate uses a
    // 1-channel or 4-channel mode. In other cases the comparison ends with the candidates
    // themselves.
    if (SingleCITiler::IsRankedByTime(info.mLayer) &&
        std::none_of(plain.begin(), plain.end(),
                     [](const auto& c) { return c->Is1CHMode() || c->Is4CHMode(); })) {
        SingleCIExecutionTimer timer(info, kOptions);
        for (size_t placement = 0; placement < 4; ++placement) {
            // The four placements are the combinations of two flags: 0 is false and false, 1 is
            // false and true, 2 is true and false, 3 is true and true. The index in expected
            // therefore has to follow the same order as the tiler's picks.
            timer.SetPlacement(placement >= 2, placement % 2 == 1);
            for (size_t index = 0; index < plain.size(); ++index) {
                // The strict comparison keeps the earlier candidate when two times are equal. Each
                // entry of expected starts at 0, so candidate 0 is the one to beat.
                if (timer.GetLayerExecutionTime(*plain[index]) <
                    timer.GetLayerExecutionTime(*plain[expected[placement]])) {
                    expected[placement] = index;
                }
            }
        }
        EXPECT_EQ(tiler.PickTileForMemoryAllocation(info, fast), expected);
    }
}

TEST(TilerCreatorTest, GivesATilerByTheCountOfCommands) {
    TilingBench bench;
    ci::CommandInfo* first = bench.Add({8, 8, 16});
    ci::CommandInfo* second = bench.Add({8, 8, 16});
    const TilerCreator creator = TilerCreator::Get(kOptions);
    EXPECT_EQ(creator.MakeTiler(bench.GetKind(), CommandInfos{}), nullptr);
    // Three entries are refused even though two of them are the same command: the count of entries
    // decides, not the count of distinct commands.
    EXPECT_EQ(creator.MakeTiler(bench.GetKind(), CommandInfos{first, second, first}), nullptr);
    const auto single = creator.MakeTiler(bench.GetKind(), CommandInfos{first});
    EXPECT_NE(dynamic_cast<SingleCITiler*>(single.get()), nullptr);
    EXPECT_FALSE(single->IsPair());
    const auto pair = creator.MakeTiler(bench.GetKind(), CommandInfos{first, second});
    // Asserted because the pair is dereferenced on the next line; a null tiler would end the test
    // here instead of crashing it.
    ASSERT_NE(dynamic_cast<TwoCIsTiler*>(pair.get()), nullptr);
    EXPECT_TRUE(pair->IsPair());
    EXPECT_EQ(creator.MakeTiler(bench.GetKind(), first->GetLayer())->IsPair(), false);
    const auto forLayer = creator.MakeTiler(bench.GetKind(), first->GetLayer());
    EXPECT_NE(dynamic_cast<SingleCITiler*>(forLayer.get()), nullptr);
    EXPECT_EQ(forLayer->GetTileOptions(), kOptions);
}

// Runs 12 random layers on each of four targets, 48 in all. Every configuration that Tile() keeps
// has to pass the rule checker, not only the picked ones, and the search must then agree with the
// exhaustive one.
TEST(SingleCITilerTest, LeavesCandidatesThatTheWholeRuleSetAccepts) {
    // The seed is fixed and the standard defines the output of mt19937, so each run tries the same
    // layers and a failing trial can be repeated. Adding, removing or reordering a draw changes
    // every layer after it.
    std::mt19937 random(2024);
    for (const TargetId::Kind kind :
         {TargetId::KRIX_1_5, TargetId::KRIX_1_7, TargetId::KRIX_2_0, TargetId::KRIX_2_1}) {
        const hardware::OnChipPlacementRules rules(kind);
        const hardware::ConstraintCheckerKRIX1 checker(kind, &rules);
        for (int trial = 0; trial < 12; ++trial) {
            TilingBench bench(kind);
            // The draws give sizes of 4 to 63, 1 to 96 input channels, 1 to 200 output channels,
            // filters of 1 or 3 and strides of 1 or 2. Drawing without regard to the layer kind
            // keeps the sequence in step, though a depthwise trial does not use outputC.
            const uint32_t size = 4 + random() % 60;
            const uint32_t inputC = 1 + random() % 96;
            const uint32_t outputC = 1 + random() % 200;
            const uint32_t filter = 1 + 2 * (random() % 2);
            const uint32_t stride = 1 + random() % 2;
            // Half the filter, rounded down: 0 for a filter of 1 and 1 for a filter of 3. With
            // stride 1 the output then keeps the input's width and height.
            const uint32_t pad = filter / 2;
            ci::CommandInfo* command =
                trial % 3 == 2
                    ? bench.Depthwise({size, size, inputC}, {filter, filter}, {stride, stride},
                                      {pad, pad, pad, pad}, DataType::Float16)
                    : bench.Conv({size, size, inputC}, outputC, {filter, filter}, {stride, stride},
                                 {pad, pad, pad, pad}, {1, 1}, DataType::Float16);
            SCOPED_TRACE(testing::Message()
                         << "kind " << static_cast<int>(kind) << " trial " << trial << ": " << size
                         << " x " << size << " x " << inputC << " into " << outputC << ", filter "
                         << filter << ", stride " << stride);
            // The set exists on the command only after a tiling that succeeded, so this has to
            // hold before the next line dereferences it.
            ASSERT_TRUE(TilerOf(command, kind)->Tile());
            const TileEncodeConfigs& set = *command->mTileEncodeConfigs;
            ASSERT_EQ(set.mIndices.size(), TileEncodeConfigs::kPlacementCount);
            const CommandLayerInfo info = TilingBench::Info(command);
            // There is one pick for each placement, and each is an index into mConfigs. Several
            // placements may share a configuration, so the list of picks says nothing about how
            // many configurations there are.
            for (const uint64_t pick : set.mIndices) {
                ASSERT_LT(pick, set.mConfigs.size());
            }
            for (const auto& config : set.mConfigs) {
                hardware::DiagnosisRecord record;
                // The checker takes parallel arrays with one entry for each command. A single
                // command needs arrays of one; the pair tests pass two.
                const CommandLayerInfo* infos[] = {&info};
                const TileEncodeConfig* configs[] = {config.get()};
                EXPECT_TRUE(checker.Check(infos, configs, record,
                                          hardware::kCheckTileSize | hardware::kCheckCnvlBufAlloc |
                                              hardware::kCheckShrBufAlloc |
                                              hardware::kCheckCfgBufAlloc))
                    << record.mReason;
            }
            ExpectSameAsPlainSearch(bench, command);
        }
    }
}

TEST(OnChipPlacementRulesTest, RefuseAConfigurationThatCarriesAnotherPlacement) {
    TilingBench bench;
    ci::CommandInfo* command =
        bench.Conv({32, 32, 32}, 64, {3, 3}, {1, 1}, {1, 1, 1, 1}, {1, 1}, DataType::Float16);
    ASSERT_TRUE(TilerOf(command, bench.GetKind())->Tile());
    const CommandLayerInfo info = TilingBench::Info(command);
    const hardware::OnChipPlacementRules rules(bench.GetKind());
    const hardware::ConstraintCheckerKRIX1 checker(bench.GetKind(), &rules);
    // Gives the reason the rules wrote, with an empty string meaning that nothing was refused. The
    // record is new at each call, so a reason cannot linger from an earlier check, and the boolean
    // answer of Check is dropped because the text says more.
    const auto check = [&](const TileEncodeConfig& config, uint8_t selection) {
        hardware::DiagnosisRecord record;
        const CommandLayerInfo* infos[] = {&info};
        const TileEncodeConfig* configs[] = {&config};
        checker.Check(infos, configs, record, selection);
        return record.mReason;
    };
    TileEncodeConfig moved = command->mTileEncodeConfigs->GetCurrent();
    // The untouched copy has to pass first. Only then can the refusals below be put down to the
    // one field that each of them changes.
    EXPECT_EQ(check(moved, hardware::kCheckCnvlBufAlloc | hardware::kCheckShrBufAlloc |
                               hardware::kCheckCfgBufAlloc),
              "");
    moved.mCBAddress.mWt0Start += 1;
    EXPECT_EQ(check(moved, hardware::kCheckCnvlBufAlloc),
              "Convolution buffer allocation (size) in single command.");
    // Every case starts again from the tiled configuration; otherwise the address moved before
    // would still be wrong and could be the reason reported.
    moved = command->mTileEncodeConfigs->GetCurrent();
    moved.mWeightRowCount += 1;
    // The reason joins its pieces as they stand.
    EXPECT_EQ(check(moved, hardware::kCheckCnvlBufAlloc),
              "Convolution buffer allocation (reuse/row count/pack mode) insingle command.");
    moved = command->mTileEncodeConfigs->GetCurrent();
    moved.mShrBufConfig = {};
    EXPECT_EQ(check(moved, hardware::kCheckShrBufAlloc),
              "TileEncodeConfig and shrBufConfig are not consistent");
    moved = command->mTileEncodeConfigs->GetCurrent();
    moved.mCfgBufConfig.convRquConst1 += 1;
    EXPECT_EQ(check(moved, hardware::kCheckCfgBufAlloc),
              "TileEncodeConfig and cfgbufConfig are not consistent.");
}

TEST(SingleCITilerTest, TriesTheWeightWorkModesInTheirOrder) {
    TilingBench bench(TargetId::KRIX_2_1);
    ci::CommandInfo* command =
        bench.Conv({64, 64, 32}, 64, {3, 3}, {1, 1}, {1, 1, 1, 1}, {1, 1}, DataType::Float16);
    const CommandLayerInfo info = TilingBench::Info(command);
    SingleCITiler tiler(bench.GetKind(), kOptions, CommandInfos{command});
    const CommandBlockSelectController controller(bench.GetKind(), {&info, nullptr}, true);
    // Builds a fresh configuration for one tile and one walk, and returns the weight and
    // activation work modes that the buffer allocation settled on. The walk is set between
    // choosing the blocks and allocating, as the allocation reads it.
    const auto modesFor = [&](TileWalkerMode walk) {
        auto config = TileConfigGenerator::Generate(bench.GetKind(), info, {16, 16, 16});
        EXPECT_TRUE(config);
        // No forced block is given, so the controller chooses one itself.
        EXPECT_TRUE(controller.SelectBlocks({SelectBlocksParam{config.get(), std::nullopt}, {}}));
        config->mTileWalkerMode = static_cast<uint8_t>(walk);
        SearchMemo memo(info.mLayer, nullptr);
        EXPECT_TRUE(tiler.TryAllocBuffers(memo, info, *config));
        // The 3 by 3 filter with a padding of 1 keeps the output at 64 by 64 with 64 channels, and
        // tiles of 16 in each direction cut it into 64 / 16 = 4 along each.
        EXPECT_EQ(config->mTileCount, (NNCube{4, 4, 4}));
        return std::pair(config->mWgtWorkMode, config->mActWorkMode);
    };
    // Walking the channels innermost tries to keep the weights of a channel tile first.
    EXPECT_EQ(modesFor(TileWalkerMode::BCXY), std::pair(uint8_t{3}, uint8_t{1}));
    // Under this walk the weights get mode 1, while the activation mode is 1 in both cases: only
    // the weight mode follows the walk here.
    EXPECT_EQ(modesFor(TileWalkerMode::XYBC), std::pair(uint8_t{1}, uint8_t{1}));
}

TEST(SingleCITilerTest, RanksConvolutionsByTimeOnlyWhereTheFilterNeedsIt) {
    TilingBench bench;
    struct Case {
        NNSize filter;
        uint32_t inputC;
        bool byTime;
    };
    // The cases sit on both sides of the boundary. A 1 by 1 filter is ranked by time from 65 input
    // channels on but not at 64, while a filter longer than 1 in either direction is ranked even
    // with 8 channels.
    for (const Case& c : {Case{{1, 1}, 64, false}, Case{{1, 1}, 65, true}, Case{{3, 1}, 8, true},
                          Case{{1, 3}, 8, true}}) {
        ci::CommandInfo* command = bench.Conv({16, 16, c.inputC}, 32, c.filter);
        EXPECT_EQ(SingleCITiler::IsRankedByTime(command->GetLayer()), c.byTime) << c.inputC;
    }
    // A depthwise layer is not ranked by time although its filter is 3 by 3, so the size of the
    // filter alone does not decide.
    EXPECT_FALSE(SingleCITiler::IsRankedByTime(bench.Depthwise({16, 16, 8}, {3, 3})->GetLayer()));
}

TEST(SingleCITilerTest, PicksTheEarlierOfEquallyFastCandidates) {
    TilingBench bench;
    ci::CommandInfo* command =
        bench.Conv({32, 32, 32}, 32, {3, 3}, {1, 1}, {1, 1, 1, 1}, {1, 1}, DataType::Float16);
    const CommandLayerInfo info = TilingBench::Info(command);
    ASSERT_TRUE(TilerOf(command, bench.GetKind())->Tile());
    const TileEncodeConfig& chosen = command->mTileEncodeConfigs->GetCurrent();
    SingleCITiler tiler(bench.GetKind(), kOptions, CommandInfos{command});
    SingleCITiler::Candidates twins;
    // The candidates own their configurations, so both twins are copies; the command keeps the
    // original that chosen refers to.
    twins.push_back(std::make_unique<TileEncodeConfig>(chosen));
    twins.push_back(std::make_unique<TileEncodeConfig>(chosen));
    // The times are equal under all four placements, so each pick has to stay at index 0. A
    // comparison that also accepted equal times would give 1 everywhere.
    EXPECT_EQ(tiler.PickTileForMemoryAllocation(info, twins), (SingleCITiler::Picks{0, 0, 0, 0}));
}

TEST(SingleCITilerTest, AnswersFalseAndKeepsNoSetWhenNothingFits) {
    // One output channel's weights alone, 7 x 7 x 8192 bytes, exceed the convolution buffer.
    TilingBench bench;
    // The product is 401,408 bytes for a single output channel, so making the tiles smaller in any
    // direction does not help.
    ci::CommandInfo* command = bench.Conv({8, 8, 8192}, 16, {7, 7});
    EXPECT_FALSE(TilerOf(command, bench.GetKind())->Tile());
    EXPECT_EQ(command->mTileEncodeConfigs, nullptr);
    // The same layer shows up in the capability tests, where it is refused without a question to
    // the tiler.
    EXPECT_TRUE(TilerCapabilityChecker::ExceedsConvolutionBuffer(TilingBench::Info(command)));
}

TEST(SingleCITilerTest, TilesAListOnBoundedWorkersAsOnOne) {
    // The workers may share the compile's placements, which a second list finds filled.
    CBPlacementMemo compile;
    // Each call builds its own bench, so no run sees the sets that another left on its commands.
    // The results are copied out as plain values because the commands go away with the bench.
    const auto tileAll = [](uint32_t threads, CBPlacementMemo* placements = nullptr) {
        TilingBench bench;
        std::vector<ci::CommandInfo*> commands;
        for (uint32_t index = 0; index < 9; ++index) {
            // The nine layers grow from 16 by 16 by 8 into 16 channels up to 80 by 48 by 72 into
            // 144. There are more commands than the three workers, so the work differs in size and
            // has to be shared out.
            commands.push_back(bench.Conv({16 + 8 * index, 16 + 4 * index, 8 * (index + 1)},
                                          16 * (index + 1), {3, 3}, {1, 1}, {1, 1, 1, 1}, {1, 1},
                                          DataType::Float16));
        }
        EXPECT_TRUE(TileCommands(bench.GetKind(), kOptions, commands, threads, placements).empty());
        std::vector<std::pair<NNCube, std::vector<uint64_t>>> result;
        for (const ci::CommandInfo* command : commands) {
            result.emplace_back(command->mTileEncodeConfigs->GetCurrent().mOTile,
                                command->mTileEncodeConfigs->mIndices);
        }
        return result;
    };
    // The run on one thread without shared placements is the reference. Neither the number of
    // workers nor a memo that is empty at first and filled the second time may change a tile or a
    // pick.
    const auto alone = tileAll(1);
    EXPECT_EQ(tileAll(3), alone);
    EXPECT_EQ(tileAll(3, &compile), alone);
    EXPECT_EQ(tileAll(3, &compile), alone);
}

TEST(TileEncodeConfigUtilsTest, CountsWeightRowsFromThePlacement) {
    TilingBench bench;
    TileEncodeConfig config;
    CBCtx context;
    context.mLayer.mKind = CBKind::FullyConnected;
    CBAddressInfo allocation;
    allocation.mUnitSize = 4;
    allocation.mWgtEnd = 256;
    allocation.mTotal = {8192, 4096};
    allocation.mActStart0 = 3;
    allocation.mWgtStart1 = 9;
    TileEncodeConfigUtils::WriteCBAddrInfo(config, context, allocation);
    EXPECT_EQ(config.mWeightRowCount, 3);
    // The totals are counted in units of mUnitSize: 8192 / 4 = 2048 and 4096 / 4 = 1024. The
    // starts are carried over undivided, 3 in the first place and 9 in the last, and the two that
    // were not set stay 0.
    EXPECT_EQ(config.mCBAddress, (CBAddress{{2048, 1024}, 3, 0, 0, 9}));

    // Weight work mode 3 keeps one channel tile's weights: 1000 bytes of 4000 over 4 tiles.
    context.mLayer.mKind = CBKind::Convolution;
    context.mWgtWorkMode = 3;
    TargetCBCtxV1 target;
    // The count of channel tiles comes from the target's tile info. It is needed as soon as the
    // weight work mode is 3, where 4000 / 4 = 1000 bytes decide the row count in place of the
    // whole 4000.
    target.mTileInfo.mTileCount.c = 4;
    context.mTarget = target;
    allocation.mTiles[0].mWgt = 4000;
    TileEncodeConfigUtils::WriteCBAddrInfo(config, context, allocation);
    EXPECT_EQ(config.mWeightRowCount, 4);

    TileEncodeConfigUtils::InitializeTileEncodeConfig(config, context);
    // Initializing clears the addresses written above, while mCBEnd is expected to read 64. A
    // caller must not take it for a reset of every field to zero.
    EXPECT_EQ(config.mCBAddress, CBAddress{});
    EXPECT_EQ(config.mCBEnd, 64u);
}

/// A tiler that counts its fit questions and answers them as told.
class CountingTiler : public SingleCITiler {
public:
    explicit CountingTiler(TargetId::Kind kind = TargetId::KRIX_2_1, TileOptions options = kOptions)
        : SingleCITiler(kind, options, {}) {}
    bool CanFitOnKRIXBuffer(const CommandLayerInfo&, bool, bool,
                            const ForcedBlock& forcedBlock) override {
        ++mQuestions;
        // When mOnlyBlock is set it overrides mAnswer. A question without a forced block is then
        // answered false, as is one that forces another block.
        if (mOnlyBlock) {
            return forcedBlock && forcedBlock->code == *mOnlyBlock;
        }
        return mAnswer;
    }
    // Counts from construction and is never reset, so the tests compare running totals: an
    // unchanged total after a call means that the tiler was not asked.
    int mQuestions = 0;
    bool mAnswer = true;
    /// Fits with this forced block alone.
    std::optional<uint8_t> mOnlyBlock;
};

// Supplies the two callbacks the checker needs to lower a layer. The first names the inputs that
// carry data: operand 0, and operand 1 unless it is a constant. An addition of two tensors
// therefore has two inputs, while a convolution with constant weights has one. The second callback
// answers false for every convolution.
LayerLowering DataInputs() {
    return {[](const qir::Layer& layer) {
                std::vector<const qir::Tensor*> inputs{layer.GetOperand(0)};
                if (layer.GetNumOperands() >= 2 && !qir::isa<qir::Constant>(layer.GetOperand(1))) {
                    inputs.push_back(layer.GetOperand(1));
                }
                return inputs;
            },
            [](TargetId::Kind, const qir::Conv2DLayer&) { return false; }};
}

TEST(TilerCapabilityCheckerTest, LowersLayersIntoTheCommandsItAsksAbout) {
    TilingBench bench;
    test::KrixLayers& layers = bench.Layers();
    CountingTiler tiler;
    // No memo is passed, so every question that reaches the tiler is counted, including repeated
    // ones.
    TilerCapabilityChecker checker(tiler, DataInputs(), false, true);

    qir::Tensor* input = bench.Input({8, 8, 16});
    auto* pad = layers.Make<qir::PadLayer>(qir::Shape(DataType::Int8, {1, 10, 10, 16}), input,
                                           layers.Constant(DataType::Int32, {4, 2}),
                                           layers.Constant(DataType::Int8, {1}));
    // With the tiler set to refuse, a true answer for the padding layer can only come from the
    // checker itself, and the count of 0 confirms it.
    tiler.mAnswer = false;
    EXPECT_TRUE(checker.CanSupport(*pad));
    EXPECT_EQ(tiler.mQuestions, 0);

    qir::Tensor* other = bench.Input({8, 4, 16});
    // Joining 8 by 8 and 8 by 4 along dimension 2 gives 8 + 4 = 12. The layer is asked about once
    // for each input, hence two questions.
    auto* concat =
        qir::ConcatLayer::Create(layers.GetContext(), qir::Shape(DataType::Int8, {1, 8, 12, 16}),
                                 std::vector<qir::Tensor*>{input, other}, 2);
    tiler.mAnswer = true;
    EXPECT_TRUE(checker.CanSupport(*concat));
    EXPECT_EQ(tiler.mQuestions, 2);

    qir::Conv2DLayer* conv = layers.Conv(input, DataType::Int8);
    auto* pool = layers.Make<qir::MaxPool2DLayer>(qir::Shape(DataType::Int8, {1, 4, 4, 8}),
                                                  conv->GetResult(0), NNSize{2, 2}, NNSize{1, 1},
                                                  NNPadding{1, 0, 0, 0});
    // The tiler would still answer true, yet the fused pair is refused and the count stays at 2.
    // The refusal is therefore the checker's own.
    EXPECT_FALSE(checker.CanSupport(*layers.Fuse({conv, pool})));
    EXPECT_EQ(tiler.mQuestions, 2);
}

// Follows one running count through a series of calls, so the order matters: each step relies on
// the answers remembered by those before it.
TEST(TilerCapabilityCheckerTest, RemembersAnswersByTheLayersSignature) {
    TilingBench bench;
    CountingTiler tiler;
    CapabilityMemo memo;
    TilerCapabilityChecker checker(tiler, DataInputs(), false, true, &memo);
    const qir::Layer& layer = bench.Conv({16, 16, 8}, 16, {3, 3})->GetLayer();
    EXPECT_TRUE(checker.CanSupport(layer));
    EXPECT_TRUE(checker.CanSupport(layer));
    EXPECT_EQ(tiler.mQuestions, 1);
    // Another question about the same layer is asked afresh.
    tiler.mAnswer = false;
    // The tiler now answers false. A true here would mean that the answer remembered for
    // CanSupport had been handed out for a different question.
    EXPECT_FALSE(checker.CanSupport4Channel(layer));
    EXPECT_EQ(tiler.mQuestions, 2);
    // Either channel block will do; the 4-channel answer is remembered, the 1-channel one asked.
    tiler.mOnlyBlock = TileEncodeConfig::k1ChannelBlock;
    EXPECT_TRUE(checker.CanSupport4C1C(layer));
    EXPECT_EQ(tiler.mQuestions, 3);
    // Clearing the block lets mAnswer count again. With the tiler back to answering true, the
    // false below cannot be its doing.
    tiler.mOnlyBlock.reset();
    // Too large for the buffer whatever the tiling: refused before the tiler is asked.
    tiler.mAnswer = true;
    EXPECT_FALSE(checker.CanSupport(bench.Conv({8, 8, 8192}, 16, {7, 7})->GetLayer()));
    EXPECT_EQ(tiler.mQuestions, 3);
}

TEST(TilerCapabilityCheckerTest, EqualLayersShareOneAnswer) {
    TilingBench bench;
    CountingTiler tiler;
    CapabilityMemo memo;
    TilerCapabilityChecker checker(tiler, DataInputs(), false, true, &memo);
    // Two convolutions of equal shapes on different tensors, then one with another stride.
    EXPECT_TRUE(checker.CanSupport(bench.Conv({16, 16, 8}, 16, {3, 3})->GetLayer()));
    EXPECT_TRUE(checker.CanSupport(bench.Conv({16, 16, 8}, 16, {3, 3})->GetLayer()));
    EXPECT_EQ(tiler.mQuestions, 1);
    // The stride is part of the key even though the input and filter are equal: both commands
    // would otherwise share one tiling answer.
    EXPECT_TRUE(checker.CanSupport(bench.Conv({16, 16, 8}, 16, {3, 3}, {2, 2})->GetLayer()));
    EXPECT_EQ(tiler.mQuestions, 2);
}

TEST(TilerCapabilityCheckerTest, ExtentsOfOneOrMoreBytesKeepTheirAnswersApart) {
    TilingBench bench;
    CountingTiler tiler;
    CapabilityMemo memo;
    TilerCapabilityChecker checker(tiler, DataInputs(), false, true, &memo);
    // Extents that share their low seven bits, or their high ones, with another.
    const uint32_t channels[] = {127, 128, 129, 200, 256, 328, 384, 456};
    for (const uint32_t count : channels) {
        EXPECT_TRUE(checker.CanSupport(bench.Conv({16, 16, count}, 16, {1, 1})->GetLayer()));
    }
    EXPECT_EQ(tiler.mQuestions, static_cast<int>(std::size(channels)));
    // The second pass meets the same eight extents in new layers. The total must not move, which
    // shows that the answers were kept as well as kept apart.
    for (const uint32_t count : channels) {
        EXPECT_TRUE(checker.CanSupport(bench.Conv({16, 16, count}, 16, {1, 1})->GetLayer()));
    }
    EXPECT_EQ(tiler.mQuestions, static_cast<int>(std::size(channels)));
}

TEST(SignatureTextTest, WritesAListOfNumbersAsEachOneAlone) {
    // Enough numbers of up to five bytes each to fill the list's gathering buffer several times.
    std::vector<uint32_t> values;
    // Gives 64 values: every power of two, and every number made only of ones. They sit on both
    // sides of each change in length, such as 127 in one byte and 128 in two, and take 180 bytes
    // together. The one has to be unsigned, since the last shift reaches bit 31.
    for (uint32_t shift = 0; shift < 32; ++shift) {
        values.push_back(uint32_t{1} << shift);
        values.push_back(UINT32_MAX >> shift);
    }
    SignatureText alone;
    for (const uint32_t value : values) {
        alone.Number(value);
    }
    SignatureText list;
    list.Numbers(values);

    // Equal texts also show that a list goes in without a count in front. Take is called on a
    // moved text, so neither text is used after this.
    EXPECT_EQ(std::move(list).Take(), std::move(alone).Take());
}

TEST(SignatureTextTest, KeepsEveryPieceAcrossTheGrowthOfItsRoom) {
    // Pieces of every kind, many times the text's first room, against the bytes worked out by
    // hand: 2^14 takes three bytes, 127 one, and 128 two. A layer's attributes go in as its key.
    TilingBench bench;
    const qir::Layer& layer = bench.Conv({16, 16, 8}, 16, {1, 1})->GetLayer();
    SignatureText text;
    std::string expected;
    for (int piece = 0; piece < 200; ++piece) {
        // Each round adds 3 + 1 + 2 + 1 + 2 = 9 bytes, so 200 rounds come to 1800 bytes before the
        // attribute keys. The calls chain on one text, which has to keep its earlier bytes
        // whenever it grows.
        text.Number(uint64_t{1} << 14).Put('|').Text("ab").Numbers(std::vector<uint32_t>{127, 128});
        // 2^14 has two empty groups of seven bits and then a 1, hence 80 80 01. The bar also ends
        // the hex escape before it: "ab" directly after \x01 would be read as more hex digits. No
        // byte is zero, so appending it as a C string loses nothing.
        expected += "\x80\x80\x01|ab\x7f\x80\x01";
        // Rounds 0, 50, 100 and 150 add the layer's attributes, so that they land at different
        // fill levels of the text.
        if (piece % 50 == 0) {
            text.Attributes(layer);
            layer.AppendAttributeKey(expected);
        }
    }
    EXPECT_EQ(std::move(text).Take(), expected);
}

TEST(TilerCapabilityCheckerTest, ConvolutionsOverConstantsOfOtherValuesShareOneAnswer) {
    // The legalizer's trials of fewer channels convolve constants of zeros: only their shapes
    // reach the commands, so a trial and a convolution over other values tile alike.
    TilingBench bench;
    CountingTiler tiler;
    CapabilityMemo memo;
    TilerCapabilityChecker checker(tiler, DataInputs(), false, true, &memo);
    test::KrixLayers& layers = bench.Layers();
    // The return type is spelled out because plain auto would return the layer by value. The
    // reference stays valid as long as the bench, which holds the layer.
    const auto over = [&](float value) -> const qir::Layer& {
        return *bench.Conv(layers.Constant(DataType::Int8, {1, 16, 16, 8}, value), 16, {3, 3})
                    ->mLayer;
    };
    EXPECT_TRUE(checker.CanSupport(over(0.0f)));
    EXPECT_TRUE(checker.CanSupport(over(3.0f)));
    EXPECT_EQ(tiler.mQuestions, 1);
}

TEST(TilerCapabilityCheckerTest, AnswersOfOtherTargetsOptionsFlagsAndTypesAreNotShared) {
    TilingBench bench;
    CapabilityMemo memo;
    const qir::Layer& layer = bench.Conv({16, 16, 8}, 16, {3, 3})->GetLayer();
    const qir::Layer& half =
        bench.Conv({16, 16, 8}, 16, {3, 3}, {1, 1}, {}, {1, 1}, DataType::Float16)->GetLayer();
    CountingTiler first;
    // Puts a true answer into the memo for the default target, KRIX_2_1, with kOptions. The cases
    // below share that memo, so any part missing from the key would let this answer through.
    TilerCapabilityChecker(first, DataInputs(), false, true, &memo).CanSupport(layer);
    ASSERT_EQ(first.mQuestions, 1);
    // Each differs from the first question in one thing the answer depends on.
    struct Case {
        const char* what;
        TargetId::Kind kind;
        TileOptions options;
        bool excludeChannelBlocks;
        bool skipPitch;
        const qir::Layer* layer;
    };
    const Case cases[] = {
        {"target", TargetId::KRIX_2_0, kOptions, false, true, &layer},
        {"options", TargetId::KRIX_2_1, TileOptions{kOptions.mValue + 1}, false, true, &layer},
        {"channel blocks", TargetId::KRIX_2_1, kOptions, true, true, &layer},
        {"pitches", TargetId::KRIX_2_1, kOptions, false, false, &layer},
        {"data type", TargetId::KRIX_2_1, kOptions, false, true, &half},
    };
    for (const Case& c : cases) {
        CountingTiler tiler(c.kind, c.options);
        // Answers false, the opposite of what the memo holds for the first question. A shared
        // entry would show twice: as a true answer and as a count of 0.
        tiler.mAnswer = false;
        TilerCapabilityChecker checker(tiler, DataInputs(), c.excludeChannelBlocks, c.skipPitch,
                                       &memo);
        EXPECT_FALSE(checker.CanSupport(*c.layer)) << c.what;
        // The repeat has to come from the memo, so the count stays at 1. This shows that each
        // variant is remembered under its own key and not merely left out of the memo.
        EXPECT_FALSE(checker.CanSupport(*c.layer)) << c.what;
        EXPECT_EQ(tiler.mQuestions, 1) << c.what;
    }
}

TEST(TilerCapabilityCheckerTest, ALayerThatNoEngineComputesDoesNotFit) {
    TilingBench bench;
    test::KrixLayers& layers = bench.Layers();
    CountingTiler tiler;
    TilerCapabilityChecker checker(tiler, DataInputs(), false, true);
    // A grouped convolution becomes other layers before it is a command.
    auto* group = layers.Make<qir::GroupConv2DLayer>(
        qir::Shape(DataType::Int8, {1, 8, 8, 16}), bench.Input({8, 8, 16}),
        layers.Constant(DataType::Int8, {16, 3, 3, 8}), layers.Constant(DataType::Int32, {16}),
        NNSize{1, 1}, NNPadding{1, 1, 1, 1}, NNSize{1, 1});
    // The tiler answers true by default, so both refusals, with no question asked, come from the
    // checker finding no command for the layer.
    EXPECT_FALSE(checker.CanSupport(*group));
    EXPECT_FALSE(checker.CanSupport4C1C(*group));
    EXPECT_EQ(tiler.mQuestions, 0);
}

TEST(TilerCapabilityCheckerTest, AsksTheRealTilerWithForcedBlocks) {
    TilingBench bench;
    // The tiler is made for a small addition and then asked about other layers. That works because
    // each question carries its own layer; the tiler contributes only its target and its options.
    const auto tiler =
        TilerCreator::Get(kOptions).MakeTiler(bench.GetKind(), bench.Add({8, 8, 16})->GetLayer());
    TilerCapabilityChecker checker(*tiler, DataInputs(), false, true);
    const qir::Layer& conv = bench.Conv({32, 32, 16}, 32, {3, 3}, {1, 1}, {1, 1, 1, 1})->GetLayer();
    EXPECT_TRUE(checker.CanSupport(conv));
    // A block that the command's layer does not support makes every question false.
    EXPECT_FALSE(checker.CanSupport(conv, SupportedBlock{15, NNCube{3, 3, 3}}));
    ci::CommandInfo* command = bench.Conv({32, 32, 16}, 32, {3, 3}, {1, 1}, {1, 1, 1, 1});
    // Asking by command and asking by layer must agree, whichever answer the real tiler gives.
    EXPECT_EQ(checker.CanSupport4Channel(*command),
              checker.CanSupport4Channel(command->GetLayer()));
    // A small element-wise command fits whole; a large convolution needs several tiles.
    EXPECT_TRUE(checker.CanSupportSingleTile(bench.Add({8, 8, 16})->GetLayer()));
    EXPECT_FALSE(checker.CanSupportSingleTile(
        bench.Conv({224, 224, 32}, 64, {3, 3}, {1, 1}, {1, 1, 1, 1})->GetLayer()));
}

/// A pair's configurations pass every rule together, and the first's tiles are what the
/// second's input tiles read.
void ExpectAcceptedPair(const hardware::ConstraintCheckerKRIX1& checker,
                        const CommandLayerInfo& first, const TileEncodeConfig& c1,
                        const CommandLayerInfo& second, const TileEncodeConfig& c2) {
    hardware::DiagnosisRecord record;
    const CommandLayerInfo* infos[] = {&first, &second};
    const TileEncodeConfig* configs[] = {&c1, &c2};
    EXPECT_TRUE(checker.Check(infos, configs, record,
                              hardware::kCheckTileSize | hardware::kCheckCnvlBufAlloc |
                                  hardware::kCheckShrBufAlloc | hardware::kCheckCfgBufAlloc))
        << record.mReason;
    // The pair advances tile by tile together, so both commands need the same number of tiles in
    // every direction.
    EXPECT_EQ(c1.mTileCount, c2.mTileCount);
    EXPECT_EQ(c1.mOTile, c2.mITile);
    // Each stride is the layer's own, encoded for the block of the full tile.
    for (const auto& [info, config] : {std::pair{&first, &c1}, std::pair{&second, &c2}}) {
        const auto* conv = qir::dyn_cast<qir::Convolution2DBase>(qir::GetFirstLayer(&info->mLayer));
        // A layer that is not a convolution has no stride of its own here and is taken as 1 by 1.
        const NNSize stride = conv != nullptr ? conv->mStride : NNSize{1, 1};
        EXPECT_EQ(config->mConvStride,
                  FixupConvolutionStride(info->mLayer, stride, config->mBlocks[0].code));
    }
}

// Half of the 32 trials put a depthwise layer first, half a convolution. A pair may be refused,
// but one that is tiled has to pass every rule with both commands together.
TEST(TwoCIsTilerTest, TilesPairsThatTheWholeRuleSetAccepts) {
    std::mt19937 random(2025);
    size_t tiled = 0;
    for (const TargetId::Kind kind :
         {TargetId::KRIX_1_5, TargetId::KRIX_1_7, TargetId::KRIX_2_0, TargetId::KRIX_2_1}) {
        const hardware::OnChipPlacementRules rules(kind);
        const hardware::ConstraintCheckerKRIX1 checker(kind, &rules);
        for (int trial = 0; trial < 8; ++trial) {
            TilingBench bench(kind);
            const uint32_t size = 4 + random() % 40;
            // Multiples of 4 from 4 to 64. The first command keeps its size and channels, so this
            // is also what the second one reads.
            const uint32_t channels = 4 * (1 + random() % 16);
            const uint32_t outputC = 1 + random() % 64;
            // A window of 1 or 2 that moves by its own size never overlaps itself and needs no
            // padding. The second command therefore stays clear of the padding rule that would
            // refuse the pair.
            const uint32_t window = 1 + random() % 2;
            ci::CommandInfo* first =
                trial % 2 == 0 ? bench.Depthwise({size, size, channels}, {3, 3}, {1, 1},
                                                 {1, 1, 1, 1}, DataType::Float16)
                               : bench.Conv({size, size, channels}, channels, {3, 3}, {1, 1},
                                            {1, 1, 1, 1}, {1, 1}, DataType::Float16);
            ci::CommandInfo* second =
                bench.Conv(TilingBench::Output(first), outputC, {window, window}, {window, window});
            SCOPED_TRACE(testing::Message()
                         << "kind " << static_cast<int>(kind) << " trial " << trial << ": " << size
                         << " x " << size << " x " << channels << " into " << outputC);
            const CommandLayerInfo info1 = TilingBench::Info(first);
            const CommandLayerInfo info2 = TilingBench::Info(second);
            TwoCIsTiler tiler(kind, kOptions, CommandInfos{first, second});
            // This search may find nothing even for a valid pair of commands; what it does find is
            // held to the same rules as the result of Tile().
            if (const auto minimal =
                    tiler.MinimalExhaustiveSearch(info1, info2, false, false, std::nullopt)) {
                ExpectAcceptedPair(checker, info1, *minimal->first, info2, *minimal->second);
            }
            if (!tiler.Tile()) {
                // A refused pair must leave neither command half done: both sets are still unset,
                // as on a new bench.
                EXPECT_EQ(first->mTileEncodeConfigs, nullptr);
                EXPECT_EQ(second->mTileEncodeConfigs, nullptr);
                continue;
            }
            ++tiled;
            for (const ci::CommandInfo* command : {first, second}) {
                // A pair keeps one configuration for each command where a single command may keep
                // several. All four placements therefore point at index 0.
                ASSERT_EQ(command->mTileEncodeConfigs->mConfigs.size(), 1u);
                EXPECT_EQ(command->mTileEncodeConfigs->mIndices,
                          (std::vector<uint64_t>{0, 0, 0, 0}));
            }
            ExpectAcceptedPair(checker, info1, first->mTileEncodeConfigs->GetCurrent(), info2,
                               second->mTileEncodeConfigs->GetCurrent());
        }
    }
    // More than half of the 32 trials have to be tiled. Without this the test would also pass if
    // every pair were refused.
    EXPECT_GT(tiled, 16u);
}

TEST(TwoCIsTilerTest, NeverTilesASecondCommandPaddedAtItsTopOrLeft) {
    const NNPadding kCases[] = {
        // top right bottom left, whether the pair may be tiled
        {1, 1, 1, 1},
        {1, 0, 0, 0},
        {0, 0, 0, 1},
        {0, 1, 1, 0},
    };
    for (const NNPadding& padding : kCases) {
        // A new bench for each case keeps a set stored by one padding from being seen by the next.
        TilingBench bench;
        ci::CommandInfo* first = bench.Conv({16, 16, 16}, 16, {1, 1});
        ci::CommandInfo* second =
            bench.Conv(TilingBench::Output(first), 16, {3, 3}, {1, 1}, padding);
        TwoCIsTiler tiler(bench.GetKind(), kOptions, CommandInfos{first, second});
        // Padding at the right or bottom alone does not matter, as the last case shows. Top or
        // left padding is enough to refuse the pair, whatever the other sides hold.
        const bool guarded = padding.top != 0 || padding.left != 0;
        EXPECT_EQ(TwoCIsTiler::IsPaddingGuarded(TilingBench::Info(second)), guarded);
        // CanTile and Tile must give the same answer, and a set appears on the second command only
        // when that answer is true.
        EXPECT_EQ(tiler.CanTile(), !guarded) << padding;
        EXPECT_EQ(tiler.Tile(), !guarded) << padding;
        EXPECT_EQ(second->mTileEncodeConfigs != nullptr, !guarded);
    }
}

TEST(TwoCIsTilerTest, TriesEachBlockWithTheLayersOwnStride) {
    // The 1-channel block scales the first command's strides by 4 and 2 and fails it; the
    // 4-channel block that then fits doubles the layer's W stride and keeps its H stride.
    TilingBench bench;
    ci::CommandInfo* first = bench.Conv({16, 16, 4}, 4, {1, 1});
    ci::CommandInfo* second = bench.Conv(TilingBench::Output(first), 16, {1, 1}, {2, 2});
    const CommandLayerInfo info1 = TilingBench::Info(first);
    const CommandLayerInfo info2 = TilingBench::Info(second);
    TwoCIsTiler tiler(bench.GetKind(), kOptions, CommandInfos{first, second});
    auto pair = TileConfigGenerator::Generate(bench.GetKind(), info1, info2, {8, 8, 16});
    ASSERT_TRUE(pair);
    SearchMemo memo(info1.mLayer, info2.mLayer, nullptr);
    // The first list is tried in order, 1-channel block before 4-channel; the second command has
    // just the one block. The configurations are moved in, so pair is not used afterwards.
    const auto found = tiler.SearchBlockForTile(
        memo, info1, info2, std::move(*pair),
        {TilerCapabilityChecker::OneChannelBlock(), TilerCapabilityChecker::FourChannelBlock()},
        {TilerCapabilityChecker::FourChannelBlock()});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first->mBlocks[0].code, TileEncodeConfig::k4ChannelBlock);
    // The own stride of 1 by 1 becomes 2 by 1, and the second command's 2 by 2 becomes 4 by 2. Had
    // the failed 1-channel trial left its scaling behind, the first would read 4 x 2 = 8 by 2 x 1
    // = 2.
    EXPECT_EQ(found->first->mConvStride, (NNSize{2, 1}));
    EXPECT_EQ(found->second->mConvStride, (NNSize{4, 2}));
}

TEST(TwoCIsTilerTest, PicksTheEarlierOfPairsThatReloadAlike) {
    TilingBench bench;
    ci::CommandInfo* first =
        bench.Conv({32, 32, 32}, 32, {1, 1}, {1, 1}, {}, {1, 1}, DataType::Float16);
    ci::CommandInfo* second = bench.Conv(TilingBench::Output(first), 32, {1, 1});
    const CommandLayerInfo info1 = TilingBench::Info(first);
    const CommandLayerInfo info2 = TilingBench::Info(second);
    TwoCIsTiler tiler(bench.GetKind(), kOptions, CommandInfos{first, second});
    ASSERT_TRUE(tiler.Tile());
    const TileEncodeConfig& chosen1 = first->mTileEncodeConfigs->GetCurrent();
    const TileEncodeConfig& chosen2 = second->mTileEncodeConfigs->GetCurrent();
    auto minimal = tiler.MinimalExhaustiveSearch(info1, info2, false, false, std::nullopt);
    ASSERT_TRUE(minimal);
    // The smallest tiles reload more by either walk than the chosen ones.
    const auto reloads = [&](const TileEncodeConfig& c1, const TileEncodeConfig& c2) {
        const TileReloadAmount a = TilerUtils::GetTileReloadAmount(info1.mLayer, c1);
        const TileReloadAmount b = TilerUtils::GetTileReloadAmount(info2.mLayer, c2);
        return std::pair{a.ActivationWalkCost() + b.ActivationWalkCost(),
                         a.WeightWalkCost() + b.WeightWalkCost()};
    };
    const auto least = reloads(chosen1, chosen2);
    const auto most = reloads(*minimal->first, *minimal->second);
    // Both walks have to cost more for the minimal pair. It then loses whichever walk the choice
    // is based on, and index 1 below does not depend on that.
    ASSERT_GT(most.first, least.first);
    ASSERT_GT(most.second, least.second);
    // A ConfigPair owns its two configurations, while the chosen ones belong to the commands, so
    // each candidate needs copies.
    const auto copy = [](const TileEncodeConfig& c1, const TileEncodeConfig& c2) {
        return TwoCIsTiler::ConfigPair{std::make_unique<TileEncodeConfig>(c1),
                                       std::make_unique<TileEncodeConfig>(c2)};
    };
    TwoCIsTiler::Candidates candidates;
    candidates.push_back(copy(*minimal->first, *minimal->second));
    candidates.push_back(copy(chosen1, chosen2));
    candidates.push_back(copy(chosen1, chosen2));
    // The order is minimal, chosen, chosen. Index 1 shows both rules at once: the cheaper pair
    // wins over the first in the list, and the earlier of two equal ones is kept.
    EXPECT_EQ(TwoCIsTiler::GetMinimalTileReloadIndex(info1, info2, candidates), 1u);
    // Without the costly pair the two equal ones move up, and the earlier now sits at index 0.
    candidates.erase(candidates.begin());
    EXPECT_EQ(TwoCIsTiler::GetMinimalTileReloadIndex(info1, info2, candidates), 0u);
}

TEST(TwoCIsTilerTest, LeavesAPairThatFitsOnlyApart) {
    // Each command fits the buffers alone, the two together do not.
    TilingBench bench;
    ci::CommandInfo* first =
        bench.Conv({8, 8, 128}, 128, {3, 3}, {1, 1}, {1, 1, 1, 1}, {1, 1}, DataType::Float16);
    ci::CommandInfo* second = bench.Conv(TilingBench::Output(first), 16, {1, 1});
    // Remembers the addresses of the sets that each command got alone. Comparing pointers, not
    // contents, shows that a failed pair neither clears a set nor replaces it with an equal one.
    std::vector<const TileEncodeConfigs*> alone;
    for (ci::CommandInfo* command : {first, second}) {
        ASSERT_TRUE(TilerOf(command, bench.GetKind())->Tile());
        alone.push_back(command->mTileEncodeConfigs.get());
    }
    TwoCIsTiler tiler(bench.GetKind(), kOptions, CommandInfos{first, second});
    EXPECT_FALSE(tiler.CanTile());
    EXPECT_FALSE(tiler.Tile());
    EXPECT_EQ(first->mTileEncodeConfigs.get(), alone[0]);
    EXPECT_EQ(second->mTileEncodeConfigs.get(), alone[1]);
}

TEST(TwoCIsTilerTest, AnswersFalseForAPairWithoutABlock) {
    // No block takes 65600 input channels: the second command has no block to tile with.
    TilingBench bench;
    ci::CommandInfo* first = bench.Conv({1, 1, 16}, 65600, {1, 1});
    ci::CommandInfo* second = bench.Conv(TilingBench::Output(first), 16, {1, 1});
    // A precondition for the rest: if some block did accept this command, the refusals below would
    // have another cause.
    ASSERT_TRUE(hardware::ConstraintConsultorKRIX1(bench.GetKind())
                    .GetBlockConfig(TilingBench::Info(second), false, true)
                    .empty());
    TwoCIsTiler tiler(bench.GetKind(), kOptions, CommandInfos{first, second});
    EXPECT_FALSE(tiler.CanTile());
    EXPECT_FALSE(tiler.Tile());
    EXPECT_EQ(first->mTileEncodeConfigs, nullptr);
    EXPECT_EQ(second->mTileEncodeConfigs, nullptr);
}

TEST(TwoCIsTilerTest, RetriesWithTheDefaultBlocksInEveryClass) {
    TilingBench bench(TargetId::KRIX_2_1);
    ci::CommandInfo* first = bench.MaxPool({4, 4, 125}, {2, 2}, {2, 2}, {}, DataType::Float16);
    ci::CommandInfo* second = bench.Conv(TilingBench::Output(first), 151, {2, 2});
    const CommandLayerInfo info1 = TilingBench::Info(first);
    const CommandLayerInfo info2 = TilingBench::Info(second);
    // With blocks chosen for each trial tile no range fits.
    TwoCIsTiler perTile(bench.GetKind(), kOptions, CommandInfos{first, second});
    // Shows that the ordinary search fails for this pair. The success of Tile() on the second
    // tiler can then only come from its retry with default blocks.
    ASSERT_FALSE(perTile.TileSearch(info1, info2));
    TwoCIsTiler tiler(bench.GetKind(), kOptions, CommandInfos{first, second});
    ASSERT_TRUE(tiler.Tile());
    const CommandBlockSelectController& controller = *tiler.GetController();
    // After the retry the controller no longer chooses blocks for each tile. The one it holds for
    // a command must then be used for every class of tile, the smaller ones at the edges included.
    EXPECT_FALSE(controller.IsPerTile());
    for (const size_t index : {0u, 1u}) {
        const ci::CommandInfo* command = index == 0 ? first : second;
        const uint8_t block = controller.GetVolume0Block(index)->code;
        for (const SupportedBlock& used : command->mTileEncodeConfigs->GetCurrent().mBlocks) {
            EXPECT_EQ(used.code, block) << index;
        }
    }
}

// Runs 4 commands with 4 forced blocks, one of them none, with and without the channel blocks: 32
// combinations, each compared with a list filtered by hand.
TEST(AvailableBlocksTest, ChecksBlocksWhenAskedAndGivesTheNarrowedList) {
    // The answer is worked out from the consultor's whole list of blocks that pass the rules:
    // narrowed to the forced block, then without the channel blocks when they are excluded.
    TilingBench bench;
    ci::CommandInfo* const commands[] = {
        bench.Conv({16, 16, 16}, 32, {3, 3}),
        bench.Conv({16, 16, 4}, 4, {1, 1}, {2, 2}),
        bench.Depthwise({16, 16, 8}, {3, 3}),
        bench.FullyConnected(1, 64, 32),
    };
    const ForcedBlock forcedBlocks[] = {std::nullopt, TilerCapabilityChecker::FourChannelBlock(),
                                        TilerCapabilityChecker::OneChannelBlock(),
                                        SupportedBlock{2, {4, 4, 32}}};
    for (size_t which = 0; which < std::size(commands); ++which) {
        const CommandLayerInfo info = TilingBench::Info(commands[which]);
        const SupportedBlocks passing =
            hardware::ConstraintConsultorKRIX1(bench.GetKind()).GetBlockConfig(info, true, false);
        for (const ForcedBlock& forced : forcedBlocks) {
            for (const bool exclude : {false, true}) {
                SupportedBlocks expected;
                for (const SupportedBlock& block : passing) {
                    const bool channel = block.code == TileEncodeConfig::k4ChannelBlock ||
                                         block.code == TileEncodeConfig::k1ChannelBlock;
                    // The whole block is compared with the forced one, not just its code.
                    // Exclusion wins over forcing: a forced 4-channel block with the channel
                    // blocks excluded leaves an empty list.
                    if ((!forced || block == *forced) && !(exclude && channel)) {
                        expected.push_back(block);
                    }
                }
                // Asked from the last candidate back, as a search never asks them.
                AvailableBlocks blocks(bench.GetKind(), info, exclude, true, forced, false);
                SupportedBlocks backwards;
                // The index is compared before it is lowered, so three candidates are visited as
                // 2, 1, 0 and an empty list is not entered. A plain test for index >= 0 would
                // never end, as size_t has no negative values.
                for (size_t index = blocks.GetCandidateCount(); index-- > 0;) {
                    if (blocks.IsAvailable(index)) {
                        // Inserting at the front turns the backward visit into the list's own
                        // order, which the comparison below needs.
                        backwards.insert(backwards.begin(), blocks.GetCandidate(index));
                    }
                }
                const std::string label = "command " + std::to_string(which) + ", forced " +
                                          std::to_string(forced ? forced->code : -1) +
                                          (exclude ? ", excluding" : "");
                EXPECT_EQ(backwards, expected) << label;
                // Asking for everything after the single questions must give the same list:
                // answers already worked out may not be lost or repeated.
                EXPECT_EQ(blocks.GetAll(), expected) << label;
                // A second object is asked first whether any block is available, a question that
                // can be settled by one block. The full list taken afterwards must still be
                // complete.
                AvailableBlocks fresh(bench.GetKind(), info, exclude, true, forced, false);
                EXPECT_EQ(fresh.IsAnyAvailable(), !expected.empty()) << label;
                EXPECT_EQ(fresh.GetAll(), expected) << label;
            }
        }
    }
}

}  // namespace
}  // namespace qavren::krix::V1_X::tile
