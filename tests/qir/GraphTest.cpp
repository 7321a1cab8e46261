/*
 * Tests graphs inside a module: their inputs and outputs, the layer list that owns their layers,
 * references between graphs, and visitors. The entry graph accepts inputs and outputs strictly in
 * index order, while other graphs take any link. Several tests are about destruction, where
 * layers, the tensors they use and the graphs they call point at each other and have to be
 * unlinked in whatever order they go. The fixture supplies a context, a module and its entry
 * graph, and test layers are placed in memory from the context.
 */
#include "qavren/qir/Graph.h"

#include <vector>

#include <gmock/gmock.h>

#include "qavren/qir/Module.h"
#include "qavren/qir/Visitor.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/support/LogCapture.h"

namespace qavren::qir {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Gives each test a fresh module. The first graph created in it serves as the entry graph, so a
// test that wants an ordinary graph creates another one.
class GraphTest : public ::testing::Test {
protected:
    GraphTest() : module(Module::Create(context)), entry(module->CreateGraph()) {}

    // Hands the layer over to the graph's list and returns it, so that a layer can be made,
    // appended and kept in one expression.
    Layer* Append(Graph* graph, Layer* layer) {
        graph->GetLayers().push_back(layer);
        return layer;
    }

    template <typename T, typename... Arguments>
    T* Make(Arguments&&... arguments) {
        // The memory belongs to the context's allocator, so a plain delete must not be used on the
        // result. A layer made here should go into a list, which takes care of destroying it.
        return new (context.GetAllocator().allocate<T>()) T(std::forward<Arguments>(arguments)...);
    }

    static Shape Float(std::initializer_list<uint32_t> extents) {
        return Shape(DataType::Float32, extents);
    }

    // The order of these members matters. The module is created from the context, so the context
    // has to be constructed before it and destroyed after it.
    Context context;
    std::unique_ptr<Module, ModuleDeleter> module;
    Graph* entry;
};

TEST_F(GraphTest, EntryInputsAndOutputsComeInOrder) {
    test::LogCapture log;
    // Index 2 is refused while the graph has no inputs, with a null result and a log line.
    EXPECT_EQ(entry->CreateInput(Float({1}), 2, true), nullptr);
    EXPECT_THAT(log.Lines(), ElementsAre("ERROR: Frontend inputs should be created in order"));
    // For the entry graph the index alone is not enough: 0 is the next one due, but passing false
    // as the last argument is refused too.
    EXPECT_EQ(entry->CreateInput(Float({1}), 0, false), nullptr);

    // Index 0 is still free, which shows that the refused calls left nothing behind.
    Input* const first = entry->CreateInput(Float({1}), 0, true);
    Input* const second = entry->CreateInput(Float({2}), 1, true);
    ASSERT_NE(second, nullptr);
    EXPECT_THAT(entry->GetInputs(), ElementsAre(first, second));

    log.Clear();
    EXPECT_EQ(entry->CreateOutput(first, 1, true), nullptr);
    EXPECT_THAT(log.Lines(), ElementsAre("ERROR: Frontend outputs should be created in order"));
    OutputLayer* const output = entry->CreateOutput(first, 0, true);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->mLink, IOLink(0));
    EXPECT_EQ(output->GetOperand(0), first);
    // CreateOutput does not place the layer in the list, so the caller has to append it, as the
    // next line does.
    EXPECT_EQ(output->GetParent(), nullptr);
    Append(entry, output);
}

TEST_F(GraphTest, OtherGraphsTakeAnyLink) {
    Graph* const body = module->CreateGraph();
    EXPECT_FALSE(body->IsEntryGraph());
    EXPECT_TRUE(entry->IsEntryGraph());
    Input* const input = body->CreateInput(Float({1}), 5, false);
    ASSERT_NE(input, nullptr);
    // Passing false sets the separator bit in the link, so 5 is stored as 2^63 + 5 and cannot
    // collide with a frontend link of the same index.
    EXPECT_EQ(input->GetLink().mLinkId, IOLink::kSeparator | 5);

    // An existing link wins over the arguments: the shape {9, 9} is ignored and the earlier input
    // comes back with false.
    const auto [found, created] = body->GetOrCreateInput(Float({9, 9}), input->GetLink());
    EXPECT_EQ(found, input);
    EXPECT_FALSE(created);
    EXPECT_TRUE(body->GetOrCreateInput(Float({1}), IOLink(3)).second);

    EXPECT_TRUE(body->ResetInputDimensions(IOLink(3), Dimensions{4, 4}));
    EXPECT_EQ(body->GetInputs()[1]->GetShape().GetDimensions(), (Dimensions{4, 4}));
    // No input has link 4, so nothing is reset and the call says so instead of creating one.
    EXPECT_FALSE(body->ResetInputDimensions(IOLink(4), Dimensions{4}));
}

TEST_F(GraphTest, ALinkWithTheInternalBitIsFatal) {
    // kSeparator is 2^63, or 9223372036854775808. The tested link is one above it, just past what
    // a frontend link may hold.
    EXPECT_DEATH(IOLink::SanityCheck(IOLink::kSeparator | 1, true),
                 "Check failed: linkId < kSeparator \\(linkId=9223372036854775809, "
                 "kSeparator=9223372036854775808\\) ");
}

TEST_F(GraphTest, CollectOutputsAppendsWhatItFinds) {
    Input* const input = entry->CreateInput(Float({1}), 0, true);
    Append(entry, Make<ReLULayer>(Float({1}), input));
    Layer* const output = Append(entry, Make<OutputLayer>(input));
    entry->CollectOutputs();
    // A second call on purpose: collecting does not clear the earlier result, so the same output
    // layer is then listed twice. The ReLU layer is never picked up.
    entry->CollectOutputs();
    EXPECT_THAT(entry->GetOutputs(), ElementsAre(output, output));
}

TEST_F(GraphTest, InsertedLayersTakeTheLocationOfTheirPlace) {
    Input* const input = entry->CreateInput(Float({1}), 0, true);
    Layer* const relu = Append(entry, Make<ReLULayer>(Float({1}), input));
    relu->SetLocation(Location::Create(context, 3, "relu"));

    Layer* const after = Make<TanhLayer>(Float({1}), input);
    // The new layer has no location of its own and takes over that of the layer it is placed
    // behind.
    entry->InsertAfter(relu->getIterator(), after);
    EXPECT_EQ(after->GetSourceName(), "relu");

    Layer* const atEnd = Make<SigmoidLayer>(Float({1}), input);
    // At the end there is no layer to take a location from, so the source name stays empty.
    entry->InsertAt(entry->end(), atEnd);
    EXPECT_EQ(atEnd->GetSourceName(), "");
    EXPECT_EQ(&entry->GetLayers().back(), atEnd);
    EXPECT_EQ(entry->GetLayers().size(), 3u);
    EXPECT_EQ(atEnd->GetParent(), &entry->GetLayers());
    EXPECT_FALSE(entry->HasUpdateInputLayer());
}

TEST_F(GraphTest, MovingAGraphReplacesItsLayersAndInputs) {
    Graph* const other = module->CreateGraph();
    Input* const input = other->CreateInput(Float({1}), 0, false);
    Layer* const relu = Append(other, Make<ReLULayer>(Float({1}), input));
    Input* const old = entry->CreateInput(Float({1}), 0, true);
    // Gives the destination a layer and an input of its own, so that the move has something to
    // replace.
    Append(entry, Make<ReLULayer>(Float({1}), old));

    *entry = std::move(*other);

    // The same object has changed lists rather than been copied, and its parent must now be the
    // destination's list.
    EXPECT_EQ(&entry->GetLayers().front(), relu);
    EXPECT_EQ(relu->GetParent(), &entry->GetLayers());
    EXPECT_EQ(entry->GetLayers().size(), 1u);
    EXPECT_THAT(entry->GetInputs(), ElementsAre(input));
    // The replaced layer is gone and has released its operand. The old input is no longer listed
    // in the graph but can still be queried.
    EXPECT_FALSE(old->HasUses());
}

TEST_F(GraphTest, ClearingAListDestroysProducersBeforeTheirUsers) {
    Input* const input = entry->CreateInput(Float({1}), 0, true);
    Layer* const producer = Append(entry, Make<ReLULayer>(Float({1}), input));
    Append(entry, Make<TanhLayer>(Float({1}), producer->GetResult(0)));
    Append(entry, Make<SigmoidLayer>(Float({1}), producer->GetResult(0)));
    // Tanh and Sigmoid still use the producer's result at this point, so clearing must cope with a
    // result that goes away before its uses.
    entry->GetLayers().clear();
    EXPECT_TRUE(entry->GetLayers().empty());
    EXPECT_FALSE(input->HasUses());
}

TEST_F(GraphTest, AModuleDestroysGraphsThatCallEachOther) {
    Graph* const thenGraph = module->CreateGraph();
    Graph* const elseGraph = module->CreateGraph();
    Input* const condition = entry->CreateInput(Shape(DataType::Boolean, {1}), 0, true);
    std::vector<Tensor*> operands = {condition};
    // The condition took index 0, so these go on from 1, which makes 12 operands in all.
    for (uint64_t index = 1; index < 12; ++index) {
        operands.push_back(entry->CreateInput(Float({2, 2}), index, true));
    }
    const std::vector<Shape> shapes(3, Float({2, 2}));
    Layer* const branch =
        Append(entry, IfLayer::Create(context, shapes, operands, thenGraph, elseGraph));
    Append(entry, Make<OutputLayer>(branch->GetResult(2)));

    // A layer of a called graph that uses an input of its own, and a call back into the entry.
    Input* const inner = thenGraph->CreateInput(Float({2, 2}), 0, false);
    Append(thenGraph, Make<ReLULayer>(Float({2, 2}), inner));
    // Closes the cycle: the entry graph calls this graph through the IfLayer, and this one calls
    // the entry. No order of destruction puts every callee after its callers.
    Append(elseGraph, WhileLayer::Create(context, shapes, {}, entry, thenGraph));

    ASSERT_EQ(branch->GetNumOperands(), 12u);
    for (size_t index = 0; index < operands.size(); ++index) {
        EXPECT_EQ(branch->GetOperand(index), operands[index]);
        EXPECT_TRUE(operands[index]->HasOneUse());
    }
    // New references go to the head of the list. The WhileLayer came later and stands first, so
    // the IfLayer's reference is the next one.
    EXPECT_EQ(thenGraph->GetReferences()->GetNext()->GetUser(), branch);
    EXPECT_EQ(module->GetGraphs().size(), 3u);

    // Destroys the module while the context is still alive; the test passes if this gets through
    // the cycle.
    module.reset();
}

TEST_F(GraphTest, DestroyingALayerDropsItsGraphReferences) {
    Graph* const thenGraph = module->CreateGraph();
    Input* const condition = entry->CreateInput(Shape(DataType::Boolean, {1}), 0, true);
    // Both branches name the same graph, so this one layer holds two references to it, and the
    // clone adds two more.
    LayerPtr first(IfLayer::Create(context, {Float({1})}, {condition}, thenGraph, thenGraph));
    LayerPtr clone(first->Clone(context));
    EXPECT_EQ(cast<IfLayer>(*clone).GetGraph(1), thenGraph);

    std::vector<Layer*> users;
    for (GraphRef* reference = thenGraph->GetReferences(); reference != nullptr;
         reference = reference->GetNext()) {
        users.push_back(reference->GetUser());
    }
    EXPECT_THAT(users, ElementsAre(clone.get(), clone.get(), first.get(), first.get()));

    // The older layer goes first although its references stand at the tail, so they are unlinked
    // from behind those of the clone.
    first.reset();
    clone.reset();
    EXPECT_EQ(thenGraph->GetReferences(), nullptr);
}

// Records the hooks and the layer names in call order, so one list shows both what was visited and
// when.
class CountingGraphVisitor : public GraphVisitor {
public:
    using GraphVisitor::GraphVisitor;

    void VisitBegin() override { events.push_back("begin"); }
    void VisitEnd() override { events.push_back("end"); }
    void VisitLayer(const Layer& layer) override { events.emplace_back(layer.GetName()); }

    std::vector<std::string> events;
};

TEST_F(GraphTest, AGraphVisitorWalksTheTopLevelBetweenItsHooks) {
    // The hooks run even when the graph has no layers.
    CountingGraphVisitor empty(*entry);
    empty.Visit();
    EXPECT_THAT(empty.events, ElementsAre("begin", "end"));

    Input* const input = entry->CreateInput(Float({1}), 0, true);
    Append(entry, Make<ReLULayer>(Float({1}), input));
    CompositeLayer* const composite = CompositeLayer::Create(context);
    composite->GetSubLayers().push_back(Make<TanhLayer>(Float({1}), input));
    Append(entry, composite);

    CountingGraphVisitor visitor(*entry);
    visitor.Visit();
    // The TanhLayer inside the composite does not appear: a graph visit does not descend into
    // sub-layers.
    EXPECT_THAT(visitor.events, ElementsAre("begin", "ReLULayer", "CompositeLayer", "end"));
    visitor.events.clear();
    // Goes into the composite explicitly. The begin and end hooks belong to Visit, so just the
    // layer itself is recorded.
    composite->AcceptEachSubLayer(visitor);
    EXPECT_THAT(visitor.events, ElementsAre("TanhLayer"));
}

}  // namespace
}  // namespace qavren::qir
