#pragma once

#include <cstddef>

namespace qavren::test {

/// A sync fence for tests: pending until it is signalled or put in error, and readable for every
/// duplicate once signalled, since nobody reads it. The fence is one end of a socket pair; the
/// object keeps the other end, and closes both.
class TestFence {
public:
    TestFence();
    TestFence(const TestFence&) = delete;
    TestFence& operator=(const TestFence&) = delete;
    ~TestFence();

    int Fd() const { return mFence; }

    void Signal() const;

    /// Gives the fence a lasting error: its peer closes while holding a byte unread.
    void Fail();

private:
    int mFence = -1;
    int mPeer = -1;
};

/// A fence that has signalled: an eventfd written once. The caller closes it.
int MakeSignalledEventFd();

/// The number of descriptors that the process holds open.
size_t CountOpenDescriptors();

}  // namespace qavren::test
