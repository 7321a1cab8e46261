// What the arena saves over the system allocator for the small objects that the IR is made of.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "qavren/memory/LinearAllocator.h"

namespace {

// Builds the same linked list of small nodes in an arena and with one heap allocation per node,
// and reports items per second for both. The arena, or the vector that owns the heap nodes, is
// created and destroyed inside the timed loop, so giving the memory back counts as well as taking
// it.
struct Node {
    Node* next;
    uint64_t payload[5];
};

void ArenaSmallObjects(benchmark::State& state) {
    for (auto _ : state) {
        qavren::memory::LinearAllocator arena;
        Node* head = nullptr;
        for (int64_t index = 0; index < state.range(0); ++index) {
            head = arena.create<Node>(Node{head, {}});
        }
        benchmark::DoNotOptimize(head);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void HeapSmallObjects(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<std::unique_ptr<Node>> nodes;
        // Reserving up front keeps regrowth of the vector out of the comparison.
        nodes.reserve(state.range(0));
        Node* head = nullptr;
        for (int64_t index = 0; index < state.range(0); ++index) {
            nodes.push_back(std::make_unique<Node>(Node{head, {}}));
            head = nodes.back().get();
        }
        benchmark::DoNotOptimize(head);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(ArenaSmallObjects)->Arg(1000)->Arg(100000);
BENCHMARK(HeapSmallObjects)->Arg(1000)->Arg(100000);

}  // namespace
