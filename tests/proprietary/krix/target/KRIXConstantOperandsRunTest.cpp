// Element-wise operations of constants alone, compiled for KRIX through the C interface without
// optimisation, so that nothing folds them, and run on the functional model.

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/Qavren.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/proprietary/krix/KrixRun.h"

namespace qavren::test {
namespace {

/// The sum of two constants of `dims`, added to an input: the channel-wise addition of the first
/// reads the constant as its activation, laid out as static data, and the other as coefficients.
NetworkCase ConstantSum(const char* name, std::vector<uint32_t> dims) {
    const std::vector<uint32_t> plane = {1, 4, 4, 16};
    return {name,
            {
                {dims, 3, kScale, true},   // 0
                {dims, -3, kScale, true},  // 1
                {dims, 3},                 // 2 the sum of the constants
                {plane, 2},                // 3 input
                {plane, 1},                // 4 output
            },
            {{QAVREN_ADD, {0, 1}, kNoActivation, 2}, {QAVREN_ADD, {3, 2}, kNoActivation, 4}},
            {Make<qir::ElementWiseAddLayer>, Make<qir::ElementWiseAddLayer>},
            {false, false},
            2};
}

TEST(KRIXConstantOperandsRun, ASumOfTwoConstantsGivesTheReferenceValues) {
    for (const NetworkCase& network :
         {ConstantSum("OneValue", {1}), ConstantSum("OneValueAChannel", {1, 1, 1, 16})}) {
        for (const Type type : kAllTypes) {
            SCOPED_TRACE(std::string(network.name) + TypeName(type));
            ExpectReferenceValues(network, type, {.options = "--show-exec-plan -O0"});
        }
    }
}

}  // namespace
}  // namespace qavren::test
