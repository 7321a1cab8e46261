#pragma once

// The cost model that the tile-count search asks: an engine tells how a supernode would execute
// with its current tiles, a reward how good that is.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qavren::qir {
class Layer;
class LayerList;
}  // namespace qavren::qir

namespace qavren::qir::pass::graphite {

class GQOContext;
class TSupernode;

/// Counters of one execution, by `MetricIndex`.
class TMetrics {
public:
    /// A counter that holds it makes the whole metrics invalid.
    static constexpr uint64_t kInvalidMetric = ~uint64_t{0};

    TMetrics() = default;
    explicit TMetrics(size_t count) : mCounters(count, 0) {}

    /// One invalid counter, shared.
    static const TMetrics& Invalid();

    void SetInvalid();
    bool IsInvalid() const;
    /// Every counter 0.
    void Clean();
    /// Adds `other`'s counters index by index, over the shorter length.
    void Accumulate(const TMetrics& other);

    size_t size() const { return mCounters.size(); }
    uint64_t& operator[](size_t index) { return mCounters.at(index); }
    uint64_t operator[](size_t index) const { return mCounters.at(index); }

private:
    std::vector<uint64_t> mCounters;
};

/// What the counters of the KRIX 2.0 model mean.
enum MetricIndex : size_t {
    kExternalActivationRead = 0,  ///< bytes, graph inputs and results not held on chip
    kExternalOutputWrite = 1,
    kWeightRead = 2,
    kParameterRead = 3,  ///< commands, quantisation and lookup tables, channel-wise constants
    kOnChipActivationRead = 4,
    kOnChipOutputWrite = 5,
    kOnChipOther0 = 6,  ///< counted in the latency, written by no cost function
    kOnChipOther1 = 7,
    kComputeWork = 12,  ///< padded multiply-accumulate steps
    kMacs = 13,
    kLatency = 14,
};

/// How a supernode would execute on one platform.
class Engine {
public:
    virtual ~Engine();

    /// The counters of the whole supernode with its current tiles; `TMetrics::Invalid()` when it
    /// cannot be compiled.
    virtual TMetrics Process(TSupernode& supernode) = 0;
    /// The counters kept for the layer of that id (its address divided by 8), or null.
    virtual const TMetrics* GetMetrics(uint64_t layerId) const = 0;
    virtual bool CheckCompilable(const LayerList& layers) = 0;
    virtual bool CheckCompilable(const TSupernode& supernode) = 0;
    /// How many layers from `layer` on the platform runs as one command.
    virtual uint32_t GetFusedLength(const Layer& layer) = 0;

    /// The engine of the compile options' targets. No target of this system has one: a WARNING
    /// for each KRIX kind in the list, and null.
    static std::unique_ptr<Engine> Create(GQOContext& context);
};

/// Turns counters into one score; lower is better.
class Reward {
public:
    enum class RewardCategory : uint32_t {
        Latency = 0,
        Power = 1,
        Bandwidth = 2,
    };
    using reward_type = uint64_t;

    explicit Reward(RewardCategory category) : mCategory(category) {}
    virtual ~Reward();

    virtual reward_type ScoreLatency(const TMetrics& metrics) const;
    virtual reward_type ScorePower(const TMetrics& metrics) const;
    virtual reward_type ScoreBandwidth(const TMetrics& metrics) const;

    /// The largest score for invalid metrics, else the score of the category.
    reward_type Score(const TMetrics& metrics) const;

    RewardCategory GetRewardCategory() const { return mCategory; }

    /// The category of the built-in reward name, which is "Latency".
    static RewardCategory GetCategory();

    /// The reward of the compile options' targets. No target of this system has one: a WARNING
    /// for each KRIX kind in the list, and null.
    static std::unique_ptr<Reward> Create(GQOContext& context, RewardCategory category);

private:
    RewardCategory mCategory;
};

}  // namespace qavren::qir::pass::graphite
