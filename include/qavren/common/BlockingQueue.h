#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace qavren {

/// A first-in, first-out queue for any number of producers and consumers.
/// Destroying it wakes nobody: stop the consumers first.
template <typename T, typename Container = std::deque<T>>
class BlockingQueue {
public:
    void Enqueue(T item) {
        {
            const std::lock_guard lock(mMutex);
            mItems.push_back(std::move(item));
        }
        mNotEmpty.notify_one();
    }

    /// Waits until there is an item.
    T Dequeue() {
        std::unique_lock lock(mMutex);
        mNotEmpty.wait(lock, [this] { return !mItems.empty(); });
        T item = std::move(mItems.front());
        mItems.pop_front();
        return item;
    }

private:
    Container mItems;
    std::mutex mMutex;
    std::condition_variable mNotEmpty;
};

}  // namespace qavren
