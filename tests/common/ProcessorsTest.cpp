#include "qavren/common/Processors.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace qavren {
namespace {

TEST(ProcessorsTest, CountsTheProcessorsOfTheAffinityNotOfTheMachine) {
    // A thread pinned to one processor, as `taskset -c N` pins a process, has one to use.
    uint32_t pinned = 0;
    std::thread thread([&pinned] {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        ASSERT_EQ(::sched_getaffinity(0, sizeof(allowed), &allowed), 0);
        int first = 0;
        while (!CPU_ISSET(first, &allowed)) {
            ++first;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
        pinned = UsableProcessors();
    });
    thread.join();
    EXPECT_EQ(pinned, 1u);
}

}  // namespace
}  // namespace qavren
