/*
 * Holds the base behaviour of engines and rewards: the factories that pick one by target kind, and
 * the scoring that turns metrics into a single number. Score dispatches on the reward's category
 * to one of three virtual methods, which a target's reward overrides for the categories it
 * supports.
 */
#include "qavren/proprietary/optimizer/legacy/Engine.h"

#include "qavren/common/Logging.h"
#include "qavren/proprietary/optimizer/legacy/GQOContext.h"

namespace qavren::qir::pass::graphite_legacy {

Engine::~Engine() = default;

// Null tells the caller that the kind has no engine; GQOPass::RunOne then gives up and returns
// false.
std::unique_ptr<Engine> Engine::Create(GQOContext&, compiler::TargetId::Kind kind) {
    QAVREN_LOG(ERROR) << "No match type of target Engine: " << compiler::TargetId(kind);
    return nullptr;
}

Reward::~Reward() = default;

std::unique_ptr<Reward> Reward::Create(RewardCategory, compiler::TargetId::Kind kind) {
    QAVREN_LOG(ERROR) << "No match type of target Reward: " << compiler::TargetId(kind);
    return nullptr;
}

// The base scorers log at FATAL level, so a category that a target's reward doesn't override is
// reported as soon as it is scored.
Reward::reward_type Reward::ScoreLatency(const TMetrics&) const {
    QAVREN_LOG(FATAL) << "virtual reward_type qavren::qir::pass::graphite_legacy::Reward::"
                         "ScoreLatency(const TMetrics &) const"
                      << " unimplemented ";
    return 0;
}

Reward::reward_type Reward::ScorePower(const TMetrics&) const {
    QAVREN_LOG(FATAL) << "virtual reward_type qavren::qir::pass::graphite_legacy::Reward::"
                         "ScorePower(const TMetrics &) const"
                      << " unimplemented ";
    return 0;
}

Reward::reward_type Reward::ScoreBandwidth(const TMetrics&) const {
    QAVREN_LOG(FATAL) << "virtual reward_type qavren::qir::pass::graphite_legacy::Reward::"
                         "ScoreBandwidth(const TMetrics &) const"
                      << " unimplemented ";
    return 0;
}

Reward::reward_type Reward::Score(const TMetrics& metrics) const {
    switch (mCategory) {
        case RewardCategory::Latency:
            return ScoreLatency(metrics);
        case RewardCategory::Power:
            return ScorePower(metrics);
        case RewardCategory::Bandwidth:
            // Bandwidth leaves the switch for the return below, which thereby also gives the
            // function a value on its last path.
            break;
    }
    return ScoreBandwidth(metrics);
}

}  // namespace qavren::qir::pass::graphite_legacy
