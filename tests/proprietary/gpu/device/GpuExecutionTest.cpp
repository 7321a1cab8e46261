// Every layer kind that the GPU takes, compiled through the compiler, run through the runtime and
// held against the reference evaluator, in each element type that the operation allows.

#include <gmock/gmock.h>

#include <functional>

#include "qavren/dla/CompiledNetwork.h"
#include "tests/proprietary/gpu/GpuModel.h"

namespace qavren::test {
namespace {

using qir::DataType;
using qir::Shape;
using qir::Tensor;
using Mode = qir::ResizeLayer::Mode;

constexpr DataType kF32 = DataType::Float32;
constexpr DataType kF16 = DataType::Float16;
constexpr DataType kI32 = DataType::Int32;

/// Builds a model of one operation over inputs of `type` in the model's graph.
using Build = std::function<void(GpuModel& model, DataType type)>;

// One row of the table below. The name becomes part of the generated test name, and the build
// function runs once for each listed type, each time on a fresh model.
struct OpCase {
    const char* name;
    std::vector<DataType> types;
    Build build;
    /// The range of the inputs' values.
    double low = -1.0;
    // Rows pick the range to suit the operation. ReLU6 takes -2 to 8 so that both of its bends, at
    // 0 and at 6, lie inside, while Sqrt and RSqrt start at 0.1 to stay clear of negative roots
    // and of a division by zero. Rows that give no range draw from -1 to 1.
    double high = 1.0;
};

// The index tells the inputs of one graph apart, so a model with more than one input has to pass
// distinct values, as Concat does with 0 and 1.
Tensor* In(GpuModel& model, DataType type, std::initializer_list<uint32_t> dims,
           uint64_t index = 0) {
    return model.graph.CreateInput(Shape(type, dims), index, true);
}

// Covers layers with a single result. Split has two and sets its outputs itself.
void Out(GpuModel& model, qir::Layer* layer, uint64_t index = 0) {
    model.builder.SetOutput(layer->GetResult(0), index, true);
}

// Axes, permutations, paddings, strides and block sizes go through here. They are Int32 whatever
// element type the case runs in, so they don't take the case's type.
qir::Constant* Ints(GpuModel& model, std::initializer_list<uint32_t> dims,
                    std::initializer_list<int64_t> values) {
    return qir::Constant::Create(model.context, Shape(kI32, dims), values);
}

/// A binary operation of an input and a constant that broadcasts from the right.
template <auto Create>
Build BinaryWithConstant(double low = -1.0, double high = 1.0) {
    // The range given here bounds the constant alone; the input is drawn later from the range of
    // the table row. Div passes 1 to 5, which keeps the divisor away from zero, and that matters
    // most for Int32, where no infinity could stand for the result.
    return [low, high](GpuModel& model, DataType type) {
        Tensor* x = In(model, type, {1, 2, 3, 4});
        // The single extent of 4 lines up with the last extent of x, so the same four values are
        // applied at each of the 2 x 3 positions.
        qir::Constant* c = model.RandomConstant(Shape(type, {4}), 7, low, high);
        Out(model, (model.builder.*Create)(Shape(type, {1, 2, 3, 4}), x, c));
    };
}

template <auto Create>
Build Unary() {
    // The operation is a member function pointer fixed at compile time. Default arguments can't be
    // used through such a pointer, so it suits only creators that take exactly a shape and an
    // input; Elu needs one argument more and has a lambda of its own.
    return [](GpuModel& model, DataType type) {
        Out(model,
            (model.builder.*Create)(Shape(type, {1, 2, 3, 4}), In(model, type, {1, 2, 3, 4})));
    };
}

Build Convolution(NNSize stride, NNPadding padding, NNSize dilation, std::vector<uint32_t> output) {
    // Captures by value because the lambda runs long after this function has returned, when the
    // test calls it through the table.
    return [=](GpuModel& model, DataType type) {
        Tensor* x = In(model, type, {1, 5, 6, 3});
        // Four filters of 3 x 3 over the 3 input channels, which gives the 4 output channels and
        // the 4 bias values.
        qir::Constant* weights = model.RandomConstant(Shape(type, {4, 3, 3, 3}), 3);
        qir::Constant* bias = model.RandomConstant(Shape(type, {4}), 4);
        // The output shape is given by the row and has to agree with the other arguments.
        // ConvPaddedStrided: height (5 + 1 + 3 - 3) / 1 + 1 = 7, width (6 + 4 + 2 - 3) / 2 + 1 = 5
        // rounded down, so the first number of an NNSize is the horizontal one. ConvDilated: a
        // dilation of 2 stretches the filter to 5, leaving 5 - 5 + 1 = 1 row and 6 - 5 + 1 = 2
        // columns.
        Out(model,
            model.builder.CreateConv2D(Shape(type, qir::Dimensions(ArrayRef<uint32_t>(output))), x,
                                       weights, bias, stride, padding, dilation));
    };
}

template <auto Create>
Build Pool(NNSize filter, NNSize stride, NNPadding padding, std::vector<uint32_t> output) {
    // Like the convolutions, a row states its output shape by hand. MaxPool has (5 - 2) / 2 + 1 =
    // 2 rows, rounded down, so the fifth input row falls in no window. AvgPoolPadded has (5 + 2 -
    // 3) / 2 + 1 = 3 rows, and its outer windows reach into the padding.
    return [=](GpuModel& model, DataType type) {
        Tensor* x = In(model, type, {1, 5, 6, 3});
        Out(model, (model.builder.*Create)(Shape(type, qir::Dimensions(ArrayRef<uint32_t>(output))),
                                           x, filter, stride, padding));
    };
}

Build ResizeTo(Mode mode) {
    // Both modes double the height and the width, from 2 x 3 to 4 x 6, and keep the 4 channels.
    return [mode](GpuModel& model, DataType type) {
        Out(model, model.builder.CreateResize(Shape(type, {1, 4, 6, 4}),
                                              In(model, type, {1, 2, 3, 4}), mode, false, false));
    };
}

// These lists have to stay above the table. Objects of one source file are initialized in the
// order of their definitions, and the rows copy the vectors while the table is being built.
const std::vector<DataType> kFloats = {kF32, kF16};
const std::vector<DataType> kNumbers = {kF32, kF16, kI32};

// A row holds only a recipe; no graph exists until a test calls it. To add an operation, append a
// row with a name not yet used, made of letters and digits. The element type must come from the
// argument of the recipe, or the cases of a row would all test the same type.
const OpCase kOpCases[] = {
    // Padding top 1, right 2, bottom 3, left 4 with strides (2, 1).
    {"ConvPaddedStrided", kFloats, Convolution({2, 1}, {1, 2, 3, 4}, {1, 1}, {1, 7, 5, 4})},
    {"ConvDilated", kFloats, Convolution({1, 1}, {0, 0, 0, 0}, {2, 2}, {1, 1, 2, 4})},
    {"DepthwiseMultiplier2", kFloats,
     [](GpuModel& model, DataType type) {
         Tensor* x = In(model, type, {1, 5, 6, 3});
         // Six output channels from 3 input channels make two filters per input channel. The
         // padding of 1 on each side keeps the 5 x 6 extent under a 3 x 3 filter.
         qir::Constant* weights = model.RandomConstant(Shape(type, {1, 3, 3, 6}), 3);
         qir::Constant* bias = model.RandomConstant(Shape(type, {6}), 4);
         Out(model, model.builder.CreateDepthwiseConv2D(Shape(type, {1, 5, 6, 6}), x, weights,
                                                        bias, {1, 1}, {1, 1, 1, 1}, {1, 1}));
     }},
    {"GroupConv", kFloats,
     [](GpuModel& model, DataType type) {
         Tensor* x = In(model, type, {1, 5, 6, 4});
         // Each filter sees 2 of the 4 input channels, which makes two groups with 3 of the 6
         // filters each. Without padding, 5 x 6 shrinks to 3 x 4.
         qir::Constant* weights = model.RandomConstant(Shape(type, {6, 3, 3, 2}), 3);
         qir::Constant* bias = model.RandomConstant(Shape(type, {6}), 4);
         Out(model, model.builder.CreateGroupConv2D(Shape(type, {1, 3, 4, 6}), x, weights, bias,
                                                    {1, 1}, {0, 0, 0, 0}, {1, 1}));
     }},
    {"TransposeConv", kFloats,
     [](GpuModel& model, DataType type) {
         Tensor* x = In(model, type, {1, 3, 3, 3});
         qir::Constant* weights = model.RandomConstant(Shape(type, {2, 3, 3, 3}), 3);
         qir::Constant* bias = model.RandomConstant(Shape(type, {2}), 4);
         // The extent grows instead of shrinking: (3 - 1) * 2 + 3 = 7 in both directions.
         Out(model, model.builder.CreateTransposeConv2D(Shape(type, {1, 7, 7, 2}), x, weights,
                                                        bias, {2, 2}, {0, 0, 0, 0}, {1, 1}));
     }},
    {"FullyConnected", kFloats,
     [](GpuModel& model, DataType type) {
         Tensor* x = In(model, type, {2, 12});
         // One row of 12 weights per output; the two rows of x are multiplied independently,
         // giving 2 x 5.
         qir::Constant* weights = model.RandomConstant(Shape(type, {5, 12}), 3);
         qir::Constant* bias = model.RandomConstant(Shape(type, {5}), 4);
         Out(model, model.builder.CreateFullyConnected(Shape(type, {2, 5}), x, weights, bias));
     }},
    {"Add", kNumbers, BinaryWithConstant<&qir::LayerBuilder::CreateElementWiseAdd>(-8, 8)},
    {"Sub", kNumbers, BinaryWithConstant<&qir::LayerBuilder::CreateElementWiseSub>(-8, 8)},
    {"Mul", kNumbers, BinaryWithConstant<&qir::LayerBuilder::CreateElementWiseMul>(-8, 8)},
    {"Div", kNumbers, BinaryWithConstant<&qir::LayerBuilder::CreateElementWiseDiv>(1, 5)},
    {"Max", kNumbers, BinaryWithConstant<&qir::LayerBuilder::CreateElementWiseMax>(-8, 8)},
    {"Min", kNumbers, BinaryWithConstant<&qir::LayerBuilder::CreateElementWiseMin>(-8, 8)},
    {"PRelu", kFloats, BinaryWithConstant<&qir::LayerBuilder::CreatePRelu>()},
    {"MaxPool", kFloats, Pool<&qir::LayerBuilder::CreateMaxPool2D>({2, 2}, {2, 2}, {0, 0, 0, 0}, {1, 2, 3, 3})},
    // The padding is left out of the average.
    {"AvgPoolPadded", kFloats, Pool<&qir::LayerBuilder::CreateAvgPool2D>({3, 3}, {2, 2}, {1, 1, 1, 1}, {1, 3, 3, 3})},
    {"L2Pool", kFloats, Pool<&qir::LayerBuilder::CreateL2Pool2D>({2, 2}, {1, 1}, {0, 0, 0, 0}, {1, 4, 5, 3})},
    {"ReLU", kFloats, Unary<&qir::LayerBuilder::CreateReLU>()},
    {"ReLU1", kFloats, Unary<&qir::LayerBuilder::CreateReLU1>(), -3, 3},
    {"ReLU6", kFloats, Unary<&qir::LayerBuilder::CreateReLU6>(), -2, 8},
    {"Sigmoid", kFloats, Unary<&qir::LayerBuilder::CreateSigmoid>(), -4, 4},
    {"Tanh", kFloats, Unary<&qir::LayerBuilder::CreateTanh>(), -3, 3},
    {"HardSwish", kFloats, Unary<&qir::LayerBuilder::CreateHardSwish>(), -4, 4},
    {"Elu", kFloats,
     [](GpuModel& model, DataType type) {
         Out(model, model.builder.CreateElu(Shape(type, {1, 2, 3, 4}),
                                            In(model, type, {1, 2, 3, 4}), 0.5F));
     },
     -3, 3},
    {"Sqrt", kFloats, Unary<&qir::LayerBuilder::CreateSqrt>(), 0.1, 4},
    {"RSqrt", kFloats, Unary<&qir::LayerBuilder::CreateRSqrt>(), 0.1, 4},
    {"Abs", kNumbers, Unary<&qir::LayerBuilder::CreateAbs>(), -8, 8},
    {"Neg", kNumbers, Unary<&qir::LayerBuilder::CreateNeg>(), -8, 8},
    {"Reshape", kNumbers,
     [](GpuModel& model, DataType type) {
         Out(model, model.builder.CreateReshape(Shape(type, {1, 6, 4}),
                                                In(model, type, {1, 2, 3, 4})));
     },
     -8, 8},
    {"SoftMax", {kF32},
     [](GpuModel& model, DataType type) {
         Out(model, model.builder.CreateSoftMax(Shape(type, {2, 5}), In(model, type, {2, 5}),
                                                1.0F, 1));
     },
     -3, 3},
    {"Concat", kNumbers,
     [](GpuModel& model, DataType type) {
         // The two extents along axis 3 differ, 2 and 3, so each input has its own share of the 5
         // output channels and the inputs can't be swapped without a shape mismatch.
         Tensor* inputs[] = {In(model, type, {1, 2, 3, 2}, 0), In(model, type, {1, 2, 3, 3}, 1)};
         Out(model, model.builder.CreateConcat(Shape(type, {1, 2, 3, 5}), inputs, 3));
     },
     -8, 8},
    {"Split", kNumbers,
     [](GpuModel& model, DataType type) {
         const Shape half(type, {1, 2, 3, 3});
         const Shape shapes[] = {half, half};
         // Cuts the 6 channels into two halves of 3. Both results become outputs, so the
         // comparison covers the second half as well, whose elements start at an offset within the
         // input.
         qir::SplitLayer* split =
             model.builder.CreateSplit(shapes, In(model, type, {1, 2, 3, 6}), 3, true);
         model.builder.SetOutput(split->GetResult(0), 0, true);
         model.builder.SetOutput(split->GetResult(1), 1, true);
     },
     -8, 8},
    {"Transpose", kNumbers,
     [](GpuModel& model, DataType type) {
         // Output dimension i takes the input dimension that the permutation names at i: 0, 3, 1,
         // 2 turns {1, 2, 3, 4} into {1, 4, 2, 3}.
         Out(model, model.builder.CreateTranspose(Shape(type, {1, 4, 2, 3}),
                                                  In(model, type, {1, 2, 3, 4}),
                                                  Ints(model, {4}, {0, 3, 1, 2})));
     },
     -8, 8},
    {"Pad", kNumbers,
     [](GpuModel& model, DataType type) {
         // The constant holds a before and after pair per dimension: (0, 0), (1, 0), (2, 1), (0,
         // 0). Height becomes 2 + 1 = 3 and width 3 + 2 + 1 = 6. The uneven pairs make a mix-up of
         // the two sides visible.
         Out(model, model.builder.CreatePad(Shape(type, {1, 3, 6, 4}),
                                            In(model, type, {1, 2, 3, 4}),
                                            Ints(model, {4, 2}, {0, 0, 1, 0, 2, 1, 0, 0})));
     },
     -8, 8},
    {"PadWithValue", kNumbers,
     [](GpuModel& model, DataType type) {
         // The fill value has the element type of the input, and 3 is exact in all three types.
         qir::Constant* value = qir::Constant::Create(model.context, Shape(type, {1}), 3.0F);
         Out(model, model.builder.CreatePad(Shape(type, {1, 3, 6, 4}),
                                            In(model, type, {1, 2, 3, 4}),
                                            Ints(model, {4, 2}, {0, 0, 1, 0, 2, 1, 0, 0}), value));
     },
     -8, 8},
    // A partial reversal: extent 4, begin 2, stride -1 gives elements 2, 1, 0.
    {"StridedSliceReversed", kNumbers,
     [](GpuModel& model, DataType type) {
         // No end is passed; the output extent of 3 bounds the walk along the reversed dimension.
         Out(model, model.builder.CreateStridedSlice(Shape(type, {1, 2, 3, 3}),
                                                     In(model, type, {1, 2, 4, 3}),
                                                     Ints(model, {4}, {0, 0, 2, 0}),
                                                     Ints(model, {4}, {1, 1, -1, 1})));
     },
     -8, 8},
    {"Mean", kFloats,
     [](GpuModel& model, DataType type) {
         // Averages over height and width, 2 * 3 = 6 values per channel, and keeps both as extents
         // of 1.
         Out(model, model.builder.CreateMean(Shape(type, {1, 1, 1, 4}),
                                             In(model, type, {1, 2, 3, 4}),
                                             Ints(model, {2}, {1, 2}), true));
     }},
    {"ResizeBilinear", kFloats, ResizeTo(Mode::BILINEAR)},
    {"ResizeNearest", kFloats, ResizeTo(Mode::NEAREST)},
    {"DepthToSpace", kNumbers,
     [](GpuModel& model, DataType type) {
         // A block of 2 takes 2 * 2 = 4 channels for each output channel: 8 / 4 = 2 channels, at 4
         // x 6 instead of 2 x 3.
         Out(model, model.builder.CreateDepthToSpace(Shape(type, {1, 4, 6, 2}),
                                                     In(model, type, {1, 2, 3, 8}), 2));
     },
     -8, 8},
    {"SpaceToDepth", kNumbers,
     [](GpuModel& model, DataType type) {
         Out(model, model.builder.CreateSpaceToDepth(Shape(type, {1, 2, 3, 8}),
                                                     In(model, type, {1, 4, 6, 2}), 2));
     },
     -8, 8},
    {"BatchToSpace", kNumbers,
     [](GpuModel& model, DataType type) {
         // Four batches interleave into one: 4 / (2 * 2) = 1, with height and width doubled. The
         // zero pairs crop nothing.
         Out(model, model.builder.CreateBatchToSpace(Shape(type, {1, 4, 6, 2}),
                                                     In(model, type, {4, 2, 3, 2}),
                                                     Ints(model, {2}, {2, 2}),
                                                     Ints(model, {2, 2}, {0, 0, 0, 0})));
     },
     -8, 8},
    {"SpaceToBatch", kNumbers,
     [](GpuModel& model, DataType type) {
         Out(model, model.builder.CreateSpaceToBatch(Shape(type, {4, 2, 3, 2}),
                                                     In(model, type, {1, 4, 6, 2}),
                                                     Ints(model, {2}, {2, 2}),
                                                     Ints(model, {2, 2}, {0, 0, 0, 0})));
     },
     -8, 8},
    {"ArgMax", kNumbers,
     [](GpuModel& model, DataType type) {
         // The result is Int32 for each input type, and the searched axis is gone from its shape.
         // With whole numbers between -8 and 8 the largest value may occur twice among four, so
         // both sides have to settle ties alike.
         Out(model, model.builder.CreateArgMax(Shape(kI32, {1, 2, 3}),
                                               In(model, type, {1, 2, 3, 4}), 3));
     },
     -8, 8},
    {"ArgMin", kNumbers,
     [](GpuModel& model, DataType type) {
         Out(model, model.builder.CreateArgMin(Shape(kI32, {1, 2, 3}),
                                               In(model, type, {1, 2, 3, 4}), 3));
     },
     -8, 8},
    {"InstanceNorm", kFloats,
     [](GpuModel& model, DataType type) {
         // A scale other than 1 and an offset other than 0 make sure that leaving out either one
         // changes the result.
         qir::Constant* gamma = qir::Constant::Create(model.context, Shape(type, {4}), 1.5F);
         qir::Constant* beta = qir::Constant::Create(model.context, Shape(type, {4}), -0.25F);
         Out(model, model.builder.CreateInstanceNorm(Shape(type, {1, 2, 3, 4}),
                                                     In(model, type, {1, 2, 3, 4}), gamma, beta,
                                                     1e-3F));
     }},
};

// Points into the table, which has static storage, so the pointer holds for as long as the tests
// run.
struct ExecutionCase {
    const OpCase* op;
    DataType type;
};

// Flattens the table to one case per operation and type: Add yields three, a convolution two and
// SoftMax one.
std::vector<ExecutionCase> AllExecutionCases() {
    std::vector<ExecutionCase> cases;
    // Has to be a reference, since the address of op is stored; a copy would leave each case with
    // a dangling pointer.
    for (const OpCase& op : kOpCases) {
        for (const DataType type : op.types) {
            cases.push_back({&op, type});
        }
    }
    return cases;
}

// Integer operations have to match exactly, hence the zero.
double Tolerance(DataType type) {
    // Half precision rounds the operands and the result; sums over a window add a few steps.
    return type == kF16 ? 2e-2 : type == kF32 ? 1e-4 : 0.0;
}

class GpuExecutionTest : public ::testing::TestWithParam<ExecutionCase> {};

TEST_P(GpuExecutionTest, TheRecordedProgramComputesTheLayer) {
    const OpCase& op = *GetParam().op;
    GpuModel model;
    // The graph has to be complete before the inputs are drawn, as these are made from the inputs
    // it declares.
    op.build(model, GetParam().type);
    const std::vector<testing::Array> inputs =
        testing::RandomInputs(model.graph, 11, op.low, op.high);

    // Stops here on failure, because the steps below need a compiled network; the compiler's
    // report goes into the message.
    ASSERT_EQ(model.Compile(inputs), compiler::Error::Success) << model.report.str();

    // Correct values alone don't show where they were computed, so a layer that was compiled for
    // another target fails here.
    for (const auto& result :
         model.environment->GetCompiledNetwork()->GetEntryGraph().GetCompiledResults()) {
        EXPECT_EQ(result->GetTargetKind(), compiler::TargetId::GPU);
    }
    const std::vector<testing::Array> outputs = model.Run(inputs);
    // The tolerance follows the input type of the case, also for ArgMax and ArgMin, whose results
    // are Int32.
    testing::ExpectNear(outputs, model.expected, Tolerance(GetParam().type));
}

// Joins the operation and type names. GoogleTest demands unique test names, so no two rows may
// share a name and no row may list a type twice.
INSTANTIATE_TEST_SUITE_P(Layers, GpuExecutionTest, ::testing::ValuesIn(AllExecutionCases()),
                         [](const ::testing::TestParamInfo<ExecutionCase>& info) {
                             return std::string(info.param.op->name) + "_" +
                                    std::string(info.param.type.GetName());
                         });

}  // namespace
}  // namespace qavren::test
