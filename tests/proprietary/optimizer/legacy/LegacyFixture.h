#pragma once

// A run of the legacy optimizer over the chain of the optimizer's tests: its tile network, a
// tiler, and a cost model that accepts what it is asked to.

#include <cstdint>
#include <string>

#include "qavren/proprietary/optimizer/legacy/Agent.h"
#include "qavren/proprietary/optimizer/legacy/ConfigAgent.h"
#include "qavren/proprietary/optimizer/legacy/Engine.h"
#include "qavren/proprietary/optimizer/legacy/GQOContext.h"
#include "qavren/proprietary/optimizer/legacy/Tiler.h"
#include "qavren/qir/LayerList.h"
#include "tests/proprietary/optimizer/OptimizerGraphs.h"

namespace qavren::qir::pass::graphite_legacy {

/// Scores a supernode by the number of tiles of its tail and compiles what `compilable` says.
class CountingEngine : public Engine {
public:
    TMetrics Process(TSupernode& supernode) override {
        ++processed;
        TMetrics metrics(30);
        metrics[graphite::kLatency] = latency(supernode.mTail->GetOPTiles()->GetTileCount());
        return metrics;
    }
    const TMetrics* GetMetrics(uint64_t) const override { return nullptr; }
    bool CheckCompilable(const LayerList&) override { return compilable; }
    uint32_t GetFusedLength(const Layer&) override { return fusedLength; }

    uint64_t (*latency)(size_t tiles) = [](size_t tiles) { return uint64_t{100} / tiles; };
    bool compilable = true;
    uint32_t fusedLength = 1;
    size_t processed = 0;
};

class LatencyReward : public Reward {
public:
    LatencyReward() : Reward(RewardCategory::Latency) {}
    reward_type ScoreLatency(const TMetrics& metrics) const override {
        return metrics[graphite::kLatency];
    }
};

/// The chain's network, built as a turn builds it.
struct LegacyRun {
    explicit LegacyRun(uint32_t batch = 1) : chain(batch) { context.Rebuild(&chain.graph, true); }

    /// The node at `position` of the top-level list.
    TLayer* NodeAt(size_t position) {
        auto node = context.GetNetwork().begin();
        std::advance(node, position);
        return &*node;
    }

    graphite::ChainGraph chain;
    GQOContext context{chain.options};
    Tiler tiler{context};
    CountingEngine engine;
    LatencyReward reward;
};

}  // namespace qavren::qir::pass::graphite_legacy
