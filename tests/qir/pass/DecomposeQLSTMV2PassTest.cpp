#include "qavren/qir/pass/DecomposeQLSTMV2Pass.h"

#include <algorithm>
#include <array>
#include <functional>
#include <utility>
#include <vector>

#include <gmock/gmock.h>

#include <cxxopts.hpp>

#include "qavren/common/Options.h"
#include "qavren/target/CompilerOptions.h"
#include "tests/qir/pass/PassTestGraph.h"
#include "tests/support/WellFormed.h"

namespace qavren::qir::pass {
namespace {

using Kind = Layer::Kind;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

constexpr DataType kInt8{DataType::Int8, true};
constexpr DataType kInt16{DataType::Int16, true};
constexpr DataType kInt32{DataType::Int32, true};
constexpr float kCellScale = 1.0f / 32768.0f;

struct Attributes {
    float cellClip = 0;
    float projectionClip = 0;
    bool selfUpdate = false;
};

/// One QLSTMV2 step of two inputs, two units and two outputs, batch 1, whose three results are
/// graph outputs. Tests may replace operands before Make.
class QLSTMV2Graph : public PassTestGraph {
public:
    QLSTMV2Graph() {
        operands[0] = graph.CreateInput(Shape(kInt8, {1, 2}, 0.1f, 0), 0, true);
        for (size_t slot = 1; slot <= 8; ++slot) {
            operands[slot] = Constant::Create(context, Shape(kInt8, {2, 2}, 0.05f, 0), 0.1f);
        }
        for (size_t slot = 9; slot <= 11; ++slot) {
            operands[slot] = builder.GetInvalid();
        }
        for (size_t slot = 12; slot <= 15; ++slot) {
            operands[slot] = Constant::Create(context, Shape(kInt32, {2}, 0.001f, 0), 0.01f);
        }
        operands[16] = Constant::Create(context, Shape(kInt8, {2, 2}, 0.05f, 0), 0.2f);
        operands[17] = Constant::Create(context, Shape(kInt32, {2}), {3, -3});
        operands[18] = graph.CreateInput(Shape(kInt8, {1, 2}, 0.1f, 0), 1, true);
        operands[19] = graph.CreateInput(Shape(kInt16, {1, 2}, kCellScale, 0), 2, true);
        for (size_t slot = 20; slot <= 23; ++slot) {
            operands[slot] = Constant::Create(context, Shape(kInt16, {2}, 0.0001f, 0), 1.0f);
        }
    }

    QLSTMV2Layer* Make(const Attributes& attributes = {}) {
        const std::array<Shape, 3> shapes = {
            Shape(kInt8, {1, 2}, 0.1f, 0),
            Shape(kInt16, {1, 2}, kCellScale, 0),
            Shape(kInt8, {1, 2}, 0.1f, 0),
        };
        layer =
            builder.Create<QLSTMV2Layer>(ArrayRef<Shape>(shapes.data(), shapes.size()), operands,
                                         attributes.cellClip, attributes.projectionClip, 0.001f,
                                         0.001f, 0.001f, 0.001f, 0, 0.01f, attributes.selfUpdate);
        for (size_t index = 0; index < 3; ++index) {
            outputs[index] = builder.SetOutput(layer->GetResult(index), index, true);
        }
        return layer;
    }

    /// The layer that output `index` reads.
    const Layer* Producer(size_t index) const {
        return cast<OpResult>(outputs[index]->GetOperand(0))->GetOwner();
    }

    size_t Count(Kind kind) const {
        const std::vector<Kind> kinds = Kinds();
        return static_cast<size_t>(std::count(kinds.begin(), kinds.end(), kind));
    }

    std::array<Tensor*, 24> operands{};
    QLSTMV2Layer* layer = nullptr;
    std::array<OutputLayer*, 3> outputs{};
};

TEST(DecomposeQLSTMV2Pass, ReplacesTheStepByItsParts) {
    QLSTMV2Graph test;
    test.Make();

    ASSERT_TRUE(test.RunPass<DecomposeQLSTMV2Pass>());

    EXPECT_THAT(test.Kinds(), Not(Contains(Kind::QLSTMV2Layer)));
    // Two products per gate and the projection; every gate normalised.
    EXPECT_EQ(test.Count(Kind::FullyConnectedLayer), 9U);
    EXPECT_EQ(test.Count(Kind::LayerNormLayer), 4U);
    EXPECT_EQ(test.Count(Kind::SigmoidLayer), 3U);
    EXPECT_EQ(test.Count(Kind::TanhLayer), 2U);
    EXPECT_EQ(test.Count(Kind::InitOnceLayer), 0U);
    EXPECT_EQ(test.Count(Kind::UpdateInputLayer), 0U);
    EXPECT_EQ(test.Count(Kind::ClipLayer), 0U);
    // The outputs read the projection and the new cell state, at the extents they had.
    const Layer* const projection = test.Producer(0);
    ASSERT_EQ(projection->GetKind(), Kind::ReshapeLayer);
    EXPECT_EQ(test.Producer(2)->GetKind(), Kind::ReshapeLayer);
    EXPECT_EQ(cast<OpResult>(projection->GetOperand(0))->GetOwner()->GetKind(),
              Kind::FullyConnectedLayer);
    const Layer* const cell = test.Producer(1);
    ASSERT_EQ(cell->GetKind(), Kind::ReshapeLayer);
    EXPECT_EQ(cast<OpResult>(cell->GetOperand(0))->GetOwner()->GetKind(),
              Kind::ElementWiseAddLayer);
    EXPECT_EQ(test.outputs[1]->GetOperand(0)->GetShape().GetDimensions(), (Dimensions{1, 2}));
    // Inputs that the step alone read take [N, 1, 1, C] in place.
    for (const size_t slot : {0, 18, 19}) {
        EXPECT_EQ(test.operands[slot]->GetShape().GetDimensions(), (Dimensions{1, 1, 1, 2}))
            << slot;
    }
    test::ExpectWellFormed(*test.module);
}

TEST(DecomposeQLSTMV2Pass, ClipsWhereTheBoundIsAtLeastOneStep) {
    const struct {
        Attributes attributes;
        std::vector<std::pair<float, float>> clips;
    } kCases[] = {
        {{0.0f, 0.0f, false}, {}},
        // 1.0 over the cell scale 2^-15 is 32768, clamped to 32767.
        {{1.0f, 0.0f, false}, {{32767.0f, -32767.0f}}},
        // Below one step of the cell scale: no clip.
        {{kCellScale / 2, 0.0f, false}, {}},
        // The projection bound is taken in steps of the projection weights' scale, 0.05.
        {{0.0f, 0.33f, false}, {{6.0f, -6.0f}}},
        {{0.0f, 100.0f, false}, {{127.0f, -127.0f}}},
    };
    for (const auto& entry : kCases) {
        QLSTMV2Graph test;
        test.Make(entry.attributes);

        ASSERT_TRUE(test.RunPass<DecomposeQLSTMV2Pass>());

        std::vector<std::pair<float, float>> clips;
        for (const Layer& layer : test.graph) {
            if (const auto* clip = dyn_cast<ClipLayer>(&layer)) {
                clips.emplace_back(clip->mCeiling, clip->mFloor);
            }
        }
        EXPECT_EQ(clips, entry.clips)
            << entry.attributes.cellClip << " " << entry.attributes.projectionClip;
    }
}

TEST(DecomposeQLSTMV2Pass, ASelfUpdatingStepReadsItsStatesOnceAndWritesThemBack) {
    QLSTMV2Graph test;
    test.Make({0.0f, 0.0f, true});

    ASSERT_TRUE(test.RunPass<DecomposeQLSTMV2Pass>());

    const std::vector<Kind> kinds = test.Kinds();
    ASSERT_GE(kinds.size(), 2U);
    EXPECT_EQ(kinds[0], Kind::InitOnceLayer);
    EXPECT_EQ(kinds[1], Kind::InitOnceLayer);
    EXPECT_EQ(test.Count(Kind::InitOnceLayer), 2U);
    EXPECT_EQ(test.Count(Kind::UpdateInputLayer), 2U);
    std::vector<uint64_t> links;
    for (const Layer& layer : test.graph) {
        if (const auto* update = dyn_cast<UpdateInputLayer>(&layer)) {
            links.push_back(update->mLink.GetIndex());
        }
    }
    // The cell state is written first, then the output state.
    EXPECT_THAT(links, ElementsAre(2U, 1U));
    test::ExpectWellFormed(*test.module);
}

TEST(DecomposeQLSTMV2Pass, ReshapesAnInputThatOthersReadRatherThanChangingIt) {
    QLSTMV2Graph test;
    test.Make();
    test.builder.SetOutput(test.operands[0], 3, true);

    ASSERT_TRUE(test.RunPass<DecomposeQLSTMV2Pass>());

    EXPECT_EQ(test.operands[0]->GetShape().GetDimensions(), (Dimensions{1, 2}));
    EXPECT_EQ(test.graph.GetLayers().front().GetKind(), Kind::ReshapeLayer);
    EXPECT_EQ(test.graph.GetLayers().front().GetOperand(0), test.operands[0]);
    test::ExpectWellFormed(*test.module);
}

TEST(DecomposeQLSTMV2Pass, LeavesStepsItCannotBuildAlone) {
    const struct {
        const char* name;
        std::function<void(QLSTMV2Graph&)> change;
        bool selfUpdate;
    } kCases[] = {
        {"dynamic projection weights",
         [](QLSTMV2Graph& g) {
             g.operands[16] = g.graph.CreateInput(Shape(kInt8, {2, 2}, 0.05f, 0), 3, true);
         },
         false},
        {"peephole weights",
         [](QLSTMV2Graph& g) {
             g.operands[10] = Constant::Create(g.context, Shape(kInt16, {2}, 0.01f, 0), 0.1f);
         },
         false},
        {"self-updating state that a layer makes",
         [](QLSTMV2Graph& g) {
             g.operands[19] =
                 g.builder.CreateReLU(g.operands[19]->GetShape(), g.operands[19])->GetResult(0);
         },
         true},
    };
    for (const auto& entry : kCases) {
        QLSTMV2Graph test;
        entry.change(test);
        QLSTMV2Layer* const layer = test.Make({0.0f, 0.0f, entry.selfUpdate});

        ASSERT_TRUE(test.RunPass<DecomposeQLSTMV2Pass>()) << entry.name;

        EXPECT_TRUE(test.Contains(layer)) << entry.name;
        EXPECT_EQ(test.Producer(0), layer) << entry.name;
    }
}

TEST(DecomposeQLSTMV2Pass, IsEnabledByItsOption) {
    EXPECT_FALSE(DecomposeQLSTMV2Pass::CanBeEnabled(compiler::CompilerOptions()));
    const struct {
        std::vector<const char*> words;
        bool enabled;
    } kCases[] = {
        {{"qavren"}, false},
        {{"qavren", "--decompose-qlstmv2"}, true},
        {{"qavren", "--decompose-qlstmv2=false"}, false},
    };
    for (const auto& entry : kCases) {
        auto parsed = Options::TryParse(entry.words);
        ASSERT_TRUE(parsed);
        const compiler::CompilerOptions options(&*parsed);
        EXPECT_EQ(DecomposeQLSTMV2Pass::CanBeEnabled(options), entry.enabled) << entry.words.size();
    }
}

}  // namespace
}  // namespace qavren::qir::pass
