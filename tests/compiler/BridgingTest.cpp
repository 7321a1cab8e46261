#include <gmock/gmock.h>

#include <algorithm>
#include <sstream>
#include <tuple>

#include "qavren/compiler/CompiledNetworkBuilder.h"
#include "qavren/compiler/CompilerBase.h"
#include "qavren/compiler/ExecutionPlan.h"
#include "qavren/dla/Validate.h"
#include "tests/compiler/CompileFixture.h"
#include "tests/support/LogCapture.h"

namespace qavren::test {
namespace {

using compiler::Error;
using compiler::ExecutionPlan;
using compiler::ExecutionStep;
using compiler::TargetId;
using Kind = qir::Layer::Kind;
using MemoryType = dla::MemoryMap::MemoryType;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

/// Channels padded from 8 to 16.
constexpr qir::Pitch kPadded{1, 1, 16};

/// Pausing steps of a hand-cut entry graph over model inputs x and y: step 0 on A computes the
/// link s = x + y, step 1 on B computes output 0 = s + x, step 2 on A computes output 1 = s + y.
class BridgingTest : public ::testing::Test, public CompileFixture {
protected:
    explicit BridgingTest(TargetScript b = {}, std::vector<std::string> args = {})
        : CompileFixture({.pauses = true}, Pausing(std::move(b)), std::move(args)) {
        options.l1SizeBytes = 64 * 1024;
        ScriptBridgingTarget(options);
        for (const TargetId::Kind kind : {kTargetA, kTargetB, kBridgingTarget}) {
            ScriptedTarget::Layers(kind).clear();
        }
    }

    static TargetScript Pausing(TargetScript script) {
        script.pauses = true;
        return script;
    }

    ExecutionPlan ThreeSteps(uint8_t groupOfB = 0) {
        qir::Graph& entry = *module->CreateGraph();
        entry.CreateInput(Floats(), 0, true);
        entry.CreateInput(Floats(), 1, true);
        ExecutionPlan plan(*module);

        qir::Graph& first = *module->CreateGraph();
        qir::LayerBuilder firstBuilder(first);
        qir::Tensor* const x = first.CreateInput(Floats(), 0, true);
        qir::Tensor* const y = first.CreateInput(Floats(), 1, true);
        link = firstBuilder.CreateElementWiseAdd(Floats(), x, y)->GetResult(0);
        firstBuilder.SetOutput(link, link->GetId(), false);

        const auto consumer = [&](uint64_t other, uint64_t output) -> qir::Graph& {
            qir::Graph& graph = *module->CreateGraph();
            qir::LayerBuilder builder(graph);
            qir::Tensor* const linked = graph.CreateInput(Floats(), link->GetId(), false);
            qir::Tensor* const input = graph.CreateInput(Floats(), other, true);
            builder.SetOutput(builder.CreateElementWiseAdd(Floats(), linked, input)->GetResult(0),
                              output, true);
            linkReaders.push_back(linked->GetId());
            return graph;
        };
        qir::Graph& second = consumer(0, 0);
        qir::Graph& third = consumer(1, 1);

        plan.Insert(0, ExecutionStep(0, &first, "NEON", kTargetA));
        ExecutionStep onB(1, &second, "VPU", kTargetB);
        onB.deviceGroupId = groupOfB;
        plan.Insert(0, std::move(onB));
        plan.Insert(0, ExecutionStep(2, &third, "NEON", kTargetA));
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

    /// Whether any result placed an object in L1.
    bool UsesL1() const {
        for (const auto& result : Compiled().GetCompiledResults()) {
            for (const dla::MemoryMap::BufferInfo& buffer : result->GetMemoryMap().GetBuffers()) {
                if (buffer.memoryAffinity == MemoryType::L1) {
                    return true;
                }
            }
        }
        return false;
    }

    static std::vector<float> Sum(const std::vector<float>& a, const std::vector<float>& b,
                                  const std::vector<float>& c) {
        std::vector<float> values;
        for (uint32_t k = 0; k < kElements; ++k) {
            values.push_back(a[k] + b[k] + c[k]);
        }
        return values;
    }

    qir::Tensor* link = nullptr;
    /// The tensors of steps 1 and 2 that read the link.
    std::vector<uint64_t> linkReaders;
    compiler::CompilerBase compiler{*environment, optimizer};
    std::ostringstream report;
};

TEST_F(BridgingTest, WithoutMismatchesALinkGetsOneL1PlaceInItsProducerAndBothConsumers) {
    ASSERT_EQ(compiler.GenCompiledNetwork(ThreeSteps(), false, report), Error::Success);

    EXPECT_THAT(Kinds(), ElementsAre(kTargetA, kTargetB, kTargetA));
    const auto& results = Compiled().GetCompiledResults();
    const std::vector<std::pair<size_t, uint64_t>> holders = {
        {0, link->GetId()}, {1, linkReaders[0]}, {2, linkReaders[1]}};
    std::vector<std::pair<uint64_t, uint64_t>> places;
    for (const auto& [position, id] : holders) {
        const dla::MemoryMap& map = results[position]->GetMemoryMap();
        ASSERT_NE(map.QueryObject(id), nullptr);
        EXPECT_EQ(map.QueryBufferInfo(id)->memoryAffinity, MemoryType::L1);
        places.emplace_back(map.QueryObject(id)->offsetInBuffer, map.QueryObject(id)->objSize);
    }
    EXPECT_EQ(places[1], places[0]);
    EXPECT_EQ(places[2], places[0]);

    const std::vector<float> x = InputValues(0);
    const std::vector<float> y = InputValues(1);
    EXPECT_THAT(RunInference(2, 2), ElementsAre(Sum(x, y, x), Sum(x, y, y)));
}

struct AllocationCase {
    const char* name;
    std::vector<std::string> args;
    uint8_t groupOfB;
};

class GlobalAllocationSkipTest : public BridgingTest,
                                 public ::testing::WithParamInterface<AllocationCase> {
protected:
    GlobalAllocationSkipTest() : BridgingTest({}, GetParam().args) {}
};

TEST_P(GlobalAllocationSkipTest, StepsMapTheirOwnBuffersAndStillRun) {
    ASSERT_EQ(compiler.GenCompiledNetwork(ThreeSteps(GetParam().groupOfB), false, report),
              Error::Success);

    EXPECT_THAT(Kinds(), ElementsAre(kTargetA, kTargetB, kTargetA));
    EXPECT_FALSE(UsesL1());
    const std::vector<float> x = InputValues(0);
    const std::vector<float> y = InputValues(1);
    EXPECT_THAT(RunInference(2, 2), ElementsAre(Sum(x, y, x), Sum(x, y, y)));
}

INSTANTIATE_TEST_SUITE_P(Cases, GlobalAllocationSkipTest,
                         ::testing::Values(AllocationCase{"DisabledByOption", {"--disable-gba"}, 0},
                                           AllocationCase{"BridgingSkippedForDeviceGroups", {}, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

class LinkMismatchTest : public BridgingTest {
protected:
    LinkMismatchTest() : BridgingTest({.linkPitch = kPadded}) {}
};

TEST_F(LinkMismatchTest, APitchMismatchPutsOneBridgingStepRightAfterTheProducer) {
    ExecutionPlan plan = ThreeSteps();
    // A group that every step shares goes to the bridging step too; adapters made after
    // assembly would have none.
    for (ExecutionStep& step : plan.GetExecutionSteps(0)) {
        step.deviceGroupId = 5;
    }

    ASSERT_EQ(compiler.GenCompiledNetwork(plan, false, report), Error::Success);

    EXPECT_THAT(Kinds(), ElementsAre(kTargetA, kBridgingTarget, kTargetB, kTargetA));
    const auto& results = Compiled().GetCompiledResults();
    EXPECT_EQ(results[1]->GetHeader() >> 16 & 0xFF, 5u);
    EXPECT_THAT(ScriptedTarget::Layers(kBridgingTarget),
                ElementsAre(ElementsAre(Kind::RelayoutLayer, Kind::OutputLayer)));
    // B reads what the bridging step writes; the other consumer still reads the producer.
    const auto [producers, consumers] = Compiled().GetInterSubgraphEdges();
    std::vector<std::pair<uint32_t, uint32_t>> edges;
    for (const auto& [key, readers] : consumers) {
        for (const dla::IOTensorInfo* reader : readers) {
            edges.emplace_back(producers.at(key)->mCompiledResultIdx, reader->mCompiledResultIdx);
        }
    }
    std::sort(edges.begin(), edges.end());
    EXPECT_THAT(edges, ElementsAre(std::pair(0u, 1u), std::pair(0u, 3u), std::pair(1u, 2u)));
    // A bridging step never pauses, so global allocation does not run.
    EXPECT_FALSE(UsesL1());
}

struct InputCase {
    const char* name;
    std::vector<std::string> args;
    bool suppressed;
};

class ModelInputTest : public BridgingTest, public ::testing::WithParamInterface<InputCase> {
protected:
    ModelInputTest() : BridgingTest({.inputsHeldIn = qir::DataType::Float16}, GetParam().args) {}
};

TEST_P(ModelInputTest, AnInputHeldInAnotherTypeGetsACastingStepInFront) {
    ASSERT_EQ(compiler.GenCompiledNetwork(ThreeSteps(), false, report), Error::Success);

    if (GetParam().suppressed) {
        EXPECT_THAT(Kinds(), ElementsAre(kTargetA, kTargetB, kTargetA));
        EXPECT_THAT(ScriptedTarget::Layers(kBridgingTarget), ElementsAre());
        return;
    }
    EXPECT_THAT(Kinds(), ElementsAre(kBridgingTarget, kTargetA, kTargetB, kTargetA));
    EXPECT_THAT(ScriptedTarget::Layers(kBridgingTarget),
                ElementsAre(ElementsAre(Kind::CastLayer, Kind::RelayoutLayer, Kind::OutputLayer)));
    // Model input 0 now reaches B through the bridging step's output.
    const auto& results = Compiled().GetCompiledResults();
    const dla::IOOpndToTensorMap& bridge = results[0]->GetIOMap();
    ASSERT_EQ(bridge.GetOutputMap().size(), 1u);
    const uint64_t key = bridge.GetOutputMap().begin()->first;
    EXPECT_FALSE(dla::IsFrontendKey(key));
    EXPECT_TRUE(results[2]->GetIOMap().GetInputMap().contains(key));
    EXPECT_FALSE(results[2]->GetIOMap().GetInputMap().contains(0));
    std::vector<uint32_t> readers;
    for (const dla::IOTensorInfo& record : Compiled().GetIOMap().GetInputMap().mData[0]) {
        readers.push_back(record.mCompiledResultIdx);
    }
    EXPECT_THAT(readers, ElementsAre(0u, 1u));
}

INSTANTIATE_TEST_SUITE_P(Cases, ModelInputTest,
                         ::testing::Values(InputCase{"Converted", {}, false},
                                           InputCase{"Suppressed", {"--suppress-input"}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

class EmptyProgressTest : public BridgingTest {
protected:
    EmptyProgressTest() : BridgingTest({.outcome = TargetScript::Outcome::EmptyProgress}) {}
};

TEST_F(EmptyProgressTest, ATargetGivingAnEmptyProgressFailsTheCompile) {
    LogCapture log;

    EXPECT_EQ(compiler.GenCompiledNetwork(ThreeSteps(), false, report), Error::TargetCodeGen);

    EXPECT_THAT(log.Text(), HasSubstr("Fail to emit native code for VPU"));
    EXPECT_FALSE(environment->HasCompiledNetwork());
}

/// What a compiled graph looks like without its tensor ids: per result its target and the
/// places of its objects, in an order of their own.
using Description =
    std::vector<std::pair<TargetId::Kind, std::vector<std::tuple<int, uint64_t, uint64_t, int>>>>;

Description Describe(const dla::CompiledGraph& graph) {
    Description description;
    for (const auto& result : graph.GetCompiledResults()) {
        const dla::MemoryMap& map = result->GetMemoryMap();
        std::vector<std::tuple<int, uint64_t, uint64_t, int>> objects;
        for (const dla::MemoryObject& object : map.GetObjects()) {
            objects.emplace_back(
                static_cast<int>(map.QueryBufferInfo(object.objId)->memoryAffinity),
                object.offsetInBuffer, object.objSize, object.objRawDataType.GetValue());
        }
        std::sort(objects.begin(), objects.end());
        description.emplace_back(result->GetTargetKind(), std::move(objects));
    }
    return description;
}

class RepeatTest : public ::testing::TestWithParam<TargetScript> {};

TEST_P(RepeatTest, TheSameModuleGivesTheSamePlanAndLayoutOnEveryRun) {
    std::vector<Description> runs;
    for (int run = 0; run < 3; ++run) {
        class Run : public BridgingTest {
        public:
            explicit Run(TargetScript b) : BridgingTest(std::move(b)) {}
            void TestBody() override {}
            Description Compile() {
                EXPECT_EQ(compiler.GenCompiledNetwork(ThreeSteps(), false, report), Error::Success);
                return Describe(Compiled());
            }
        };
        Run fixture(GetParam());
        runs.push_back(fixture.Compile());
    }
    EXPECT_EQ(runs[1], runs[0]);
    EXPECT_EQ(runs[2], runs[0]);
}

INSTANTIATE_TEST_SUITE_P(Scripts, RepeatTest,
                         ::testing::Values(TargetScript{},
                                           TargetScript{.linkPitch = kPadded,
                                                        .inputsHeldIn = qir::DataType::Float16}));

}  // namespace
}  // namespace qavren::test
