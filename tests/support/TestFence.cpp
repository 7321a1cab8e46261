/*
 * Models a fence with a socket pair: a byte sent from mPeer makes mFence readable, and Fail breaks
 * the connection instead.
 */
#include "tests/support/TestFence.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

#include <gtest/gtest.h>

namespace qavren::test {

TestFence::TestFence() {
    int pair[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    mFence = pair[0];
    mPeer = pair[1];
}

TestFence::~TestFence() {
    ::close(mFence);
    if (mPeer >= 0) {
        ::close(mPeer);
    }
}

void TestFence::Signal() const {
    const char byte = 1;
    EXPECT_EQ(::send(mPeer, &byte, 1, MSG_NOSIGNAL), 1);
}

void TestFence::Fail() {
    const char byte = 1;
    // The byte travels towards mPeer and stays unread there. Closing a Unix stream socket with
    // unread data gives the other end a connection reset on Linux, not a plain end of file.
    EXPECT_EQ(::send(mFence, &byte, 1, MSG_NOSIGNAL), 1);
    ::close(mPeer);
    // Keeps the destructor from closing a number that may by then belong to another descriptor.
    mPeer = -1;
}

int MakeSignalledEventFd() {
    const int fd = ::eventfd(0, EFD_CLOEXEC);
    const uint64_t one = 1;
    EXPECT_EQ(::write(fd, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
    return fd;
}

size_t CountOpenDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        // The descriptor that the iteration itself opens is counted too, and cancels out when two
        // counts are compared.
        ++count;
    }
    return count;
}

}  // namespace qavren::test
