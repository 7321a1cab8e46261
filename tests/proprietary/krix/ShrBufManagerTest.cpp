/*
 * Checks how the on-chip buffer's sixteen banks are divided among the engines of a command, and
 * how the result reaches the registers. Three tests plan through ShrBufManager::BuildFor, which
 * yields a flag for whether the areas fit and two configurations of bank ranges. Another drives
 * the placing step by hand with areas of known size. The last one skips planning: it fills a
 * configuration itself and has ShrBufEngineImpl write it into a command, whose fields are then
 * read back.
 */
#include "qavren/proprietary/krix/onchip/ShrBufManager.h"

#include <memory>

#include <gtest/gtest.h>

#include "qavren/proprietary/krix/codegen/ShrBufEngine.h"
#include "qavren/proprietary/krix/info/CommandBuffer.h"
#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "qavren/proprietary/krix/onchip/ShrBufferAllocator.h"
#include "qavren/proprietary/krix/tiling/TileConfigGenerator.h"

#include "qavren/qir/Tensor.h"
#include "tests/proprietary/krix/KrixLayers.h"

namespace qavren::krix::V1_X::shrbuf {
namespace {

using compiler::TargetId;
using qir::DataType;

class ShrBufManagerTest : public ::testing::Test {
protected:
    qir::Conv2DLayer* Conv() {
        return mLayers.Conv(mLayers.Activation(DataType::Int8, {1, 4, 4, 8}), DataType::Int8);
    }
    qir::Layer* Relu(qir::Layer* before) {
        return mLayers.Make<qir::ReLULayer>(before->GetResult(0)->GetShape(), before->GetResult(0));
    }
    /// 16 x 8 x 32 tiles in blocks of one code and extent, the channels walked first.
    static TileEncodeConfig ConfigOf(uint8_t code, NNCube block) {
        TileEncodeConfig config;
        for (BlockEntry& entry : config.mBlocks) {
            entry = {code, block};
        }
        // Input, convolution and output tiles are alike: 16 x 8 x 32 = 4096 elements, or 4096
        // bytes of Int8. With a single tile and uniform blocks, the planning tests differ in the
        // layer, the block and the walker mode.
        config.mITile = config.mCTile = config.mOTile = {16, 8, 32};
        config.mTileCount = {1, 1, 1};
        return config;
    }

    test::KrixLayers mLayers;
};

TEST_F(ShrBufManagerTest, AConvolutionAloneTakesTheWholeBuffer) {
    const auto [fits, config, second] = ShrBufManager::BuildFor<false>(
        TargetId::KRIX_2_1, ConfigOf(0, {8, 4, 16}), *Conv(), nullptr, nullptr);
    ASSERT_TRUE(fits);
    // Ranges include both ends, so {0, 15} is all sixteen banks. The store has the same range
    // because it reads what the convolution leaves there.
    EXPECT_EQ(config.mConvRange, (BankRange{0, 15}));
    EXPECT_EQ(config.mSteRange, (BankRange{0, 15}));
    EXPECT_EQ(config.mBlockX2Disable, 0);
    EXPECT_EQ(second, ShrBufConfig{});
}

TEST_F(ShrBufManagerTest, GroupsArePlacedSmallestFirstAndEqualOnesInTheirOrder) {
    const TileEncodeConfig tiling = ConfigOf(0, {8, 4, 16});
    const qir::Conv2DLayer& layer = *Conv();
    // A manager that has collected nothing has no element-wise operands to put side by side.
    ShrBufManager manager(TargetId::KRIX_2_1, ShrBufContext(tiling), layer, false);
    constexpr uint64_t kBank = ShrBufferAllocator::kBankSize;
    AllocInfo twoBanks{2 * kBank};
    AllocInfo firstBank{kBank};
    AllocInfo secondBank{kBank};
    ShrBufAllocStrategy::Groups groups;
    // The largest area is pushed first on purpose, so that insertion order would give a different
    // result. By size the two single banks come first and take banks 0 and 1 in the order they
    // were pushed, and the double one gets 2 and 3. Replacing the ordering by one that may swap
    // equal sizes would break this test.
    for (AllocInfo* area : {&twoBanks, &firstBank, &secondBank}) {
        // A group holds pointers to its areas. Placing writes the bank numbers into the locals
        // above, which must therefore outlive the groups.
        groups.mGroups.push_back({area->mSize, {area}});
    }

    ASSERT_TRUE(ShrBufAllocStrategy::BindShrBufAddress<false>(groups, manager, nullptr));
    EXPECT_EQ(firstBank.mFirst, 0u);
    EXPECT_EQ(secondBank.mFirst, 1u);
    EXPECT_EQ(twoBanks.mFirst, 2u);
    // The area keeps its own two banks here; it is not stretched to bank 15 as the last area is in
    // the planned configurations below.
    EXPECT_EQ(twoBanks.mLast, 3u);
}

TEST_F(ShrBufManagerTest, AnActivationWorksInTheConvolutionAreaOnlyWhenLinked) {
    qir::Conv2DLayer* linkedConv = Conv();
    const qir::Layer& linked = *mLayers.Fuse({linkedConv, Relu(linkedConv)});
    const auto [linkedFits, linkedConfig, unused] = ShrBufManager::BuildFor<false>(
        TargetId::KRIX_2_1, ConfigOf(0, {8, 4, 16}), linked, nullptr, nullptr);
    ASSERT_TRUE(linkedFits);
    EXPECT_EQ(linkedConfig.mDirectLink, 1);
    // Linked, the activation's output has no area of its own: it shares the convolution's range,
    // and the store reads from that range as well.
    EXPECT_EQ(linkedConfig.mElwOutputRange, linkedConfig.mConvRange);
    EXPECT_EQ(linkedConfig.mSteRange, (BankRange{0, 15}));

    // 4-channel blocks: no link; the convolution's 4096 bytes go first, the activation's
    // output, which the store reads, takes the rest.
    qir::Conv2DLayer* conv = Conv();
    const qir::Layer& apart = *mLayers.Fuse({conv, Relu(conv)});
    const auto [fits, config, second] = ShrBufManager::BuildFor<false>(
        TargetId::KRIX_2_1, ConfigOf(9, {16, 8, 4}), apart, nullptr, nullptr);
    ASSERT_TRUE(fits);
    EXPECT_EQ(config.mDirectLink, 0);
    EXPECT_EQ(config.mBlockX2Disable, 1);
    EXPECT_EQ(config.mConvRange, (BankRange{0, 0}));
    // The activation reads its input where the convolution wrote it, so both name bank 0. In the
    // same way the store's range below repeats the activation's output range.
    EXPECT_EQ(config.mElwInputRange, (BankRange{0, 0}));
    EXPECT_EQ(config.mElwOutputRange, (BankRange{1, 15}));
    EXPECT_EQ(config.mSteRange, (BankRange{1, 15}));
}

TEST_F(ShrBufManagerTest, AreasBeyondTheBufferFailWithEmptyConfigurations) {
    // The loader of an XYC walk asks for 4096 units.
    qir::Tensor* input = mLayers.Activation(DataType::Int8, {1, 4, 4, 8});
    auto* relu = mLayers.Make<qir::ReLULayer>(input->GetShape(), input);
    TileEncodeConfig config = ConfigOf(0, {8, 4, 16});
    // The tiling is otherwise the one that fits a lone convolution above.
    config.mBlkWalkerMode = 1;
    const auto [fits, first, second] =
        ShrBufManager::BuildFor<false>(TargetId::KRIX_2_1, config, *relu, nullptr, nullptr);
    EXPECT_FALSE(fits);
    // A plan that does not fit hands back a default configuration, so a caller never sees ranges
    // that were placed before the failure.
    EXPECT_EQ(first, ShrBufConfig{});
}

TEST_F(ShrBufManagerTest, TheEncoderWritesTheRangesAndLeavesEmptyWordsAlone) {
    Command command;
    ci::CommandInfoList list{TargetId::KRIX_2_1};
    ci::CIBuilder builder{mLayers.GetContext(), list};
    qir::Tensor* input = mLayers.Activation(DataType::Int8, {1, 4, 4, 8});
    ci::CommandInfo* info =
        builder.LowerQIR(mLayers.Make<qir::ReLULayer>(input->GetShape(), input), input);
    auto config = std::make_unique<TileEncodeConfig>();
    // The ranges use different numbers, so a start or end written to the wrong field shows. They
    // are set before the configuration is moved into GenerateSet, after which `config` is empty.
    config->mShrBufConfig.mConvRange = {2, 5};
    config->mShrBufConfig.mSteRange = {6, 15};
    config->mShrBufConfig.mSblHistRBurstLen = 7;
    config->mShrBufConfig.mTnpsInputRange = {1, 3};
    config->mShrBufConfig.mBlockX2Disable = 1;
    config->mShrBufConfig.mDirectLink = 1;
    info->mTileEncodeConfigs = tile::TileConfigGenerator::GenerateSet(std::move(config));
    // The buffer is a span over the local `command`, which is how the engine's writes become
    // visible in the checks below.
    list.SetCommandBuffer(std::make_unique<CommandBuffer>(std::span(&command, 1), 0));
    // Both places get a value other than zero beforehand. Without that, a field written as zero
    // and a word left untouched would look the same.
    command.SetRegister(RegId::PoolBuf, 0x01020304);
    command.Set(RegFieldId::CblRsbufStartaddr, 9);
    ShrBufEngineImpl::BuildFor(*info);

    EXPECT_EQ(command.Get(RegFieldId::BlockX2Disable), 1u);
    EXPECT_EQ(command.Get(RegFieldId::EweRquActiLink), 1u);
    EXPECT_EQ(command.Get(RegFieldId::ConvWsbufStartaddr), 2u);
    EXPECT_EQ(command.Get(RegFieldId::ConvWsbufEndaddr), 5u);
    EXPECT_EQ(command.Get(RegFieldId::SteRsbufEndaddr), 15u);
    // The burst length does not pass through unchanged: 7 is set above and the field reads 3.
    EXPECT_EQ(command.Get(RegFieldId::SblHistRBurstLen), 3u);
    EXPECT_EQ(command.Get(RegFieldId::TnpsSbIEndadr), 3u);
    // An in-place field takes its empty range; a whole word with nothing to say stays.
    EXPECT_EQ(command.Get(RegFieldId::CblRsbufStartaddr), 0u);
    EXPECT_EQ(command.GetRegister(RegId::PoolBuf), 0x01020304u);
}

}  // namespace
}  // namespace qavren::krix::V1_X::shrbuf
