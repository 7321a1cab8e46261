/*
 * Checks a table that gives a target and a group for a layer's address, with fixed answers for
 * layers it does not know and the first hint winning over later ones.
 */
#include "qavren/target/ExecutionHints.h"

#include <array>
#include <cstddef>

#include <gmock/gmock.h>

namespace qavren::compiler {
namespace {

/// Stand-ins for layers, which the table only compares by address.
class Layers {
public:
    // Only the address of the result may be used. No qir::Layer was ever built there, so reading a
    // member through it would be undefined.
    const qir::Layer& operator[](size_t index) const {
        return *reinterpret_cast<const qir::Layer*>(&mStorage[index]);
    }

private:
    std::array<std::max_align_t, 3> mStorage{};
};

TEST(ExecutionHints, AnswersForHintedLayersAndZeroForOthers) {
    const Layers layers;
    ExecutionHints hints;
    EXPECT_TRUE(hints.empty());

    hints.Add(&layers[0], TargetId::GPU, 3);
    hints.Add(&layers[1], TargetId::KRIX_2_1, 0);

    EXPECT_FALSE(hints.empty());
    EXPECT_EQ(hints.size(), 2U);
    EXPECT_EQ(hints.GetTargetId(layers[0]), TargetId::GPU);
    EXPECT_EQ(hints.GetGroupId(layers[0]), 3);
    EXPECT_EQ(hints.GetTargetId(layers[1]), TargetId::KRIX_2_1);
    EXPECT_EQ(hints.GetGroupId(layers[1]), 0);
    // The target is what shows a missing hint: group 0 is also a valid hinted group, as layers[1]
    // has it.
    EXPECT_EQ(hints.GetTargetId(layers[2]), TargetId::UnknownTarget);
    EXPECT_EQ(hints.GetGroupId(layers[2]), 0);
}

TEST(ExecutionHints, ALayerKeepsItsFirstHint) {
    const Layers layers;
    ExecutionHints hints;

    hints.Add(&layers[0], TargetId::GPU, 3);
    hints.Add(&layers[0], TargetId::NEON, 7);

    EXPECT_EQ(hints.size(), 1U);
    EXPECT_EQ(hints.GetTargetId(layers[0]), TargetId::GPU);
    EXPECT_EQ(hints.GetGroupId(layers[0]), 3);
}

TEST(ExecutionHintsDeathTest, ANullLayerIsFatal) {
    ExecutionHints hints;
    EXPECT_DEATH(hints.Add(nullptr, TargetId::GPU, 0), "Check failed: layer != nullptr");
}

}  // namespace
}  // namespace qavren::compiler
