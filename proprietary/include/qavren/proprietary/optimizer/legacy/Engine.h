#pragma once

// The cost model that the legacy agents ask: an engine tells how a supernode of the tile network
// would execute with its current tiles, a reward how good that is. The counters are those of the
// current generation.

#include <cstdint>
#include <memory>

#include "qavren/proprietary/optimizer/Engine.h"
#include "qavren/target/TargetId.h"

namespace qavren::qir {
class Layer;
class LayerList;
}  // namespace qavren::qir

namespace qavren::qir::pass::graphite_legacy {

using graphite::TMetrics;

class GQOContext;
class TSupernode;

class Engine {
public:
    virtual ~Engine();

    /// The counters of the whole supernode with its current tiles.
    virtual TMetrics Process(TSupernode& supernode) = 0;
    /// The counters kept for the node of that id, or null.
    virtual const TMetrics* GetMetrics(uint64_t id) const = 0;
    /// Whether the generated layers can be compiled.
    virtual bool CheckCompilable(const LayerList& layers) = 0;
    /// How many layers from `layer` on the platform runs as one command.
    virtual uint32_t GetFusedLength(const Layer& layer) = 0;

    /// No target kind of this system has a legacy engine: an ERROR naming the kind, and null.
    static std::unique_ptr<Engine> Create(GQOContext& context, compiler::TargetId::Kind kind);
};

/// Turns counters into one score; lower is better.
class Reward {
public:
    using RewardCategory = graphite::Reward::RewardCategory;
    using reward_type = uint64_t;

    explicit Reward(RewardCategory category) : mCategory(category) {}
    virtual ~Reward();

    virtual reward_type ScoreLatency(const TMetrics& metrics) const;
    virtual reward_type ScorePower(const TMetrics& metrics) const;
    virtual reward_type ScoreBandwidth(const TMetrics& metrics) const;

    /// The score of the category; invalid metrics are not told apart.
    reward_type Score(const TMetrics& metrics) const;

    /// The category of the built-in reward name, which is "Latency".
    static RewardCategory GetCategory() { return graphite::Reward::GetCategory(); }

    /// No target kind of this system has a legacy reward: an ERROR naming the kind, and null.
    static std::unique_ptr<Reward> Create(RewardCategory category, compiler::TargetId::Kind kind);

private:
    RewardCategory mCategory;
};

}  // namespace qavren::qir::pass::graphite_legacy
