/*
 * Checks that a blocking queue hands items out in the order they went in, first on one thread with
 * a move-only element type, then across threads. The threaded tests let consumers block in Dequeue
 * and end them with a stop value sent through the same queue. Since that value travels behind the
 * real items, a consumer that sees it leaves none of them unread.
 */
#include "qavren/common/BlockingQueue.h"

#include <gmock/gmock.h>

#include <memory>
#include <thread>
#include <vector>

namespace qavren {
namespace {

using ::testing::ElementsAre;

TEST(BlockingQueue, ItemsLeaveInTheOrderTheyEntered) {
    BlockingQueue<std::unique_ptr<int>> queue;
    queue.Enqueue(std::make_unique<int>(1));
    queue.Enqueue(std::make_unique<int>(2));

    EXPECT_EQ(*queue.Dequeue(), 1);
    queue.Enqueue(std::make_unique<int>(3));
    EXPECT_EQ(*queue.Dequeue(), 2);
    EXPECT_EQ(*queue.Dequeue(), 3);
}

TEST(BlockingQueueThread, AWaitingConsumerWakesForEachItem) {
    BlockingQueue<int> queue;
    std::vector<int> received;
    std::thread consumer([&] {
        for (int item = queue.Dequeue(); item != 0; item = queue.Dequeue()) {
            received.push_back(item);
        }
    });

    queue.Enqueue(1);
    queue.Enqueue(2);
    queue.Enqueue(0);
    consumer.join();

    EXPECT_THAT(received, ElementsAre(1, 2));
}

TEST(BlockingQueueThread, ManyProducersAndConsumersPassEveryItemOnceAndInOrder) {
    constexpr int kProducers = 4;
    constexpr int kConsumers = 3;
    constexpr int kItemsPerProducer = 2000;
    constexpr int kStop = -1;

    BlockingQueue<int> queue;
    std::vector<std::vector<int>> received(kConsumers);
    std::vector<std::thread> threads;
    for (int consumer = 0; consumer < kConsumers; ++consumer) {
        // The outer vector has its full size before a thread starts, so these references stay
        // valid, and each consumer writes to its own vector without a lock.
        threads.emplace_back([&queue, &mine = received[consumer]] {
            for (int item = queue.Dequeue(); item != kStop; item = queue.Dequeue()) {
                mine.push_back(item);
            }
        });
    }
    std::vector<std::thread> producers;
    for (int producer = 0; producer < kProducers; ++producer) {
        producers.emplace_back([&queue, producer] {
            for (int index = 0; index < kItemsPerProducer; ++index) {
                // Producers number their items in blocks of 2000, so item 4001 is index 1 of
                // producer 2, and no two producers make the same number.
                queue.Enqueue(producer * kItemsPerProducer + index);
            }
        });
    }
    for (std::thread& producer : producers) {
        producer.join();
    }
    // The stop values go in after all producers are joined, so they queue behind the last item.
    // One per consumer is enough, because a consumer leaves its loop at the first it takes.
    for (int consumer = 0; consumer < kConsumers; ++consumer) {
        queue.Enqueue(kStop);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    // Each consumer sees each producer's items in the order they were made.
    std::vector<int> seen(kProducers * kItemsPerProducer, 0);
    for (const std::vector<int>& items : received) {
        // Starting below zero lets item 0, the first of producer 0, pass the strict comparison.
        std::vector<int> lastOfProducer(kProducers, -1);
        for (const int item : items) {
            ++seen[item];
            const int producer = item / kItemsPerProducer;
            EXPECT_LT(lastOfProducer[producer], item);
            lastOfProducer[producer] = item;
        }
    }
    EXPECT_THAT(seen, ::testing::Each(1));
}

}  // namespace
}  // namespace qavren
