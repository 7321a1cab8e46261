#pragma once

// The per-kind rules of the legacy graph optimizer's steps, one row per kind
// (LegacyKindRules.def). The input rule is the one of the current generation.

#include <array>
#include <cstddef>
#include <cstdint>

#include "qavren/proprietary/optimizer/KindRules.h"
#include "qavren/qir/Layer.h"

namespace qavren::qir::pass::graphite_legacy {

using graphite::CostRule;
using graphite::InputRule;

enum class PropagateRule : uint8_t {
    None,
    Common,          ///< every operand of interest takes the output tile
    Channel,         ///< operand 0 the output tile, the constants its channels
    ChannelUnruled,  ///< operand 0 the output tile, then no rule for the rest
    Concat,
    Conv,
    Depthwise,
    TransposeConv,
    DepthToSpace,
    SpaceToDepth,
    ElementWise,  ///< every data operand takes the output tile
    Batch,        ///< the whole operand but along N
    Pool,
    Resize,
};

enum class CapsRule : uint8_t {
    None,
    All,
    BatchOnly,
    PRelu,
    Concat,
    Conv,
    Depthwise,
    TransposeConv,
    ElementWise,
    Reshape,
    Transpose,
    Resize,
};

enum class StepRule : uint8_t {
    None,
    One,
    Stride,  ///< the stride of the dimension
    Rate,    ///< the deconvolution rate plus 1
    Resize,  ///< the scaling quotient of the current generation
};

enum class GenerateRule : uint8_t {
    None,
    Unary,  ///< operand 0 derived, the rest and every attribute kept
    Channel,
    Concat,
    Conv,
    Depthwise,
    Pool,
    ElementWise,
    Resize,
};

struct KindRules {
    InputRule input = InputRule::None;
    PropagateRule propagate = PropagateRule::None;
    CapsRule caps = CapsRule::None;
    StepRule step = StepRule::None;
    GenerateRule generate = GenerateRule::None;
    /// Whether operand 0 is the main input of a run that begins with the layer.
    bool unary = false;
    CostRule cost = CostRule::None;
};

namespace detail {

constexpr std::array<KindRules, Layer::kKindCount> MakeKindRules() {
    std::array<KindRules, Layer::kKindCount> rules{};
    constexpr bool Yes = true;
    constexpr bool No = false;
#define QAVREN_GQO_LEGACY_KIND(Class, Input, Propagate, Caps, Step, Generate, Unary, Cost) \
    rules[static_cast<size_t>(Layer::Kind::Class)] = {                                     \
        InputRule::Input, PropagateRule::Propagate, CapsRule::Caps,                        \
        StepRule::Step,   GenerateRule::Generate,   Unary,                                 \
        CostRule::Cost};
#include "qavren/proprietary/optimizer/legacy/LegacyKindRules.def"
#undef QAVREN_GQO_LEGACY_KIND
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

}  // namespace qavren::qir::pass::graphite_legacy
