/*
 * Checks how tensors are recorded under the input and output keys of a graph, and how the records
 * of several compiled results are brought together. A per-result map holds frontend keys and links
 * between subgraphs side by side. The frontend records are then gathered into slots for the whole
 * graph, while the links are paired into producer and consumer edges. Records name their result by
 * index, so the tests stamp that index before merging. The last test looks up tensors by id
 * through nested layers.
 */
#include "qavren/dla/IOMap.h"

#include <gmock/gmock.h>

#include <memory>

#include "qavren/dla/CompiledGraph.h"
#include "qavren/dla/GraphInfo.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::dla {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// The bit that turns a key into a link between subgraphs: kLink | 4 is link 4, while a plain 4 is
// frontend index 4. The two do not collide in one map.
constexpr uint64_t kLink = kInterSubgraphKey;

// Builds an expected record. By default it belongs to no compiled result yet and counts as used.
IOTensorInfo Record(uint64_t id, uint32_t result = IOTensorInfo::kNoCompiledResult,
                    bool unused = false) {
    return {id, result, unused ? IOTensorInfo::kUnused : 0};
}

/// A graph that is not the entry graph, so that its links may come in any order.
class IOMapTest : public ::testing::Test {
protected:
    IOMapTest() : module(qir::Module::Create(context)) {
        // The first graph made is the entry graph; it stays empty and only takes that role away
        // from the second.
        module->CreateGraph();
        graph = module->CreateGraph();
    }

    // Takes the key with its link bit still in place, unlike the output helper, which has to split
    // it.
    qir::Input* Input(uint64_t link) {
        return graph->CreateInputImpl(qir::Shape(qir::DataType::Float32, {1}), qir::IOLink(link));
    }

    // Splits the key into an index and a frontend flag: kLink | 5 becomes 5 and false, and a plain
    // 0 becomes 0 and true.
    void Output(qir::Tensor* tensor, uint64_t link) {
        qir::OutputLayer* output = graph->CreateOutput(tensor, link & ~kLink, IsFrontendKey(link));
        graph->GetLayers().push_back(output);
    }

    qir::Context context;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> module;
    qir::Graph* graph;
};

TEST_F(IOMapTest, AResultMapHoldsTheGraphInputsAndOutputs) {
    qir::Input* const used = Input(0);
    qir::Input* const unused = Input(1);
    qir::Input* const linked = Input(kLink | 4);
    // The same tensor is output twice under key 0, to check that a repeated output does not add a
    // second record.
    Output(used, 0);
    Output(used, 0);
    Output(linked, kLink | 5);

    IOOpndToTensorMap map(*graph);
    // The second input has no reader, so its record carries the unused mark. A new map has no
    // result index in its records, which the ~0u spells out.
    EXPECT_THAT(map.GetInputMap(),
                UnorderedElementsAre(Pair(0, ElementsAre(Record(used->GetId()))),
                                     Pair(1, ElementsAre(Record(unused->GetId(), ~0u, true))),
                                     Pair(kLink | 4, ElementsAre(Record(linked->GetId())))));
    // Key 0 stands for an input and for both outputs, all of them the same tensor, yet a single
    // record comes back.
    EXPECT_THAT(map.GetTensorInfos(0), ElementsAre(Record(used->GetId())));
    EXPECT_THAT(map.GetTensorInfos(kLink | 5), ElementsAre(Record(linked->GetId())));
    // An unknown key gives an empty list, not a failure.
    EXPECT_THAT(map.GetTensorInfos(7), IsEmpty());

    // Stamping reaches the records already in the map, on the input and the output side, including
    // those marked unused.
    map.SetCompiledResultIdx(3);
    EXPECT_THAT(map.GetTensorInfos(0), ElementsAre(Record(used->GetId(), 3)));
    EXPECT_EQ(map.GetInputMap().at(1).front().mCompiledResultIdx, 3u);
}

TEST(GraphIOMap, SlotsGrowOnDemandAndReportUnusedOnes) {
    GraphIOMap::MapType slots;
    // A slot past the end counts as unused, and asking does not require it to exist.
    EXPECT_TRUE(slots.IsUnused(0));
    // Indexing grows the list up to the slot asked for: slot 5 in an empty list leaves six slots.
    EXPECT_THAT(slots[5], IsEmpty());
    EXPECT_EQ(slots.mData.size(), 6u);
    EXPECT_TRUE(slots.IsUnused(9));
    EXPECT_TRUE(slots.IsUnused(5));
    // A record with the unused mark does not make its slot used; slot 2 gets one without the mark
    // and does become used.
    slots[1].push_back(Record(1, 0, true));
    slots[2].push_back(Record(2));
    EXPECT_TRUE(slots.IsUnused(1));
    EXPECT_FALSE(slots.IsUnused(2));
}

TEST(GraphIOMap, CollectsFrontendKeysOnlyAndPutsUsedRecordsFirst) {
    IOOpndToTensorMap first;
    // The template argument is true for inputs and false for outputs. Tensor 31 sits under a link
    // key with the same index 3, and must not turn up in slot 3.
    first.AddMapping<true>(3, 30, false);
    first.AddMapping<true>(kLink | 3, 31, false);
    first.AddMapping<true>(2, 33, true);
    first.AddMapping<false>(0, 32, false);
    first.SetCompiledResultIdx(0);
    IOOpndToTensorMap second;
    second.AddMapping<true>(3, 40, true);
    second.AddMapping<true>(1, 41, false);
    second.AddMapping<true>(2, 42, false);
    second.SetCompiledResultIdx(1);

    GraphIOMap map;
    map.CollectFrontendIOTensors(first);
    map.CollectFrontendIOTensors(second);
    // Slot 2: the first result does not read the input, the second does, so it is used.
    EXPECT_THAT(map.GetInputMap().mData,
                ElementsAre(IsEmpty(), ElementsAre(Record(41, 1)),
                            ElementsAre(Record(42, 1), Record(33, 0, true)),
                            ElementsAre(Record(30, 0), Record(40, 1, true))));
    EXPECT_FALSE(map.GetInputMap().IsUnused(2));
    EXPECT_THAT(map.GetOutputMap().mData, ElementsAre(ElementsAre(Record(32, 0))));
}

TEST(GraphIOMap, ClearingKeepsOnlyTheMarksOfSlotsThatNoResultReads) {
    IOOpndToTensorMap ioMap;
    ioMap.AddMapping<true>(1, 30, false);
    ioMap.AddMapping<true>(1, 31, true);
    ioMap.AddMapping<true>(2, 32, true);
    ioMap.AddMapping<false>(0, 33, false);
    ioMap.SetCompiledResultIdx(0);
    GraphIOMap map;
    map.CollectFrontendIOTensors(ioMap);
    // A mark that belongs to no result. Collecting could not bring it back, so it has to survive
    // the clearing.
    map.GetInputMap()[0].push_back(Record(0, IOTensorInfo::kNoCompiledResult, true));

    // Slot 2 also holds nothing but an unused record, but that one names result 0 and is dropped.
    // The slots themselves stay, three for inputs and one for outputs.
    map.ClearExceptUseless();
    EXPECT_THAT(map.GetInputMap().mData,
                ElementsAre(ElementsAre(Record(0, IOTensorInfo::kNoCompiledResult, true)),
                            IsEmpty(), IsEmpty()));
    EXPECT_THAT(map.GetOutputMap().mData, ElementsAre(IsEmpty()));

    // Collecting again restores the result's records once each.
    map.CollectFrontendIOTensors(ioMap);
    EXPECT_THAT(map.GetInputMap().mData,
                ElementsAre(ElementsAre(Record(0, IOTensorInfo::kNoCompiledResult, true)),
                            ElementsAre(Record(30, 0), Record(31, 0, true)),
                            ElementsAre(Record(32, 0, true))));
}

// The map is taken by value so that the index can be stamped before the map moves into the result.
// The index must match the position at which the result is added to its graph.
std::unique_ptr<CompiledResult> ResultWith(IOOpndToTensorMap ioMap, uint32_t index) {
    ioMap.SetCompiledResultIdx(index);
    return std::make_unique<CompiledResult>(compiler::TargetId::QVM, MemoryMap(), std::move(ioMap));
}

TEST(CompiledGraph, InterSubgraphEdgesPairProducersWithConsumersInResultOrder) {
    CompiledGraph graph;
    IOOpndToTensorMap producer;
    producer.AddMapping<false>(kLink | 1, 10, false);
    // A frontend output, which must not appear among the edges.
    producer.AddMapping<false>(0, 11, false);
    graph.AddCompiledResult(ResultWith(std::move(producer), 0));
    for (uint32_t index : {1, 2}) {
        IOOpndToTensorMap consumer;
        consumer.AddMapping<true>(kLink | 1, 20 + index, false);
        graph.AddCompiledResult(ResultWith(std::move(consumer), index));
    }

    const auto [producers, consumers] = graph.GetInterSubgraphEdges();
    const auto& results = graph.GetCompiledResults();
    // The expected values are addresses of records inside the results' own maps, so the edges
    // point at those records and depend on the results staying alive.
    EXPECT_THAT(
        producers,
        ElementsAre(Pair(kLink | 1, &results[0]->GetIOMap().GetOutputMap().at(kLink | 1)[0])));
    EXPECT_THAT(
        consumers,
        ElementsAre(
            Pair(kLink | 1, ElementsAre(&results[1]->GetIOMap().GetInputMap().at(kLink | 1)[0],
                                        &results[2]->GetIOMap().GetInputMap().at(kLink | 1)[0]))));
}

TEST(GraphInfo, CollectsTensorsThroughCompositesFirstOneWins) {
    GraphInfo info;
    qir::Graph* const graph = info.CreateGraph();
    ASSERT_EQ(info.GetGraph(), graph);
    const qir::Context& context = info.GetContext();
    const qir::Shape shape(qir::DataType::Float32, {2});
    qir::Input* const input = graph->CreateInput(shape, 0, true);

    // The layer is built in place in the context's allocator and has no delete here; its memory
    // belongs to the context.
    auto* const relu =
        new (context.GetAllocator().allocate<qir::ReLULayer>()) qir::ReLULayer(shape, input);
    graph->GetLayers().push_back(relu);
    qir::CompositeLayer* const composite = qir::CompositeLayer::Create(context);
    auto* const tanh = new (context.GetAllocator().allocate<qir::TanhLayer>())
        qir::TanhLayer(shape, relu->GetResult(0));
    // The tanh layer is reachable only through the composite, so finding its result shows that the
    // collection descends into sublayers.
    composite->GetSubLayers().push_back(tanh);
    graph->GetLayers().push_back(composite);

    info.CollectTensor(graph->GetLayers());
    EXPECT_EQ(info.GetTensor(input->GetId()), input);
    EXPECT_EQ(info.GetTensor(relu->GetResult(0)->GetId()), relu->GetResult(0));
    EXPECT_EQ(info.GetTensor(tanh->GetResult(0)->GetId()), tanh->GetResult(0));
    EXPECT_EQ(info.GetTensor(~uint64_t{0}), nullptr);
}

}  // namespace
}  // namespace qavren::dla
