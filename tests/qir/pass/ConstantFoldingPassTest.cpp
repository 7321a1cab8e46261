/*
 * Runs constant folding and constant reduction on small graphs built layer by layer. Folding
 * replaces a layer whose operands are constants by its computed value, which later layers then
 * read; reduction turns a multi-element constant of equal values into a scalar. The tests compare
 * the layers left, in graph order, and the constants that surviving layers read. Folding gets its
 * arithmetic from an evaluator that the fixture holds for the whole test, while the reduction
 * cases each build their own graph without one.
 */
#include "qavren/qir/pass/ConstantFoldingPass.h"

#include <vector>

#include <gmock/gmock.h>

#include "qavren/qir/pass/PassServices.h"
#include "tests/qir/pass/PassTestGraph.h"
#include "tests/support/ReferenceLayerEvaluator.h"
#include "tests/support/WellFormed.h"

namespace qavren::qir::pass {
namespace {

using Kind = Layer::Kind;
using ::testing::ElementsAre;
using ::testing::FloatEq;

class ConstantFoldingPassTest : public ::testing::Test, public PassTestGraph {
protected:
    Constant* Floats(float value) { return Constant::Create(context, shape, value); }

    // The tensor must already be a Constant, so reading an operand through this also relies on the
    // pass having replaced it.
    static std::vector<float> ValuesOf(const Tensor* tensor) {
        const ArrayRef<float> data = cast<Constant>(tensor)->GetData<float>();
        return {data.begin(), data.end()};
    }

    // Two elements, so each folded value is expected twice.
    const Shape shape{DataType::Float32, {1, 2}};
    // Lives as long as the fixture, so folding has an evaluator unless a test replaces the pass
    // services.
    testing::ScopedReferenceEvaluator evaluator;
};

TEST_F(ConstantFoldingPassTest, FoldsALayerOfConstantsIntoItsUsers) {
    Input* const input = graph.CreateInput(shape, 0, true);
    ElementWiseAddLayer* const add = builder.CreateElementWiseAdd(shape, Floats(2), Floats(3));
    // The graph input keeps this layer from folding; only its second operand can become a
    // constant.
    ElementWiseMulLayer* const mul = builder.CreateElementWiseMul(shape, input, add->GetResult(0));
    builder.SetOutput(mul->GetResult(0), 0, true);

    ASSERT_TRUE(RunPass<ConstantFoldingPass>());

    EXPECT_THAT(Kinds(), ElementsAre(Kind::ElementWiseMulLayer, Kind::OutputLayer));
    // 2 + 3 = 5 in both elements.
    EXPECT_THAT(ValuesOf(mul->GetOperand(1)), ElementsAre(FloatEq(5), FloatEq(5)));
    test::ExpectWellFormed(*module);
}

// Each layer becomes foldable only once its producer has folded: -2, then -2 + 5 = 3, then 4 * 3 =
// 12. A single run has to carry the new constants forward.
TEST_F(ConstantFoldingPassTest, FoldsAChainInOneRun) {
    NegLayer* const neg = builder.CreateNeg(shape, Floats(2));
    ElementWiseAddLayer* const add =
        builder.CreateElementWiseAdd(shape, neg->GetResult(0), Floats(5));
    ElementWiseMulLayer* const mul =
        builder.CreateElementWiseMul(shape, Floats(4), add->GetResult(0));
    OutputLayer* const output = builder.SetOutput(mul->GetResult(0), 0, true);

    ASSERT_TRUE(RunPass<ConstantFoldingPass>());

    EXPECT_THAT(Kinds(), ElementsAre(Kind::OutputLayer));
    EXPECT_THAT(ValuesOf(output->GetOperand(0)), ElementsAre(FloatEq(12), FloatEq(12)));
    test::ExpectWellFormed(*module);
}

/// InitOnce and UpdateInput have rules, so only the pass keeps them; the evaluator has no rule
/// for Load, so it is not asked.
TEST_F(ConstantFoldingPassTest, NeverRunsLayersWhoseRunIsMoreThanTheirResults) {
    // No layer reads this input; it is the one at index 0, the index that the IOLink below names.
    graph.CreateInput(shape, 0, true);
    InitOnceLayer* const initOnce = builder.CreateInitOnce(shape, Floats(1), Floats(0));
    LoadLayer* const load =
        builder.CreateLoad(shape, Floats(1), NNTesseract(), NNMultiplier{1, 1, 1}, true);
    builder.CreateUpdateInput(Floats(3), IOLink(0));
    builder.SetOutput(initOnce->GetResult(0), 0, true);
    builder.SetOutput(load->GetResult(0), 1, true);

    ASSERT_TRUE(RunPass<ConstantFoldingPass>());

    // All five layers stay in creation order although the first three read only constants, so
    // constant operands alone must not be enough to fold a layer.
    EXPECT_THAT(Kinds(), ElementsAre(Kind::InitOnceLayer, Kind::LoadLayer, Kind::UpdateInputLayer,
                                     Kind::OutputLayer, Kind::OutputLayer));
}

/// A layer that the evaluator refuses keeps its place, and so do the layers that read it.
TEST_F(ConstantFoldingPassTest, KeepsALayerThatTheEvaluatorRefuses) {
    const Shape wide(DataType::Float32, {2, 2});
    // The last extents, 2 and 3, do not broadcast together, so this addition has no value to
    // compute.
    ElementWiseAddLayer* const add = builder.CreateElementWiseAdd(
        wide, Floats(1), Constant::Create(context, Shape(DataType::Float32, {3}), 1.0f));
    NegLayer* const neg = builder.CreateNeg(wide, add->GetResult(0));
    builder.SetOutput(neg->GetResult(0), 0, true);

    // A refused layer is not a failure of the pass, which still returns true.
    ASSERT_TRUE(RunPass<ConstantFoldingPass>());

    EXPECT_THAT(Kinds(), ElementsAre(Kind::ElementWiseAddLayer, Kind::NegLayer, Kind::OutputLayer));
}

TEST_F(ConstantFoldingPassTest, WithoutAnEvaluatorNothingChanges) {
    // Replaces the services that hold the fixture's evaluator. The negation below has a constant
    // operand and would otherwise fold, as in the chain test.
    SetPassServices({});
    builder.SetOutput(builder.CreateNeg(shape, Floats(2))->GetResult(0), 0, true);

    ASSERT_TRUE(RunPass<ConstantFoldingPass>());

    EXPECT_THAT(Kinds(), ElementsAre(Kind::NegLayer, Kind::OutputLayer));
}

// Reduction needs more than one element, equal real values, and another input whose shape already
// covers the constant's. A constant of {1, 2, 1, 4} against {1, 1, 1, 4} supplies the extent 2
// itself, which a scalar would lose.
TEST(ConstantReductionPass, ShrinksAUniformConstantThatTheOtherInputCovers) {
    // With these scales, stored bytes that are all 1 mean 0.5, 0.25, 0.5 and 0.25, so equal bytes
    // do not make a uniform constant.
    static const float kScales[] = {0.5f, 0.25f, 0.5f, 0.25f};
    const struct {
        const char* name;
        Shape variable;
        Shape constant;
        // Read only for float constants, where the count must match the constant's shape: 8 for
        // {1, 2, 1, 4}.
        std::vector<float> values;
        bool constantFirst;
        bool reduced;
    } kCases[] = {
        {"channel constant",
         Shape(DataType::Float32, {1, 8, 8, 4}),
         Shape(DataType::Float32, {1, 1, 1, 4}),
         {0.5f, 0.5f, 0.5f, 0.5f},
         false,
         true},
        {"constant first",
         Shape(DataType::Float32, {1, 8, 8, 4}),
         Shape(DataType::Float32, {1, 1, 1, 4}),
         {0.5f, 0.5f, 0.5f, 0.5f},
         true,
         true},
        {"constant wider than the input", Shape(DataType::Float32, {1, 1, 1, 4}),
         Shape(DataType::Float32, {1, 2, 1, 4}), std::vector<float>(8, 0.5f), false, false},
        {"not uniform",
         Shape(DataType::Float32, {1, 8, 8, 4}),
         Shape(DataType::Float32, {1, 1, 1, 4}),
         {0.5f, 0.5f, 0.5f, 0.25f},
         false,
         false},
        {"one element",
         Shape(DataType::Float32, {1, 8, 8, 4}),
         Shape(DataType::Float32, {1}),
         {0.5f},
         false,
         false},
        {"per-channel scales",
         Shape(DataType(DataType::Int8, true), {1, 8, 8, 4}, 0.5f, 0),
         Shape(DataType(DataType::Int8, true), {1, 1, 1, 4}, QuantParams(kScales)),
         {1, 1, 1, 1},
         false,
         false},
    };
    for (const auto& entry : kCases) {
        PassTestGraph test;
        Input* const input = test.graph.CreateInput(entry.variable, 0, true);
        Constant* constant = nullptr;
        if (entry.constant.GetDataType().IsQuantized()) {
            // The size 4 fits the one quantized shape in the table, {1, 1, 1, 4}; a quantized case
            // of another size needs this count and the fill below changed.
            auto* const bytes = test.context.GetAllocator().allocate<int8_t>(4);
            std::fill(bytes, bytes + 4, int8_t{1});
            constant = Constant::Create(test.context, entry.constant, bytes);
        } else {
            auto* const data = test.context.GetAllocator().allocate<float>(entry.values.size());
            std::copy(entry.values.begin(), entry.values.end(), data);
            constant = Constant::Create(test.context, entry.constant, data);
        }
        // The constant is tried on both sides, as the pass must look at either operand.
        ElementWiseMulLayer* const mul =
            entry.constantFirst
                ? test.builder.CreateElementWiseMul(entry.variable, constant, input)
                : test.builder.CreateElementWiseMul(entry.variable, input, constant);
        test.builder.SetOutput(mul->GetResult(0), 0, true);

        ASSERT_TRUE(test.RunPass<ConstantReductionPass>());

        Tensor* const now = entry.constantFirst ? mul->GetInput1() : mul->GetInput2();
        // An unreduced constant must remain the very same object, so comparing pointers is enough.
        EXPECT_EQ(now != constant, entry.reduced) << entry.name;
        if (entry.reduced) {
            const auto* const reduced = cast<Constant>(now);
            // The replacement has rank 0, not shape {1}, and keeps the element type.
            EXPECT_EQ(reduced->GetShape().GetRank(), 0U) << entry.name;
            EXPECT_EQ(reduced->GetShape().GetDataType(), entry.constant.GetDataType());
            EXPECT_THAT(reduced->GetData<float>(), ElementsAre(FloatEq(0.5f))) << entry.name;
            test::ExpectWellFormed(*test.module);
        }
    }
}

}  // namespace
}  // namespace qavren::qir::pass
