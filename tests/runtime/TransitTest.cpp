/*
 * Checks how a tensor written by one compiled result reaches the results that read it. The fixture
 * builds a network with one producer and three readers, enlarges the link's buffers before the
 * environment takes the network, and then lets the tests write bytes straight into the producer's
 * buffer and run single transits by hand, without running the programs. The first tests use the
 * executor's own transit map; the last two build maps with a local TransitManager, whose
 * ListedBuilders record what they were asked and what ran.
 */
#include "qavren/runtime/Transit.h"

#include <gmock/gmock.h>

#include <cstring>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qavren/runtime/Environment.h"
#include "tests/runtime/TestNetwork.h"
#include "tests/support/ResidentMemory.h"

namespace qavren::test {
namespace {

using ::testing::ElementsAre;

constexpr uint64_t kLink = 100;
/// The bytes of the link's buffers beyond its eight floats.
constexpr uint64_t kPadding = 16;

/// Step 0 on A writes the link, which steps 1 and 2 on B and step 3 on A read.
TestNetwork ThreeReaders() {
    TestNetwork description(2);
    description.AddStep({TestDevice::kKindA, Instruction::kAdd, 1, 2, kLink});
    description.AddStep(
        {TestDevice::kKindB, Instruction::kAdd, kLink, TestNetwork::kConstant, 101});
    // Both operands are the link, yet BuildStep adds one object and one input mapping for it, so
    // this step counts as one reader.
    description.AddStep({TestDevice::kKindB, Instruction::kAdd, kLink, kLink, 102});
    description.AddStep({TestDevice::kKindA, Instruction::kCopy, kLink, kLink, 103});
    for (const uint64_t output : {101, 102, 103}) {
        description.AddOutput(output);
    }
    return description;
}

/// Builds transits for the consumers that it was told to serve, and writes down every question
/// and every run of its transits.
class ListedBuilder : public TransitBuilderBase {
public:
    ListedBuilder(std::string name, std::set<uint32_t> served,
                  std::shared_ptr<std::vector<std::string>> log)
        : mName(std::move(name)), mServed(std::move(served)), mLog(std::move(log)) {}

    // The question is logged before the decision, so refusals show up too. The first callable of
    // the pair is the one that RunTransit<true> runs; it only logs and moves no bytes. It holds
    // its own reference to the log and a ready-made string, so it does not depend on the builder's
    // lifetime.
    std::optional<TransitPair> TryBuild(EndPointDesc source, EndPointDesc destination,
                                        Executor&) const override {
        const uint32_t consumer = destination.record.mCompiledResultIdx;
        mLog->push_back(mName + " asked for " + std::to_string(source.record.mCompiledResultIdx) +
                        " -> " + std::to_string(consumer));
        if (!mServed.contains(consumer)) {
            return std::nullopt;
        }
        const std::string moved = mName + " moves to " + std::to_string(consumer);
        return TransitPair{[log = mLog, moved] { log->push_back(moved); }, [] {}};
    }

private:
    std::string mName;
    std::set<uint32_t> mServed;
    std::shared_ptr<std::vector<std::string>> mLog;
};

class TransitTest : public ::testing::Test {
protected:
    /// Gives every buffer of the link the padding, and the producer's `producerExtra` bytes more,
    /// marks the listed readers' records unused, and prepares the network.
    void Prepare(const std::set<uint32_t>& unusedReaders = {}, uint64_t producerExtra = 0) {
        TestDevice::Register();
        std::unique_ptr<dla::CompiledNetwork> network = description.Build();
        const auto& results = network->GetEntryGraph().GetCompiledResults();
        for (uint32_t index = 0; index < results.size(); ++index) {
            dla::MemoryMap& map = results[index]->GetMemoryMap();
            if (dla::MemoryMap::BufferInfo* buffer = map.QueryBufferInfo(kLink)) {
                // The sizes must change before the environment takes the network. The link's 32
                // bytes become 48 in each result; only result 0, the producer, gets the extra
                // bytes. The object itself keeps its eight floats.
                buffer->targetSize += kPadding + (index == 0 ? producerExtra : 0);
            }
            if (unusedReaders.contains(index)) {
                // This is the key that BuildStep uses for operands from earlier steps. Result 0
                // writes the link and has no such input entry, so only 1, 2 and 3 may be listed.
                for (dla::IOTensorInfo& record :
                     results[index]->GetIOMap().GetInputMap().at(dla::kInterSubgraphKey | kLink)) {
                    record.mAttrs |= dla::IOTensorInfo::kUnused;
                }
            }
        }
        ASSERT_TRUE(environment->SetCompiledNetwork(std::move(network)));
        ASSERT_TRUE(environment->NotifyExecutionStart());
    }

    const dla::CompiledGraph& Graph() const {
        return environment->GetCompiledNetwork()->GetEntryGraph();
    }

    const dla::CompiledResult& Result(uint32_t index) const {
        return *Graph().GetCompiledResults()[index];
    }

    /// The whole buffer of the link in a result, padding included.
    std::span<uint8_t> LinkBuffer(uint32_t index) {
        // BuildStep leaves buffers without a handle, so this is for use after Prepare. Results 0
        // and 3 go through the same kind's manager and are told apart by their handles.
        const dla::CompiledResult& result = Result(index);
        const dla::MemoryMap::BufferInfo& buffer = *result.GetMemoryMap().QueryBufferInfo(kLink);
        auto* bytes = static_cast<uint8_t*>(environment->GetExecutor()
                                                .GetDeviceMemoryManager(result.GetTargetKind())
                                                .GetHostPtr(buffer.handle));
        return {bytes, buffer.targetSize};
    }

    // Declared before the environment and so destroyed after it: the network's static data was
    // given as views into this object's constant and programs.
    TestNetwork description = ThreeReaders();
    std::unique_ptr<Environment> environment = Environment::Create(false);
};

TEST_F(TransitTest, EachReaderGetsItsOwnCopyOfTheWholeProducerBuffer) {
    Prepare();
    const TransitMap& transits = *environment->GetExecutor().GetTransitMap(Graph());
    ASSERT_EQ(transits.size(), 3u);
    EXPECT_TRUE(transits.IsInTransit(kLink));
    EXPECT_FALSE(transits.IsInTransit(101));

    // The padding is moved too: the staging copy holds the producer's buffer, not the shape.
    const std::span<uint8_t> produced = LinkBuffer(0);
    for (size_t k = 0; k < produced.size(); ++k) {
        // The values run from 1 to 48, so no produced byte can pass for the zeros that the readers
        // start with.
        produced[k] = static_cast<uint8_t>(k + 1);
    }
    for (const uint32_t reader : {1, 2, 3}) {
        std::memset(LinkBuffer(reader).data(), 0, LinkBuffer(reader).size());
    }
    // Reader 2 goes first so that reader 1's buffer can be seen still zero afterwards: running one
    // reader's transit must not fill another's buffer.
    for (const uint32_t reader : {2, 1, 3}) {
        SCOPED_TRACE(reader);
        ASSERT_TRUE(transits.HasTransit(Result(reader), kLink));
        transits.RunTransit<true>(Result(reader), kLink);
        EXPECT_THAT(LinkBuffer(reader), ::testing::ElementsAreArray(produced));
        if (reader == 2) {
            EXPECT_THAT(LinkBuffer(1), ::testing::Each(0));
        }
    }
}

TEST_F(TransitTest, AReaderStagesOnlyTheBytesThatItsBufferHolds) {
    // The producer's buffer claims a gibibyte, as in a damaged file. Its device may hold that
    // untouched; three staging copies of it would fill three gibibytes of host memory.
    constexpr uint64_t kClaimed = uint64_t{1} << 30;
    // Measured before Prepare, so that memory touched while the network is set up counts against
    // the limit of a quarter gibibyte.
    const uint64_t before = ResidentBytes();
    Prepare({}, kClaimed);
    EXPECT_LT(ResidentBytes(), before + kClaimed / 4);

    const TransitMap& transits = *environment->GetExecutor().GetTransitMap(Graph());
    // The producer's span is a gibibyte plus 48 bytes long. Only the first 48, the size of a
    // reader's buffer, are written and compared, which leaves the rest untouched. The pattern ends
    // at 0xA0 + 47 = 0xCF, so it fits in a byte.
    const std::span<uint8_t> produced = LinkBuffer(0).first(LinkBuffer(1).size());
    for (size_t k = 0; k < produced.size(); ++k) {
        produced[k] = static_cast<uint8_t>(0xA0 + k);
    }
    for (const uint32_t reader : {1, 2, 3}) {
        SCOPED_TRACE(reader);
        std::memset(LinkBuffer(reader).data(), 0, LinkBuffer(reader).size());
        transits.RunTransit<true>(Result(reader), kLink);
        EXPECT_THAT(LinkBuffer(reader), ::testing::ElementsAreArray(produced));
    }
}

TEST_F(TransitTest, AnUnusedReaderGetsNoTransit) {
    Prepare({2});
    const TransitMap& transits = *environment->GetExecutor().GetTransitMap(Graph());

    EXPECT_EQ(transits.size(), 2u);
    EXPECT_FALSE(transits.HasTransit(Result(2), kLink));
    EXPECT_TRUE(transits.HasTransit(Result(1), kLink));
    EXPECT_TRUE(transits.HasTransit(Result(3), kLink));
}

TEST_F(TransitTest, TheBuilderPushedLastIsAskedFirstAndTheFirstAnswerHolds) {
    Prepare();
    auto log = std::make_shared<std::vector<std::string>>();
    TransitManager manager;
    manager.PushTransitBuilder<SlowPathTransitBuilder>();
    manager.PushTransitBuilder<ListedBuilder>("early", std::set<uint32_t>{1, 2}, log);
    manager.PushTransitBuilder<ListedBuilder>("late", std::set<uint32_t>{1}, log);

    const TransitMap transits = manager.BuildTransitMap(environment->GetExecutor(), Graph());

    // The late builder takes reader 1, so the early one is never asked about it. It refuses reader
    // 2, which the early one takes. Both refuse reader 3, which falls to the slow path builder,
    // pushed first and therefore asked last; that one writes nothing to this log.
    EXPECT_THAT(*log, ElementsAre("late asked for 0 -> 1", "late asked for 0 -> 2",
                                  "early asked for 0 -> 2", "late asked for 0 -> 3",
                                  "early asked for 0 -> 3"));
    // Dropping the questions leaves only the runs to compare below.
    log->clear();
    for (const uint32_t reader : {1, 2}) {
        transits.RunTransit<true>(Result(reader), kLink);
    }
    EXPECT_THAT(*log, ElementsAre("late moves to 1", "early moves to 2"));
    // The one that neither serves goes through host memory.
    std::memset(LinkBuffer(0).data(), 0x5A, LinkBuffer(0).size());
    transits.RunTransit<true>(Result(3), kLink);
    EXPECT_THAT(LinkBuffer(3), ::testing::Each(0x5A));
    // Still the two runs from above: reader 3's transit belongs to neither listed builder.
    EXPECT_EQ(log->size(), 2u);
}

TEST_F(TransitTest, AnEdgeThatNoBuilderServesHasNoTransit) {
    Prepare();
    auto log = std::make_shared<std::vector<std::string>>();
    TransitManager manager;
    manager.PushTransitBuilder<ListedBuilder>("only", std::set<uint32_t>{3}, log);

    const TransitMap transits = manager.BuildTransitMap(environment->GetExecutor(), Graph());

    EXPECT_EQ(transits.size(), 1u);
    EXPECT_TRUE(transits.HasTransit(Result(3), kLink));
    EXPECT_FALSE(transits.HasTransit(Result(1), kLink));
    // Running a missing transit does nothing.
    transits.RunTransit<true>(Result(1), kLink);
    // The three entries are the questions, one per reader, two of them refused. A run would have
    // added a fourth.
    EXPECT_EQ(log->size(), 3u);
}

}  // namespace
}  // namespace qavren::test
