#pragma once

// The built-in pattern rules and the emitters that build the replacement of a match.

#include <cstdint>
#include <utility>
#include <vector>

#include "qavren/qir/Context.h"
#include "qavren/qir/LayerList.h"
#include "qavren/qir/Shape.h"
#include "qavren/qir/pass/PatternMatcher.h"
#include "qavren/target/TargetId.h"

namespace qavren::qir {

/// The first record of a match group.
using MatchIterator = std::vector<MatchedResultInfo>::const_iterator;

/// The replacement layers in order, the last of them making the replacement result, and whether
/// a replacement was made. The list owns the layers until they are spliced into a graph.
using EmitResult = std::pair<LayerList, bool>;

/// Builds the replacement of one match: from the context, the shape of the replacement result,
/// the match's input and its first record.
using Emitter = EmitResult (*)(const Context& context, const Shape& resultShape, Operand input,
                               MatchIterator first);

/// The rule sets of one matcher mode. Each set is built once per process and lives until exit.
class PatternEmitter {
public:
    explicit PatternEmitter(PatternMatcherMode mode) : mMode(mode) {}

    /// True for the target kind 0 with either mode.
    static bool IsValid(compiler::TargetId::Kind kind, PatternMatcherMode mode);

    /// The rule set of the mode. Fatal for a target kind other than 0.
    const RuleList& GetRuleList(compiler::TargetId::Kind kind) const;

    /// The emitter of a rule id; None for an id without one.
    static Emitter GetEmitter(int32_t ruleId);

    // Layer normalisations written out over the input's last axis become one LayerNorm with
    // gamma 1 and beta 0. Each first checks that the match computes exactly that: the mean and
    // the variance over the last axis, an epsilon small enough to drop (LayerNorm has none), and
    // a result of the input's extents. Anything else, an input that is not floating-point or a
    // dynamic last extent, gives no replacement.
    static EmitResult LayerNorm_SqrtDiv(const Context& context, const Shape& resultShape,
                                        Operand input, MatchIterator first);
    static EmitResult LayerNorm_RSqrt(const Context& context, const Shape& resultShape,
                                      Operand input, MatchIterator first);
    static EmitResult LayerNorm_HWC64(const Context& context, const Shape& resultShape,
                                      Operand input, MatchIterator first);

    /// Log then Tanh of a floating-point input x becomes (x * x - 1) / (x * x + 1).
    static EmitResult MishLogTanh(const Context& context, const Shape& resultShape, Operand input,
                                  MatchIterator first);

    /// The patterns that have no replacement.
    static EmitResult LayerNorm_Bert(const Context& context, const Shape& resultShape,
                                     Operand input, MatchIterator first);
    static EmitResult InstanceNormO(const Context& context, const Shape& resultShape, Operand input,
                                    MatchIterator first);
    static EmitResult InstanceNormV(const Context& context, const Shape& resultShape, Operand input,
                                    MatchIterator first);
    static EmitResult InstanceNormAGG(const Context& context, const Shape& resultShape,
                                      Operand input, MatchIterator first);
    static EmitResult InstanceNormAGGWithBG(const Context& context, const Shape& resultShape,
                                            Operand input, MatchIterator first);
    static EmitResult None(const Context& context, const Shape& resultShape, Operand input,
                           MatchIterator first);

private:
    PatternMatcherMode mMode;
};

}  // namespace qavren::qir
