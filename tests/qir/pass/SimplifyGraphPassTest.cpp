#include "qavren/qir/pass/SimplifyGraphPass.h"

#include <functional>
#include <sstream>
#include <string>

#include <gmock/gmock.h>

#include "qavren/qir/pass/DeadCodeEliminationPass.h"
#include "qavren/qir/print/Printing.h"
#include "tests/qir/pass/PassTestGraph.h"
#include "tests/support/ReferenceEvaluator.h"
#include "tests/support/WellFormed.h"
#include "tests/support/WithoutIds.h"

namespace qavren::qir::pass {
namespace {

using Kind = Layer::Kind;
using ::testing::ElementsAre;

constexpr uint32_t kDynamic = Dimensions::kDynamic;

class SimplifyGraphPassTest : public ::testing::Test, public PassTestGraph {
protected:
    /// Builds one layer over a new input of `inputShape`, outputs it, runs the pass and answers
    /// whether the layer is gone with the output reading the input.
    bool IsRemoved(const Shape& inputShape,
                   const std::function<Layer*(LayerBuilder&, Input*)>& make) {
        Input* const input = graph.CreateInput(inputShape, graph.GetNumInputs(), true);
        Layer* const layer = make(builder, input);
        OutputLayer* const output =
            builder.SetOutput(layer->GetResult(0), graph.GetOutputs().size(), true);
        EXPECT_TRUE(RunPass<SimplifyGraphPass>());
        const bool removed = !Contains(layer);
        EXPECT_EQ(removed, output->GetOperand(0) == input);
        return removed;
    }

    const Shape shape{DataType::Float32, {1, 4, 5, 8}};
};

TEST_F(SimplifyGraphPassTest, RemovesLayersThatPassTheirInputThrough) {
    const DataType int8{DataType::Int8, true};
    const Shape quantized{int8, {1, 4, 5, 8}, 0.5f, 0};
    const Shape dynamicH{DataType::Float32, {1, kDynamic, 5, 8}};
    const Shape twoDynamic{DataType::Float32, {kDynamic, kDynamic, 5, 8}};
    const Shape oneDynamic{DataType::Float32, {kDynamic, 4, 5, 8}};
    const NNSize one{1, 1};
    const struct {
        const char* name;
        Shape input;
        std::function<Layer*(LayerBuilder&, Input*)> make;
        bool removed;
    } kCases[] = {
        {"identity", shape,
         [&](LayerBuilder& b, Input* x) { return b.Create<IdentityLayer>(shape, x); }, true},
        {"zero pad", shape,
         [&](LayerBuilder& b, Input* x) {
             return b.CreatePad(shape, x, Ints({0, 0, 0, 0, 0, 0, 0, 0}));
         },
         true},
        {"1x1 max pool", shape,
         [&](LayerBuilder& b, Input* x) { return b.CreateMaxPool2D(shape, x, one, one, {}); },
         true},
        {"1x1 L2 pool", shape,
         [&](LayerBuilder& b, Input* x) { return b.CreateL2Pool2D(shape, x, one, one, {}); },
         false},
        {"requantize to the same", quantized,
         [&](LayerBuilder& b, Input* x) { return b.CreateRequantize(quantized, x); }, true},
        {"requantize to another scale", quantized,
         [&](LayerBuilder& b, Input* x) {
             return b.CreateRequantize(Shape(int8, {1, 4, 5, 8}, 0.25f, 0), x);
         },
         false},
        {"cast to another type", shape,
         [&](LayerBuilder& b, Input* x) {
             return b.CreateCast(Shape(DataType::Float16, {1, 4, 5, 8}), x);
         },
         false},
        {"resize to the same", shape,
         [&](LayerBuilder& b, Input* x) {
             return b.CreateResize(shape, x, ResizeLayer::Mode::BILINEAR, false, false);
         },
         true},
        {"resize of dynamic height", dynamicH,
         [&](LayerBuilder& b, Input* x) {
             return b.CreateResize(dynamicH, x, ResizeLayer::Mode::BILINEAR, false, false);
         },
         false},
        {"whole slice", shape,
         [&](LayerBuilder& b, Input* x) {
             return b.CreateSlice(shape, x, Ints({0, 0, 0, 0}));
         },
         true},
        {"slice of dynamic extent", oneDynamic,
         [&](LayerBuilder& b, Input* x) {
             return b.CreateSlice(oneDynamic, x, Ints({0, 0, 0, 0}), Ints({-1, 4, 5, 8}));
         },
         false},
        {"strided slice forward", shape,
         [&](LayerBuilder& b, Input* x) {
             return b.CreateStridedSlice(shape, x, Ints({0, 0, 0, 0}), Ints({1, 1, 1, 1}));
         },
         true},
        {"strided slice backward on extent 4", shape,
         [&](LayerBuilder& b, Input* x) {
             return b.CreateStridedSlice(shape, x, Ints({0, 3, 0, 0}), Ints({1, -1, 1, 1}));
         },
         false},
        {"strided slice backward on extent 1", shape,
         [&](LayerBuilder& b, Input* x) {
             return b.CreateStridedSlice(shape, x, Ints({0, 0, 0, 0}), Ints({-1, 1, 1, 1}));
         },
         true},
        {"concat of one", shape,
         [&](LayerBuilder& b, Input* x) {
             Tensor* const inputs[] = {x};
             return b.CreateConcat(shape, inputs, 3);
         },
         true},
        {"identity transpose", shape,
         [&](LayerBuilder& b, Input* x) {
             return b.CreateTranspose(shape, x, Ints({0, 1, 2, 3}));
         },
         true},
        {"reshape to the same", shape,
         [&](LayerBuilder& b, Input* x) { return b.CreateReshape(shape, x); }, true},
        {"reshape with one dynamic extent", oneDynamic,
         [&](LayerBuilder& b, Input* x) { return b.CreateReshape(oneDynamic, x); }, true},
        {"reshape with two dynamic extents", twoDynamic,
         [&](LayerBuilder& b, Input* x) { return b.CreateReshape(twoDynamic, x); }, false},
    };
    for (const auto& entry : kCases) {
        EXPECT_EQ(IsRemoved(entry.input, entry.make), entry.removed) << entry.name;
    }
    test::ExpectWellFormed(*module);
}

TEST_F(SimplifyGraphPassTest, ARemovedReshapeLeavesTheNextOneReadingItsInput) {
    Input* const input = graph.CreateInput(shape, 0, true);
    ReshapeLayer* const first = builder.CreateReshape(Shape(DataType::Float32, {20, 8}), input);
    ReshapeLayer* const second =
        builder.CreateReshape(Shape(DataType::Float32, {4, 40}), first->GetResult(0));
    ReshapeLayer* const shared = builder.CreateReshape(Shape(DataType::Float32, {160}), input);
    builder.SetOutput(second->GetResult(0), 0, true);
    builder.SetOutput(
        builder.CreateReshape(Shape(DataType::Float32, {2, 80}), shared->GetResult(0))
            ->GetResult(0),
        1, true);
    builder.SetOutput(shared->GetResult(0), 2, true);

    ASSERT_TRUE(RunPass<SimplifyGraphPass>());

    EXPECT_FALSE(Contains(first));
    EXPECT_EQ(second->GetOperand(0), input);
    EXPECT_TRUE(Contains(shared));
    test::ExpectWellFormed(*module);
}

/// A reshape whose user also reads a scalar that a later layer makes: the user must read the
/// reshape's input only when the extents stay, and stay after the scalar's producer.
TEST(SimplifyGraphPass, AReshapeBeforeAnAddOfALaterScalarKeepsTheValues) {
    const Shape input(DataType::Float32, {1, 4, 5, 8});
    const struct {
        const char* name;
        Shape reshaped;
        bool removed;
    } kCases[] = {
        {"same extents", input, true},
        {"other rank", Shape(DataType::Float32, {20, 8}), false},
    };
    for (const auto& entry : kCases) {
        PassTestGraph test;
        Input* const x = test.graph.CreateInput(input, 0, true);
        Input* const y = test.graph.CreateInput(input, 1, true);
        ReshapeLayer* const reshape = test.builder.CreateReshape(entry.reshaped, x);
        Layer* const scalar = test.builder.CreateMean(
            Shape(DataType::Float32, {1}),
            test.builder.CreateReshape(Shape(DataType::Float32, {160}), y)->GetResult(0),
            test.Ints({0}), true);
        Layer* const add = test.builder.CreateElementWiseAdd(entry.reshaped, reshape->GetResult(0),
                                                             scalar->GetResult(0));
        test.builder.SetOutput(add->GetResult(0), 0, true);
        const std::vector<testing::Array> inputs = testing::RandomInputs(test.graph, 3);
        const std::vector<testing::Array> before = testing::Evaluate(test.graph, inputs);

        ASSERT_TRUE(test.RunPass<SimplifyGraphPass>());

        EXPECT_EQ(!test.Contains(reshape), entry.removed) << entry.name;
        EXPECT_TRUE(testing::AreNear(testing::Evaluate(test.graph, inputs), before, 0))
            << entry.name;
        test::ExpectWellFormed(*test.module);
    }
}

TEST_F(SimplifyGraphPassTest, ATransposeThatKeepsTheOrderBecomesAReshape) {
    const struct {
        std::initializer_list<uint32_t> inputExtents;
        std::initializer_list<uint32_t> resultExtents;
        bool becomesReshape;
    } kCases[] = {
        {{1, 5, 1, 8}, {1, 1, 5, 8}, true},
        {{1, 5, 4, 8}, {1, 4, 5, 8}, false},
    };
    for (const auto& entry : kCases) {
        PassTestGraph test;
        Input* const input =
            test.graph.CreateInput(Shape(DataType::Float32, entry.inputExtents), 0, true);
        const Shape result(DataType::Float32, entry.resultExtents);
        test.builder.SetOutput(
            test.builder.CreateTranspose(result, input, test.Ints({0, 2, 1, 3}))->GetResult(0), 0,
            true);

        ASSERT_TRUE(test.RunPass<SimplifyGraphPass>());

        const Kind kind = entry.becomesReshape ? Kind::ReshapeLayer : Kind::TransposeLayer;
        EXPECT_THAT(test.Kinds(), ElementsAre(kind, Kind::OutputLayer));
        EXPECT_EQ(test.graph.GetLayers().front().GetResult(0)->GetShape(), result);
        test::ExpectWellFormed(*test.module);
    }
}

TEST_F(SimplifyGraphPassTest, SimplifyAndDeadCodeSettleAndThenChangeNothing) {
    Input* const input = graph.CreateInput(shape, 0, true);
    const Shape flat(DataType::Float32, {160});
    Tensor* const same = builder.Create<IdentityLayer>(shape, input)->GetResult(0);
    Tensor* const reshaped = builder.CreateReshape(flat, same)->GetResult(0);
    Tensor* const twice =
        builder.CreateReshape(Shape(DataType::Float32, {20, 8}), reshaped)->GetResult(0);
    builder.CreateTanh(flat, reshaped);
    Tensor* const transposed =
        builder.CreateTranspose(Shape(DataType::Float32, {8, 20}), twice, Ints({1, 0}))
            ->GetResult(0);
    builder.SetOutput(transposed, 0, true);
    const auto runBoth = [&] {
        EXPECT_TRUE(RunPass<SimplifyGraphPass>());
        EXPECT_TRUE(RunPass<DeadCodeEliminationPass>());
        std::ostringstream dump;
        dump << graph;
        return test::WithoutIds(dump.str());
    };

    // The Tanh keeps the first reshape for one round; once it is gone, the chain collapses.
    runBoth();
    const std::string settled = runBoth();

    EXPECT_EQ(runBoth(), settled);
    EXPECT_THAT(Kinds(), ElementsAre(Kind::ReshapeLayer, Kind::TransposeLayer, Kind::OutputLayer));
    test::ExpectWellFormed(*module);
}

}  // namespace
}  // namespace qavren::qir::pass
