#include "qavren/proprietary/krix/onchip/SBCtx.h"

#include <sstream>

#include <gmock/gmock.h>

#include "tests/support/LogCapture.h"

namespace qavren::krix::sb {
namespace {

using test::LogCapture;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

template <typename T>
std::string Text(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

/// A convolution feeding the element-wise engine over 16-bit data: valid in full.
Ctx ConvToEwe() {
    Ctx context({ProducerEng::Conv, ConsumerEng::Ewe}, Flag{Flag::k16Bit}, ConvData{}, {EweData{}});
    context.SetTile({16, 16, 32});
    context.SetBlock(Block{1});
    return context;
}

TEST(SBCtx, ALinkIsValidUntilItsFlagsOrEnginesDisagree) {
    Ctx context = ConvToEwe();
    EXPECT_TRUE(context.IsValid(true));
    context.GetFlag().mBits |= Flag::kDirectLink;
    EXPECT_TRUE(context.IsValid(true));
    // A direct link has one consumer.
    context.SetEngines({ProducerEng::Conv, ConsumerEng::Ewe | ConsumerEng::Pool});
    context.GetConsumerData().push_back(PoolData{2});
    EXPECT_TRUE(context.IsMultiConsumer());
    EXPECT_FALSE(context.IsValid(true));
    context.GetFlag().mBits &= ~Flag::kDirectLink;
    EXPECT_TRUE(context.IsValid(true));
    // Two pooling data, though the pooling bit is set.
    context.GetConsumerData().push_back(PoolData{3});
    EXPECT_FALSE(context.IsValid(false));

    const struct {
        const char* name;
        void (*change)(Ctx&);
        bool fullOnly;
    } kBreaks[] = {
        {"two producers",
         [](Ctx& c) {
             c.SetEngines({ProducerEng::Conv | ProducerEng::Pool, ConsumerEng::Ewe});
         },
         false},
        {"no consumer",
         [](Ctx& c) {
             c.SetEngines({ProducerEng::Conv, ConsumerEng::None});
         },
         false},
        {"a consumer without its data",
         [](Ctx& c) {
             c.SetEngines({ProducerEng::Conv, ConsumerEng::Ewe | ConsumerEng::Aenc});
         },
         false},
        {"a producer without its data",
         [](Ctx& c) {
             c.SetEngines({ProducerEng::Pool, ConsumerEng::Ewe});
         },
         false},
        {"a stride of 5", [](Ctx& c) { std::get<ConvData>(c.GetProducerData()).mStride[1] = 5; },
         false},
        {"fully connected and depthwise",
         [](Ctx& c) {
             std::get<ConvData>(c.GetProducerData()).mFlags = ConvData::kFc | ConvData::kDw;
         },
         false},
        {"a second operand from a convolution",
         [](Ctx& c) { c.GetData<EweData>().mFlags = EweData::k2ndInput; }, false},
        {"a fused link into the store engine",
         [](Ctx& c) {
             c.GetFlag().mBits |= Flag::kFused;
             c.SetEngines({ProducerEng::Conv, ConsumerEng::Ewe | ConsumerEng::Ste});
             c.GetConsumerData().push_back(SteData{});
         },
         false},
        {"a zero tile",
         [](Ctx& c) {
             c.SetTile({0, 16, 32});
         },
         true},
        {"block 0", [](Ctx& c) { c.SetBlock(Block{0}); }, true},
        {"the fully connected walk", [](Ctx& c) { c.SetBlockWalker(BlkWalkerMode::FC); }, true},
    };
    for (const auto& test : kBreaks) {
        Ctx broken = ConvToEwe();
        test.change(broken);
        EXPECT_FALSE(broken.IsValid(true)) << test.name;
        EXPECT_EQ(broken.IsValid(false), test.fullOnly) << test.name;
    }
}

TEST(SBCtx, TheRulesThatNameTheirFaultWarn) {
    const struct {
        uint8_t flags;
        uint8_t block;
        EweData ewe;
        const char* warning;
    } kCases[] = {
        {0, 30, {}, "8Bit data cannot use 16Bit pool block."},
        {Flag::k16Bit, 26, {}, "16Bit data cannot use 8Bit pool block."},
        {Flag::kX2Mode, 1, {}, "X2 mode only for 16-bit"},
        {Flag::k16Bit,
         1,
         {nullptr, EweData::kBroadcastC},
         "Broadcasting C only happends on 2nd Ewe input"},
        {Flag::k16Bit,
         1,
         {nullptr, EweData::kBroadcastXY},
         "Broadcasting XY (height and width) only happends on 2nd Ewe input"},
        {Flag::k16Bit,
         1,
         {nullptr, EweData::kActiOp | EweData::k2ndInput},
         "Activation should not have 2nd Ewe input"},
    };
    for (const auto& test : kCases) {
        Ctx context({ProducerEng::Pool, ConsumerEng::Ewe}, Flag{test.flags}, PoolData{2},
                    {test.ewe});
        context.SetBlock(Block{test.block});
        const LogCapture log;
        EXPECT_FALSE(context.IsValid(false)) << test.warning;
        EXPECT_THAT(log.Text(), HasSubstr(test.warning));
    }
    // Only the named rules write.
    Ctx context = ConvToEwe();
    context.SetBlockWalker(BlkWalkerMode::FC);
    const LogCapture log;
    EXPECT_FALSE(context.IsValid(true));
    EXPECT_THAT(log.Text(), IsEmpty());
}

TEST(SBCtx, TheElementWiseProducerNeedsAFirstOperandThatItFeeds) {
    Ctx first({ProducerEng::Pool, ConsumerEng::Ewe}, Flag{}, PoolData{3}, {EweData{}});
    Ctx second({ProducerEng::Ewe, ConsumerEng::Pool}, Flag{}, EweData{&first, 0}, {PoolData{2}});
    EXPECT_TRUE(second.IsValid(false));
    std::get<EweData>(second.GetProducerData()).mFirst = nullptr;
    EXPECT_FALSE(second.IsValid(false));
    std::get<EweData>(second.GetProducerData()).mFirst = &second;
    EXPECT_FALSE(second.IsValid(false));

    // The no-tiling bit goes along the chain of first operands, and a cycle ends it.
    std::get<EweData>(second.GetProducerData()).mFirst = &first;
    second.SetXyNoTiling(true);
    EXPECT_TRUE(second.GetData<PoolData>().Has(PoolData::kNoXyTiling));
    EXPECT_TRUE(std::get<PoolData>(first.GetProducerData()).Has(PoolData::kNoXyTiling));
    Ctx loop({ProducerEng::Ewe, ConsumerEng::Pool}, Flag{}, EweData{}, {PoolData{1}});
    std::get<EweData>(loop.GetProducerData()).mFirst = &loop;
    loop.SetXyNoTiling(true);
    EXPECT_TRUE(loop.GetData<PoolData>().Has(PoolData::kNoXyTiling));
    second.SetXyNoTiling(false);
    EXPECT_FALSE(std::get<PoolData>(first.GetProducerData()).Has(PoolData::kNoXyTiling));
}

TEST(SBCtx, SettersKeepTheCachedSizeOnlyForTheSameValue) {
    Ctx context = ConvToEwe();
    const std::pair<uint64_t, uint8_t> kSizes[] = {
        {1, 1}, {4096, 1}, {4097, 2}, {0, 0}, {(1u << 20) + 4096, 1}};
    for (const auto& [bytes, units] : kSizes) {
        context.SetCachedSize(bytes);
        EXPECT_EQ(context.GetCachedSize(), units) << bytes;
    }
    context.SetTile({16, 16, 32});
    context.SetBlock(Block{1});
    context.SetBlockWalker(BlkWalkerMode::CXY);
    EXPECT_EQ(context.GetCachedSize(), 1);
    context.SetTile({16, 8, 32});
    EXPECT_EQ(context.GetCachedSize(), 0);
    context.SetCachedSize(4096);
    context.SetBlock(Block{2});
    EXPECT_EQ(context.GetCachedSize(), 0);
    context.SetCachedSize(4096);
    context.SetBlockWalker(BlkWalkerMode::XCY);
    EXPECT_EQ(context.GetCachedSize(), 0);
}

TEST(SBCtx, EngineFieldsChangeOnlyWhereTheEngineIs) {
    Ctx context({ProducerEng::Conv, ConsumerEng::Conv | ConsumerEng::Aenc}, Flag{},
                ConvData{.mFlags = ConvData::kDynWt}, {ConvData{}, AencData{}});
    EXPECT_TRUE(context.HasConvDynamicWeight());
    context.SetActWorkMode(3);
    EXPECT_EQ(std::get<ConvData>(context.GetProducerData()).mActWorkMode, 3);
    EXPECT_EQ(context.GetData<ConvData>().mActWorkMode, 3);
    context.SetAencDramBlockMode(BlkWalkerMode::XCY);
    EXPECT_EQ(context.GetData<AencData>().mDramBlkMode, BlkWalkerMode::XCY);
    context.UpdateConvHist(5, 7);
    EXPECT_EQ(context.GetData<ConvData>().mHist[0], 7);
    EXPECT_EQ(context.GetData<ConvData>().mHist[1], 5);
    context.FixupConvStrideByOutBlk(Block{12});
    EXPECT_EQ(context.GetData<ConvData>().mFlags, ConvData::kEffX);
    context.FixupConvStrideByOutBlk(Block{10});
    EXPECT_EQ(context.GetData<ConvData>().mFlags, ConvData::kEffX | ConvData::kEffY);
    context.FixupConvStrideByOutBlk(Block{11});
    EXPECT_EQ(context.GetData<ConvData>().mFlags, 0);
    EXPECT_FALSE(context.HasData<PoolData>());
    EXPECT_DEATH(context.GetData<PoolData>(), "No data of given engine type");
}

TEST(SBCtx, PrintsEveryField) {
    Ctx context({ProducerEng::Conv, ConsumerEng::Ewe | ConsumerEng::Pool},
                Flag{Flag::k16Bit | Flag::kX2Mode | Flag::kFused},
                ConvData{1, {2, 1}, {3, 4}, {5, 6}, 8, ConvData::kDw | ConvData::kEffY},
                {EweData{nullptr, EweData::kElwOp | EweData::kBroadcastC | EweData::k2ndInput},
                 PoolData{PoolData::kGlbPool | PoolData::kNoXyTiling | 3}});
    context.SetTile({4, 8, 16});
    context.SetBlock(Block{3});
    context.SetBlockWalker(BlkWalkerMode::XYC);
    context.SetCachedSize(5000);
    std::ostringstream address;
    address << static_cast<const void*>(&context);
    EXPECT_EQ(Text(context),
              "==== SBCtx: ====\naddr: " + address.str() +
                  "\ntile: (H:4, W:8, C:16)\nblk:  GBlk2\nblkMode: XYC{1}\ncached size: 8192\n"
                  "{ Conv ==> Ewe, Pool, } \n16Bit X2 modeFused\n"
                  "producer data: [[ConvData: actMode:1 Dw effY fcBatch:8 stride:(1, 2) pad:(3, "
                  "4) hist:(5, 6) ]]\n"
                  "consumer data: [[EweData: ElwOp broadcasting C 2ndInput 1stPtr:0]][[PoolData: "
                  "filterH:3  GlbPool NoXyTiling ]]\n");
    const std::pair<EngineData, const char*> kData[] = {
        {NoData{}, "[[No data]]"},
        {AencData{BlkWalkerMode::XCY}, "[[AencData: DramBlkMode:XCY{2}]]"},
        {ReszData{0.5f}, "[[ReszData: scaleFactorH:0.5]]"},
        {SteData{SteData::kD2S16to4}, "[[SteData: D2S16to4 ]]"},
        {EweData{nullptr, EweData::kActiOp | EweData::kBroadcastXY},
         "[[EweData: ActiOp broadcasting XY 1stInput 1stPtr:0]]"},
        {PoolData{PoolData::kAsProducer | 2}, "[[PoolData: filterH:2 AsProducer NormalPool ]]"},
    };
    for (const auto& [data, text] : kData) {
        EXPECT_EQ(Text(data), text);
    }
    EXPECT_EQ(Text(Ctx::Engines{ProducerEng::None, ConsumerEng::Ste | ConsumerEng::Aenc}),
              "{ None ==> Aenc, Ste, } ");
    EXPECT_EQ(Text(Ctx::Engines{ProducerEng::Conv | ProducerEng::Ewe, ConsumerEng::None}),
              "{  ==> } ");
}

}  // namespace
}  // namespace qavren::krix::sb
