/*
 * Checks that NormalizeShapePass brings shapes to rank 4 by putting extents of 1 in front, and
 * that axes, permutations and slice vectors move along with them. Most tests build a graph, call
 * RunKeepingValues(), which evaluates it before and after the pass, and then inspect the changed
 * layers. Pack and Unpack are special, as one side of them has one axis fewer than the other.
 * Constants shared between layers or graphs must keep their values, and a rank 5 graph whose
 * concat axis would have to move back makes the pass fail.
 */
#include "qavren/qir/pass/NormalizeShapePass.h"

#include <vector>

#include <gmock/gmock.h>

#include "qavren/qir/ConstInts.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/pass/Pipeline.h"
#include "tests/support/ReferenceEvaluator.h"

namespace qavren::qir::pass {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

Shape Float(std::initializer_list<uint32_t> extents) {
    return Shape(DataType::Float32, extents);
}

// Gives an empty vector when the tensor's integers cannot be read, so a comparison with a
// non-empty list fails instead of reading through an empty result.
std::vector<int32_t> IntsOf(const Tensor* tensor) {
    const auto ints = ConstInts<int32_t>(tensor);
    return ints ? std::vector<int32_t>(ints->begin(), ints->end()) : std::vector<int32_t>{};
}

class NormalizeShapePassTest : public ::testing::Test {
protected:
    NormalizeShapePassTest()
        : module(Module::Create(context)), graph(module->CreateGraph()), builder(*graph) {}

    Constant* Ints(std::initializer_list<int64_t> values) {
        return Constant::Create(
            context, Shape(DataType::Int32, {static_cast<uint32_t>(values.size())}), values);
    }

    // Runs the pass on one graph rather than on the module, so a test can check that the other
    // graphs are left alone.
    bool Run(Graph& which) {
        Pipeline pipeline("Passes", false);
        pipeline.AddPass(Pass::Create<NormalizeShapePass>());
        return std::get<0>(pipeline.Run(which));
    }

    /// Runs the pass; the outputs must keep their values element by element, in a rank-4 form.
    void RunKeepingValues() {
        const std::vector<testing::Array> inputs = testing::RandomInputs(*graph, 13);
        const std::vector<testing::Array> before = testing::Evaluate(*module, inputs);
        std::vector<testing::Array> normalizedInputs = inputs;
        for (testing::Array& input : normalizedInputs) {
            // After the pass the graph inputs have rank 4, so the arrays need matching dimensions.
            // Extents of 1 in front do not change the element order, so the values stay as they
            // are.
            input.dimensions = Dimensions::NormalizeTo4D(input.dimensions);
        }
        // A fatal failure here leaves this helper only; the calling test goes on to its own
        // checks.
        ASSERT_TRUE(Run(*graph));
        EXPECT_TRUE(module->Verify());
        const std::vector<testing::Array> after = testing::Evaluate(*module, normalizedInputs);
        ASSERT_EQ(after.size(), before.size());
        for (size_t output = 0; output < after.size(); ++output) {
            EXPECT_EQ(after[output].GetRank(), 4U) << output;
            // The flat values are compared, because the dimensions differ by design: {2, 3} before
            // is {1, 1, 2, 3} after.
            EXPECT_THAT(after[output].values, ElementsAreArray(before[output].values)) << output;
        }
    }

    Context context;
    std::unique_ptr<Module, ModuleDeleter> module;
    // Belongs to `module`, and `builder` works on it, so a test that replaces the module must
    // renew all three in that order.
    Graph* graph;
    LayerBuilder builder;
};

TEST_F(NormalizeShapePassTest, PadsTheOperandsOfElementWiseLayersInFront) {
    Input* const input = graph->CreateInput(Float({2, 3}), 0, true);
    Constant* const constant = Constant::Create(context, Float({2, 3}), 0.5f);
    Layer* const add = builder.CreateElementWiseAdd(Float({2, 3}), input, constant);
    builder.SetOutput(add->GetResult(0), 0, true);

    RunKeepingValues();

    // The cast gives the list a single element type, since `input` is an Input* and the operands
    // are Tensor*.
    for (const Tensor* const tensor :
         {static_cast<Tensor*>(input), add->GetOperand(1), add->GetOperand(0)}) {
        EXPECT_EQ(tensor->GetShape().GetDimensions(), (Dimensions{1, 1, 2, 3}));
    }
    EXPECT_EQ(add->GetResult(0)->GetShape().GetDimensions(), (Dimensions{1, 1, 2, 3}));
}

TEST_F(NormalizeShapePassTest, MovesAxesAlongWithThePadding) {
    Input* const input = graph->CreateInput(Float({2, 3}), 0, true);
    ConcatLayer* const concat =
        builder.CreateConcat(Float({2, 6}), std::vector<Tensor*>{input, input}, 1);
    SplitLayer* const split = builder.CreateSplit(std::vector<Shape>{Float({2, 3}), Float({2, 3})},
                                                  concat->GetResult(0), 1, true);
    // The second half is the output, so a split along a wrong axis would show in the values too.
    builder.SetOutput(split->GetResult(1), 0, true);

    RunKeepingValues();

    // Rank 2 gains two axes in front, so axis 1 becomes 1 + 2 = 3.
    EXPECT_EQ(concat->mAxis, 3U);
    EXPECT_EQ(split->mAxis, 3U);
}

TEST_F(NormalizeShapePassTest, MovesTheAxisOfAnUnpackByThePaddingOfItsInput) {
    struct Case {
        std::vector<uint32_t> input;
        int32_t axis;
        uint32_t normalizedAxis;
    };
    // {2, 3} gains two axes, so axis 0 becomes 2. The second input already has rank 4, and its
    // axis stays 2.
    const Case kCases[] = {{{2, 3}, 0, 2}, {{2, 1, 3, 4}, 2, 2}};
    for (const Case& each : kCases) {
        module = Module::Create(context);
        graph = module->CreateGraph();
        builder = LayerBuilder(*graph);
        const Shape shape(DataType::Float32, Dimensions(ArrayRef<uint32_t>(each.input)));
        // The input is produced by a layer, which normalises it before the Unpack is visited.
        Layer* const relu = builder.CreateReLU(shape, graph->CreateInput(shape, 0, true));
        // An Unpack drops its axis and gives one result per element along it: {2, 1, 3, 4} on axis
        // 2 gives three results of {2, 1, 4}.
        std::vector<uint32_t> extents = each.input;
        extents.erase(extents.begin() + each.axis);
        const std::vector<Shape> results(
            each.input[each.axis],
            Shape(DataType::Float32, Dimensions(ArrayRef<uint32_t>(extents))));
        UnpackLayer* const unpack =
            UnpackLayer::Create(context, results, relu->GetResult(0), each.axis);
        builder.InsertImpl(unpack);
        // One result goes straight to an output and another through a ReLU, so both kinds of
        // reader are covered.
        builder.SetOutput(unpack->GetResult(0), 0, true);
        builder.SetOutput(builder.CreateReLU(results[0], unpack->GetResult(1))->GetResult(0), 1,
                          true);

        RunKeepingValues();

        EXPECT_EQ(unpack->mAxis, each.normalizedAxis) << each.axis;
        EXPECT_EQ(unpack->GetOperand(0)->GetShape().GetRank(), 4U);
        // The results keep one axis fewer than the rank 4 input. RunKeepingValues() has already
        // required rank 4 of the outputs, so the missing axis is added after the Unpack.
        EXPECT_EQ(unpack->GetResult(0)->GetShape().GetRank(), 3U);
    }
}

TEST_F(NormalizeShapePassTest, PacksRank3InputsIntoARank4Result) {
    const Shape shape = Float({2, 3});
    Input* const input = graph->CreateInput(shape, 0, true);
    Layer* const relu = builder.CreateReLU(shape, input);
    Constant* const own = Constant::Create(context, shape, 0.5f);
    // A produced input, a graph input that another layer reads too, and a constant of its own.
    PackLayer* const pack = PackLayer::Create(
        context, Float({2, 4, 3}), std::vector<Tensor*>{relu->GetResult(0), input, own, input}, 1);
    builder.InsertImpl(pack);
    builder.SetOutput(pack->GetResult(0), 0, true);
    // The ReLU result is now needed in two forms, at rank 4 for this output and at rank 3 for the
    // Pack.
    builder.SetOutput(relu->GetResult(0), 1, true);

    RunKeepingValues();

    // The result {2, 4, 3} gains one axis in front, so axis 1 becomes 2. The inputs gain one as
    // well and stop at rank 3, since packing adds the fourth.
    EXPECT_EQ(pack->mAxis, 2U);
    EXPECT_EQ(pack->GetResult(0)->GetShape().GetDimensions(), (Dimensions{1, 2, 4, 3}));
    for (size_t slot = 0; slot < pack->GetNumOperands(); ++slot) {
        EXPECT_EQ(pack->GetOperand(slot)->GetShape().GetDimensions(), (Dimensions{1, 2, 3}))
            << slot;
    }
    // No other layer reads this constant, so it is reshaped in place and remains the same object.
    EXPECT_EQ(pack->GetOperand(2), own);
    // Both slots read the same graph input and must share one rank 3 form of it. The input itself
    // has rank 4, as checked below.
    EXPECT_EQ(pack->GetOperand(1), pack->GetOperand(3));
    EXPECT_EQ(input->GetShape().GetRank(), 4U);
}

TEST_F(NormalizeShapePassTest, GivesTheTransposeAPermutationOfItsOwn) {
    Input* const input = graph->CreateInput(Float({2, 3, 4}), 0, true);
    Constant* const permutation = Ints({2, 0, 1});
    TransposeLayer* const transpose = builder.CreateTranspose(Float({4, 2, 3}), input, permutation);
    builder.SetOutput(transpose->GetResult(0), 0, true);
    // A graph that the pass does not visit shares the permutation.
    Graph* const other = module->CreateGraph();
    Input* const otherInput = other->CreateInput(Float({2, 3, 4}), 0, false);
    LayerBuilder otherBuilder(*other);
    TransposeLayer* const untouched =
        otherBuilder.CreateTranspose(Float({4, 2, 3}), otherInput, permutation);
    otherBuilder.SetOutput(untouched->GetResult(0), 0, false);

    RunKeepingValues();

    // The new leading axis stays in front and the old entries shift by one: {2, 0, 1} becomes 0
    // followed by 3, 1, 2.
    EXPECT_THAT(IntsOf(transpose->GetOperand(1)), ElementsAre(0, 3, 1, 2));
    // The other graph is still rank 3, so its transpose needs the three original entries.
    // Extending the shared constant in place would break it.
    EXPECT_EQ(untouched->GetOperand(1), permutation);
    EXPECT_THAT(IntsOf(permutation), ElementsAre(2, 0, 1));
    EXPECT_EQ(transpose->GetResult(0)->GetShape().GetDimensions(), (Dimensions{1, 4, 2, 3}));
}

TEST_F(NormalizeShapePassTest, ExtendsTheVectorsOfSlicesForThisLayerAlone) {
    Input* const input = graph->CreateInput(Float({4, 6}), 0, true);
    // One constant serves as begin and as strides, and another slice reads it as its size.
    Constant* const shared = Ints({1, 2});
    // On {4, 6}, starting at {1, 2} with strides {1, 2} takes rows 1 to 3 and columns 2 and 4,
    // hence {3, 2}.
    StridedSliceLayer* const strided =
        builder.CreateStridedSlice(Float({3, 2}), input, shared, shared);
    SliceLayer* const slice = builder.CreateSlice(Float({1, 2}), input, Ints({2, 1}), shared);
    builder.SetOutput(strided->GetResult(0), 0, true);
    builder.SetOutput(slice->GetResult(0), 1, true);

    RunKeepingValues();

    // The filler depends on the role: a begin vector gets zeros in front, strides and sizes get
    // ones. The shared {1, 2} therefore becomes {0, 0, 1, 2} as begin and {1, 1, 1, 2} in its
    // other two roles.
    EXPECT_THAT(IntsOf(strided->GetOperand(1)), ElementsAre(0, 0, 1, 2));
    EXPECT_THAT(IntsOf(strided->GetOperand(2)), ElementsAre(1, 1, 1, 2));
    EXPECT_THAT(IntsOf(slice->GetOperand(1)), ElementsAre(0, 0, 2, 1));
    EXPECT_THAT(IntsOf(slice->GetOperand(2)), ElementsAre(1, 1, 1, 2));
    EXPECT_THAT(IntsOf(shared), ElementsAre(1, 2));
}

TEST_F(NormalizeShapePassTest, ARank4GraphKeepsItsExtentsAndAxes) {
    Input* const input = graph->CreateInput(Float({1, 2, 4, 3}), 0, true);
    Constant* const begin = Ints({0, 1, 1, 0});
    Layer* const slice = builder.CreateSlice(Float({1, 1, 2, 3}), input, begin, Ints({1, 1, 2, 3}));
    ConcatLayer* const concat = builder.CreateConcat(
        Float({1, 1, 4, 3}), std::vector<Tensor*>{slice->GetResult(0), slice->GetResult(0)}, 2);
    builder.SetOutput(concat->GetResult(0), 0, true);

    RunKeepingValues();

    EXPECT_EQ(concat->mAxis, 2U);
    EXPECT_EQ(input->GetShape().GetDimensions(), (Dimensions{1, 2, 4, 3}));
    // Even with nothing to pad, the slice gets a begin constant of its own with equal values.
    EXPECT_NE(slice->GetOperand(1), begin);
    EXPECT_THAT(IntsOf(slice->GetOperand(1)), ElementsAre(0, 1, 1, 0));
}

// Rank 5 would have to lose an axis to reach rank 4, moving concat axis 4 back to 3. The pass must
// report failure and leave the axis and the result's rank as they were. Run() is called directly
// because RunKeepingValues() requires success.
TEST_F(NormalizeShapePassTest, FailsWhereAnAxisWouldHaveToMoveBack) {
    Input* const input = graph->CreateInput(Float({1, 1, 2, 2, 3}), 0, true);
    ConcatLayer* const concat =
        builder.CreateConcat(Float({1, 1, 2, 2, 6}), std::vector<Tensor*>{input, input}, 4);
    builder.SetOutput(concat->GetResult(0), 0, true);

    EXPECT_FALSE(Run(*graph));
    EXPECT_EQ(concat->mAxis, 4U);
    EXPECT_EQ(concat->GetResult(0)->GetShape().GetRank(), 5U);
}

}  // namespace
}  // namespace qavren::qir::pass
