// The bytes the accelerator model reports moved: a copy reads every valid element of its input
// once and writes every element of its output once, and skips the invalid channels it steps over.

#include "tests/host/krix/ModelHarness.h"

#include <gtest/gtest.h>

namespace qavren::test::model {
namespace {

struct TrafficCase {
    Type type;
    Shape shape;
    uint32_t invalidC;
    // Worked out by hand: n * h * w * c elements of the element's size, each way.
    uint64_t bytes;
};

TEST(KrixModelTraffic, CountsTheElementsACopyReadsAndWrites) {
    const TrafficCase kCases[] = {
        // type          n  h  w  c  invalid bytes
        {Type::UInt8, {2, 3, 5, 1}, 0, 30},
        {Type::AsymInt8, {1, 2, 3, 3}, 2, 18},
        {Type::Int16, {1, 3, 2, 24}, 1, 288},
        {Type::Half, {2, 2, 3, 17}, 0, 408},
    };
    for (const TrafficCase& test : kCases) {
        TestMemory memory;
        const uint32_t size = Traits(test.type).size;
        const Shape stored{test.shape.n, test.shape.h, test.shape.w, test.shape.c + test.invalidC};
        const uint32_t in = memory.Allocate(stored.Count() * size);
        const uint32_t out = memory.Allocate(test.shape.Count() * size);
        CommandBuilder command;
        command.Input(in, test.shape, test.type, test.invalidC).Output(out, test.shape, test.type);
        ASSERT_EQ(RunCommands(memory, {command}), "");
        EXPECT_EQ(memory.MovedIn(in), (TestMemory::Traffic{test.bytes, 0}))
            << "C " << test.shape.c << " invalid " << test.invalidC;
        EXPECT_EQ(memory.MovedIn(out), (TestMemory::Traffic{0, test.bytes}))
            << "C " << test.shape.c << " invalid " << test.invalidC;
    }
}

}  // namespace
}  // namespace qavren::test::model
