/*
 * Drives whole compiles of a three-step plan split over two scripted targets, and checks what
 * happens to the link tensor between the steps. ThreeSteps builds the plan, GenCompiledNetwork
 * compiles it, and the tests then inspect the compiled results in step order, several of them also
 * running inference to compare numbers. The fixtures vary only what target B's script asks for,
 * the command-line arguments or the device groups, so a changed step list or memory place can be
 * traced to that one difference. A second fixture skips compilation and feeds hand-made records
 * straight to global buffer allocation, to check how two steps' tensors, accesses and hints are
 * merged. The last tests repeat a compile and compare descriptions that leave out tensor ids.
 */
#include <gmock/gmock.h>

#include <algorithm>
#include <sstream>
#include <tuple>

#include "qavren/compiler/CompiledNetworkBuilder.h"
#include "qavren/compiler/CompilerBase.h"
#include "qavren/compiler/ExecutionPlan.h"
#include "qavren/compiler/GlobalBufferAllocation.h"
#include "qavren/compiler/GlobalOptimization.h"
#include "qavren/dla/Validate.h"
#include "tests/compiler/CompileFixture.h"
#include "tests/support/LogCapture.h"

namespace qavren::test {
namespace {

using compiler::AccessRecord;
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
    // Target A pauses in every test built on this fixture. Target B takes the caller's script, but
    // Pausing forces its pause flag on, so a derived fixture can set a pitch, a type or an outcome
    // without having to remember the flag.
    explicit BridgingTest(TargetScript b = {}, std::vector<std::string> args = {})
        : CompileFixture({.pauses = true}, Pausing(std::move(b)), std::move(args)) {
        options.l1SizeBytes = 64 * 1024;
        ScriptBridgingTarget(options);
        // The layer lists are reached through a static call and outlive a fixture. Tests compare
        // them whole, so entries left by an earlier fixture in the same process would break the
        // match.
        for (const TargetId::Kind kind : {kTargetA, kTargetB, kBridgingTarget}) {
            ScriptedTarget::Layers(kind).clear();
        }
    }

    static TargetScript Pausing(TargetScript script) {
        script.pauses = true;
        return script;
    }

    // Builds the plan and, as a side effect, sets link and appends to linkReaders. Call it once
    // per fixture: a second call would append two more readers behind the first two and leave link
    // pointing at the newer tensor. Passing groupOfB = 7 changes the device group of step 1 alone;
    // steps 0 and 2 keep their default.
    ExecutionPlan ThreeSteps(uint8_t groupOfB = 0) {
        qir::Graph& entry = *module->CreateGraph();
        entry.CreateInput(Floats(), 0, true);
        entry.CreateInput(Floats(), 1, true);
        ExecutionPlan plan(*module);
        const LinkStep first = SumStep();
        link = first.link;
        const auto consumer = [&](uint64_t other, uint64_t output) -> qir::Graph& {
            qir::Graph& graph = LinkReaderStep(*link, other, output);
            // LinkReaderStep creates the link input before the model input, so index 0 is the
            // tensor that reads the link. Swapping those two calls there would record the wrong id
            // here.
            linkReaders.push_back(graph.GetInputs()[0]->GetId());
            return graph;
        };
        // The order of these two calls fixes the order of linkReaders: entry 0 belongs to step 1
        // and entry 1 to step 2.
        qir::Graph& second = consumer(0, 0);
        qir::Graph& third = consumer(1, 1);

        plan.Insert(0, ExecutionStep(0, first.graph, "NEON", kTargetA));
        ExecutionStep onB(1, &second, "VPU", kTargetB);
        onB.deviceGroupId = groupOfB;
        plan.Insert(0, std::move(onB));
        plan.Insert(0, ExecutionStep(2, &third, "NEON", kTargetA));
        return plan;
    }

    // Call this only after a successful compile; a failed one can leave the environment without a
    // compiled network, as EmptyProgressTest checks.
    const dla::CompiledGraph& Compiled() const {
        return environment->GetCompiledNetwork()->GetEntryGraph();
    }

    // Lists the target of each result in compiled order. An inserted bridging step takes a
    // position of its own and shifts the results behind it, which is why the tests check this list
    // before they index into the results.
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

    // Adds in the same order as the graphs: first the link a + b, then c. For k = 1 the inputs are
    // 1.25 and 2.25, so the link is 3.5, output 0 is 4.75 and output 1 is 5.75. Quarters like
    // these are exact in binary floating point, so results can be compared for equality.
    static std::vector<float> Sum(const std::vector<float>& a, const std::vector<float>& b,
                                  const std::vector<float>& c) {
        std::vector<float> values;
        for (uint32_t k = 0; k < kElements; ++k) {
            values.push_back(a[k] + b[k] + c[k]);
        }
        return values;
    }

    // Null until ThreeSteps runs. Points at the tensor in the producer's graph, which belongs to
    // the module and not to this fixture.
    qir::Tensor* link = nullptr;
    /// The tensors of steps 1 and 2 that read the link.
    std::vector<uint64_t> linkReaders;
    // Base classes are constructed before members, so the environment made by the CompileFixture
    // constructor already exists when it is dereferenced here.
    compiler::CompilerBase compiler{*environment, optimizer};
    std::ostringstream report;
};

TEST_F(BridgingTest, WithoutMismatchesALinkGetsOneL1PlaceInItsProducerAndBothConsumers) {
    ASSERT_EQ(compiler.GenCompiledNetwork(ThreeSteps(), false, report), Error::Success);

    EXPECT_THAT(Kinds(), ElementsAre(kTargetA, kTargetB, kTargetA));
    const auto& results = Compiled().GetCompiledResults();
    // The link has a different tensor id in each step, so every result has to be asked with its
    // own: the producer with link, the consumers with the ids of their graph inputs.
    const std::vector<std::pair<size_t, uint64_t>> holders = {
        {0, link->GetId()}, {1, linkReaders[0]}, {2, linkReaders[1]}};
    std::vector<std::pair<uint64_t, uint64_t>> places;
    for (const auto& [position, id] : holders) {
        const dla::MemoryMap& map = results[position]->GetMemoryMap();
        // Stops the test before the lines below dereference a null object.
        ASSERT_NE(map.QueryObject(id), nullptr);
        EXPECT_EQ(map.QueryBufferInfo(id)->memoryAffinity, MemoryType::L1);
        places.emplace_back(map.QueryObject(id)->offsetInBuffer, map.QueryObject(id)->objSize);
    }
    // Equal offset and size in L1 mean that the consumers read the bytes where the producer left
    // them, with no copy between the steps.
    EXPECT_EQ(places[1], places[0]);
    EXPECT_EQ(places[2], places[0]);

    const std::vector<float> x = InputValues(0);
    const std::vector<float> y = InputValues(1);
    // RunInference returns an empty list when the run fails, so this match also catches a failed
    // run and not just wrong numbers.
    EXPECT_THAT(RunInference(2, 2), ElementsAre(Sum(x, y, x), Sum(x, y, y)));
}

// One reason for global allocation to be skipped: extra arguments, a device group for step 1, or
// both. The name becomes part of the test name, so it must be unique and purely alphanumeric.
struct AllocationCase {
    const char* name;
    std::vector<std::string> args;
    uint8_t groupOfB;
};

// The arguments have to go through the constructor because the environment parses them while
// CompileFixture is being constructed. The device group can wait until the test body builds its
// plan.
class GlobalAllocationSkipTest : public BridgingTest,
                                 public ::testing::WithParamInterface<AllocationCase> {
protected:
    GlobalAllocationSkipTest() : BridgingTest({}, GetParam().args) {}
};

TEST_P(GlobalAllocationSkipTest, StepsMapTheirOwnBuffersAndStillRun) {
    ASSERT_EQ(compiler.GenCompiledNetwork(ThreeSteps(GetParam().groupOfB), false, report),
              Error::Success);

    EXPECT_THAT(Kinds(), ElementsAre(kTargetA, kTargetB, kTargetA));
    // The fixture offers 64 KiB of L1, so an object placed there would show that global allocation
    // ran. The outputs below must equal those of the run that shares L1: skipping changes
    // placement, not results.
    EXPECT_FALSE(UsesL1());
    const std::vector<float> x = InputValues(0);
    const std::vector<float> y = InputValues(1);
    EXPECT_THAT(RunInference(2, 2), ElementsAre(Sum(x, y, x), Sum(x, y, y)));
}

INSTANTIATE_TEST_SUITE_P(Cases, GlobalAllocationSkipTest,
                         ::testing::Values(AllocationCase{"DisabledByOption", {"--disable-gba"}, 0},
                                           AllocationCase{"BridgingSkippedForDeviceGroups", {}, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

// Only target B asks for the padded pitch. The link therefore mismatches at step 1, while step 2
// on target A can still read it as produced.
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
    // The device group sits in bits 16 to 23 of the header: 5 is stored as 0x50000, and the shift
    // and mask bring back 5. The shift binds tighter than the mask, so no parentheses are needed.
    EXPECT_EQ(results[1]->GetHeader() >> 16 & 0xFF, 5u);
    EXPECT_THAT(ScriptedTarget::Layers(kBridgingTarget),
                ElementsAre(ElementsAre(Kind::RelayoutLayer, Kind::OutputLayer)));
    // B reads what the bridging step writes; the other consumer still reads the producer.
    const auto [producers, consumers] = Compiled().GetInterSubgraphEdges();
    // Pairs of result indices, writer first. Results 0 to 3 are A, the bridging step, B and A, so
    // 0 to 1 and 1 to 2 form the detour through the bridging step, and 0 to 3 is the direct read.
    std::vector<std::pair<uint32_t, uint32_t>> edges;
    for (const auto& [key, readers] : consumers) {
        for (const dla::IOTensorInfo* reader : readers) {
            // Looking up the producer with at() throws if a consumer's key has no writer, so a
            // dangling link cannot go unnoticed.
            edges.emplace_back(producers.at(key)->mCompiledResultIdx, reader->mCompiledResultIdx);
        }
    }
    // Sorting makes the comparison independent of the order in which the edge map is walked.
    std::sort(edges.begin(), edges.end());
    EXPECT_THAT(edges, ElementsAre(std::pair(0u, 1u), std::pair(0u, 3u), std::pair(1u, 2u)));
    // A bridging step never pauses, so global allocation does not run.
    EXPECT_FALSE(UsesL1());
}

// One way of compiling with a mismatched input type. The suppressed flag must agree with the
// arguments: it selects which plan the test expects.
struct InputCase {
    const char* name;
    std::vector<std::string> args;
    bool suppressed;
};

class ModelInputTest : public BridgingTest, public ::testing::WithParamInterface<InputCase> {
protected:
    // Target B alone holds its inputs as Float16. Step 0 on target A also reads model input 0 and
    // must keep reading it directly.
    ModelInputTest() : BridgingTest({.inputsHeldIn = qir::DataType::Float16}, GetParam().args) {}
};

TEST_P(ModelInputTest, AnInputHeldInAnotherTypeGetsACastingStepInFront) {
    ASSERT_EQ(compiler.GenCompiledNetwork(ThreeSteps(), false, report), Error::Success);

    if (GetParam().suppressed) {
        EXPECT_THAT(Kinds(), ElementsAre(kTargetA, kTargetB, kTargetA));
        EXPECT_THAT(ScriptedTarget::Layers(kBridgingTarget), ElementsAre());
        // Without a bridging step the results keep their plain positions, and the indices used
        // below would point at the wrong steps.
        return;
    }
    EXPECT_THAT(Kinds(), ElementsAre(kBridgingTarget, kTargetA, kTargetB, kTargetA));
    EXPECT_THAT(ScriptedTarget::Layers(kBridgingTarget),
                ElementsAre(ElementsAre(Kind::CastLayer, Kind::RelayoutLayer, Kind::OutputLayer)));
    // Model input 0 now reaches B through the bridging step's output.
    const auto& results = Compiled().GetCompiledResults();
    const dla::IOOpndToTensorMap& bridge = results[0]->GetIOMap();
    ASSERT_EQ(bridge.GetOutputMap().size(), 1u);
    // The size check above guarantees exactly one entry, so begin() is valid and is the only
    // output.
    const uint64_t key = bridge.GetOutputMap().begin()->first;
    EXPECT_FALSE(dla::IsFrontendKey(key));
    // The bridging step is result 0, which moves step 0 to result 1 and B to result 2. B must take
    // the bridging step's key and must no longer list key 0, the model input itself.
    EXPECT_TRUE(results[2]->GetIOMap().GetInputMap().contains(key));
    EXPECT_FALSE(results[2]->GetIOMap().GetInputMap().contains(0));
    std::vector<uint32_t> readers;
    for (const dla::IOTensorInfo& record : Compiled().GetIOMap().GetInputMap().mData[0]) {
        readers.push_back(record.mCompiledResultIdx);
    }
    // Model input 0 is read by the bridging step and by step 0. B would appear here as 2 if it
    // still read the original input.
    EXPECT_THAT(readers, ElementsAre(0u, 1u));
}

INSTANTIATE_TEST_SUITE_P(Cases, ModelInputTest,
                         ::testing::Values(InputCase{"Converted", {}, false},
                                           InputCase{"Suppressed", {"--suppress-input"}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Target B still pauses by its script, but its outcome is an empty progress. Target A is scripted
// normally, so the failure comes from step 1, after step 0 in the plan.
class EmptyProgressTest : public BridgingTest {
protected:
    EmptyProgressTest() : BridgingTest({.outcome = TargetScript::Outcome::EmptyProgress}) {}
};

TEST_F(EmptyProgressTest, ATargetGivingAnEmptyProgressFailsTheCompile) {
    // Has to exist before the compile starts in order to catch the message it logs.
    LogCapture log;

    EXPECT_EQ(compiler.GenCompiledNetwork(ThreeSteps(), false, report), Error::TargetCodeGen);

    // VPU is the backend name ThreeSteps gives to the step on target B, so the message names the
    // step that failed.
    EXPECT_THAT(log.Text(), HasSubstr("Fail to emit native code for VPU"));
    EXPECT_FALSE(environment->HasCompiledNetwork());
}

/// Two paused steps over hand-made records. P reads model input 0 (tensor 10) and a constant
/// (12) and writes the link 11 in its first sequence, and reads 10, then 11, in its second, whose
/// second command comes after the first sequence's command. C reads the link as 20 and writes
/// model output 0 (21).
class UnifiedRecordsTest : public ::testing::Test, public CompileFixture {
protected:
    // The flag bit keeps link keys apart from model input and output numbers. P lists this key as
    // an output and C lists it as an input; the shared key, not the tensor ids 11 and 20, is what
    // joins the two.
    static constexpr uint64_t kLink = dla::kInterSubgraphKey | 11;

    UnifiedRecordsTest() {
        compiler::CompilationState& p = Step();
        p.SetIOMap(IOMap({{0, 10}}, {{kLink, 11}}));
        p.SetTensorRecord(Record({{10, TensorCategory::Input, 32},
                                  {11, TensorCategory::Temporary, 32},
                                  {12, TensorCategory::Static, 16}}));
        AccessRecord pAccesses;
        pAccesses.AddSequence();
        pAccesses.AddSequence();
        Command(pAccesses, 0, {10, 12}, {11});
        Command(pAccesses, 1, {10}, {});
        Command(pAccesses, 1, {11}, {});
        pAccesses.Order(0, 0, 1, 1);
        p.SetAccessRecord(std::move(pAccesses));
        // This hint and the one C gives for tensor 20 concern the same link but name different
        // memory, so the merged table shows which of them was kept.
        p.SetMemoryHintTable({{11, {.memType = MemoryType::DRAM}}});

        compiler::CompilationState& c = Step();
        c.SetIOMap(IOMap({{kLink, 20}}, {{0, 21}}));
        c.SetTensorRecord(
            Record({{20, TensorCategory::Input, 32}, {21, TensorCategory::Output, 48}}));
        AccessRecord cAccesses;
        cAccesses.AddSequence();
        Command(cAccesses, 0, {20}, {21});
        c.SetAccessRecord(std::move(cAccesses));
        c.SetMemoryHintTable({{20, {.memType = MemoryType::L1, .offset = 64, .size = 32}}});
    }

    using TensorCategory = compiler::TensorCategory;
    // Record uses size both as the byte count and as the single dimension of a UInt8 shape, so a
    // tensor of size 32 has 32 one-byte elements.
    struct Tensor {
        uint64_t id;
        TensorCategory category;
        uint64_t size;
    };

    // Appends a step whose coroutine yields once and returns its state for the caller to fill.
    // Nothing here resumes it; running past the yield would end in Error::Internal. The lambda
    // captures nothing, which matters because the closure dies with this statement while the
    // coroutine frame lives on.
    compiler::CompilationState& Step() {
        progresses.push_back([]() -> compiler::CompilationProgress {
            co_yield {};
            co_return Error::Internal;
        }());
        return *progresses.back().GetState();
    }

    static dla::IOOpndToTensorMap IOMap(std::vector<std::pair<uint64_t, uint64_t>> inputs,
                                        std::vector<std::pair<uint64_t, uint64_t>> outputs) {
        dla::IOOpndToTensorMap map;
        for (const auto& [key, id] : inputs) {
            map.GetInputMap()[key].push_back({id, 0, 0});
        }
        for (const auto& [key, id] : outputs) {
            map.GetOutputMap()[key].push_back({id, 0, 0});
        }
        return map;
    }

    static compiler::TensorRecord Record(const std::vector<Tensor>& tensors) {
        compiler::TensorRecord record;
        for (const Tensor& tensor : tensors) {
            auto activation = std::make_unique<compiler::Activation>(
                tensor.category, tensor.size, qir::Dimensions({static_cast<uint32_t>(tensor.size)}),
                qir::DataType::UInt8, qir::DataType::UInt8, dla::TensorInfoPitch());
            record.Add(tensor.id, activation);
        }
        return record;
    }

    // A command's index is its position among the calls for the same sequence. The order set in
    // the constructor names commands by these indices, so calls for one sequence must not be
    // swapped.
    static void Command(AccessRecord& record, uint32_t sequence, std::vector<uint64_t> reads,
                        std::vector<uint64_t> writes) {
        AccessRecord::CommandAccess& command = record.AddCommand(sequence);
        command.reads = std::move(reads);
        command.writes = std::move(writes);
    }

    compiler::CompilationContextList contexts;
    compiler::CompilationProgressList progresses;
    std::ostringstream report;
    // Must be declared after contexts, progresses and report, because members are initialised in
    // declaration order. The list of progresses is still empty at this point; the constructor body
    // fills it before a test uses the pass.
    compiler::GlobalOptimization globalOptimization{
        options, *module, environment->GetExecutor(), contexts, progresses, report};
    compiler::GlobalBufferAllocation& allocation =
        globalOptimization.GetPass<compiler::GlobalBufferAllocation>();
};

TEST_F(UnifiedRecordsTest, ALinkIsOneTensorAndTheStepsFollowEachOtherInOneAccessRecord) {
    // The position of a group in the collected list is its unified tensor id: the link becomes 0,
    // P's input 10 becomes 1 and C's output 21 becomes 2. The checks below use these ids.
    allocation.CollectObjects();

    // The link is numbered first, by P's record; the constant stays with its step.
    std::vector<std::vector<std::pair<size_t, uint64_t>>> groups;
    for (const auto& group : allocation.GetGroups()) {
        auto& entries = groups.emplace_back();
        for (const auto& entry : group) {
            entries.emplace_back(entry.step == &progresses.front() ? 0 : 1, entry.id);
        }
    }
    EXPECT_THAT(groups,
                ElementsAre(ElementsAre(std::pair(0u, 11u), std::pair(1u, 20u)),
                            ElementsAre(std::pair(0u, 10u)), ElementsAre(std::pair(1u, 21u))));
    const compiler::TensorRecord tensors = allocation.UnifyTensorRecord();
    // C knows the link as an input, but inside the merged plan it is written by P, so P's category
    // has to stand.
    EXPECT_EQ(tensors.Get(0)->category, TensorCategory::Temporary);
    EXPECT_EQ(tensors.Get(1)->category, TensorCategory::Input);
    EXPECT_EQ(tensors.Get(2)->category, TensorCategory::Output);
    EXPECT_EQ(tensors.Get(2)->size, 48u);

    const AccessRecord accesses = allocation.UnifyAccessRecord();
    const auto& sequences = accesses.GetSequences();
    // P's two sequences come first and keep their numbers; C's only sequence 0 becomes sequence 2.
    ASSERT_EQ(sequences.size(), 3u);
    const auto accessesOf = [&](uint32_t sequence, uint32_t command) {
        const AccessRecord::CommandAccess& access = sequences[sequence].at(command);
        return std::pair(access.reads, access.writes);
    };
    using Ids = std::vector<uint64_t>;
    // P's first command read 10 and 12 and wrote 11. The constant 12 belongs to no group and drops
    // out, leaving a read of 1 and a write of 0.
    EXPECT_EQ(accessesOf(0, 0), std::pair(Ids{1}, Ids{0}));
    EXPECT_EQ(accessesOf(1, 0), std::pair(Ids{1}, Ids{}));
    EXPECT_EQ(accessesOf(1, 1), std::pair(Ids{0}, Ids{}));
    EXPECT_EQ(accessesOf(2, 0), std::pair(Ids{0}, Ids{2}));

    // Asks for reachability, so an order that follows only through other commands counts as well.
    const auto before = [&](uint32_t s1, uint32_t c1, uint32_t s2, uint32_t c2) {
        return accesses.GetOrder().IsReachable(AccessRecord::MakeKey(s1, c1),
                                               AccessRecord::MakeKey(s2, c2));
    };
    // P's order between its sequences carries over, and no more of it.
    EXPECT_TRUE(before(0, 0, 1, 1));
    EXPECT_FALSE(before(0, 0, 1, 0));
    EXPECT_FALSE(before(1, 0, 0, 0));
    // Every sequence of the producer ends before the consumer starts.
    EXPECT_TRUE(before(0, 0, 2, 0));
    EXPECT_TRUE(before(1, 1, 2, 0));
    EXPECT_FALSE(before(2, 0, 0, 0));
    EXPECT_FALSE(before(2, 0, 1, 1));

    // The producer's hint for the link wins over the consumer's.
    const compiler::MemoryHintTable hints = allocation.UnifyMemoryHintTable();
    // Two hints went in, for 11 and for 20, and one comes out because both ids map to 0. The
    // equality below also proves that C's offset 64 and size 32 were not mixed into it.
    ASSERT_EQ(hints.size(), 1u);
    EXPECT_EQ(hints.at(0), (compiler::MemoryHint{.memType = MemoryType::DRAM}));
}

/// What a compiled graph looks like without its tensor ids: per result its target and the
/// places of its objects, in an order of their own.
using Description =
    std::vector<std::pair<TargetId::Kind, std::vector<std::tuple<int, uint64_t, uint64_t, int>>>>;

// Results stay in compiled order, so a changed step order is seen, while objects are sorted, so
// the order in which a memory map lists them does not count. The returned values hold no pointers
// into the graph and can outlive it.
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

// Takes the script for target B. It does not derive from BridgingTest because one test needs three
// separate fixtures, each with its own module and environment.
class RepeatTest : public ::testing::TestWithParam<TargetScript> {};

TEST_P(RepeatTest, TheSameModuleGivesTheSamePlanAndLayoutOnEveryRun) {
    std::vector<Description> runs;
    for (int run = 0; run < 3; ++run) {
        // A local subclass opens the fixture's protected members. TestBody is pure virtual in the
        // test base class, so it needs a body before the class can be instantiated, though it is
        // never run here.
        class Run : public BridgingTest {
        public:
            explicit Run(TargetScript b) : BridgingTest(std::move(b)) {}
            void TestBody() override {}
            Description Compile() {
                // An ASSERT macro returns without a value and would not compile in a function that
                // returns a Description.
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

// The first script leaves B without special wishes; the second asks for a padded link and Float16
// inputs at once, so repeatability is also checked on a plan with mismatches.
INSTANTIATE_TEST_SUITE_P(Scripts, RepeatTest,
                         ::testing::Values(TargetScript{},
                                           TargetScript{.linkPitch = kPadded,
                                                        .inputsHeldIn = qir::DataType::Float16}));

}  // namespace
}  // namespace qavren::test
