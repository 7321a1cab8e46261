/*
 * Builds a graph in which a graph input (twice), a constant and a Neg result feed four outputs,
 * runs LegalizeGraphPass through a Pipeline, and checks what then stands between those tensors and
 * the outputs. The reference evaluator runs before and after the pass on the same random inputs,
 * so the inserted copies must leave the values exactly equal.
 */
#include "qavren/qir/pass/LegalizeGraphPass.h"

#include <vector>

#include <gmock/gmock.h>

#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/pass/Pipeline.h"
#include "tests/support/ReferenceEvaluator.h"
#include "tests/support/WellFormed.h"

namespace qavren::qir::pass {
namespace {

TEST(LegalizeGraphPassTest, CopiesEachInputOrConstantThatFeedsAnOutput) {
    Context context;
    const auto module = Module::Create(context);
    Graph* const graph = module->CreateGraph();
    LayerBuilder builder(*graph);
    const Shape shape(DataType::Float32, {2, 3});
    Input* const input = graph->CreateInput(shape, 0, true);
    Constant* const constant = Constant::Create(context, shape, 0.5f);
    Layer* const neg = builder.CreateNeg(shape, input);
    // The input feeds two outputs, each of which gets a copy of its own.
    Tensor* const fed[] = {input, input, constant, neg->GetResult(0)};
    for (uint64_t index = 0; index < std::size(fed); ++index) {
        builder.SetOutput(fed[index], index, true);
    }

    const std::vector<testing::Array> inputs = testing::RandomInputs(*graph, 3);
    const std::vector<testing::Array> before = testing::Evaluate(*module, inputs);
    Pipeline pipeline("Passes", false);
    pipeline.AddPass(Pass::Create<LegalizeGraphPass>());
    // The first element of the run's result is the success flag.
    EXPECT_TRUE(std::get<0>(pipeline.Run(*module)));
    testing::ExpectNear(testing::Evaluate(*module, inputs), before, 0.0);

    const ArrayRef<OutputLayer*> outputs = graph->GetOutputs();
    for (size_t index = 0; index < 3; ++index) {
        SCOPED_TRACE(index);
        const auto* const copy = dyn_cast<OpResult>(outputs[index]->GetOperand(0));
        ASSERT_NE(copy, nullptr);
        const Layer* const identity = copy->GetOwner();
        EXPECT_TRUE(isa<IdentityLayer>(identity));
        EXPECT_EQ(identity->GetOperand(0), fed[index]);
        EXPECT_EQ(copy->GetShape(), shape);
        // The copy must stand directly before its output in the layer list, not merely somewhere
        // ahead of it.
        EXPECT_EQ(std::next(LayerList::const_iterator(identity)),
                  LayerList::const_iterator(outputs[index]));
    }
    EXPECT_NE(outputs[0]->GetOperand(0), outputs[1]->GetOperand(0));
    // A layer already produces this tensor, so its output goes on reading it without a copy.
    EXPECT_EQ(outputs[3]->GetOperand(0), neg->GetResult(0));
    // Three identities, the Neg and four outputs make 8 layers.
    EXPECT_EQ(graph->GetLayers().size(), 8U);
    test::ExpectWellFormed(*module);
}

}  // namespace
}  // namespace qavren::qir::pass
