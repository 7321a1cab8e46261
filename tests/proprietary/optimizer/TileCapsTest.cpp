// Along which dimensions each kind may be cut, and in which steps.

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include <gmock/gmock.h>

#include "qavren/proprietary/optimizer/GQOContext.h"
#include "qavren/proprietary/optimizer/Meta.h"
#include "qavren/proprietary/optimizer/Supernode.h"
#include "qavren/proprietary/optimizer/Tiler.h"
#include "qavren/proprietary/optimizer/Tiles.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::qir::pass::graphite {
namespace {

using Dims = Dimensions;
constexpr DataType kFloat = DataType::Float32;
// Rank 4 with extents N 1, H 8, W 8 and C 4. Most cases use it for both the operand and the
// result, so a differing answer comes from the layer kind or its other operands.
const Shape kImage(kFloat, {1, 8, 8, 4});

// One graph collects the layers of a whole test. They are only queried through the tiler, so they
// need no graph outputs and may stay unconnected to each other.
class TileCapsTest : public ::testing::Test {
protected:
    // The members below are initialised before this body runs, which is why the optimizer can take
    // the graph here and the image can be created in it.
    TileCapsTest() {
        optimizer.SetGraph(&graph);
        image = graph.CreateInput(kImage, 0, true);
    }

    /// The answers for N, H, W and C as a word such as "1110".
    std::string Answers(const Layer& layer) {
        std::string answers;
        // Each character's position follows kAllDimensions, so the expected words depend on its
        // order being N, H, W, C.
        for (const Dims::Index dim : kAllDimensions) {
            answers += tiler.IsTileable(layer, dim) ? '1' : '0';
        }
        return answers;
    }

    // Every element is 0.5. The cases vary the extents, and whether an operand is a constant or a
    // graph input, but not the values.
    Constant* Floats(const Dims& extents) {
        return Constant::Create(context, Shape(kFloat, extents), 0.5F);
    }
    Constant* Ints(std::initializer_list<int64_t> values) {
        // The cast is needed because a braced list does not accept the narrowing from size_t to
        // uint32_t.
        return Constant::Create(context, Shape(DataType::Int32, {uint32_t(values.size())}), values);
    }
    // The default filter makes 4 channels from 4 with a 3 x 3 window. Padding 1 and stride 1 keep
    // the extents: 8 + 1 + 1 - 3 + 1 = 8, so the result is again kImage.
    Layer* Conv(Tensor* bias, const Dims& filter = {4, 3, 3, 4}) {
        return builder.CreateConv2D(kImage, image, Floats(filter), bias, NNSize{1, 1},
                                    NNPadding{1, 1, 1, 1}, NNSize{1, 1});
    }

    // Declaration order is construction order: the module needs the context, the graph the module,
    // the builder the graph, the optimizer the options and the tiler the optimizer.
    Context context;
    std::unique_ptr<Module, ModuleDeleter> module = Module::Create(context);
    Graph& graph = *module->CreateGraph();
    LayerBuilder builder{graph};
    compiler::CompilerOptions options;
    GQOContext optimizer{options};
    BasicTiler tiler{optimizer};
    Input* image = nullptr;
};

TEST_F(TileCapsTest, EachKindAnswersByItsRule) {
    const Shape plane(kFloat, {1, 8, 8, 4});
    struct Case {
        const char* what;
        // Building is deferred until the loop reaches the case. The lambdas capture by reference
        // and so must run while the test body is active.
        std::function<Layer*()> make;
        const char* answers;
    };
    // All layers land in the same graph, so the extra inputs take the indices 1 to 4, apart from
    // the image's 0.
    const Case kCases[] = {
        {"relu", [&] { return builder.CreateReLU(kImage, image); }, "1111"},
        {"elu", [&] { return builder.CreateElu(kImage, image, 1.0F); }, "1000"},
        {"add of a scalar",
         [&] { return builder.CreateElementWiseAdd(kImage, image, Floats({1})); }, "1111"},
        {"add of a rank-2 operand",
         [&] {
             // The extents {8, 4} match W and C of the image, yet a lower rank rules out all four
             // dimensions, unlike the single element above.
             return builder.CreateElementWiseAdd(kImage, image, Floats({8, 4}));
         },
         "0000"},
        {"concat along C",
         [&] {
             // Axis 3 is C, where 4 + 4 channels make 8. Only the joined dimension is refused.
             return builder.CreateConcat(Shape(kFloat, {1, 8, 8, 8}), {image, image}, 3);
         },
         "1110"},
        {"concat of a constant",
         [&] {
             // The extents equal those of the previous case; the constant operand alone turns the
             // answer to none.
             return builder.CreateConcat(Shape(kFloat, {1, 8, 8, 8}), {image, Floats({1, 8, 8, 4})},
                                         3);
         },
         "0000"},
        {"conv", [&] { return Conv(Floats({4})); }, "1111"},
        {"conv with a computed bias",
         [&] { return Conv(graph.CreateInput(Shape(kFloat, {4}), 1, true)); }, "0000"},
        {"depthwise of multiplier 2",
         [&] {
             // 4 input channels times 2 give 8 output channels, so an output channel no longer
             // matches the input channel of the same index, and C is refused.
             return builder.CreateDepthwiseConv2D(Shape(kFloat, {1, 8, 8, 8}), image,
                                                  Floats({1, 3, 3, 8}), Floats({8}), NNSize{1, 1},
                                                  NNPadding{1, 1, 1, 1}, NNSize{1, 1});
         },
         "1110"},
        {"channel-wise add",
         [&] { return builder.CreateChannelWiseAdd(kImage, image, Floats({4})); }, "1111"},
        {"channel-wise add of a computed operand",
         [&] {
             // This differs from the case above only in that the operand is a graph input instead
             // of a constant.
             return builder.CreateChannelWiseAdd(kImage, image,
                                                 graph.CreateInput(Shape(kFloat, {4}), 2, true));
         },
         "0000"},
        {"channel-wise sub",
         [&] { return builder.Create<ChannelWiseSubLayer>(kImage, image, Floats({4})); }, "0000"},
        {"prelu with one slope per channel",
         [&] {
             // The slope varies along C alone, and C alone is refused.
             return builder.CreatePRelu(kImage, image, Floats({1, 1, 1, 4}));
         },
         "1110"},
        {"prelu with one slope per element",
         [&] {
             // The slope now varies along H, W and C, which leaves only N.
             return builder.CreatePRelu(kImage, image, Floats({1, 8, 8, 4}));
         },
         "1000"},
        {"resize up",
         [&] {
             return builder.CreateResize(Shape(kFloat, {1, 16, 16, 4}), image,
                                         ResizeLayer::Mode::BILINEAR, false, false);
         },
         "1111"},
        {"resize with half-pixel centres",
         [&] {
             // Same extents as the case above; the last flag by itself takes H and W away.
             return builder.CreateResize(Shape(kFloat, {1, 16, 16, 4}), image,
                                         ResizeLayer::Mode::BILINEAR, false, true);
         },
         "1001"},
        {"resize down in H and up in W",
         [&] {
             // H halves from 8 to 4 while W doubles from 8 to 16. Mixed directions refuse both,
             // while N and C keep their extents and stay tileable.
             return builder.CreateResize(Shape(kFloat, {1, 4, 16, 4}), image,
                                         ResizeLayer::Mode::NEAREST, false, false);
         },
         "1001"},
        {"strided slice from 0 by 1 over a batch of 1",
         [&] {
             return builder.CreateStridedSlice(kImage, image, Ints({0, 0, 0, 0}),
                                               Ints({1, 1, 1, 1}));
         },
         "0111"},
        {"strided slice with a negative stride",
         [&] {
             // H runs backwards from row 7. One negative stride refuses every dimension, not just
             // its own.
             return builder.CreateStridedSlice(kImage, image, Ints({0, 7, 0, 0}),
                                               Ints({1, -1, 1, 1}));
         },
         "0000"},
        {"mean over H and W",
         [&] {
             // Axes 1 and 2 are H and W. The result keeps them as extents of 1, so it stays at
             // rank 4 and N and C can still be cut.
             return builder.CreateMean(Shape(kFloat, {1, 1, 1, 4}), image, Ints({1, 2}), true);
         },
         "1001"},
        {"reshape keeping the batch",
         [&] {
             // 8 x 8 equals 4 x 16, so elements move between rows and columns but not between
             // batches.
             return builder.CreateReshape(Shape(kFloat, {1, 4, 16, 4}), image);
         },
         "1000"},
        {"reshape to rank 2",
         [&] {
             return builder.CreateReshape(Shape(kFloat, {8, 32}), image);
         },
         "0000"},
        {"softmax", [&] { return builder.CreateSoftMax(kImage, image, 1.0F, 3); }, "0000"},
        {"prelu with a computed slope",
         [&] {
             return builder.CreatePRelu(kImage, image,
                                        graph.CreateInput(Shape(kFloat, {1, 1, 1, 4}), 3, true));
         },
         "0000"},
        {"reciprocal of a pooled sum",
         [&] {
             return builder.Create<Recip2DSumLayer>(kImage, image, NNSize{3, 3}, NNSize{1, 1},
                                                    NNPadding{1, 1, 1, 1});
         },
         "0000"},
        {"reshape from rank 2",
         [&] {
             // The result has rank 4 here and the operand rank 2, the reverse of the earlier case:
             // either side below rank 4 is enough to refuse.
             return builder.CreateReshape(kImage,
                                          graph.CreateInput(Shape(kFloat, {1, 256}), 4, true));
         },
         "0000"},
    };
    for (const Case& test : kCases) {
        EXPECT_EQ(Answers(*test.make()), test.answers) << test.what;
    }
}

TEST_F(TileCapsTest, DynamicExtentsAndOtherTargetsAreNeverTileable) {
    // Only H is dynamic, yet N, W and C are refused with it.
    Input* dynamic = graph.CreateInput(Shape(kFloat, {1, Dims::kDynamic, 8, 4}), 1, true);
    Layer* relu = builder.CreateReLU(dynamic->GetShape(), dynamic);
    EXPECT_EQ(Answers(*relu), "0000");

    Layer* onGpu = builder.CreateReLU(kImage, image);
    // A plain ReLU of this shape answers "1111" in the table above, so the change comes from the
    // plan attribute alone.
    Meta::SetAttr<Meta::Kind::ExecutionPlan>(context, *onGpu, compiler::TargetId::GPU);
    EXPECT_EQ(Answers(*onGpu), "0000");
    Layer* onKrix = builder.CreateReLU(kImage, image);
    Meta::SetAttr<Meta::Kind::ExecutionPlan>(context, *onKrix, compiler::TargetId::KRIX_2_1);
    EXPECT_EQ(Answers(*onKrix), "1111");
}

TEST_F(TileCapsTest, ASupernodeIsNeverCutAlongC) {
    Layer* relu = builder.CreateReLU(kImage, image);
    Layer* tanh = builder.CreateTanh(kImage, relu->GetResult(0));
    Layer* elu = builder.CreateElu(kImage, tanh->GetResult(0), 1.0F);
    // A supernode is given by its front and back layer: this one holds relu and tanh, the next
    // also elu. They overlap, which is fine as neither is added to the optimizer.
    TSupernode* both = TSupernode::Create(context, relu, tanh);
    TSupernode* all = TSupernode::Create(context, relu, elu);
    EXPECT_FALSE(tiler.IsTileable(*both, Dims::C));
    EXPECT_TRUE(tiler.IsTileable(*both, Dims::H));
    // The elu answers "1000" on its own, so taking it in costs the supernode H: a dimension needs
    // the consent of the members.
    EXPECT_FALSE(tiler.IsTileable(*all, Dims::H));
    EXPECT_TRUE(tiler.IsTileable(*all, Dims::N));
    // Nothing was handed to the optimizer, so the test destroys both supernodes itself.
    TSupernode::Destroy(both);
    TSupernode::Destroy(all);
}

TEST_F(TileCapsTest, AResizeIsCutInStepsOfItsScale) {
    struct Case {
        uint32_t input, output;
        bool alignCorners;
        uint32_t step;
    };
    // Without aligned corners the step is the larger extent over the smaller, in either direction:
    // 16 / 8 is 2 both for growing and for shrinking, and 24 / 8 is 3.
    const Case kCases[] = {
        {8, 16, false, 2},
        {9, 17, true, 2},  // (17 - 1) / (9 - 1)
        {8, 24, false, 3},
        {16, 8, false, 2},
    };
    // The fixture's image already holds index 0.
    uint64_t index = 1;
    for (const Case& test : kCases) {
        Input* input =
            graph.CreateInput(Shape(kFloat, {1, test.input, test.input, 4}), index++, true);
        Layer* resize = builder.CreateResize(Shape(kFloat, {1, test.output, test.output, 4}), input,
                                             ResizeLayer::Mode::BILINEAR, test.alignCorners, false);
        EXPECT_EQ(tiler.GetTileStep(*resize, Dims::H), test.step) << test.input;
        EXPECT_EQ(tiler.GetTileStep(*resize, Dims::W), test.step) << test.input;
        // Resizing leaves C alone, so any cut along it is allowed.
        EXPECT_EQ(tiler.GetTileStep(*resize, Dims::C), 1u);
    }
    EXPECT_EQ(tiler.GetTileStep(*builder.CreateReLU(kImage, image), Dims::H), 1u);
}

}  // namespace
}  // namespace qavren::qir::pass::graphite
