// Seeded random quantised networks through the C interface, compiled for the accelerator alone,
// run on its functional model and held against the reference evaluator: every output within one
// step. A network that the support query refuses in part is counted, not run; a network that it
// accepts must compile, run and give those values.
//
// QAVREN_RANDOM_SEED picks the first seed (1 by default), QAVREN_RANDOM_COUNT the number of seeds
// of each type after it (the suite's own blocks otherwise), and QAVREN_RANDOM_OPERATIONS cuts
// every network to its first operations. A failure names its seed and prints its network, so
// that QAVREN_RANDOM_SEED=<seed> QAVREN_RANDOM_COUNT=1 runs it alone. Each block ends with a line
// of figures: "random networks <type> <first>..<last>: <built> built, <run> run, <refused>
// refused, <failed> failed", then the refused operations and the failed seeds.

#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/Qavren.h"
#include "tests/proprietary/krix/KrixRun.h"
#include "tests/proprietary/krix/RandomNetwork.h"

namespace qavren::test {
namespace {

uint32_t FromEnvironment(const char* name, uint32_t fallback) {
    const char* const text = std::getenv(name);
    return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : fallback;
}

/// What a block of seeds came to.
struct Tally {
    uint32_t built = 0;
    uint32_t run = 0;
    uint32_t refused = 0;
    std::map<int32_t, uint32_t> refusedCodes;
    std::vector<uint32_t> failed;
};

/// The operations of the network that the support query refuses on the accelerator alone.
std::vector<int32_t> RefusedCodes(const Model& model, const RandomNetwork& network) {
    const QavrenDevice* const krix = KrixDevice();
    const std::vector<NetworkOperation>& operations = network.GetOperations();
    std::unique_ptr<bool[]> supported(new bool[operations.size()]);
    EXPECT_EQ(QavrenModel_getSupportedOperationsForDevices(model.Get(), &krix, 1, supported.get()),
              QAVREN_SUCCESS);
    std::vector<int32_t> refused;
    for (size_t index = 0; index < operations.size(); ++index) {
        if (!supported[index]) {
            refused.push_back(operations[index].code);
        }
    }
    return refused;
}

void RunNetwork(uint32_t seed, Type type, Tally& tally) {
    const RandomNetwork network(seed, type, FromEnvironment("QAVREN_RANDOM_OPERATIONS", 0));
    SCOPED_TRACE("seed " + std::to_string(seed) + ", " + TypeName(type) + "\n" +
                 network.ToString());
    ++tally.built;
    const Model model(network.GetTensors(), network.GetOperations(), type);
    ASSERT_EQ(model.finished, QAVREN_SUCCESS);
    const std::vector<int32_t> refused = RefusedCodes(model, network);
    if (!refused.empty()) {
        ++tally.refused;
        for (const int32_t code : refused) {
            ++tally.refusedCodes[code];
        }
        return;
    }
    ++tally.run;
    const testing::Array expected =
        testing::Evaluate(network.GetGraph(), network.GetInputValues()).front();
    const qir::Shape shape = network.GetOutputShape();
    const size_t outputSize = expected.GetSize() * shape.GetDataType().GetSize();
    std::string log;
    const std::vector<uint8_t> output = CompileAndRun(model, model.Inputs(), outputSize, log);
    ASSERT_EQ(output.size(), outputSize) << log;
    ExpectValues(output, shape, expected);
}

void Report(Type type, uint32_t first, uint32_t count, const Tally& tally) {
    std::cout << "random networks " << TypeName(type) << " " << first << ".." << first + count - 1
              << ": " << tally.built << " built, " << tally.run << " run, " << tally.refused
              << " refused, " << tally.failed.size() << " failed\n";
    for (const auto& [code, times] : tally.refusedCodes) {
        std::cout << "  refused operation " << code << ": " << times << "\n";
    }
    for (const uint32_t seed : tally.failed) {
        std::cout << "  failed seed " << seed << "\n";
    }
}

/// The failures that the running test has reported so far.
int FailedParts() {
    const ::testing::TestResult& result =
        *::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int part = 0; part < result.total_part_count(); ++part) {
        failed += result.GetTestPartResult(part).failed() ? 1 : 0;
    }
    return failed;
}

constexpr uint32_t kBlock = 40;
constexpr uint32_t kBlocks = 4;

/// A block of seeds of one type.
struct Block {
    Type type;
    uint32_t first;
    uint32_t count;
};

void PrintTo(const Block& block, std::ostream* out) {
    *out << TypeName(block.type) << " " << block.first;
}

std::vector<Block> Blocks() {
    std::vector<Block> blocks;
    const uint32_t first = FromEnvironment("QAVREN_RANDOM_SEED", 1);
    const uint32_t count = FromEnvironment("QAVREN_RANDOM_COUNT", 0);
    for (const Type type : {Type::UInt8, Type::Int8}) {
        if (count != 0) {
            blocks.push_back({type, first, count});
            continue;
        }
        for (uint32_t block = 0; block < kBlocks; ++block) {
            blocks.push_back({type, first + block * kBlock, kBlock});
        }
    }
    return blocks;
}

class KRIXRandomNetworkRun : public ::testing::TestWithParam<Block> {};

TEST_P(KRIXRandomNetworkRun, EveryAcceptedNetworkRunsWithinAStepOfTheReference) {
    const Block& block = GetParam();
    Tally tally;
    for (uint32_t seed = block.first; seed < block.first + block.count; ++seed) {
        const int before = FailedParts();
        RunNetwork(seed, block.type, tally);
        if (FailedParts() != before) {
            tally.failed.push_back(seed);
        }
    }
    Report(block.type, block.first, block.count, tally);
    // Some two thirds of the networks are of kinds and extents that the accelerator takes: a
    // query that refused them all would leave the test nothing to check.
    if (block.count >= kBlock / 2) {
        EXPECT_GT(tally.run * 3, tally.built);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, KRIXRandomNetworkRun, ::testing::ValuesIn(Blocks()));

}  // namespace
}  // namespace qavren::test
