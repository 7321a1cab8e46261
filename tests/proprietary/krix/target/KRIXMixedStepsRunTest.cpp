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

// The GPU's reciprocal square root of a constant is read by KRIX's minimum alone, whose result
// nobody reads. Without optimisation the plan keeps the minimum, and KRIX must too: else no
// command reads the root, no transit moves it, and the GPU's result has no memory to be written
// to. KRIX takes no reciprocal square root.
const NetworkCase kUnreadMinimum = {
    "UnreadMinimum",
    {
        {{1, 4, 2, 8}, 3},  // 0 input
        {{1, 4, 2, 8}, 3},  // 1 tanh
        {{1, 4, 2, 1},
         0,
         kScale,
         true,
         false,
         qir::DataType::Invalid,
         {0.25, 0.5, 1.0, 2.0, 4.0, 0.5, 1.0, 2.0}},  // 2
        {{1, 4, 2, 1}, 3},                            // 3 root of the constant
        {{1, 4, 2, 8}, 3},                            // 4 minimum, unread
        {{1, 4, 2, 8}, 3},                            // 5 output
    },
    {
        {QAVREN_TANH, {0}, {}, 1},
        {QAVREN_RSQRT, {2}, {}, 3},
        {QAVREN_MINIMUM, {1, 3}, {}, 4},
        {QAVREN_NEG, {1}, {}, 5},
    },
    {Make<qir::TanhLayer>, Make<qir::RSqrtLayer>, Make<qir::ElementWiseMinLayer>,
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
