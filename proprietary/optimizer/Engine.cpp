/*
 * Provides the arithmetic on cost counters and the base behaviour of engines and rewards. A reward
 * turns a set of metrics into one number, where lower is better and an invalid set gets the
 * largest value. The category selects the scoring function, which derived rewards override. The
 * generic Create functions here return null after warning about certain targets.
 */
#include "qavren/proprietary/optimizer/Engine.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "qavren/common/Logging.h"
#include "qavren/proprietary/optimizer/GQOContext.h"
#include "qavren/target/CompilerOptions.h"

namespace qavren::qir::pass::graphite {

namespace {

/// The built-in name of the reward that the agents use.
constexpr std::string_view kRewardName = "Latency";

void WarnForKrixTargets(const GQOContext& context, std::string_view message) {
    for (const compiler::TargetId target : context.GetOptions().targets) {
        if (static_cast<uint32_t>(target.GetKind()) >= 200) {
            QAVREN_LOG(WARNING) << message << target;
        }
    }
}

}  // namespace

// The shared instance has a single counter, so code must test IsInvalid before reading counters by
// index.
const TMetrics& TMetrics::Invalid() {
    static const TMetrics invalid = [] {
        TMetrics metrics(1);
        metrics.SetInvalid();
        return metrics;
    }();
    return invalid;
}

void TMetrics::SetInvalid() {
    std::fill(mCounters.begin(), mCounters.end(), kInvalidMetric);
}

// One marked counter makes the whole set invalid, so a real count must never equal kInvalidMetric.
bool TMetrics::IsInvalid() const {
    return std::find(mCounters.begin(), mCounters.end(), kInvalidMetric) != mCounters.end();
}

// Resets the values and with them the invalid mark, while the number of counters stays.
void TMetrics::Clean() {
    std::fill(mCounters.begin(), mCounters.end(), 0);
}

// Counters beyond the shorter set are ignored. Validity has to be tested before adding, because a
// later nonzero addition to a marked counter would erase the mark.
void TMetrics::Accumulate(const TMetrics& other) {
    const size_t count = std::min(mCounters.size(), other.mCounters.size());
    for (size_t index = 0; index < count; ++index) {
        mCounters[index] += other.mCounters[index];
    }
}

Engine::~Engine() = default;

std::unique_ptr<Engine> Engine::Create(GQOContext& context) {
    WarnForKrixTargets(context, "No match type of target Engine: ");
    return nullptr;
}

Reward::~Reward() = default;

// Reached when a reward has no override of its own for the chosen category; the same holds for the
// two functions below.
Reward::reward_type Reward::ScoreLatency(const TMetrics&) const {
    QAVREN_LOG(FATAL) << "virtual reward_type qavren::qir::pass::graphite::Reward::ScoreLatency("
                      << "const TMetrics &) const"
                      << " unimplemented ";
    return 0;
}

Reward::reward_type Reward::ScorePower(const TMetrics&) const {
    QAVREN_LOG(FATAL) << "virtual reward_type qavren::qir::pass::graphite::Reward::ScorePower("
                      << "const TMetrics &) const"
                      << " unimplemented ";
    return 0;
}

Reward::reward_type Reward::ScoreBandwidth(const TMetrics&) const {
    QAVREN_LOG(FATAL) << "virtual reward_type qavren::qir::pass::graphite::Reward::ScoreBandwidth("
                      << "const TMetrics &) const"
                      << " unimplemented ";
    return 0;
}

Reward::reward_type Reward::Score(const TMetrics& metrics) const {
    // This test has to precede the scoring, which reads counters that TMetrics::Invalid() does not
    // have.
    if (metrics.IsInvalid()) {
        return std::numeric_limits<reward_type>::max();
    }
    switch (mCategory) {
        case RewardCategory::Latency:
            return ScoreLatency(metrics);
        case RewardCategory::Power:
            return ScorePower(metrics);
        // Bandwidth leaves the switch so that every path ends in a return, without a default that
        // would hide a new category from compiler warnings.
        case RewardCategory::Bandwidth:
            break;
    }
    return ScoreBandwidth(metrics);
}

// The category follows from the constant kRewardName, compared with case; "Latency" satisfies the
// first test.
Reward::RewardCategory Reward::GetCategory() {
    if (kRewardName == "Latency") {
        return RewardCategory::Latency;
    }
    if (kRewardName == "Power") {
        return RewardCategory::Power;
    }
    if (kRewardName == "Bandwidth") {
        return RewardCategory::Bandwidth;
    }
    QAVREN_LOG(FATAL) << "No match type of reward func: " << kRewardName;
    return RewardCategory::Latency;
}

// The result is null whatever category is passed, so callers must test it.
std::unique_ptr<Reward> Reward::Create(GQOContext& context, RewardCategory) {
    WarnForKrixTargets(context, "No match type of target Reward: ");
    return nullptr;
}

}  // namespace qavren::qir::pass::graphite
