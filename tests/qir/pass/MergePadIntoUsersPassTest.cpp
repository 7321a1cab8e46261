/*
 * Checks when MergePadIntoUsersPass may drop a Pad by folding its amounts into the layer that
 * reads it. A PaddedGraph puts a Pad behind the graph input, the test adds users of the padded
 * tensor and marks them as outputs, and then the pass runs once on that graph. Convolutions are
 * expected to read the unpadded input and carry the padding themselves, while other users keep the
 * Pad. Where extents are fixed, several tests also evaluate the module before and after the pass
 * and demand equal values.
 */
#include "qavren/qir/pass/MergePadIntoUsersPass.h"

#include <functional>
#include <vector>

#include <gmock/gmock.h>

#include "tests/qir/pass/PassTestGraph.h"
#include "tests/support/ReferenceEvaluator.h"
#include "tests/support/WellFormed.h"

namespace qavren::qir::pass {
namespace {

using Kind = Layer::Kind;
using ::testing::ElementsAre;

constexpr uint32_t kDynamic = Dimensions::kDynamic;
const Shape kInputShape{DataType::Float32, {1, 8, 8, 4}};

/// A graph whose input goes through a Pad to the layers that a test adds.
class PaddedGraph : public PassTestGraph {
public:
    // `paddings` holds eight amounts, a before and after pair for each of the four axes, so axis i
    // uses entries 2i and 2i + 1. With {0, 0, 1, 1, 2, 1, 0, 0} the default input grows from {1,
    // 8, 8, 4} to {1, 10, 11, 4}.
    explicit PaddedGraph(std::vector<int64_t> paddings, const Shape& inputShape = kInputShape,
                         bool constantPadValue = false)
        : input(graph.CreateInput(inputShape, 0, true)) {
        const Dimensions& dims = inputShape.GetDimensions();
        std::vector<uint32_t> extents;
        for (size_t axis = 0; axis < 4; ++axis) {
            const uint32_t extent = dims.GetDims()[axis];
            const auto added = static_cast<uint32_t>(paddings[2 * axis] + paddings[2 * axis + 1]);
            // A dynamic extent stays dynamic: kDynamic is a marker, and adding the padding to it
            // would turn it into an ordinary number.
            extents.push_back(extent == kDynamic ? kDynamic : extent + added);
        }
        // The amounts are narrowed to int32_t to match the Int32 constant below, whose {4, 2}
        // shape has one row per axis. The buffer comes from the context's allocator, not from the
        // local vector.
        auto* const amounts = context.GetAllocator().allocate<int32_t>(8);
        std::copy(paddings.begin(), paddings.end(), amounts);
        // The explicit value is 0.0f, so a Pad with this operand and one without it differ in the
        // operand itself, which is what the "explicit pad value" case turns on.
        Tensor* const value = constantPadValue
                                  ? Constant::Create(context, Shape(DataType::Float32, {1}), 0.0f)
                                  : nullptr;
        pad = builder.CreatePad(Shape(DataType::Float32, Dimensions(extents)), input,
                                Constant::Create(context, Shape(DataType::Int32, {4, 2}), amounts),
                                value);
    }

    Tensor* Padded() const { return pad->GetResult(0); }

    Constant* Weights(std::initializer_list<uint32_t> extents) {
        return Constant::Create(context, Shape(DataType::Float32, extents), 0.5f);
    }

    /// A convolution over the padded tensor with a filter of kernel x kernel and `stride`.
    Conv2DLayer* Conv(uint32_t kernel, uint32_t stride, std::initializer_list<uint32_t> result) {
        // The convolution starts without padding of its own, so `result` must be the extents over
        // the padded tensor: 10 rows, kernel 3 and stride 1 give (10 - 3) / 1 + 1 = 8.
        return builder.CreateConv2D(Shape(DataType::Float32, result), Padded(),
                                    Weights({4, kernel, kernel, 4}), nullptr, {stride, stride}, {},
                                    {1, 1});
    }

    void Output(Layer* layer) {
        // The number of outputs so far serves as the next index, so successive calls number the
        // outputs 0, 1 and so on.
        builder.SetOutput(layer->GetResult(0), graph.GetOutputs().size(), true);
    }

    // Initialised from `graph`, a base class member, which is constructed before the members of
    // this class.
    Input* const input;
    // After a merge the Pad may have left the graph. Contains() compares addresses without reading
    // the layer, so it can still be asked about this pointer.
    PadLayer* pad = nullptr;
};

TEST(MergePadIntoUsersPass, MovesSpatialZeroPaddingIntoAConvolution) {
    PaddedGraph test({0, 0, 1, 1, 1, 1, 0, 0});
    Conv2DLayer* const conv = test.Conv(3, 1, {1, 8, 8, 4});
    test.Output(conv);

    ASSERT_TRUE(test.RunPass<MergePadIntoUsersPass>());

    // The convolution was the Pad's sole user, so the Pad must be gone as well. The pass changes
    // the convolution in place, which is why `conv` is still inspected below.
    EXPECT_THAT(test.Kinds(), ElementsAre(Kind::Conv2DLayer, Kind::OutputLayer));
    EXPECT_EQ(conv->GetInput(), test.input);
    EXPECT_EQ(conv->mPadding, (NNPadding{1, 1, 1, 1}));
    test::ExpectWellFormed(*test.module);
}

TEST(MergePadIntoUsersPass, FitsTheTrailingPaddingToTheLastWindow) {
    // Rows 1 + 8 + 1: four windows of 3 at stride 2 end at row 9 of 10, short of the bottom
    // padding. Columns 2 + 8 + 1: five windows end at column 11 of 11, on the right padding.
    PaddedGraph test({0, 0, 1, 1, 2, 1, 0, 0});
    // The result extents follow from the padded ones with integer division: (10 - 3) / 2 + 1 = 4
    // rows and (11 - 3) / 2 + 1 = 5 columns. After the merge the bottom padding is 9 - (1 + 8) =
    // 0, not the Pad's 1.
    Conv2DLayer* const conv = test.Conv(3, 2, {1, 4, 5, 4});
    test.Output(conv);

    ASSERT_TRUE(test.RunPass<MergePadIntoUsersPass>());

    // top, right, bottom, left
    EXPECT_EQ(conv->mPadding, (NNPadding{1, 1, 0, 2}));
    test::ExpectWellFormed(*test.module);
}

// Each entry differs from a mergeable case in one respect. The pass must still report success,
// leave the Pad in the graph and leave the user reading it.
TEST(MergePadIntoUsersPass, KeepsThePadForUsersThatCannotTakeIt) {
    const std::vector<int64_t> spatial = {0, 0, 1, 1, 1, 1, 0, 0};
    const struct {
        const char* name;
        std::vector<int64_t> paddings;
        Shape inputShape;
        bool constantPadValue;
        // Adds the layer under test to the graph and returns it, so that the loop can make it an
        // output and check that it still uses the Pad.
        std::function<Layer*(PaddedGraph&)> user;
    } kCases[] = {
        {"channel padding",
         {0, 0, 1, 1, 1, 1, 0, 1},
         kInputShape,
         false,
         [](PaddedGraph& g) {
             // One channel is added after the existing four, so the filter needs a depth of 5. The
             // padding of rows and columns alone would be mergeable.
             return g.builder.CreateConv2D(Shape(DataType::Float32, {1, 8, 8, 4}), g.Padded(),
                                           g.Weights({4, 3, 3, 5}), nullptr, {1, 1}, {}, {1, 1});
         }},
        {"explicit pad value", spatial, kInputShape, true,
         [](PaddedGraph& g) {
             return g.Conv(3, 1, {1, 8, 8, 4});
         }},
        {"dynamic height", spatial, Shape(DataType::Float32, {1, kDynamic, 8, 4}), false,
         [](PaddedGraph& g) {
             return g.Conv(3, 1, {1, kDynamic, 8, 4});
         }},
        {"max pool", spatial, kInputShape, false,
         [](PaddedGraph& g) {
             return g.builder.CreateMaxPool2D(Shape(DataType::Float32, {1, 8, 8, 4}), g.Padded(),
                                              {3, 3}, {1, 1}, {});
         }},
        {"average pool", spatial, kInputShape, false,
         [](PaddedGraph& g) {
             return g.builder.CreateAvgPool2D(Shape(DataType::Float32, {1, 8, 8, 4}), g.Padded(),
                                              {3, 3}, {1, 1}, {});
         }},
        {"transposed convolution", spatial, kInputShape, false,
         [](PaddedGraph& g) {
             // With stride 1 a transposed convolution grows its input: (10 - 1) * 1 + 3 = 12 rows
             // and columns.
             return g.builder.CreateTransposeConv2D(Shape(DataType::Float32, {1, 12, 12, 4}),
                                                    g.Padded(), g.Weights({4, 3, 3, 4}), nullptr,
                                                    {1, 1}, {}, {1, 1});
         }},
        {"padded weights",
         {0, 0, 1, 1, 1, 1, 0, 0},
         Shape(DataType::Float32, {4, 1, 1, 4}),
         false,
         [](PaddedGraph& g) {
             // Here the Pad feeds the filter operand, growing {4, 1, 1, 4} to {4, 3, 3, 4}. The
             // data comes from a second, unpadded input, so the result is 8 - 3 + 1 = 6 rows and
             // columns.
             Input* const data = g.graph.CreateInput(kInputShape, 1, true);
             return g.builder.CreateConv2D(Shape(DataType::Float32, {1, 6, 6, 4}), data, g.Padded(),
                                           nullptr, {1, 1}, {}, {1, 1});
         }},
    };
    for (const auto& entry : kCases) {
        PaddedGraph test(entry.paddings, entry.inputShape, entry.constantPadValue);
        Layer* const user = entry.user(test);
        test.Output(user);
        // Evaluation needs concrete extents, so the dynamic case is checked by structure alone.
        const bool fixed = !entry.inputShape.GetDimensions().IsDynamic();
        const std::vector<testing::Array> inputs =
            fixed ? testing::RandomInputs(test.graph, 11) : std::vector<testing::Array>();
        const std::vector<testing::Array> before =
            fixed ? testing::Evaluate(*test.module, inputs) : std::vector<testing::Array>();

        ASSERT_TRUE(test.RunPass<MergePadIntoUsersPass>()) << entry.name;

        EXPECT_TRUE(test.Contains(test.pad)) << entry.name;
        EXPECT_TRUE(test.pad->IsUsedBy(*user)) << entry.name;
        if (fixed) {
            EXPECT_TRUE(testing::AreNear(testing::Evaluate(*test.module, inputs), before, 0))
                << entry.name;
            test::ExpectWellFormed(*test.module);
        }
    }
}

TEST(MergePadIntoUsersPass, KeepsThePadForItsOtherUsers) {
    PaddedGraph test({0, 0, 1, 1, 1, 1, 0, 0});
    Conv2DLayer* const conv = test.Conv(3, 1, {1, 8, 8, 4});
    test.Output(conv);
    // The addition reads the padded tensor through both operands and has no padding to absorb it.
    // The convolution must be rewired on its own, without waiting for the Pad to become unused.
    test.Output(
        test.builder.CreateElementWiseAdd(test.Padded()->GetShape(), test.Padded(), test.Padded()));

    ASSERT_TRUE(test.RunPass<MergePadIntoUsersPass>());

    EXPECT_EQ(conv->GetInput(), test.input);
    EXPECT_TRUE(test.Contains(test.pad));
    test::ExpectWellFormed(*test.module);
}

TEST(MergePadIntoUsersPass, KeepsTheValuesOfEveryUser) {
    // Negative inputs tell a pool's own padding from real zeros: a max pool over padded
    // negative data sees the zeros.
    const std::vector<int64_t> spatial = {0, 0, 1, 1, 2, 1, 0, 0};
    // The padded tensor has 10 rows and 11 columns, so a 3 x 3 window gives 8 x 9 at stride 1 and
    // 4 x 5 at stride 2.
    const std::function<Layer*(PaddedGraph&)> kUsers[] = {
        [](PaddedGraph& g) {
            return g.Conv(3, 1, {1, 8, 9, 4});
        },
        [](PaddedGraph& g) {
            return g.Conv(3, 2, {1, 4, 5, 4});
        },
        [](PaddedGraph& g) {
            return g.builder.CreateMaxPool2D(Shape(DataType::Float32, {1, 8, 9, 4}), g.Padded(),
                                             {3, 3}, {1, 1}, {});
        },
    };
    for (const auto& user : kUsers) {
        // The pass alters the graph in place, so each user gets a new one.
        PaddedGraph test(spatial);
        test.Output(user(test));
        // The data lies between -2 and -1. A corner window that covers padded zeros has the
        // maximum 0, but would give at most -1 if those zeros were ignored.
        const std::vector<testing::Array> inputs = testing::RandomInputs(test.graph, 7, -2, -1);
        const std::vector<testing::Array> before = testing::Evaluate(*test.module, inputs);

        ASSERT_TRUE(test.RunPass<MergePadIntoUsersPass>());

        // The same sums in the same order: exact.
        testing::ExpectNear(testing::Evaluate(*test.module, inputs), before, 0);
        test::ExpectWellFormed(*test.module);
    }
}

}  // namespace
}  // namespace qavren::qir::pass
