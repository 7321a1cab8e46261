#include "qavren/qir/pass/DecomposeQLSTMV2Pass.h"

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>

#include <cxxopts.hpp>

#include "qavren/common/Options.h"
#include "qavren/target/CompilerOptions.h"
#include "tests/qir/pass/PassTestGraph.h"
#include "tests/support/ReferenceEvaluator.h"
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

/// A step of three inputs, three units and two outputs over seeded weights, states and
/// normalisation weights, on the grids that the step is usually given.
class RandomQLSTMV2Graph : public PassTestGraph {
public:
    RandomQLSTMV2Graph(uint32_t seed, uint32_t batch)
        : kActivation(kAsymmetricInt8, {batch, 3}, 1.0f / 64, 0),
          kActivation2(kAsymmetricInt8, {batch, 2}, 1.0f / 64, 0),
          kCell(kInt16, {batch, 3}, 1.0f / 2048, 0),
          mSeed(seed) {
        std::array<Tensor*, 24> operands{};
        operands.fill(builder.GetInvalid());
        operands[0] = graph.CreateInput(kActivation, 0, true);
        for (size_t slot = 1; slot <= 8; ++slot) {
            operands[slot] = Random(Shape(kInt8, {3, slot <= 4 ? 3u : 2u}, kWeightScale, 0), -1, 1);
        }
        for (size_t slot = 12; slot <= 15; ++slot) {
            operands[slot] = Random(Shape(kInt32, {3}, 1.0f / 4096, 0), -0.1, 0.1);
        }
        operands[16] = Random(Shape(kInt8, {2, 3}, kWeightScale, 0), -0.5, 0.5);
        operands[17] = Random(Shape(kInt32, {2}, kHiddenScale * kWeightScale, 0), -0.25, 0.25);
        operands[18] = graph.CreateInput(kActivation2, 1, true);
        operands[19] = graph.CreateInput(kCell, 2, true);
        for (size_t slot = 20; slot <= 23; ++slot) {
            operands[slot] = Random(Shape(kInt16, {3}, 1.0f / 16384, 0), 0.5, 1.0);
        }
        const std::array<Shape, 3> shapes = {kActivation2, kCell, kActivation2};
        constexpr float kIntermediate = 1.0f / 4096;
        QLSTMV2Layer* const layer = builder.Create<QLSTMV2Layer>(
            ArrayRef<Shape>(shapes.data(), shapes.size()), operands, 0.0f, 0.0f, kIntermediate,
            kIntermediate, kIntermediate, kIntermediate, 0, kHiddenScale, false);
        for (size_t index = 0; index < 3; ++index) {
            builder.SetOutput(layer->GetResult(index), index, true);
        }
    }

    /// Inputs and states in [-1, 1], on their grids.
    std::vector<testing::Array> Inputs() const {
        std::vector<testing::Array> inputs;
        for (const Input* input : graph.GetInputs()) {
            const Shape real(DataType::Double, input->GetShape().GetDimensions());
            inputs.push_back(testing::MakeArray(
                input->GetShape(), testing::RandomArray(real, mSeed + inputs.size()).values));
        }
        return inputs;
    }

    static constexpr DataType kAsymmetricInt8{DataType::Int8, true, true};
    static constexpr float kWeightScale = 1.0f / 64;
    static constexpr float kHiddenScale = 1.0f / 128;
    const Shape kActivation;
    const Shape kActivation2;
    const Shape kCell;

private:
    Constant* Random(const Shape& shape, double low, double high) {
        const Shape real(DataType::Double, shape.GetDimensions());
        return testing::ConstantFromArray(
            context, shape, testing::RandomArray(real, mSeed * 131 + mConstants++, low, high));
    }

    uint32_t mSeed;
    uint32_t mConstants = 0;
};

// The parts differ from the step where they round: the normalisation runs in Float16 (relative
// 2^-11 of values below 2, about 1e-3 in each gate's input, at most 3e-4 after the sigmoid's
// slope of 1/4), the two products of the new cell state are held on its grid of 2^-11, and o and
// tanh(c') are each rounded to the hidden grid of 1/128 before their product is rounded again.
// So the cell state moves by at most 3e-3 (three cell steps of rounding and the gate errors of
// states below 1), the hidden value by at most two steps and 3e-3, and the output, through
// projection weights of at most 1/2 over three units, by 1.5 times that plus one step of 1/64:
// 0.05.
TEST(DecomposeQLSTMV2Pass, KeepsTheValuesOfTheStep) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomQLSTMV2Graph test(seed, 1);
        std::vector<testing::Array> inputs = test.Inputs();
        const std::vector<testing::Array> before = testing::Evaluate(test.graph, inputs);

        ASSERT_TRUE(test.RunPass<DecomposeQLSTMV2Pass>());

        ASSERT_THAT(test.Kinds(), Not(Contains(Kind::QLSTMV2Layer)));
        test::ExpectWellFormed(*test.module);
        // The step alone read its inputs, which now have the extents [N, 1, 1, C].
        for (size_t index = 0; index < inputs.size(); ++index) {
            inputs[index].dimensions = test.graph.GetInputs()[index]->GetShape().GetDimensions();
        }
        const std::vector<testing::Array> after = testing::Evaluate(test.graph, inputs);
        EXPECT_TRUE(testing::AreNear(after[0], before[0], 0.05));
        EXPECT_TRUE(testing::AreNear(after[1], before[1], 3e-3));
        EXPECT_TRUE(testing::AreNear(after[2], before[2], 0.05));
    }
}

/// Its fully connected layers read the extent before the last as the batch, which [N, 1, 1, C]
/// holds only for a batch of one.
TEST(DecomposeQLSTMV2Pass, LeavesAStepOfSeveralBatchesWhole) {
    RandomQLSTMV2Graph test(1, 2);

    ASSERT_TRUE(test.RunPass<DecomposeQLSTMV2Pass>());

    EXPECT_THAT(test.Kinds(), Contains(Kind::QLSTMV2Layer));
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
