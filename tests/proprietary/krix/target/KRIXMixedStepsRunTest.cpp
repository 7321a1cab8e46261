// Networks whose steps the plan shares between the GPU and KRIX, compiled for every device
// through the C interface, and held against the reference evaluator.

#include <vector>

#include <gmock/gmock.h>

#include "qavren/Qavren.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/proprietary/krix/KrixLayers.h"
#include "tests/proprietary/krix/KrixRun.h"

namespace qavren::test {
namespace {

// The GPU's sum of two constants is read by KRIX's minimum alone, whose result nobody reads.
// Without optimisation the plan keeps the minimum, and KRIX must too: else no command reads the
// sum, no transit moves it, and the GPU's result has no memory to be written to. KRIX does not
// take the sum of constants: one value a row makes no table of coefficients.
const NetworkCase kUnreadMinimum = {
    "UnreadMinimum",
    {
        {{1, 4, 2, 8}, 3},                 // 0 input
        {{1, 4, 2, 8}, 3},                 // 1 tanh
        {{1, 4, 2, 1}, 3, kScale, true},   // 2
        {{1, 4, 2, 1}, -3, kScale, true},  // 3
        {{1, 4, 2, 1}, 3},                 // 4 sum of constants
        {{1, 4, 2, 8}, 3},                 // 5 minimum, unread
        {{1, 4, 2, 8}, 3},                 // 6 output
    },
    {
        {QAVREN_TANH, {0}, {}, 1},
        {QAVREN_ADD, {2, 3}, kNoActivation, 4},
        {QAVREN_MINIMUM, {1, 4}, {}, 5},
        {QAVREN_NEG, {1}, {}, 6},
    },
    {Make<qir::TanhLayer>, Make<qir::ElementWiseAddLayer>, Make<qir::ElementWiseMinLayer>,
     Make<qir::NegLayer>},
    {false, false, false, false},
    // The hyperbolic tangent, the broadcast minimum and the negation, without operation fusion.
    9,
    {Type::Half},
};

TEST(KRIXMixedStepsRun, AStepKeepsTheLayersThatThePlanKeptWithoutOptimisation) {
    ExpectReferenceValues(kUnreadMinimum, Type::Half, {true, "--show-exec-plan -O0"});
}

}  // namespace
}  // namespace qavren::test
