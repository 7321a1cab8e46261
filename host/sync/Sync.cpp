// Sync fences on a host. A fence is any descriptor that polls readable once signalled. A merged
// fence is one end of a socket pair; a service thread watches the inputs and, once both have
// signalled, closes the other end, which leaves the merged fence readable at its end of file.
// When an input reports an error it instead closes that end with a byte still unread, which
// gives the merged fence a lasting error. Either way the service has let go of every descriptor
// of the merge by the time its fence is seen to be done.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "qavren/platform/PlatformLibraries.h"

namespace {

struct PendingMerge {
    int inputs[2];  ///< Duplicates of the caller's fences; -1 once signalled.
    int notifier;   ///< Our end of the merged fence's socket pair.
    bool failed = false;
};

/// Watches the pending merges on one thread, which stops and is joined when the library is
/// unloaded, so that it never runs past the library's code.
class MergeService {
public:
    MergeService() : mWake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (mWake >= 0) {
            mThread = std::thread([this] { Run(); });
        }
    }

    ~MergeService() {
        if (!mThread.joinable()) {
            return;
        }
        {
            const std::lock_guard lock(mMutex);
            mStopping = true;
        }
        Wake();
        mThread.join();
        for (PendingMerge& merge : mPending) {
            Close(merge);
        }
        ::close(mWake);
    }

    /// The merged fence, or -1 with errno set.
    int Merge(int fd1, int fd2) {
        if (!mThread.joinable()) {
            errno = ENOSYS;
            return -1;
        }
        PendingMerge merge{.inputs = {Duplicate(fd1), Duplicate(fd2)}, .notifier = -1};
        int pair[2] = {-1, -1};
        if (merge.inputs[0] < 0 || merge.inputs[1] < 0 ||
            ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            const int error = errno;
            Close(merge);
            errno = error;
            return -1;
        }
        merge.notifier = pair[1];
        const char byte = 0;
        if (::send(pair[0], &byte, 1, MSG_NOSIGNAL) != 1) {
            const int error = errno;
            Close(merge);
            ::close(pair[0]);
            errno = error;
            return -1;
        }
        {
            const std::lock_guard lock(mMutex);
            mPending.push_back(merge);
        }
        Wake();
        return pair[0];
    }

private:
    static int Duplicate(int fd) { return fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 1) : -1; }

    static void Close(PendingMerge& merge) {
        for (int& input : merge.inputs) {
            if (input >= 0) {
                ::close(input);
                input = -1;
            }
        }
        if (merge.notifier >= 0) {
            ::close(merge.notifier);
            merge.notifier = -1;
        }
    }

    /// Signals the merged fence, or puts it in error: closing our end while it holds the unread
    /// byte that the merged end sent at the start resets the connection for good. The notifier
    /// closes last, so that nothing of the merge is still open once its fence is done.
    static void Finish(PendingMerge& merge) {
        if (!merge.failed) {
            char byte = 0;
            (void)::recv(merge.notifier, &byte, 1, MSG_DONTWAIT);
        }
        Close(merge);
    }

    void Wake() const {
        const uint64_t one = 1;
        (void)::write(mWake, &one, sizeof(one));
    }

    void Run() {
        std::vector<pollfd> entries;
        std::vector<std::pair<PendingMerge*, int>> owners;
        for (;;) {
            entries.assign(1, pollfd{.fd = mWake, .events = POLLIN, .revents = 0});
            owners.clear();
            {
                const std::lock_guard lock(mMutex);
                if (mStopping) {
                    return;
                }
                for (PendingMerge& merge : mPending) {
                    for (int i = 0; i < 2; ++i) {
                        if (merge.inputs[i] >= 0) {
                            entries.push_back(
                                {.fd = merge.inputs[i], .events = POLLIN, .revents = 0});
                            owners.emplace_back(&merge, i);
                        }
                    }
                }
            }
            if (::poll(entries.data(), entries.size(), -1) < 0) {
                continue;
            }
            uint64_t count = 0;
            (void)::read(mWake, &count, sizeof(count));

            const std::lock_guard lock(mMutex);
            for (size_t e = 1; e < entries.size(); ++e) {
                const short events = entries[e].revents;
                if (events == 0) {
                    continue;
                }
                auto [merge, input] = owners[e - 1];
                merge->failed = merge->failed || (events & (POLLERR | POLLNVAL)) != 0;
                ::close(merge->inputs[input]);
                merge->inputs[input] = -1;
            }
            for (auto merge = mPending.begin(); merge != mPending.end();) {
                const bool done = merge->failed || (merge->inputs[0] < 0 && merge->inputs[1] < 0);
                if (done) {
                    Finish(*merge);
                    merge = mPending.erase(merge);
                } else {
                    ++merge;
                }
            }
        }
    }

    int mWake;
    std::mutex mMutex;
    std::list<PendingMerge> mPending;  ///< Stable addresses while the thread polls.
    bool mStopping = false;
    std::thread mThread;
};

MergeService gService;

}  // namespace

int sync_merge(const char* /*name*/, int fd1, int fd2) {
    return gService.Merge(fd1, fd2);
}
