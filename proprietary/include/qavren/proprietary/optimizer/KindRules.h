#pragma once

// The per-kind rules of the graph optimizer's steps, one row per kind (KindRules.def). Each step
// dispatches on its column, so a kind's whole behaviour reads in one line.

#include <array>
#include <cstddef>
#include <cstdint>

#include "qavren/qir/Layer.h"

namespace qavren::qir::pass::graphite {

/// Which input tile matrix of a consumer serves a producer.
enum class InputRule : uint8_t {
    None,
    First,     ///< the matrix of operand 0
    Matching,  ///< the matrix of the last operand that the producer defines
};

enum class PropagateRule : uint8_t {
    None,
    Common,          ///< operand 0 takes the output tile
    Channel,         ///< operand 0 the output tile, the others its channels
    ChannelUnruled,  ///< operand 0 the output tile, then no rule for the rest
    Concat,
    Conv,
    Depthwise,
    TransposeConv,
    Pool,
    DepthToSpace,
    SpaceToDepth,
    ElementWise,
    Batch,  ///< the whole operand but along N
    Store,
    Mean,
    Resize,
    Slice,
    StridedSlice,
};

enum class CapsRule : uint8_t {
    None,
    All,
    BatchOnly,
    PRelu,
    Channel,
    Concat,
    Conv,
    Depthwise,
    SpaceDepth,
    ElementWise,
    Reshape,
    Transpose,
    Pow,
    Store,
    Mean,
    Resize,
    StridedSlice,
};

enum class StepRule : uint8_t {
    None,
    One,
    Resize,  ///< the scaling quotient in H and W, 1 in N and C
};

enum class GenerateRule : uint8_t {
    None,
    Unary,  ///< operand 0 derived, the rest and every attribute kept
    Channel,
    ChannelUnruled,
    Concat,
    Conv,
    Depthwise,
    TransposeConv,
    Pool,
    ElementWise,
    Store,
    Resize,
    Slice,
    StridedSlice,
};

enum class CostRule : uint8_t {
    None,
    Plain,        ///< command fetch, activation traffic, latency
    LookupTable,  ///< and a lookup table for quantised types
    ChannelAdd,
    ChannelMul,
    ChannelRest,
    Conv,
    Depthwise,
    TransposeConv,
};

struct KindRules {
    InputRule input = InputRule::None;
    PropagateRule propagate = PropagateRule::None;
    CapsRule caps = CapsRule::None;
    StepRule step = StepRule::None;
    GenerateRule generate = GenerateRule::None;
    CostRule cost = CostRule::None;
};

namespace detail {

constexpr std::array<KindRules, Layer::kKindCount> MakeKindRules() {
    std::array<KindRules, Layer::kKindCount> rules{};
#define QAVREN_GQO_KIND(Class, Input, Propagate, Caps, Step, Generate, Cost) \
    rules[static_cast<size_t>(Layer::Kind::Class)] = {                       \
        InputRule::Input, PropagateRule::Propagate, CapsRule::Caps,          \
        StepRule::Step,   GenerateRule::Generate,   CostRule::Cost};
#include "qavren/proprietary/optimizer/KindRules.def"
#undef QAVREN_GQO_KIND
    return rules;
}

inline constexpr std::array<KindRules, Layer::kKindCount> kKindRules = MakeKindRules();
inline constexpr KindRules kNoRules{};

}  // namespace detail

/// The rules of `kind`; all None for a kind outside the table.
constexpr const KindRules& GetKindRules(Layer::Kind kind) {
    const auto index = static_cast<size_t>(kind);
    return index < detail::kKindRules.size() ? detail::kKindRules[index] : detail::kNoRules;
}

}  // namespace qavren::qir::pass::graphite
