#include "qavren/qir/pass/ConstantFoldingPass.h"

#include <ostream>
#include <unordered_map>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/qir/pass/PassServices.h"
#include "tests/qir/pass/PassTestGraph.h"
#include "tests/support/WellFormed.h"

namespace qavren::qir::pass {
namespace {

using Kind = Layer::Kind;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::FloatEq;
using ::testing::IsEmpty;

/// Evaluates the float element-wise kinds Add, Mul and Neg of equal extents by plain loops, and
/// writes each kind it is asked to run into a journal. It claims to support every kind, so that
/// the pass alone decides what is never run; kinds it cannot compute fail.
class JournalEvaluator : public LayerEvaluator {
public:
    JournalEvaluator(const Graph& graph, std::vector<Kind>& journal)
        : mContext(graph.GetContext()), mJournal(journal) {}

    bool CanSupport(const Layer&) const override { return true; }

    int Exec(const Layer& layer, std::ostream&) override {
        mJournal.push_back(layer.GetKind());
        const std::vector<float> result = Compute(layer);
        if (result.empty()) {
            return 6;
        }
        auto* const data = mContext.GetAllocator().allocate<float>(result.size());
        std::copy(result.begin(), result.end(), data);
        mValues[layer.GetResult(0)] =
            Constant::Create(mContext, layer.GetResult(0)->GetShape(), data);
        return kSuccess;
    }

    const Value& GetValue(const Tensor& result) const override { return *mValues.at(&result); }

    std::ostream& DefaultReporter() const override { return mReporter; }

private:
    static std::vector<float> Compute(const Layer& layer) {
        std::vector<ArrayRef<float>> operands;
        for (const Use& use : layer.GetOperands()) {
            operands.push_back(cast<Constant>(use.GetDefTensor())->GetData<float>());
        }
        std::vector<float> result(layer.GetResult(0)->GetShape().GetDimensions().GetSize());
        for (size_t index = 0; index < result.size(); ++index) {
            switch (layer.GetKind()) {
                case Kind::ElementWiseAddLayer:
                    result[index] = operands[0][index] + operands[1][index];
                    break;
                case Kind::ElementWiseMulLayer:
                    result[index] = operands[0][index] * operands[1][index];
                    break;
                case Kind::NegLayer:
                    result[index] = -operands[0][index];
                    break;
                default:
                    return {};
            }
        }
        return result;
    }

    const Context& mContext;
    std::vector<Kind>& mJournal;
    std::unordered_map<const Tensor*, Constant*> mValues;
    mutable std::ostream mReporter{nullptr};
};

class ConstantFoldingPassTest : public ::testing::Test, public PassTestGraph {
protected:
    void SetUp() override {
        PassServices services;
        services.createEvaluator = [this](const Graph& graph) {
            return std::make_unique<JournalEvaluator>(graph, journal);
        };
        SetPassServices(std::move(services));
    }

    void TearDown() override { SetPassServices({}); }

    Constant* Floats(float value) { return Constant::Create(context, shape, value); }

    static std::vector<float> ValuesOf(const Tensor* tensor) {
        const ArrayRef<float> data = cast<Constant>(tensor)->GetData<float>();
        return {data.begin(), data.end()};
    }

    const Shape shape{DataType::Float32, {1, 2}};
    std::vector<Kind> journal;
};

TEST_F(ConstantFoldingPassTest, FoldsALayerOfConstantsIntoItsUsers) {
    Input* const input = graph.CreateInput(shape, 0, true);
    ElementWiseAddLayer* const add = builder.CreateElementWiseAdd(shape, Floats(2), Floats(3));
    ElementWiseMulLayer* const mul = builder.CreateElementWiseMul(shape, input, add->GetResult(0));
    builder.SetOutput(mul->GetResult(0), 0, true);

    ASSERT_TRUE(RunPass<ConstantFoldingPass>());

    EXPECT_THAT(Kinds(), ElementsAre(Kind::ElementWiseMulLayer, Kind::OutputLayer));
    EXPECT_THAT(ValuesOf(mul->GetOperand(1)), ElementsAre(FloatEq(5), FloatEq(5)));
    EXPECT_THAT(journal, ElementsAre(Kind::ElementWiseAddLayer));
    test::ExpectWellFormed(*module);
}

TEST_F(ConstantFoldingPassTest, FoldsAChainInOneRunInOrder) {
    NegLayer* const neg = builder.CreateNeg(shape, Floats(2));
    ElementWiseAddLayer* const add =
        builder.CreateElementWiseAdd(shape, neg->GetResult(0), Floats(5));
    ElementWiseMulLayer* const mul =
        builder.CreateElementWiseMul(shape, Floats(4), add->GetResult(0));
    OutputLayer* const output = builder.SetOutput(mul->GetResult(0), 0, true);

    ASSERT_TRUE(RunPass<ConstantFoldingPass>());

    EXPECT_THAT(journal,
                ElementsAre(Kind::NegLayer, Kind::ElementWiseAddLayer, Kind::ElementWiseMulLayer));
    EXPECT_THAT(Kinds(), ElementsAre(Kind::OutputLayer));
    EXPECT_THAT(ValuesOf(output->GetOperand(0)), ElementsAre(FloatEq(12), FloatEq(12)));
    test::ExpectWellFormed(*module);
}

TEST_F(ConstantFoldingPassTest, NeverRunsLayersWhoseRunIsMoreThanTheirResults) {
    graph.CreateInput(shape, 0, true);
    InitOnceLayer* const initOnce = builder.CreateInitOnce(shape, Floats(1), Floats(0));
    LoadLayer* const load =
        builder.CreateLoad(shape, Floats(1), NNTesseract(), NNMultiplier{1, 1, 1}, true);
    builder.CreateUpdateInput(Floats(3), IOLink(0));
    builder.SetOutput(initOnce->GetResult(0), 0, true);
    builder.SetOutput(load->GetResult(0), 1, true);

    ASSERT_TRUE(RunPass<ConstantFoldingPass>());

    EXPECT_THAT(journal, IsEmpty());
    EXPECT_THAT(Kinds(), ElementsAre(Kind::InitOnceLayer, Kind::LoadLayer, Kind::UpdateInputLayer,
                                     Kind::OutputLayer, Kind::OutputLayer));
}

TEST_F(ConstantFoldingPassTest, WithoutAnEvaluatorNothingChanges) {
    SetPassServices({});
    builder.SetOutput(builder.CreateNeg(shape, Floats(2))->GetResult(0), 0, true);

    ASSERT_TRUE(RunPass<ConstantFoldingPass>());

    EXPECT_THAT(Kinds(), ElementsAre(Kind::NegLayer, Kind::OutputLayer));
}

TEST(ConstantReductionPass, ShrinksAUniformConstantThatTheOtherInputCovers) {
    static const float kScales[] = {0.5f, 0.25f, 0.5f, 0.25f};
    const struct {
        const char* name;
        Shape variable;
        Shape constant;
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
            auto* const bytes = test.context.GetAllocator().allocate<int8_t>(4);
            std::fill(bytes, bytes + 4, int8_t{1});
            constant = Constant::Create(test.context, entry.constant, bytes);
        } else {
            auto* const data = test.context.GetAllocator().allocate<float>(entry.values.size());
            std::copy(entry.values.begin(), entry.values.end(), data);
            constant = Constant::Create(test.context, entry.constant, data);
        }
        ElementWiseMulLayer* const mul =
            entry.constantFirst
                ? test.builder.CreateElementWiseMul(entry.variable, constant, input)
                : test.builder.CreateElementWiseMul(entry.variable, input, constant);
        test.builder.SetOutput(mul->GetResult(0), 0, true);

        ASSERT_TRUE(test.RunPass<ConstantReductionPass>());

        Tensor* const now = entry.constantFirst ? mul->GetInput1() : mul->GetInput2();
        EXPECT_EQ(now != constant, entry.reduced) << entry.name;
        if (entry.reduced) {
            const auto* const reduced = cast<Constant>(now);
            EXPECT_EQ(reduced->GetShape().GetRank(), 0U) << entry.name;
            EXPECT_EQ(reduced->GetShape().GetDataType(), entry.constant.GetDataType());
            EXPECT_THAT(reduced->GetData<float>(), ElementsAre(FloatEq(0.5f))) << entry.name;
            test::ExpectWellFormed(*test.module);
        }
    }
}

}  // namespace
}  // namespace qavren::qir::pass
