// Quality of service of a prepared network: the arithmetic of collecting, suggesting and
// configuring, against numbers worked out by hand, and what an inference writes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qavren/runtime/Environment.h"
#include "tests/runtime/TestNetwork.h"
#include "tests/support/LogCapture.h"

namespace qavren::test {
namespace {

constexpr auto kA = TestDevice::kKindA;
constexpr auto kB = TestDevice::kKindB;

/// Three results, of kinds A, B and A; the second pauses a millisecond first.
TestNetwork ThreeResults() {
    TestNetwork description(2);
    // The steps form a chain: 1 and 2 give 100, 100 and 2 give 101, 101 and 1 give 102. That
    // leaves one possible order, so record n belongs to step n.
    description.AddStep({kA, Instruction::kAdd, 1, 2, 100});
    description.AddStep({kB, Instruction::kAdd, 100, 2, 101, 1});
    description.AddStep({kA, Instruction::kAdd, 101, 1, 102});
    description.AddOutput(102);
    return description;
}

// Registers the test device before creating the environment, then sets the network and starts
// execution, after which the executor has the QoS records the tests ask for. The checks are EXPECT
// because ASSERT needs a function that returns void; a failure here therefore does not stop the
// calling test.
std::unique_ptr<Environment> Prepared(TestNetwork& description) {
    TestDevice::Register();
    const std::vector<std::string> args = {"", "--no-parallel"};
    auto environment = Environment::Create(ArrayRef<std::string>(args), false);
    EXPECT_TRUE(environment->SetCompiledNetwork(description.Build()));
    EXPECT_TRUE(environment->NotifyExecutionStart());
    return environment;
}

// Gives a reference into the record, so the tests write measurements through it as well as read
// them. The records of this network have one entry apiece.
QoSInfoBase& Entry(QoSInfo& qos, uint32_t record) {
    return qos.GetSubgraphQoSInfo(record)->GetEntries().at(0);
}

TEST(QoSTest, CollectingWeighsBoostByTimeAndSuggestingScalesTheDeviceTime) {
    TestNetwork description = ThreeResults();
    auto environment = Prepared(description);
    QoSInfo& qos = *environment->GetExecutor().GetQoSInfo();
    ASSERT_EQ(qos.GetNumSubgraphs(), 3u);

    // Nothing measured yet: every boost is 0.
    qos.CollectResult();
    // With no time measured, the total that the weights are divided by is 0 as well; the result
    // has to be 0 and not come from that division.
    EXPECT_EQ(qos.GetBoostValue(kA), 0);
    EXPECT_EQ(qos.collectedBoostValue, 0);
    EXPECT_EQ(qos.execTime, 0u);

    struct Measured {
        uint64_t time;
        uint8_t boost;
        uint32_t bandwidth;
    };
    // Records 0 and 2 belong to A and record 1 to B. The widest bandwidth is in neither the
    // longest nor the most boosted record, so picking by the wrong field gives another number.
    const Measured kMeasured[] = {{300, 61, 10}, {50, 90, 25}, {100, 22, 30}};
    for (uint32_t record = 0; record < 3; ++record) {
        Entry(qos, record).execTime = kMeasured[record].time;
        Entry(qos, record).boostValue = kMeasured[record].boost;
        Entry(qos, record).bandwidth = kMeasured[record].bandwidth;
    }
    qos.CollectResult();
    // A: 300 + 100 ns at 61 x 300 / 400 + 22 x 100 / 400 = 45.75 + 5.5, so boost 51.
    EXPECT_EQ(qos.GetExecTime(kA), 400u);
    // The fraction is dropped after adding: truncating the two products first would give 45 + 5 =
    // 50, and rounding them 46 + 6 = 52.
    EXPECT_EQ(qos.GetBoostValue(kA), 51);
    EXPECT_EQ(qos.GetExecTime(kB), 50u);
    EXPECT_EQ(qos.GetBoostValue(kB), 90);
    // The widest bandwidth goes to the model and to every device.
    EXPECT_EQ(qos.bandwidth, 30u);
    EXPECT_EQ(qos.GetBandwidth(kA), 30u);
    // B measured 25 itself and takes the 30 of A's second record.
    EXPECT_EQ(qos.GetBandwidth(kB), 30u);
    // 400 x 51 / 450 = 45 and 50 x 90 / 450 = 10.
    EXPECT_EQ(qos.collectedBoostValue, 55);
    // The devices' times added, 400 + 50 = 450, then multiplied by 1000.
    EXPECT_EQ(qos.execTime, 450'000u);

    // 7 x 300 / 400 = 5.25 and 7 x 100 / 400 = 1.75, truncated; B suggests nothing.
    qos.SetSuggestedTime(kA, 7);
    qos.CalculateSuggestedTime();
    EXPECT_EQ(Entry(qos, 0).suggestedTime, 5u);
    EXPECT_EQ(Entry(qos, 1).suggestedTime, 0u);
    // The shares add up to 6 and not 7, since what truncation drops is not handed out again.
    EXPECT_EQ(Entry(qos, 2).suggestedTime, 1u);

    // A's records take its settings and start from no time; B's boost 101 keeps its record.
    qos.SetBoostValue(kB, 101);
    qos.SetBoostValueRange(kA, {80, 20});
    // Copies the device settings into the records, so the setters have to come first.
    qos.Configure();
    for (const uint32_t record : {0u, 2u}) {
        SCOPED_TRACE(record);
        const SubgraphQoSInfo& info = *qos.GetSubgraphQoSInfo(record);
        EXPECT_EQ(info.GetExecTimeAt(0), 0u);
        EXPECT_EQ(info.GetBoostValueAt(0), 51);
        // The first value sits in the low byte and the second in the next: 80 + 20 x 256 = 5200.
        // The shift binds tighter than the bitwise or.
        EXPECT_EQ(info.GetBoostValueRangeAt(0), 80 | 20 << 8);
        EXPECT_EQ(info.GetBandwidthAt(0), 30u);
        // The 5 and 1 worked out above are cleared along with the times.
        EXPECT_EQ(info.GetSuggestedTimeAt(0), 0u);
    }
    EXPECT_EQ(Entry(qos, 1).execTime, 50u);
    EXPECT_EQ(Entry(qos, 1).boostValue, 90);
    // Still the measured 25, although collecting gave device B 30: the record is skipped as a
    // whole, not just its boost.
    EXPECT_EQ(Entry(qos, 1).bandwidth, 25u);
}

TEST(QoSTest, AnInferenceWritesEachResultsRecordAndALongDeadlineSaturatesTheAbortTime) {
    TestNetwork description = ThreeResults();
    auto environment = Prepared(description);
    Executor& executor = environment->GetExecutor();
    const TestNetwork::Values first = description.Input(0);
    const TestNetwork::Values second = description.Input(1);
    TestNetwork::Values output(TestNetwork::kElements);
    // Inputs and outputs are numbered separately, each from 0, and are set before the inference
    // runs.
    executor.SetInferenceInput(0, first.data(), TestNetwork::kBytes, nullptr, 0);
    executor.SetInferenceInput(1, second.data(), TestNetwork::kBytes, nullptr, 0);
    executor.SetInferenceOutput(0, output.data(), TestNetwork::kBytes, nullptr, 0);
    // More milliseconds than 16 bits hold.
    ASSERT_TRUE(environment->Inference({.timeout = 100'000}));
    QoSInfo& qos = *executor.GetQoSInfo();
    // Cutting 100000 to its low 16 bits would give 100000 - 65536 = 34464, a much shorter
    // deadline, so the value is held at the maximum.
    EXPECT_EQ(qos.abortTime, 65535);
    // The test device reports its program's length: the second has a pause in front.
    EXPECT_EQ(Entry(qos, 0).execTime, 1u);
    EXPECT_EQ(Entry(qos, 1).execTime, 2u);
    EXPECT_EQ(Entry(qos, 2).execTime, 1u);
    ASSERT_TRUE(executor.CollectQoSResult());
    // Both devices reach 2 by different ways: A adds 1 + 1 from its two records, B has the pause
    // and the addition in one.
    EXPECT_EQ(qos.GetExecTime(kA), 2u);
    EXPECT_EQ(qos.GetExecTime(kB), 2u);
}

TEST(QoSTest, ProfiledDataGoesInAndComesOutInTheShapeOfTheRecords) {
    TestNetwork description = ThreeResults();
    auto environment = Prepared(description);
    Executor& executor = environment->GetExecutor();
    // Fills in the measured fields and leaves the kind at its default.
    const auto profiled = [](uint64_t time, uint32_t suggested, uint8_t boost, uint32_t bandwidth) {
        QoSInfoBase entry;
        entry.execTime = time;
        entry.suggestedTime = suggested;
        entry.boostValue = boost;
        entry.bandwidth = bandwidth;
        return entry;
    };
    {
        const LogCapture log;
        EXPECT_FALSE(executor.SetProfiledQoSInfo({{profiled(1, 2, 3, 4)}}));
        // The number of records is right this time but they have no entries, which gives the other
        // message. It is logged once for three bad records, so the check ends at the first.
        EXPECT_FALSE(executor.SetProfiledQoSInfo({{}, {}, {}}));
        EXPECT_THAT(log.Lines(),
                    ::testing::ElementsAre(
                        "ERROR: The structure of profiled QoS Data is not compatbile with the "
                        "network.",
                        "ERROR: Number of sub-command in subgraph mismatched."));
    }
    ASSERT_TRUE(executor.SetProfiledQoSInfo(
        {{profiled(10, 11, 12, 13)}, {profiled(20, 21, 22, 23)}, {profiled(30, 31, 32, 33)}}));
    // The profile named no kind, so the record must have kept the one it was prepared with.
    EXPECT_EQ(Entry(*executor.GetQoSInfo(), 1).kind, kB);

    // A null pointer asks for a record to be supplied; a non-null one, as further down, is taken
    // as the caller's and must already have the network's shape.
    ProfiledQoSData* data = nullptr;
    ASSERT_TRUE(executor.GetProfiledQoSData(&data));
    ASSERT_EQ(data->subgraphCount, 3u);
    for (uint32_t record = 0; record < 3; ++record) {
        SCOPED_TRACE(record);
        EXPECT_EQ(data->subCommandCounts[record], 1u);
        const ProfiledQoSData::Entry& entry = data->rows[record][0];
        // Record 1 has base 20 and expects 20, 21, 22 and 23. No two values in the profile are
        // equal, so a swapped row or field is noticed.
        const uint32_t base = 10 * (record + 1);
        EXPECT_EQ(entry.execTime, base);
        EXPECT_EQ(entry.suggestedTime, base + 1);
        EXPECT_EQ(entry.boostValue, base + 2);
        EXPECT_EQ(entry.bandwidth, base + 3);
    }

    // A caller's record of another shape is refused and left alone.
    ProfiledQoSData::Entry row{7, 7, 7, 7};
    ProfiledQoSData::Entry* rows[] = {&row};
    uint32_t counts[] = {1};
    ProfiledQoSData mine{rows, counts, 1};
    ProfiledQoSData* caller = &mine;
    EXPECT_FALSE(executor.GetProfiledQoSData(&caller));
    // The row keeps its 7, so the shape is compared before anything is written.
    EXPECT_EQ(row.execTime, 7u);
    EXPECT_FALSE(executor.GetProfiledQoSData(nullptr));
}

}  // namespace
}  // namespace qavren::test
