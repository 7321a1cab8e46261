#include "qavren/common/WorkerPool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/ProgramCommand.h"

namespace qavren {
namespace {

#if defined(__SANITIZE_THREAD__)
/// The thread sanitizer ends the forked child of a threaded process when it starts a thread.
constexpr bool kForkedChildrenStartThreads = false;
#else
constexpr bool kForkedChildrenStartThreads = true;
#endif

/// Spins until `done` holds, for at most ten seconds; false if it never did.
template <typename Predicate>
bool Await(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

/// Sums 1..count with the caller and `helpers` workers taking numbers from one counter, as the
/// compile's pulling loops do.
uint64_t SharedSum(size_t helpers, uint64_t count) {
    std::atomic<uint64_t> next{1};
    std::atomic<uint64_t> sum{0};
    const auto work = [&] {
        for (uint64_t number = next++; number <= count; number = next++) {
            sum += number;
        }
    };
    SharedWork shared;
    shared.Start(helpers, work);
    work();
    shared.Join();
    return sum;
}

/// Has `workers` workers run at once, so that every one of them has started before the caller
/// forks: a child forked while a thread of its parent is still starting may wait forever on the
/// address sanitizer's thread registry, which that thread holds, when it starts one of its own.
bool SettleWorkers(size_t workers) {
    std::atomic<size_t> entered{0};
    SharedWork settle;
    settle.Start(workers, [&] {
        ++entered;
        Await([&] { return entered.load() == workers; });
    });
    const bool settled = Await([&] { return entered.load() == workers; });
    settle.Join();
    return settled;
}

TEST(WorkerPoolTest, SharesEveryItemOnceOverManyRounds) {
    // The pool keeps its workers between rounds; a lost or doubled item changes the sum.
    for (size_t round = 0; round < 200; ++round) {
        const size_t helpers = round % 9;
        ASSERT_EQ(SharedSum(helpers, 1000), 500500u) << "round " << round;
    }
}

TEST(WorkerPoolTest, JoinWaitsForTheWorkersThatTookTheWork) {
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    SharedWork shared;
    shared.Start(1, [&] {
        started = true;
        while (!release) {
            std::this_thread::yield();
        }
        finished = true;
    });
    ASSERT_TRUE(Await([&] { return started.load(); }));
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        release = true;
    });
    shared.Join();
    EXPECT_TRUE(finished);
    releaser.join();
}

TEST(WorkerPoolTest, JoinRethrowsWhatAWorkerThrew) {
    std::atomic<bool> ran{false};
    SharedWork shared;
    shared.Start(1, [&] {
        ran = true;
        throw std::runtime_error("worker failed");
    });
    ASSERT_TRUE(Await([&] { return ran.load(); }));
    EXPECT_THROW(shared.Join(), std::runtime_error);
    // The error went to the first Join alone.
    EXPECT_NO_THROW(shared.Join());
}

TEST(WorkerPoolTest, AForkedChildGetsWorkersOfItsOwn) {
    // Workers started in the parent do not exist in the child; the child's requests must still
    // reach a worker, and its joins must not wait for the parent's.
    if (!kForkedChildrenStartThreads) {
        GTEST_SKIP() << "the sanitizer does not let a forked child start threads";
    }
    if (test::UnderEmulator()) {
        GTEST_SKIP() << "the emulator cannot start threads in a forked child";
    }
    ASSERT_EQ(SharedSum(4, 1000), 500500u);
    ASSERT_TRUE(SettleWorkers(4));
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        const std::thread::id owner = std::this_thread::get_id();
        std::atomic<bool> helped{false};
        SharedWork shared;
        shared.Start(2, [&] {
            if (std::this_thread::get_id() != owner) {
                helped = true;
            }
        });
        const bool reached = Await([&] { return helped.load(); });
        shared.Join();
        const bool summed = SharedSum(3, 1000) == 500500u;
        ::_exit(reached && summed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(WorkerPoolTest, WorkIsDoneByItsOwnerWhenNoThreadCanStart) {
    // Address space for no more thread stacks: the pool starts none, and the owner shares with
    // nobody rather than waiting for a worker.
    if (!kForkedChildrenStartThreads) {
        GTEST_SKIP() << "the sanitizer does not let a forked child start threads";
    }
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        uint64_t pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (1 << 20);
        const rlimit space{limit, limit};
        if (::setrlimit(RLIMIT_AS, &space) != 0) {
            ::_exit(2);
        }
        const bool summed = SharedSum(4, 1000) == 500500u && SharedSum(7, 1000) == 500500u;
        ::_exit(summed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

/// Rounds of shared work done by the thread that goes on while a forked child exits, and whether
/// the child's exit waits for more of them.
std::atomic<uint64_t> gRoundsAtExit{0};
std::atomic<bool> gAwaitRoundsAtExit{false};

/// Registered before the pool exists, so that it runs after the pool stops, as the rest of a
/// process's teardown does: the other thread must go on sharing work through the stopped pool.
void AwaitRoundsAfterThePoolStops() {
    if (!gAwaitRoundsAtExit) {
        return;
    }
    const uint64_t rounds = gRoundsAtExit;
    if (!Await([rounds] { return gRoundsAtExit > rounds + 20; })) {
        ::_exit(3);
    }
}

const int kAwaitRegistered = std::atexit(AwaitRoundsAfterThePoolStops);

TEST(WorkerPoolTest, WorkSharedWhileTheProcessExitsIsDoneByItsOwner) {
    // A compile may run on in another thread while the process exits and the pool stops: its
    // requests must find the pool stopped, not gone, and its own thread then does all the work.
    if (!kForkedChildrenStartThreads) {
        GTEST_SKIP() << "the sanitizer does not let a forked child start threads";
    }
    if (test::UnderEmulator()) {
        GTEST_SKIP() << "the emulator cannot start threads in a forked child";
    }
    ASSERT_EQ(kAwaitRegistered, 0);
    ASSERT_EQ(SharedSum(4, 1000), 500500u);
    ASSERT_TRUE(SettleWorkers(4));
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        std::thread compile([] {
            for (;;) {
                if (SharedSum(3, 1000) != 500500u) {
                    ::_exit(2);
                }
                ++gRoundsAtExit;
            }
        });
        compile.detach();
        if (!Await([] { return gRoundsAtExit > 20; })) {
            ::_exit(1);
        }
        gAwaitRoundsAtExit = true;
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qavren
