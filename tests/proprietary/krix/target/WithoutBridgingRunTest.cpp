// Compiles without graph bridging through the C interface: a network whose tensors the device
// holds as the caller gives them still runs right, and one that would need a conversion fails
// its compile and names the crossing.

#include <gmock/gmock.h>

#include "qavren/Qavren.h"
#include "tests/proprietary/krix/KrixRun.h"

namespace qavren::test {
namespace {

using ::testing::HasSubstr;

constexpr const char* kWithoutBridging = "--show-exec-plan --disable-graph-bridging";

/// out = a + b over [1, 2, 2, 3]: three channels, which the accelerator pads in its own pitch.
NetworkCase Addition() {
    const std::vector<uint32_t> dims = {1, 2, 2, 3};
    return {"Add",
            {{dims, 3}, {dims, -7, 0.0625f}, {dims, 5, 0.1875f}},
            {{QAVREN_ADD, {0, 1}, {QAVREN_FUSED_NONE}, 2}},
            {Make<qir::ElementWiseAddLayer>},
            {false}};
}

TEST(WithoutBridgingRun, AnAcceleratorInputInItsOwnPitchFailsTheCompileNamingTheCrossing) {
    const NetworkCase network = Addition();
    const Model model(network.tensors, network.operations, Type::UInt8);
    ASSERT_EQ(model.finished, QAVREN_SUCCESS);

    const Compilation compilation(model.Get(), {.options = kWithoutBridging});

    EXPECT_NE(compilation.result, QAVREN_SUCCESS);
    EXPECT_THAT(compilation.log,
                HasSubstr("needs converting from model input 0 (UInt8-Asymmetric, pitch 2 2 3) to "
                          "part 0 (UInt8-Asymmetric, pitch"));
    EXPECT_THAT(compilation.log, HasSubstr("), but graph bridging is disabled"));
}

TEST(WithoutBridgingRun, AGpuNetworkHeldAsTheCallerGivesItRunsRight) {
    ExpectReferenceValues(Addition(), Type::Half,
                          {.options = kWithoutBridging, .device = "tvx-gpu"});
}

}  // namespace
}  // namespace qavren::test
