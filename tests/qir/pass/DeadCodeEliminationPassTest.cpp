/*
 * Checks which layers dead code elimination keeps. Outputs, volatile loads, input updates, waits
 * and wakes stay on their own account, and so does whatever they read, directly or through other
 * layers; the rest goes. The tests build a graph around one shared input, run the pass and compare
 * the remaining kinds in order.
 */
#include "qavren/qir/pass/DeadCodeEliminationPass.h"

#include <gmock/gmock.h>

#include "tests/qir/pass/PassTestGraph.h"
#include "tests/support/WellFormed.h"

namespace qavren::qir::pass {
namespace {

using Kind = Layer::Kind;
using ::testing::ElementsAre;

class DeadCodeEliminationPassTest : public ::testing::Test, public PassTestGraph {
protected:
    const Shape shape{DataType::Float32, {1, 2, 2, 4}};
    // Initialised from shape, so it must be declared after it.
    Input* const input = graph.CreateInput(shape, 0, true);
};

TEST_F(DeadCodeEliminationPassTest, ErasesWhatReachesNoOutput) {
    ReLULayer* const kept = builder.CreateReLU(shape, input);
    TanhLayer* const unused = builder.CreateTanh(shape, input);
    // The Tanh has a reader, but that reader is dead too, so both must go in one run.
    builder.CreateExp(shape, unused->GetResult(0));
    builder.SetOutput(kept->GetResult(0), 0, true);

    ASSERT_TRUE(RunPass<DeadCodeEliminationPass>());

    EXPECT_THAT(Kinds(), ElementsAre(Kind::ReLULayer, Kind::OutputLayer));
    test::ExpectWellFormed(*module);
}

TEST_F(DeadCodeEliminationPassTest, KeepsVolatileLoadsAndUpdatesWithTheirProducers) {
    // Not volatile and never read, so it is erased together with the Abs that feeds it.
    LoadLayer* const plain =
        builder.CreateLoad(shape, builder.CreateAbs(shape, input)->GetResult(0), NNTesseract(),
                           NNMultiplier{1, 1, 1}, false);
    LoadLayer* const kept = builder.CreateLoad(shape, builder.CreateNeg(shape, input)->GetResult(0),
                                               NNTesseract(), NNMultiplier{1, 1, 1}, true);
    builder.CreateUpdateInput(builder.CreateSqrt(shape, input)->GetResult(0), IOLink(0));

    ASSERT_TRUE(RunPass<DeadCodeEliminationPass>());

    EXPECT_FALSE(Contains(plain));
    EXPECT_TRUE(Contains(kept));
    EXPECT_THAT(Kinds(), ElementsAre(Kind::NegLayer, Kind::LoadLayer, Kind::SqrtLayer,
                                     Kind::UpdateInputLayer));
    // The graph has no output layer: the volatile load and the update, which is last, are the only
    // roots, collected in graph order.
    EXPECT_THAT(TerminatorCollector::Collect(graph), ElementsAre(kept, &graph.GetLayers().back()));
}

TEST_F(DeadCodeEliminationPassTest, KeepsWaitAndWakeButNotOtherLayersWithoutResults) {
    builder.Create<WaitLayer>();
    builder.Create<NopLayer>();
    builder.Create<WakeLayer>();
    // Reads the input directly, so nothing ties the three layers above to an output.
    builder.SetOutput(input, 0, true);

    ASSERT_TRUE(RunPass<DeadCodeEliminationPass>());

    EXPECT_THAT(Kinds(), ElementsAre(Kind::WaitLayer, Kind::WakeLayer, Kind::OutputLayer));
}

TEST_F(DeadCodeEliminationPassTest, KeepsWhatOnlyALaterSubLayerOfALiveCompositeReads) {
    // The composite's operands are those of its first sub-layer, the ReLU: the Tanh feeds the
    // Add inside it only.
    TanhLayer* const side = builder.CreateTanh(shape, input);
    ReLULayer* const relu = builder.CreateReLU(shape, input);
    ElementWiseAddLayer* const add =
        builder.CreateElementWiseAdd(shape, relu->GetResult(0), side->GetResult(0));
    builder.SetOutput(add->GetResult(0), 0, true);
    CompositeLayer* const composite = CompositeLayer::Create(context);
    // Moves two layers, the ReLU and the Add, into the composite and yields the place where the
    // composite must then be inserted.
    const auto position = MoveToCompositeLayer(composite, &graph, relu->getIterator(), 2, false);
    graph.GetLayers().insert(position, composite);
    UpdateDefineUseForComposite(composite);

    ASSERT_TRUE(RunPass<DeadCodeEliminationPass>());

    // Following the composite's own operands would reach only the graph input and erase the Tanh
    // while the Add inside still reads it. Liveness has to look at the operands of each sub-layer.
    EXPECT_THAT(Kinds(), ElementsAre(Kind::TanhLayer, Kind::CompositeLayer, Kind::OutputLayer));
}

}  // namespace
}  // namespace qavren::qir::pass
