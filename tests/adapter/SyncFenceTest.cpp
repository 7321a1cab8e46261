#include "qavren/adapter/SyncFence.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/Qavren.h"
#include "qavren/adapter/DmaBuffer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestFence.h"

namespace qavren::adapter {
namespace {

using test::CountOpenDescriptors;
using test::TestFence;

bool IsOpen(int fd) {
    return ::fcntl(fd, F_GETFD) >= 0;
}

/// Waits until the merging side has let go of a merged fence: it closes its end last.
void WaitUntilReleased(int merged) {
    pollfd entry{.fd = merged, .events = POLLRDHUP, .revents = 0};
    while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
    }
}

/// Merges once, so that what the sync library keeps for its whole life is already open.
void LoadSyncLibrary() {
    const int one = test::MakeSignalledEventFd();
    const int two = test::MakeSignalledEventFd();
    const int merged = QavrenAdapter_SyncMerge("warm-up", one, two);
    ASSERT_GT(merged, 0);
    WaitUntilReleased(merged);
    for (const int fd : {one, two, merged}) {
        ::close(fd);
    }
}

TEST(SyncWait, TellsTheStateOfAFence) {
    errno = 0;
    EXPECT_EQ(SyncWait(-1, -1), FenceState::kUnknown);
    EXPECT_EQ(errno, EINVAL);

    TestFence fence;
    errno = 0;
    EXPECT_EQ(SyncWait(fence.Fd(), 0), FenceState::kActive);
    EXPECT_EQ(errno, ETIME);
    fence.Signal();
    EXPECT_EQ(SyncWait(fence.Fd(), -1), FenceState::kSignaled);
    EXPECT_EQ(SyncWait(fence.Fd(), -1), FenceState::kSignaled);

    TestFence failed;
    failed.Fail();
    errno = 0;
    EXPECT_EQ(SyncWait(failed.Fd(), -1), FenceState::kError);
    EXPECT_EQ(errno, EINVAL);

    const int closed = test::MakeSignalledEventFd();
    ::close(closed);
    EXPECT_EQ(SyncWait(closed, 0), FenceState::kUnknown);
}

/// The status of an execution, counting how often it was asked.
class FakeCallback : public FencedExecutionCallback {
public:
    explicit FakeCallback(int status) : mStatus(status) {}
    int getExecutionStatus() const override {
        ++calls;
        return mStatus;
    }
    mutable int calls = 0;

private:
    int mStatus;
};

TEST(SyncFenceEvent, KeepsItsOwnDuplicate) {
    TestFence fence;
    const int callers = ::fcntl(fence.Fd(), F_DUPFD_CLOEXEC, 0);
    int kept = -1;
    {
        const SyncFenceEvent event(callers, nullptr);
        ASSERT_TRUE(event.HasFence());
        kept = event.getSyncFenceFd(false);
        EXPECT_NE(kept, callers);
        ::close(callers);
        EXPECT_TRUE(IsOpen(kept));

        const int duplicate = event.getSyncFenceFd(true);
        EXPECT_GT(duplicate, 0);
        EXPECT_NE(duplicate, kept);
        ::close(duplicate);
        fence.Signal();
        EXPECT_EQ(event.wait(), FenceState::kSignaled);
        EXPECT_EQ(event.getStatus(), QAVREN_SUCCESS);
    }
    EXPECT_FALSE(IsOpen(kept));

    const SyncFenceEvent none(0, nullptr);
    EXPECT_FALSE(none.HasFence());
    EXPECT_EQ(none.getSyncFenceFd(true), -1);
    EXPECT_EQ(none.wait(), FenceState::kUnknown);
}

TEST(SyncFenceEvent, AnswersWhatAWaitingCallerIsTold) {
    struct Case {
        const char* what;
        bool fence;
        bool fails;
        int status;
        int expected;
    };
    const Case kCases[] = {
        {"signalled", true, false, QAVREN_SUCCESS, QAVREN_SUCCESS},
        {"in error", true, true, QAVREN_SUCCESS, QAVREN_OPERATION_FAILED},
        {"the execution's failure first", true, true, QAVREN_INFERENCE_TIMEOUT,
         QAVREN_INFERENCE_TIMEOUT},
        {"no fence, a good execution", false, false, QAVREN_SUCCESS, QAVREN_SUCCESS},
        {"no fence, a failed execution", false, false, QAVREN_NULL_ARGUMENT, QAVREN_NULL_ARGUMENT},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        TestFence fence;
        const auto callback = std::make_shared<const FakeCallback>(c.status);
        const SyncFenceEvent event(c.fence ? fence.Fd() : -1, callback);
        if (c.fails) {
            fence.Fail();
        } else {
            fence.Signal();
        }
        EXPECT_EQ(event.WaitForResult(), c.expected);
        EXPECT_EQ(event.WaitForResult(), c.expected);
        EXPECT_EQ(callback->calls, 2);
    }
}

TEST(SyncFenceEvent, FreeingAnEventCompletesItsExecution) {
    const auto callback = std::make_shared<const FakeCallback>(QAVREN_SUCCESS);
    auto* event = new SyncFenceEvent(-1, callback);
    QavrenEvent_free(reinterpret_cast<QavrenEvent*>(event));
    EXPECT_EQ(callback->calls, 1);
}

std::vector<const SyncFenceEvent*> Pointers(
    const std::vector<std::unique_ptr<SyncFenceEvent>>& events) {
    std::vector<const SyncFenceEvent*> pointers;
    for (const auto& event : events) {
        pointers.push_back(event.get());
    }
    return pointers;
}

TEST(MergeDependencyFences, SignalsOnlyOnceEveryFenceHas) {
    LoadSyncLibrary();
    const size_t descriptors = CountOpenDescriptors();
    {
        TestFence first;
        TestFence second;
        TestFence third;
        std::vector<std::unique_ptr<SyncFenceEvent>> events;
        events.push_back(std::make_unique<SyncFenceEvent>(first.Fd(), nullptr));
        events.push_back(std::make_unique<SyncFenceEvent>(-1, nullptr));  // Waited for at once.
        events.push_back(std::make_unique<SyncFenceEvent>(second.Fd(), nullptr));
        events.push_back(std::make_unique<SyncFenceEvent>(third.Fd(), nullptr));

        int merged = -1;
        ASSERT_EQ(MergeDependencyFences(Pointers(events), &merged), QAVREN_SUCCESS);
        ASSERT_GT(merged, 0);
        events.clear();  // The merged fence outlives the events' descriptors.

        third.Signal();
        first.Signal();
        EXPECT_EQ(SyncWait(merged, 50), FenceState::kActive);
        second.Signal();
        EXPECT_EQ(SyncWait(merged, -1), FenceState::kSignaled);
        WaitUntilReleased(merged);
        ::close(merged);
    }
    EXPECT_EQ(CountOpenDescriptors(), descriptors);
}

TEST(MergeDependencyFences, OneFenceIsPassedOnAndNoneGivesNoFence) {
    TestFence fence;
    std::vector<std::unique_ptr<SyncFenceEvent>> events;
    events.push_back(std::make_unique<SyncFenceEvent>(fence.Fd(), nullptr));
    int merged = -1;
    ASSERT_EQ(MergeDependencyFences(Pointers(events), &merged), QAVREN_SUCCESS);
    EXPECT_GT(merged, 0);
    EXPECT_NE(merged, events[0]->getSyncFenceFd(false));
    ::close(merged);

    ASSERT_EQ(MergeDependencyFences({}, &merged), QAVREN_SUCCESS);
    EXPECT_EQ(merged, -1);
}

TEST(MergeDependencyFences, AFailedFencePutsTheMergeInError) {
    TestFence good;
    TestFence bad;
    std::vector<std::unique_ptr<SyncFenceEvent>> events;
    events.push_back(std::make_unique<SyncFenceEvent>(good.Fd(), nullptr));
    events.push_back(std::make_unique<SyncFenceEvent>(bad.Fd(), nullptr));
    int merged = -1;
    ASSERT_EQ(MergeDependencyFences(Pointers(events), &merged), QAVREN_SUCCESS);
    bad.Fail();
    EXPECT_EQ(SyncWait(merged, -1), FenceState::kError);
    ::close(merged);
}

TEST(MergeDependencyFences, ANullEventClosesWhatWasCollected) {
    const size_t descriptors = CountOpenDescriptors();
    {
        TestFence fence;
        const SyncFenceEvent one(fence.Fd(), nullptr);
        const SyncFenceEvent none(-1, nullptr);
        const SyncFenceEvent* events[] = {&one, &none, nullptr, &one};
        int merged = 7;
        EXPECT_EQ(MergeDependencyFences(events, &merged), QAVREN_NULL_ARGUMENT);
        EXPECT_EQ(merged, 7);
    }
    EXPECT_EQ(CountOpenDescriptors(), descriptors);
}

TEST(FlushDmaBuffer, SucceedsForAnOpenDescriptorOnly) {
    const int fd = test::MakeSignalledEventFd();
    EXPECT_TRUE(FlushDmaBuffer(fd));
    ::close(fd);

    const test::LogCapture log;
    EXPECT_FALSE(FlushDmaBuffer(fd));
    EXPECT_THAT(log.Lines(), ::testing::ElementsAre(
                                 ::testing::StartsWith("ERROR: DmabufHeapCpuSyncStart failed: -")));
}

}  // namespace
}  // namespace qavren::adapter
