// The agents' turns end to end: each agent tiles the chain its way, the rewriter replaces the
// supernodes, and the graph must still compute what it computed.

#include <cstdint>
#include <ostream>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/proprietary/optimizer/GQOPass.h"
#include "qavren/proprietary/optimizer/Meta.h"
#include "qavren/proprietary/optimizer/UserSpecificOrders.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/pass/GraphLinearizer.h"
#include "tests/proprietary/optimizer/OptimizerGraphs.h"

namespace qavren::qir::pass::graphite {
namespace {

// One agent run on a fresh chain graph: `batch` sizes the chain, `cores` becomes numKrix in the
// options, and `agent` is the name RunOne looks for. Empty split counts mean that no Split order
// is given.
struct AgentCase {
    const char* name;
    const char* agent;
    uint32_t batch;
    uint8_t cores;
    Dimensions splitCounts;  ///< the Split agent's order
};

// GoogleTest finds this overload through the namespace of AgentCase and prints the name instead of
// the raw bytes of the struct.
void PrintTo(const AgentCase& test, std::ostream* out) {
    *out << test.name;
}

const AgentCase kAgentCases[] = {
    {"BMP", "BMP", 2, 1, {}},
    {"SMP2", "SMP", 1, 2, {}},
    {"SMP3", "SMP", 1, 3, {}},
    {"SMP4", "SMP", 1, 4, {}},
    {"SplitRows", "Split", 1, 1, {1, 3, 1, 1}},
    {"SplitRowsAndColumns", "Split", 1, 1, {1, 2, 2, 1}},
};

class AgentRewriteTest : public ::testing::TestWithParam<AgentCase> {};

TEST_P(AgentRewriteTest, TheRewrittenChainEqualsTheOriginal) {
    const AgentCase& test = GetParam();
    ChainGraph chain(test.batch);
    chain.options.numKrix = test.cores;
    USOs* orders = USOs::Create(chain.context);
    if (test.splitCounts.GetRank() != 0) {
        auto* order = static_cast<SplitAgentUSO*>(USO::Create(chain.context, "SplitAgent"));
        order->mSplitCounts = test.splitCounts;
        orders->SetUSO(order);
    }
    // The chain lies far below the default minimum tile of 24: fuse it with tiles of 2 and up.
    auto* multicore = static_cast<SMPAgentUSO*>(USO::Create(chain.context, "SMPAgent"));
    multicore->mMinTileParams = "1:2:2:2";
    multicore->mMaxFusionDepth = 10;
    multicore->mDisableChannelAlign = true;
    orders->SetUSO(multicore);
    // The orders must hang on the graph before the pass is initialised and its agent runs.
    Meta::SetAttr<Meta::Kind::UserSpecificOrders>(chain.context, chain.graph, orders);
    const std::vector<testing::Array> inputs = testing::RandomInputs(chain.graph, 7);
    // Evaluated while the chain is still whole, as the pass rewrites this very graph.
    const std::vector<testing::Array> expected = chain.Evaluate(inputs);

    GQOPass pass(0, chain.options);
    ASSERT_TRUE(pass.Initialize(chain.graph));
    ASSERT_TRUE(pass.RunOne(test.agent));
    ASSERT_TRUE(pass.Clear(chain.graph));

    EXPECT_TRUE(chain.graph.Verify());
    EXPECT_TRUE(DefUseOrderChecker::Verify(chain.graph));
    EXPECT_TRUE(HasNoTileInfo(chain.graph));
    // Tiles are joined again by Concat layers. Without this count an agent that did nothing would
    // pass, since an unchanged graph trivially computes the same values.
    size_t joins = 0;
    for (const Layer& layer : chain.graph.GetLayers()) {
        joins += layer.GetKind() == Layer::Kind::ConcatLayer;
    }
    EXPECT_GT(joins, 0u) << "nothing was tiled";
    testing::ExpectNear(chain.Evaluate(inputs), expected, 1e-4);
}

// The case name becomes part of the test name, so it has to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Agents, AgentRewriteTest, ::testing::ValuesIn(kAgentCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qavren::qir::pass::graphite
