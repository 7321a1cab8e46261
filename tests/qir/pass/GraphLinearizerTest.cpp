#include "qavren/qir/pass/GraphLinearizer.h"

#include <initializer_list>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/pass/Pipeline.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WellFormed.h"

namespace qavren::qir::pass {
namespace {

using test::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kInvalidOrder[] = "ERROR: The QIR layer order in the graph is not a valid order.";

/// A graph over one Float32 input, whose layers a test builds and then lays out as it likes.
class GraphLinearizerTest : public ::testing::Test {
protected:
    GraphLinearizerTest()
        : module(Module::Create(context)),
          graph(module->CreateGraph()),
          builder(*graph),
          input(graph->CreateInput(kShape, 0, true)) {}

    static inline const Shape kShape{DataType::Float32, {1, 4}};

    Layer* Unary(Tensor* operand) { return builder.CreateNeg(kShape, operand); }
    Layer* Unary(Layer* producer) { return Unary(producer->GetResult(0)); }
    Layer* Binary(Layer* first, Layer* second) {
        return builder.CreateElementWiseAdd(kShape, first->GetResult(0), second->GetResult(0));
    }

    template <typename T>
    Layer* Marker() {
        return builder.Create<T>();
    }

    OutputLayer* Output(Layer* producer, uint64_t index) {
        return builder.SetOutput(producer->GetResult(0), index, true);
    }

    /// Puts the graph's layers into the given order; every layer of the graph must be named.
    void LayOut(std::initializer_list<Layer*> order) {
        ASSERT_EQ(order.size(), graph->GetLayers().size());
        for (Layer* layer : order) {
            graph->GetLayers().splice(graph->end(), graph->GetLayers(), layer->getIterator());
        }
    }

    std::vector<Layer*> Order() const {
        std::vector<Layer*> layers;
        for (Layer& layer : *graph) {
            layers.push_back(&layer);
        }
        return layers;
    }

    /// A composite of `first` and the user of its result, as fusion forms it.
    CompositeLayer* Fuse(Layer* first) {
        CompositeLayer* const composite = CompositeLayer::Create(context);
        const auto position =
            MoveToCompositeLayer(composite, graph, first->getIterator(), 2, false);
        graph->GetLayers().insert(position, composite);
        UpdateDefineUseForComposite(composite);
        return composite;
    }

    Context context;
    std::unique_ptr<Module, ModuleDeleter> module;
    Graph* graph;
    LayerBuilder builder;
    Input* input;
};

TEST_F(GraphLinearizerTest, KeepsAValidChainAndSortsAReversedOne) {
    Layer* const a = Unary(input);
    Layer* const b = Unary(a);
    Layer* const c = Unary(b);
    Layer* const output = Output(c, 0);

    EXPECT_TRUE(GraphLinearizer::Linearize(*graph));
    EXPECT_THAT(Order(), ElementsAre(a, b, c, output));

    LayOut({output, c, b, a});
    EXPECT_FALSE(DefUseOrderChecker::Verify(*graph));
    EXPECT_TRUE(GraphLinearizer::Linearize(*graph));
    EXPECT_THAT(Order(), ElementsAre(a, b, c, output));
    test::ExpectWellFormed(*module);
}

TEST_F(GraphLinearizerTest, PlacesTheLastReadyLayerFirstAndThenGoesDepthFirst) {
    Layer* const a1 = Unary(input);
    Layer* const b1 = Unary(input);
    Layer* const a2 = Unary(a1);
    Layer* const b2 = Unary(b1);

    EXPECT_TRUE(GraphLinearizer::Linearize(*graph));
    EXPECT_THAT(Order(), ElementsAre(b1, b2, a1, a2));
}

TEST_F(GraphLinearizerTest, ReleasesALayerThatReadsOneResultTwiceAfterBothUses) {
    Layer* const a = Unary(input);
    Layer* const square = Binary(a, a);
    Layer* const b = Unary(square);
    LayOut({square, b, a});

    EXPECT_TRUE(GraphLinearizer::Linearize(*graph));
    EXPECT_THAT(Order(), ElementsAre(a, square, b));
}

TEST_F(GraphLinearizerTest, NoLayerCrossesAWaitOrAWake) {
    Layer* const a1 = Unary(input);
    Layer* const a2 = Unary(a1);
    Layer* const wake = Marker<WakeLayer>();
    Layer* const b1 = Unary(input);
    Layer* const b2 = Binary(b1, a2);
    Layer* const wait = Marker<WaitLayer>();
    Layer* const c = Unary(b2);
    LayOut({a2, a1, wake, b2, b1, wait, c});

    EXPECT_TRUE(GraphLinearizer::Linearize(*graph));
    EXPECT_THAT(Order(), ElementsAre(a1, a2, wake, b1, b2, wait, c));
}

TEST_F(GraphLinearizerTest, FailsWhenAProducerLiesBehindAWaitAndLeavesThatParagraph) {
    Layer* const a = Unary(input);
    Layer* const b = Unary(a);
    Layer* const wait = Marker<WaitLayer>();
    Layer* const c = Unary(input);
    Layer* const d = Unary(c);
    LayOut({b, d, c, wait, a});

    const LogCapture log;
    EXPECT_FALSE(GraphLinearizer::Linearize(*graph));
    EXPECT_THAT(log.Lines(), ElementsAre(kInvalidOrder));
    EXPECT_THAT(Order(), ElementsAre(b, d, c, wait, a));
}

TEST_F(GraphLinearizerTest, TakesTheLayerThatTheOrderingPrefers) {
    Layer* const neg = builder.CreateNeg(kShape, input);
    Layer* const abs = builder.CreateAbs(kShape, input);
    Layer* const exp = builder.CreateExp(kShape, input);
    Layer* const absUser = Unary(abs);
    LayOut({neg, abs, exp, absUser});
    const LayerOrdering byKind = [](const Context&, Layer* first, Layer* second) {
        return first->GetKind() < second->GetKind();
    };

    EXPECT_TRUE(GraphLinearizer::Linearize(*graph, byKind));

    // Abs, Exp and Neg are kinds 93, 96 and 98. The Neg that reads Abs ties with the other Neg
    // and, readied later, goes first.
    EXPECT_THAT(Order(), ElementsAre(abs, exp, absUser, neg));
}

/// A composite of a Neg and an Add whose second operand comes from `other`, outside it.
class CompositeOrderTest : public GraphLinearizerTest {
protected:
    CompositeOrderTest() {
        other = Unary(input);
        Layer* const neg = Unary(input);
        Binary(neg, other);
        composite = Fuse(neg);
    }

    Layer* other;
    CompositeLayer* composite;
};

TEST_F(CompositeOrderTest, WaitsForWhatALaterSubLayerReads) {
    const std::vector<std::vector<Layer*>> layouts = {{other, composite}, {composite, other}};
    for (const auto& layout : layouts) {
        LayOut({layout[0], layout[1]});
        EXPECT_EQ(DefUseOrderChecker::Verify(*graph), layout[0] == other);

        EXPECT_TRUE(GraphLinearizer::Linearize(*graph));
        EXPECT_THAT(Order(), ElementsAre(other, composite));
    }
}

TEST_F(CompositeOrderTest, ReleasesWhatReadsAnInnerResult) {
    Tensor* const inner = composite->GetSubLayers().front().GetResult(0);
    Layer* const reader = Unary(inner);
    LayOut({reader, composite, other});

    EXPECT_TRUE(GraphLinearizer::Linearize(*graph));
    EXPECT_THAT(Order(), ElementsAre(other, composite, reader));
}

TEST_F(GraphLinearizerTest, ThePassSortsEveryGraphAndStopsItsPipelineOnFailure) {
    Layer* const a = Unary(input);
    Layer* const b = Unary(a);
    Layer* const output = Output(b, 0);
    LayOut({output, b, a});

    Pipeline sorting("Passes", false);
    sorting.AddPass(Pass::Create<LinearizeGraphPass>());
    EXPECT_TRUE(std::get<0>(sorting.Run(*module)));
    EXPECT_THAT(Order(), ElementsAre(a, b, output));

    Layer* const wait = Marker<WaitLayer>();
    LayOut({b, wait, a, output});
    const LogCapture log;
    Pipeline failing("Passes", false);
    failing.AddPass(Pass::Create<LinearizeGraphPass>());
    EXPECT_FALSE(std::get<0>(failing.Run(*module)));
    EXPECT_THAT(log.Lines(), ElementsAre(kInvalidOrder, "ERROR: Fail to run LinearizeGraphPass"));
}

TEST_F(GraphLinearizerTest, TheWellFormedCheckNamesWhatIsWrong) {
    Layer* const a = Unary(input);
    Layer* const b = Unary(a);
    Output(b, 0);
    EXPECT_TRUE(test::IsWellFormed(*module));

    LayOut({b, a, &graph->GetLayers().back()});
    EXPECT_THAT(test::IsWellFormed(*module).message(),
                HasSubstr("a layer comes before a producer of its operands"));

    // A layer taken out of the graph but not destroyed still reads from it.
    LayOut({a, b, &graph->GetLayers().back()});
    Layer* const stray = Unary(a);
    graph->GetLayers().remove(*stray);
    EXPECT_THAT(test::IsWellFormed(*module).message(), HasSubstr("which is no layer of the graph"));
    Layer::Destroy(stray);
    EXPECT_TRUE(test::IsWellFormed(*module));
}

}  // namespace
}  // namespace qavren::qir::pass
