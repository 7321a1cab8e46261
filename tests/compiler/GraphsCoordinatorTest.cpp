/*
 * Checks how compiled steps are joined into a network: where a consumer holds a tensor in another
 * type or pitch than it arrives in, an adapter graph is compiled for the bridging target and
 * placed beside the results it connects. The coordinator tests compile a plan of two steps, let
 * B's script choose the mismatch, and read back the installed network and the layers given to the
 * bridging target. The later tests call single parts directly, such as the adapter builder, edge
 * keys, the schedule and the transfer cost.
 */
#include <gmock/gmock.h>

#include <sstream>

#include "qavren/compiler/CompilerBase.h"
#include "qavren/compiler/ConversionGraphs.h"
#include "qavren/compiler/ExecutionPlan.h"
#include "qavren/compiler/GlobalBufferAllocation.h"
#include "qavren/compiler/GraphBridging.h"
#include "qavren/compiler/GraphsCoordinator.h"
#include "qavren/dla/Validate.h"
#include "tests/compiler/CompileFixture.h"
#include "tests/support/LogCapture.h"

namespace qavren::test {
namespace {

using compiler::Edge;
using compiler::Error;
using compiler::ExecutionPlan;
using compiler::ExecutionStep;
using compiler::TargetId;
using Kind = qir::Layer::Kind;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

/// Steps that never pause, of an entry graph over model inputs x and y: step 0 on A computes the
/// link s = x + y, step 1 on B computes the model's output t = s + x.
class CoordinatorTest : public ::testing::Test, public CompileFixture {
protected:
    // A gets an empty script, so a mismatch can come only from B's script, and the arguments
    // decide how it is treated.
    explicit CoordinatorTest(TargetScript b = {}, std::vector<std::string> args = {})
        : CompileFixture({}, std::move(b), std::move(args)) {
        ScriptBridgingTarget(options);
        // This record outlives a single test, so entries of an earlier one are dropped before the
        // list is compared.
        ScriptedTarget::Layers(kBridgingTarget).clear();
    }
    // The bridging target's script also outlives the fixture; without this reset, a script that
    // makes it fail would reach later tests.
    ~CoordinatorTest() override { ScriptTarget(kBridgingTarget, {}); }

    ExecutionPlan TwoSteps() {
        // The entry graph is created first and gets only the model inputs; the additions live in
        // the step graphs made below.
        qir::Graph& entry = *module->CreateGraph();
        entry.CreateInput(Floats(), 0, true);
        entry.CreateInput(Floats(), 1, true);
        ExecutionPlan plan(*module);
        const LinkStep first = SumStep();
        // The second operand is model input 0, so x is read by both steps while s is passed
        // between them.
        qir::Graph& second = LinkReaderStep(*first.link, 0, 0);
        plan.Insert(0, ExecutionStep(0, first.graph, "NEON", kTargetA));
        plan.Insert(0, ExecutionStep(1, &second, "VPU", kTargetB));
        return plan;
    }

    const dla::CompiledGraph& Compiled() const {
        return environment->GetCompiledNetwork()->GetEntryGraph();
    }

    std::vector<TargetId::Kind> Kinds() const {
        std::vector<TargetId::Kind> kinds;
        for (const auto& result : Compiled().GetCompiledResults()) {
            kinds.push_back(result->GetTargetKind());
        }
        return kinds;
    }

    compiler::CompilerBase compiler{*environment, optimizer};
    std::ostringstream report;
};

// kinds is the expected order of the compiled results, adapters the layer kinds of each adapter
// graph. An empty adapters list means that nothing was compiled for the bridging target.
struct AdapterCase {
    const char* name;
    TargetScript b;
    std::vector<std::string> args;
    std::vector<TargetId::Kind> kinds;
    std::vector<std::vector<Kind>> adapters;
};

// The tensors have 8 elements in a row and a natural pitch of 1 1 8, so a link pitch of 1 1 16
// needs a relayout, and a float16 input a cast before it. An adapter for a model input goes to the
// front, one for the link between producer and consumer. With --suppress-input an input mismatch
// is left as it is, whether bridging is on or off.
const AdapterCase kAdapterCases[] = {
    {"NoMismatch", {}, {}, {kTargetA, kTargetB}, {}},
    {"Float32InputHeldInFloat16",
     {.inputsHeldIn = qir::DataType::Float16},
     {},
     {kBridgingTarget, kTargetA, kTargetB},
     {{Kind::CastLayer, Kind::RelayoutLayer, Kind::OutputLayer}}},
    {"InputConversionSuppressed",
     {.inputsHeldIn = qir::DataType::Float16},
     {"--suppress-input"},
     {kTargetA, kTargetB},
     {}},
    {"LinkPitchMismatch",
     {.linkPitch = qir::Pitch{1, 1, 16}},
     {},
     {kTargetA, kBridgingTarget, kTargetB},
     {{Kind::RelayoutLayer, Kind::OutputLayer}}},
    {"BridgingDisabledWithLayoutsThatAgree",
     {},
     {"--disable-graph-bridging"},
     {kTargetA, kTargetB},
     {}},
    {"BridgingDisabledWithInputConversionSuppressed",
     {.inputsHeldIn = qir::DataType::Float16},
     {"--disable-graph-bridging", "--suppress-input"},
     {kTargetA, kTargetB},
     {}},
};

class AdapterTest : public CoordinatorTest, public ::testing::WithParamInterface<AdapterCase> {
protected:
    // GetParam can be used here because the parameter is set before the fixture is constructed.
    AdapterTest() : CoordinatorTest(GetParam().b, GetParam().args) {}
};

TEST_P(AdapterTest, AdaptersComeNextToTheResultsTheyConnect) {
    // Has to end the test on failure, since the checks below dereference the installed network.
    ASSERT_EQ(compiler.GenCompiledNetwork(TwoSteps(), false, report), Error::Success);

    EXPECT_THAT(Kinds(), ElementsAreArray(GetParam().kinds));
    EXPECT_THAT(ScriptedTarget::Layers(kBridgingTarget), ElementsAreArray(GetParam().adapters));
    EXPECT_TRUE(dla::Validate(*environment->GetCompiledNetwork()));
    // Results are renumbered by position.
    const auto& results = Compiled().GetCompiledResults();
    // An adapter shifts the results behind it: with one in front, A moves from 0 to 1 and B from 1
    // to 2, and their records have to follow.
    for (uint32_t index = 0; index < results.size(); ++index) {
        for (const auto& [key, records] : results[index]->GetIOMap().GetInputMap()) {
            EXPECT_EQ(records.front().mCompiledResultIdx, index);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AdapterTest, ::testing::ValuesIn(kAdapterCases),
                         [](const auto& info) { return std::string(info.param.name); });

class InputAdapterTest : public CoordinatorTest {
protected:
    InputAdapterTest() : CoordinatorTest({.inputsHeldIn = qir::DataType::Float16}) {}
};

TEST_F(InputAdapterTest, TheGraphsInputMapPointsTheModelInputToTheAdapter) {
    ASSERT_EQ(compiler.GenCompiledNetwork(TwoSteps(), false, report), Error::Success);

    const auto& results = Compiled().GetCompiledResults();
    ASSERT_EQ(results.size(), 3u);
    // B reads the adapter's output in place of model input 0, now held as it holds it.
    const dla::IOOpndToTensorMap& consumer = results[2]->GetIOMap();
    EXPECT_FALSE(consumer.GetInputMap().contains(0));
    // The adapter ends in one output layer, so the first key of its output map is the link that B
    // has to read.
    const uint64_t adapted = results[0]->GetIOMap().GetOutputMap().begin()->first;
    ASSERT_TRUE(consumer.GetInputMap().contains(adapted));
    const uint64_t id = consumer.GetInputMap().at(adapted).front().mId;
    const dla::MemoryObject& object = *results[2]->GetMemoryMap().QueryObject(id);
    EXPECT_EQ(object.objDataType, qir::DataType::Float16);

    std::vector<uint32_t> readers;
    for (const dla::IOTensorInfo& record : Compiled().GetIOMap().GetInputMap().mData[0]) {
        readers.push_back(record.mCompiledResultIdx);
    }
    // The adapter at position 0 and A at position 1 take x as the caller gives it. B, at position
    // 2, must be gone from this list because it now reads the adapter.
    EXPECT_THAT(readers, ElementsAre(0u, 1u));
}

class FailingAdapterTest : public CoordinatorTest {
protected:
    FailingAdapterTest() : CoordinatorTest({.linkPitch = qir::Pitch{1, 1, 16}}) {
        // Replaces the script that the base constructor set, and the base destructor clears it
        // again. The link pitch given above makes an adapter necessary, so the compile does reach
        // the failing target.
        ScriptTarget(kBridgingTarget, {.outcome = TargetScript::Outcome::Fail});
    }
};

TEST_F(FailingAdapterTest, AnAdapterThatCannotBeCompiledFailsTheCompileAndInstallsNothing) {
    LogCapture log;

    EXPECT_EQ(compiler.GenCompiledNetwork(TwoSteps(), false, report), Error::CreateAdapterGraphs);

    EXPECT_THAT(log.Text(),
                HasSubstr("Fail to emit native code with GraphsCoordinator target(KRIX_1_0)"));
    EXPECT_THAT(log.Text(), HasSubstr("Fail Reason: KRIX_1_0 refuses the step\n"));
    EXPECT_FALSE(environment->HasCompiledNetwork());
}

struct RefusalCase {
    const char* name;
    TargetScript b;
    const char* crossing;
};

// The text names both ends of the crossing with type and pitch. Parts are numbered by step, so A
// is part 0 and B part 1, while a model input goes by its index.
const RefusalCase kRefusalCases[] = {
    {"LinkPitch",
     {.linkPitch = qir::Pitch{1, 1, 16}},
     "from part 0 (Float32, pitch 1 1 8) to part 1 (Float32, pitch 1 1 16)"},
    {"InputHeldInFloat16",
     {.inputsHeldIn = qir::DataType::Float16},
     "from model input 0 (Float32, pitch 1 1 8) to part 1 (Float16, pitch 1 1 8)"},
};

class RefusalTest : public CoordinatorTest, public ::testing::WithParamInterface<RefusalCase> {
protected:
    RefusalTest() : CoordinatorTest(GetParam().b, {"--disable-graph-bridging"}) {}
};

TEST_P(RefusalTest, WithoutBridgingACrossingThatNeedsConversionFailsTheCompile) {
    LogCapture log;

    EXPECT_EQ(compiler.GenCompiledNetwork(TwoSteps(), false, report), Error::CreateAdapterGraphs);

    EXPECT_THAT(log.Text(),
                HasSubstr(std::string(GetParam().crossing) + ", but graph bridging is disabled"));
    // No layer got as far as the bridging target, so the refusal comes before any adapter is
    // compiled.
    EXPECT_TRUE(ScriptedTarget::Layers(kBridgingTarget).empty());
    EXPECT_FALSE(environment->HasCompiledNetwork());
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusalTest, ::testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AdapterGraphBuilderTest, LinksOfOneAdapterFollowTheirPlacesInTheProducer) {
    using Info = dla::MemoryMap::ObjectInfo;
    using Buffer = dla::MemoryMap::BufferInfo;
    const qir::Dimensions dims(1, 1, 1, 8);
    // Makes one 32-byte buffer per object, numbered from 1, so the objects passed in have to lie
    // in buffers 1 to n.
    const auto result = [&](std::map<uint64_t, Info> objects, dla::IOOpndToTensorMap io) {
        std::vector<Buffer> buffers;
        for (uint32_t id = 1; id <= objects.size(); ++id) {
            buffers.emplace_back(id, 32, dla::MemoryMap::BufferType::Temporary,
                                 dla::MemoryMap::MemoryType::DRAM, dla::AddressSpaceGroupId{},
                                 false, dla::MemoryMap::kNoHandle);
        }
        dla::MemoryMap map;
        EXPECT_TRUE(map.Organize(objects, buffers));
        return std::make_unique<dla::CompiledResult>(kTargetA, std::move(map), std::move(io));
    };
    const auto object = [&](uint32_t buffer, const dla::TensorInfoPitch& pitch) {
        return Info(32, dims, qir::DataType::Float32, qir::DataType::Float32, pitch, buffer, 0);
    };
    // The producer places link 200 before link 100; the consumer holds both padded.
    const uint64_t first = dla::kInterSubgraphKey | 200;
    const uint64_t second = dla::kInterSubgraphKey | 100;
    dla::IOOpndToTensorMap produced;
    // A record begins with the object id and the index of the compiled result: 0 for the producer
    // here, 1 for the consumer below.
    produced.GetOutputMap()[first].push_back({200, 0, 0});
    produced.GetOutputMap()[second].push_back({100, 0, 0});
    dla::IOOpndToTensorMap consumed;
    consumed.GetInputMap()[first].push_back({201, 1, 0});
    consumed.GetInputMap()[second].push_back({101, 1, 0});
    // The producer's objects have the default pitch and the consumer's have this one, so both
    // links need converting.
    const dla::TensorInfoPitch padded(16, 16, 16);
    dla::CompiledGraph graph;
    std::map<uint64_t, Info> producerObjects;
    // Link 200 lies in buffer 1 and link 100 in buffer 2. The expected order follows the buffers,
    // so an adapter that sorted its links by id would put 100 first and fail.
    producerObjects.emplace(200, object(1, dla::TensorInfoPitch()));
    producerObjects.emplace(100, object(2, dla::TensorInfoPitch()));
    std::map<uint64_t, Info> consumerObjects;
    consumerObjects.emplace(201, object(1, padded));
    consumerObjects.emplace(101, object(2, padded));
    graph.AddCompiledResult(result(std::move(producerObjects), std::move(produced)));
    graph.AddCompiledResult(result(std::move(consumerObjects), std::move(consumed)));
    const qir::Context context;
    const auto module = qir::Module::Create(context);
    // Adapters come after the entry graph, as in the coordinating pass.
    module->CreateGraph();
    const compiler::CompilerOptions options;

    const auto adapters = compiler::AdapterGraphBuilder(*module, options, graph).Build();

    ASSERT_TRUE(adapters.has_value());
    // Both links run from result 0 to result 1, so they share one edge and one adapter.
    ASSERT_EQ(adapters->size(), 1u);
    const qir::Graph& adapter = *adapters->at(Edge(0, 1, Edge::kLink));
    std::vector<uint64_t> links;
    for (const qir::Input* input : adapter.GetInputs()) {
        links.push_back(input->GetLink().mLinkId);
    }
    EXPECT_THAT(links, ElementsAre(first, second));
}

TEST(EdgeTest, AnEdgeRoundTripsThroughItsKey) {
    const Edge edge(3, 5, Edge::kLink);
    const Edge::Key key = edge.Encode();

    // The key holds the first end from bit 72 up, the second end in bits 8 to 71 and the kind in
    // the low 8 bits, where kLink is 0.
    EXPECT_EQ((key >> 72).to_ullong(), 3u);
    // After the shift the first end still stands above bit 63. The mask of 64 ones removes it, as
    // to_ullong throws when the value does not fit.
    EXPECT_EQ(((key >> 8) & Edge::Key(~uint64_t{0})).to_ullong(), 5u);
    EXPECT_EQ((key & Edge::Key(0xFF)).to_ullong(), 0u);
    EXPECT_EQ(Edge(key), edge);
    // Ends that use the full 64 bits would lose their top bits, or run into the neighbouring
    // field, if a field were too narrow.
    const Edge high(~uint64_t{0}, uint64_t{1} << 63, Edge::kModelOutput);
    EXPECT_EQ(Edge(high.Encode()), high);
}

TEST(ConversionScheduleTest, InputGraphsGoFirstLinkGraphsAfterTheirProducerOutputGraphsLast) {
    using Slot = compiler::ConversionGraphBuilder::Slot;
    // The input edge stands third and a link of result 0 stands last, so the schedule cannot
    // simply follow this list.
    const std::vector<Edge> edges = {Edge(0, 2, Edge::kLink), Edge(1, 2, Edge::kLink),
                                     Edge(0, 0, Edge::kModelInput), Edge(2, 0, Edge::kModelOutput),
                                     Edge(0, 1, Edge::kLink)};

    const std::vector<Slot> slots = compiler::ConversionGraphBuilder::Schedule(3, edges);

    // A slot is either an edge, standing for its adapter, or a plain index, standing for a
    // compiled result. Links of one producer keep the order of the list above: (0, 2) stays before
    // (0, 1) and is not sorted by consumer.
    const std::vector<Slot> expected = {Edge(0, 0, Edge::kModelInput),
                                        size_t{0},
                                        Edge(0, 2, Edge::kLink),
                                        Edge(0, 1, Edge::kLink),
                                        size_t{1},
                                        Edge(1, 2, Edge::kLink),
                                        size_t{2},
                                        Edge(2, 0, Edge::kModelOutput)};
    EXPECT_EQ(slots, expected);
}

TEST(ConversionScheduleTest, ReKeyingMovesRecordsUnlessTheNewKeyIsTaken) {
    using compiler::ConversionGraphBuilder;
    // The flag or'ed into the id marks a key as a link; the plain keys 4 and 5 below are not
    // links.
    const uint64_t link = dla::kInterSubgraphKey | 9;
    dla::IOOpndToTensorMap::MapType side;
    side[4] = {{4, 0, 0}};
    side[link] = {{9, 0, 0}};
    side[5] = {{9, 0, 0}};

    // There is no key 7, so nothing can be moved.
    EXPECT_FALSE(ConversionGraphBuilder::UpdateIOLink(side, 7, 11));
    // The new key is given as a bare 11, and the function adds the link flag itself, as the lookup
    // at the end shows.
    EXPECT_TRUE(ConversionGraphBuilder::UpdateIOLink(side, 4, 11));
    // A model output that is also a link keeps the link's records only.
    EXPECT_FALSE(ConversionGraphBuilder::UpdateIOLink(side, 5, 9));

    // Of the three entries, 4 moved to link 11, 9 stayed, and 5 was removed even though its call
    // returned false. A false result therefore does not mean that the map is unchanged.
    EXPECT_EQ(side.size(), 2u);
    EXPECT_EQ(side.at(dla::kInterSubgraphKey | 11).front().mId, 4u);
    EXPECT_EQ(side.at(link).size(), 1u);
}

TEST(BridgingPitchTest, ValidStridesGiveTheirPitchOthersTheNaturalOne) {
    using compiler::GraphBridging;
    // The natural pitch takes the second last, the third last and the last extent, in that order:
    // 3, 5, 7 gives 5 3 7, and 1, 2, 3, 4 gives 3 2 4.
    const qir::Dimensions dims({3, 5, 7});

    EXPECT_EQ(GraphBridging::DlaPitchToQirPitch(dla::TensorInfoPitch(), dims),
              (qir::Pitch{5, 3, 7}));
    // The pitch comes from dividing neighbouring strides: 96 / 16 = 6 and 384 / 96 = 4, with 16
    // taken as it is. Each is at least the natural 5, 3 and 7, so the strides are valid.
    EXPECT_EQ(GraphBridging::DlaPitchToQirPitch(dla::TensorInfoPitch(16 * 6, 16 * 6 * 4, 16), dims),
              (qir::Pitch{6, 4, 16}));
    EXPECT_EQ(GraphBridging::DimsToQirPitch(qir::Dimensions(1, 2, 3, 4)), (qir::Pitch{3, 2, 4}));
}

TEST(TransferCostTest, EntriesCostTheirBytesAtFortyInL1AndEightOutside) {
    // Exists only so that the entries can point to a step with a state; its error is never read.
    compiler::CompilationProgress step = [&]() -> compiler::CompilationProgress {
        co_yield {};
        co_return Error::Internal;
    }();
    const compiler::Activation big(compiler::TensorCategory::Temporary, 400, qir::Dimensions({100}),
                                   qir::DataType::Float32, qir::DataType::Float32,
                                   dla::TensorInfoPitch());
    const compiler::Activation small(compiler::TensorCategory::Temporary, 80, qir::Dimensions({20}),
                                     qir::DataType::Float32, qir::DataType::Float32,
                                     dla::TensorInfoPitch());
    // The number after the step is the id under which the size map below finds an entry's measured
    // transfers.
    const compiler::GlobalBufferAllocation::OldTensorEntry kept{&step, 1, &big};
    const compiler::GlobalBufferAllocation::OldTensorEntry dropped{&step, 2, &small};
    using compiler::GlobalBufferAllocation;

    // The kept entry costs 400 / 40 = 10 and the dropped one 80 / 8 = 10; the 2 passed last
    // doubles the sum of 20 to 40.
    EXPECT_DOUBLE_EQ(GlobalBufferAllocation::TransferCost({&kept}, {&dropped}, 2), 40.0);

    // Measured transfers replace the sizes; an entry never measured moves nothing.
    qir::TransferSizeMap sizes;
    sizes.AddReadSize(1, 800);
    sizes.AddWriteSize(1, 400);
    step.GetState()->SetTransferSizeMap(sizes);
    // Reads and writes add up to 800 + 400 = 1200 bytes, and 1200 / 40 = 30. Entry 2 has no
    // measurement, so its 80 bytes no longer count.
    EXPECT_DOUBLE_EQ(GlobalBufferAllocation::TransferCost({&kept}, {&dropped}, 1), 30.0);
}

}  // namespace
}  // namespace qavren::test
