// User-specific orders: their factory, their collection on a graph and the split counts.

#include <memory>
#include <string>

#include <gmock/gmock.h>

#include "qavren/proprietary/optimizer/Meta.h"
#include "qavren/proprietary/optimizer/UserSpecificOrders.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/support/LogCapture.h"

namespace qavren::qir::pass::graphite {
namespace {

using ::testing::ElementsAre;

// Creates orders by name, attaches a collection of them to a graph, and turns requested split
// counts into tile extents for the graph's outputs. Every test starts from a new module with one
// graph. An order is found by its kind once the collection holding it has been set as the graph's
// attribute. The split test builds its layers with locations first, because the configurations
// identify outputs by those locations.
class UserSpecificOrdersTest : public ::testing::Test {
protected:
    // Members initialise in this order and each needs the one before: module from context, graph
    // from module, builder on graph. Destruction runs backwards, so the context outlives the
    // module.
    const Context context;
    std::unique_ptr<Module, ModuleDeleter> module = Module::Create(context);
    Graph& graph = *module->CreateGraph();
    LayerBuilder builder{graph};
};

TEST_F(UserSpecificOrdersTest, NamesMakeOrdersWithTheirDefaults) {
    const std::pair<const char*, USO::Kind> kNames[] = {
        {"ConfigAgent", USO::Kind::ConfigAgent}, {"DCAgent", USO::Kind::DCAgent},
        {"NDFAgent", USO::Kind::NDFAgent},       {"SMPAgent", USO::Kind::SMPAgent},
        {"SplitAgent", USO::Kind::SplitAgent},   {"SliceAgent", USO::Kind::SliceAgent},
    };
    for (const auto& [name, kind] : kNames) {
        const USO* const order = USO::Create(context, name);
        // Stops the test here on null, since the next line dereferences the order.
        ASSERT_NE(order, nullptr) << name;
        EXPECT_EQ(order->GetKind(), kind);
    }
    // The cast is unchecked and relies on the factory pairing this name with SMPAgentUSO.
    const auto* const smp = static_cast<SMPAgentUSO*>(USO::Create(context, "SMPAgent"));
    EXPECT_EQ(smp->mMinTileParams, "1:24:24:24");
    EXPECT_TRUE(smp->mEnableFusion);
    EXPECT_EQ(smp->mChannelAlign, 16u);
    EXPECT_EQ(smp->mMaxFusionDepth, 1u);
    const auto* const dc = static_cast<DCAgentUSO*>(USO::Create(context, "DCAgent"));
    EXPECT_EQ(dc->mMinTileParams, "1:32:32:1");
    EXPECT_EQ(dc->mMaxFusionDepth, 1000u);

    const test::LogCapture log;
    // Lookup is case-sensitive: this differs from an accepted name in case alone, and gives null
    // with one logged error.
    EXPECT_EQ(USO::Create(context, "smpagent"), nullptr);
    EXPECT_THAT(log.Lines(), ElementsAre("ERROR: No match type of USO: smpagent"));
}

TEST_F(UserSpecificOrdersTest, AGraphHoldsOneOrderPerKindUntilCleared) {
    EXPECT_EQ(GetUSOs(context, graph), nullptr);
    EXPECT_EQ(GetUSO<SMPAgentUSO>(context, graph), nullptr);

    USOs* const orders = USOs::Create(context);
    USO* const smp = USO::Create(context, "SMPAgent");
    orders->SetUSO(smp);
    orders->SetUSO(USO::Create(context, "SplitAgent"));
    Meta::SetAttr<Meta::Kind::UserSpecificOrders>(context, graph, orders);
    EXPECT_EQ(GetUSOs(context, graph), orders);
    EXPECT_EQ(GetUSO<SMPAgentUSO>(context, graph), smp);
    EXPECT_EQ(GetUSO<NDFAgentUSO>(context, graph), nullptr);

    // A second order of a kind takes the place of the first.
    USO* const replacement = USO::Create(context, "SMPAgent");
    // The collection is changed through the pointer kept from before it was attached, and the
    // graph's lookup sees the change without a new SetAttr.
    orders->SetUSO(replacement);
    EXPECT_EQ(GetUSO<SMPAgentUSO>(context, graph), replacement);

    ClearUSOs(context, graph);
    EXPECT_EQ(GetUSOs(context, graph), nullptr);
    // The graph has no collection by now, so this checks that clearing can be repeated.
    ClearUSOs(context, graph);
}

TEST_F(UserSpecificOrdersTest, SplitCountsBecomeExtentsOnce) {
    // 7 rows and 16 channels do not divide evenly by the counts used below, so the place of the
    // remainder shows.
    Input* const input = graph.CreateInput(Shape(DataType::Float32, {1, 7, 8, 16}), 0, true);
    builder.SetLocation(5, "relu");
    Layer* const relu = builder.CreateReLU(input->GetShape(), input);
    builder.SetOutput(relu->GetResult(0), 0, true);
    // A graph input passed straight on is named by no layer.
    builder.SetOutput(input, 1, true);
    // An output of rank 2 has no extents for the four counts.
    builder.SetLocation(6, "flat");
    Layer* const flat =
        builder.CreateReshape(Shape(DataType::Float32, {7, 128}), relu->GetResult(0));
    builder.SetOutput(flat->GetResult(0), 2, true);

    SplitAgentUSO split;
    // Counts are in the order N, H, W, C. For 7 rows in 2 the quotient is 3 and the last extent
    // takes the rest, giving 3 and 4; 16 channels in 3 give 5, 5 and 6.
    split.mSplitCounts = Dimensions(1, 2, 2, 3);
    split.InitOutTileConfigs(graph);
    // The counts are consumed by the call, which is what keeps a second call from adding the same
    // configurations again.
    EXPECT_FALSE(split.mSplitCounts.has_value());
    ASSERT_EQ(split.mOutTileConfigs.size(), 2u);
    const SplitAgentUSO::OutTileConfig& config = split.mOutTileConfigs[0];
    EXPECT_EQ(config.outputId, 5);
    EXPECT_THAT(config.sizes[Dimensions::N], ElementsAre(1));
    EXPECT_THAT(config.sizes[Dimensions::H], ElementsAre(3, 4));
    EXPECT_THAT(config.sizes[Dimensions::W], ElementsAre(4, 4));
    EXPECT_THAT(config.sizes[Dimensions::C], ElementsAre(5, 5, 6));
    // The output fed directly by the graph input has no layer location, so its id is the largest
    // unsigned 32-bit value.
    EXPECT_EQ(split.mOutTileConfigs[1].outputId, 4294967295);

    split.InitOutTileConfigs(graph);
    EXPECT_EQ(split.mOutTileConfigs.size(), 2u);

    SplitAgentUSO zero;
    // One zero count discards the whole request: the same graph gave two configurations above and
    // gives none here, and the counts are still cleared.
    zero.mSplitCounts = Dimensions(1, 0, 2, 1);
    zero.InitOutTileConfigs(graph);
    EXPECT_FALSE(zero.mSplitCounts.has_value());
    EXPECT_TRUE(zero.mOutTileConfigs.empty());
}

}  // namespace
}  // namespace qavren::qir::pass::graphite
