// Layer kinds that no operation of the C interface makes, built as IR graphs, compiled for the
// accelerator alone and run on its functional model against the reference evaluator.

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "tests/proprietary/krix/KrixGraphRun.h"
#include "tests/proprietary/krix/KrixRun.h"

namespace qavren::test {
namespace {

using qir::DataType;
using qir::Shape;

// The integer types count as quantized and kHalf does not; Typed::Of relies on that difference to
// decide whether a shape gets a scale and a zero point.
const DataType kUInt8(DataType::UInt8, true, true);
const DataType kInt8(DataType::Int8, true, true);
const DataType kInt16(DataType::Int16, true);
const DataType kHalf(DataType::Float16);

/// The element type of a case and a tensor of it: scale 1/8, zero point at the middle of the
/// range unless given.
struct Typed {
    // Set once for each test from its parameter; a build function makes its tensors through Of, so
    // that one function serves several element types.
    DataType type;

    // The zero point is an offset from the middle of the range, not a code. With -128, UInt8 gets
    // 128 - 128 = 0 and Int8 gets 0 - 128 = -128, the lowest code of each, so a result that is
    // never negative can use all 256 codes.
    Shape Of(std::vector<uint32_t> dims, float scale = 0.125f, int32_t zeroPoint = 0) const {
        // Half-precision shapes carry no quantization, so the scale and the zero point that a case
        // passes are dropped here and a build function needs no branch of its own.
        if (!type.IsQuantized()) {
            return Shape(type, qir::Dimensions(dims));
        }
        // UInt8 centred on 128 and Int8 centred on 0 cover the same real values: at the default
        // scale both run from -16 to 15.875.
        const int32_t middle = type.GetKind() == DataType::UInt8 ? 128 : 0;
        return Shape(type, qir::Dimensions(dims), scale, middle + zeroPoint);
    }
};

// Gives the suffix of a test's name. Any kind other than the three integer ones falls through to
// "Half", so a further type needs its own branch, or two tests of one case would share a name.
const char* NameOf(const DataType& type) {
    return type.GetKind() == DataType::UInt8   ? "UInt8"
           : type.GetKind() == DataType::Int8  ? "Int8"
           : type.GetKind() == DataType::Int16 ? "Int16"
                                               : "Half";
}

/// Builds the graph of a case: its inputs, its layers and its outputs.
using Build = std::function<void(KrixGraph& graph, const Typed& typed)>;

// One row of kCases. AllCases turns it into one test for each entry of its type list.
struct GraphCase {
    // Becomes the first part of a GoogleTest parameter name, so it has to be unique in the table
    // and made of letters, digits and underscores.
    const char* name;
    Build build;
    // A row that gives no list runs in all four types; a row that gives one replaces this default
    // entirely.
    std::vector<DataType> types = {kUInt8, kInt8, kInt16, kHalf};
};

// Holds axes and paddings as plain Int32, whatever the element type of the case. The values fill
// the dimensions in order, so {4, 2} needs eight of them, a pair for each of four dimensions.
qir::Constant* Integers(KrixGraph& graph, std::vector<uint32_t> dims,
                        const std::vector<double>& values) {
    const Shape shape(DataType::Int32, qir::Dimensions(dims));
    return testing::ConstantFromArray(graph.context, shape, testing::MakeArray(shape, values));
}

// The seed picks the contents, so constants of one shape in the same graph are given different
// seeds to keep them from being equal.
qir::Constant* Seeded(KrixGraph& graph, const Shape& shape, uint32_t seed) {
    return testing::ConstantFromArray(graph.context, shape,
                                      testing::MakeArray(shape, InputValues(shape, seed)));
}

/// A power of a graph input by a constant exponent, into an output of `scale` whose codes are
/// all at or above zero.
void Power(KrixGraph& graph, const Typed& typed, double exponent, float scale) {
    // The base keeps the default quantization, so for the quantized types it takes negative values
    // as well as positive ones.
    qir::Tensor* base = graph.Input(typed.Of({1, 5, 6, 16}));
    // The exponent is stored in the element type of the case with a step of 1/8. The exponents
    // used here are whole numbers and so are exact: 3.0 is 24 steps, which is code 152 in UInt8.
    // One that is not a multiple of 1/8 would be rounded before the layer sees it.
    const Shape scalar = typed.Of({1});
    qir::Constant* power = testing::ConstantFromArray(
        graph.context, scalar, testing::MakeArray(scalar, std::vector<double>{exponent}));
    // In 8 bits the output runs from 0 to 255 steps. For the square with a scale of 2 that is 0 to
    // 510, which leaves room for the largest square of the input, 16 * 16 = 256.
    graph.Output(
        graph.builder.CreatePow(typed.Of({1, 5, 6, 16}, scale, -128), base, power)->GetResult(0));
}

// Scales and shifts by two constant vectors of 16 values, one for each channel. The function is
// shared: kCases runs it, and kRefusals builds it in Int16 and expects a refusal, so a change here
// affects both tables.
void LayerNorm(KrixGraph& graph, const Typed& typed) {
    const Shape shape = typed.Of({1, 5, 6, 16});
    const Shape parameters = typed.Of({16}, 0.0625f);
    graph.Output(graph.builder
                     .CreateLayerNorm(typed.Of({1, 5, 6, 16}, 0.03125f), graph.Input(shape),
                                      Seeded(graph, parameters, 3), Seeded(graph, parameters, 4),
                                      -1, -1)
                     ->GetResult(0));
}

// Keeps the shapes, scales and seeds of LayerNorm, so that the two cases differ in the layer kind
// and its last arguments alone. It is likewise used by both tables.
void InstanceNorm(KrixGraph& graph, const Typed& typed) {
    const Shape shape = typed.Of({1, 5, 6, 16});
    const Shape parameters = typed.Of({16}, 0.0625f);
    graph.Output(graph.builder
                     .CreateInstanceNorm(typed.Of({1, 5, 6, 16}, 0.03125f), graph.Input(shape),
                                         Seeded(graph, parameters, 3), Seeded(graph, parameters, 4),
                                         1e-3f)
                     ->GetResult(0));
}

// KindRunCase points into this array, so it has to outlive the tests. Its rows copy the DataType
// constants above, which are initialised first because they are defined earlier in the same file.
const GraphCase kCases[] = {
    {"Clip",
     [](KrixGraph& graph, const Typed& typed) {
         // Input and output share one shape and so one step. Both limits lie on that step, 2.5 at
         // 20 steps and -1.5 at -12, so in UInt8 the codes are held between 116 and 148 with no
         // rounding. The upper limit is passed first.
         const Shape shape = typed.Of({1, 5, 6, 16});
         graph.Output(
             graph.builder.CreateClip(shape, graph.Input(shape), 2.5f, -1.5f)->GetResult(0));
     }},
    {"MinPool2D",
     [](KrixGraph& graph, const Typed& typed) {
         // A window of 3, a stride of 2 and a padding of 1 on each side give (7 + 2 - 3) / 2 + 1 =
         // 4 rows and, rounded down, (6 + 2 - 3) / 2 + 1 = 3 columns. The output shape is stated
         // by hand, so it has to change with any of these.
         qir::Tensor* input = graph.Input(typed.Of({1, 7, 6, 16}));
         graph.Output(graph.builder
                          .CreateMinPool2D(typed.Of({1, 4, 3, 16}), input, NNSize{3, 3},
                                           NNSize{2, 2}, NNPadding{1, 1, 1, 1})
                          ->GetResult(0));
     }},
    {"MinPool3D",
     [](KrixGraph& graph, const Typed& typed) {
         // A window of 2 moved by 1 without padding shortens each of the three spatial dimensions
         // by one: 4, 5, 6 become 3, 4, 5.
         qir::Tensor* input = graph.Input(typed.Of({1, 4, 5, 6, 16}));
         graph.Output(graph.builder
                          .Create<qir::MinPool3DLayer>(typed.Of({1, 3, 4, 5, 16}), input,
                                                       NNSize3D{2, 2, 2}, NNSize3D{1, 1, 1},
                                                       NNPadding3D{})
                          ->GetResult(0));
     }},
    {"L2Pool3D",
     [](KrixGraph& graph, const Typed& typed) {
         // The stride is 2 in the depth alone, so the depth goes from 4 to (4 - 2) / 2 + 1 = 2
         // while 5 and 6 become 4 and 5. An L2 pool gives a root and so nothing negative, which is
         // why the zero point sits at the lowest 8-bit code; the range is then 0 to 63.75.
         qir::Tensor* input = graph.Input(typed.Of({1, 4, 5, 6, 16}));
         graph.Output(graph.builder
                          .Create<qir::L2Pool3DLayer>(typed.Of({1, 2, 4, 5, 16}, 0.25f, -128),
                                                      input, NNSize3D{2, 2, 2}, NNSize3D{2, 1, 1},
                                                      NNPadding3D{})
                          ->GetResult(0));
     },
     {kUInt8, kInt8, kInt16}},
    {"MirrorPadReflect",
     [](KrixGraph& graph, const Typed& typed) {
         // The paddings are pairs of before and after for each dimension: the height grows by 1
         // and 2 from 5 to 8, the width by 2 and 1 from 6 to 9. The uneven pairs would show a swap
         // of sides or of axes. Reflection leaves out the edge itself, so the row above row 0 is a
         // copy of row 1.
         qir::Tensor* input = graph.Input(typed.Of({1, 5, 6, 16}));
         graph.Output(
             graph.builder
                 .Create<qir::MirrorPadLayer>(typed.Of({1, 8, 9, 16}), input,
                                              Integers(graph, {4, 2}, {0, 0, 1, 2, 2, 1, 0, 0}),
                                              qir::MirrorPadLayer::Mode::REFLECT)
                 ->GetResult(0));
     }},
    {"MirrorPadSymmetric",
     [](KrixGraph& graph, const Typed& typed) {
         // The height grows by 2 and 0 to 7, the width by 1 and 2 to 9. The symmetric mode repeats
         // the edge, so the two rows added on top are copies of row 1 and then row 0, where
         // reflection would take rows 2 and 1.
         qir::Tensor* input = graph.Input(typed.Of({1, 5, 6, 16}));
         graph.Output(
             graph.builder
                 .Create<qir::MirrorPadLayer>(typed.Of({1, 7, 9, 16}), input,
                                              Integers(graph, {4, 2}, {0, 0, 2, 0, 1, 2, 0, 0}),
                                              qir::MirrorPadLayer::Mode::SYMMETRIC)
                 ->GetResult(0));
     }},
    {"ReverseWidth",
     [](KrixGraph& graph, const Typed& typed) {
         // Axis 2 is the width in the order batch, height, width, channels. The next case differs
         // in the axis alone.
         const Shape shape = typed.Of({1, 5, 6, 16});
         graph.Output(
             graph.builder.CreateReverse(shape, graph.Input(shape), Integers(graph, {1}, {2}))
                 ->GetResult(0));
     }},
    {"ReverseHeight",
     [](KrixGraph& graph, const Typed& typed) {
         const Shape shape = typed.Of({1, 5, 6, 16});
         graph.Output(
             graph.builder.CreateReverse(shape, graph.Input(shape), Integers(graph, {1}, {1}))
                 ->GetResult(0));
     }},
    {"PackOnTheBatch",
     [](KrixGraph& graph, const Typed& typed) {
         // Packing adds a dimension, unlike a concatenation: two tensors of rank 3 become the two
         // batches of one tensor of rank 4.
         std::vector<qir::Tensor*> inputs = {graph.Input(typed.Of({4, 6, 16})),
                                             graph.Input(typed.Of({4, 6, 16}))};
         qir::PackLayer* pack =
             qir::PackLayer::Create(graph.context, typed.Of({2, 4, 6, 16}), inputs, 0);
         // The layer was created from the context and not through the builder, so it has to be
         // inserted here before its result is used.
         graph.builder.InsertImpl(pack);
         graph.Output(pack->GetResult(0));
     }},
    {"PackOnTheHeight",
     [](KrixGraph& graph, const Typed& typed) {
         // Each input supplies one row: three of [1, 6, 16] stacked on a new axis 1 make a height
         // of 3.
         std::vector<qir::Tensor*> inputs = {graph.Input(typed.Of({1, 6, 16})),
                                             graph.Input(typed.Of({1, 6, 16})),
                                             graph.Input(typed.Of({1, 6, 16}))};
         qir::PackLayer* pack =
             qir::PackLayer::Create(graph.context, typed.Of({1, 3, 6, 16}), inputs, 1);
         graph.builder.InsertImpl(pack);
         graph.Output(pack->GetResult(0));
     }},
    {"Unpack",
     [](KrixGraph& graph, const Typed& typed) {
         // The reverse of the case above: the height of 3 is taken apart and the axis disappears,
         // which needs one result shape for each row.
         const std::vector<Shape> shapes = {typed.Of({1, 6, 16}), typed.Of({1, 6, 16}),
                                            typed.Of({1, 6, 16})};
         qir::UnpackLayer* unpack = qir::UnpackLayer::Create(
             graph.context, shapes, graph.Input(typed.Of({1, 3, 6, 16})), 1);
         graph.builder.InsertImpl(unpack);
         // Each result becomes an output of the graph, in order, so the test compares all three.
         // The bound has to equal the number of shapes.
         for (uint32_t i = 0; i < 3; ++i) {
             graph.Output(unpack->GetResult(i));
         }
     }},
    {"CastKeepingTheCodes",
     [](KrixGraph& graph, const Typed& typed) {
         // Only the reading of the codes differs between input and output. In UInt8 the code 136
         // means (136 - 128) / 8 = 1.0 on the way in and (136 - 125) / 4 = 2.75 on the way out, so
         // a cast that rescaled the values instead of keeping the codes would fail the comparison.
         const Shape input = typed.Of({1, 5, 6, 16});
         const Shape output = typed.Of({1, 5, 6, 16}, 0.25f, -3);
         graph.Output(graph.builder.CreateCast(output, graph.Input(input))->GetResult(0));
     },
     {kUInt8, kInt8, kInt16}},
    {"SquaredDifference",
     [](KrixGraph& graph, const Typed& typed) {
         // In 8 bits the output ends at 255 * 0.5 = 127.5, which a difference of about 11.3
         // already reaches. That is some 90 input steps of 1/8, so the differences that matter fit
         // 8 bits. The refused case of a large range changes just the output scale.
         const Shape input = typed.Of({1, 5, 6, 16});
         qir::Tensor* first = graph.Input(input);
         qir::Tensor* second = graph.Input(input);
         graph.Output(
             graph.builder
                 .CreateSquaredDifference(typed.Of({1, 5, 6, 16}, 0.5f, -128), first, second)
                 ->GetResult(0));
     }},
    // The output keeps the input's step and no negative values for the first power, so its
    // codes change.
    {"PowOfOne", [](KrixGraph& graph, const Typed& typed) { Power(graph, typed, 1.0, 0.125f); }},
    {"PowOfTwo", [](KrixGraph& graph, const Typed& typed) { Power(graph, typed, 2.0, 2.0f); }},
    {"PowOfThree",
     [](KrixGraph& graph, const Typed& typed) { Power(graph, typed, 3.0, 8.0f); },
     {kHalf}},
    {"PowOfMinusOne",
     [](KrixGraph& graph, const Typed& typed) { Power(graph, typed, -1.0, 0.125f); },
     {kHalf}},
    {"Reciprocal",
     [](KrixGraph& graph, const Typed& typed) {
         // Half precision alone; the quantized form is among the refusals below.
         const Shape shape = typed.Of({1, 5, 6, 16});
         graph.Output(graph.builder.CreateRecip(shape, graph.Input(shape))->GetResult(0));
     },
     {kHalf}},
    {"HardSwish",
     [](KrixGraph& graph, const Typed& typed) {
         const Shape shape = typed.Of({1, 5, 6, 16});
         graph.Output(graph.builder.CreateHardSwish(shape, graph.Input(shape))->GetResult(0));
     },
     {kHalf}},
    {"StoreIntoChannels",
     [](KrixGraph& graph, const Typed& typed) {
         // The second input starts at channel 16, where the first ends, and all steps are 1, so
         // the store joins the two along the channels without gaps or overlap. Offsets and steps
         // are matched to the inputs by position.
         std::vector<qir::Tensor*> inputs = {graph.Input(typed.Of({1, 5, 6, 16})),
                                             graph.Input(typed.Of({1, 5, 6, 16}))};
         const std::vector<NNTesseract> offsets = {{0, 0, 0, 0}, {0, 0, 0, 16}};
         const std::vector<NNMultiplier> steps = {{1, 1, 1}, {1, 1, 1}};
         graph.Output(graph.builder.CreateStore(typed.Of({1, 5, 6, 32}), inputs, offsets, steps)
                          ->GetResult(0));
     }},
    // Half precision computes them, so they take 8-bit and half-precision data alone.
    {"LayerNorm", LayerNorm, {kUInt8, kInt8, kHalf}},
    {"InstanceNorm", InstanceNorm, {kUInt8, kInt8, kHalf}},
};

// One test: a row of kCases in one of its types.
struct KindRunCase {
    // Points into kCases and owns nothing, so copying a parameter does not copy the build
    // function.
    const GraphCase* test;
    DataType type;
};

// GoogleTest finds this by its argument type, and PrintToStringParamName uses the text as the
// test's name, as in "ClipUInt8".
void PrintTo(const KindRunCase& test, std::ostream* out) {
    *out << test.test->name << NameOf(test.type);
}

std::vector<KindRunCase> AllCases() {
    std::vector<KindRunCase> cases;
    // The loop variable has to be a reference: the address taken below would otherwise be that of
    // a copy that dies with the iteration.
    for (const GraphCase& test : kCases) {
        for (const DataType& type : test.types) {
            cases.push_back({&test, type});
        }
    }
    return cases;
}

class KRIXGraphKindsRun : public ::testing::TestWithParam<KindRunCase> {};

// Builds the graph, compiles it with its input values, runs it and compares each output. The
// asserts stop at the first stage that fails, since the later ones need its result.
TEST_P(KRIXGraphKindsRun, RunsOnTheAcceleratorWithTheReferenceValues) {
    KrixGraph graph;
    GetParam().test->build(graph, Typed{GetParam().type});
    std::vector<testing::Array> inputs;
    uint32_t seed = 11;
    // Each input gets a seed of its own, so that a layer of two inputs does not see the same
    // values twice; a squared difference of equal inputs would be zero everywhere and prove
    // little. The arrays keep the order of the graph's inputs, which Compile and Run both take.
    for (const qir::Input* input : graph.graph.GetInputs()) {
        inputs.push_back(
            testing::MakeArray(input->GetShape(), InputValues(input->GetShape(), seed++)));
    }
    // Collected before compiling, so that a failure can print why the accelerator refused a layer.
    const std::vector<std::string> reasons = graph.Reasons();
    ASSERT_EQ(graph.Compile(inputs), compiler::Error::Success)
        << ::testing::PrintToString(reasons) << graph.report.str();
    // Right values alone would not show where they were computed. This makes sure that no part of
    // the graph went to another target before the results are judged.
    ASSERT_TRUE(graph.OnlyKrix()) << graph.report.str();
    const std::vector<testing::Array> outputs = graph.Run(inputs);
    // Outputs, expected values and output shapes are read by one index below, so their number is
    // checked first.
    ASSERT_EQ(outputs.size(), graph.expected.size());
    for (size_t i = 0; i < outputs.size(); ++i) {
        // The tolerance is worked out for each output from its shape and expected values, as one
        // case runs in types of very different precision.
        testing::ExpectNear(outputs[i], graph.expected[i],
                            Tolerance(graph.outputShapes[i], graph.expected[i]));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, KRIXGraphKindsRun, ::testing::ValuesIn(AllCases()),
                         ::testing::PrintToStringParamName());

/// A layer kind of the tables in a form that the accelerator cannot compute, and the rule that
/// says why.
struct RefusalCase {
    const char* name;
    Build build;
    // A single type, unlike the list of a run case, because the rule that refuses a kind often
    // depends on the type.
    DataType type;
    // The whole text of the rule as the report prints it. The test adds the prefix before it and
    // the line end after it, so a shortened text does not match.
    const char* reason;
};

const RefusalCase kRefusals[] = {
    {"CastToTheOtherSign",
     [](KrixGraph& graph, const Typed& typed) {
         // The output type is fixed to Int8 and does not follow the case, so the sign differs only
         // because the case is UInt8. Both sides have the same scale and a centred zero point,
         // which leaves the sign as the one difference.
         const Shape input = typed.Of({1, 5, 6, 16});
         const Shape output(kInt8, input.GetDimensions(), 0.125f, 0);
         graph.Output(graph.builder.CreateCast(output, graph.Input(input))->GetResult(0));
     },
     kUInt8, "Cannot convert between signed and unsigned types"},
    {"QuantisedDivision",
     [](KrixGraph& graph, const Typed& typed) {
         // The divisor is a constant with one value for each channel, spread over the plane. Its
         // scale and zero point differ from those of the dividend.
         const Shape shape = typed.Of({1, 5, 6, 16});
         qir::Tensor* dividend = graph.Input(shape);
         const Shape divisor = typed.Of({1, 1, 1, 16}, 0.25f, 8);
         graph.Output(graph.builder
                          .CreateElementWiseDiv(typed.Of({1, 5, 6, 16}, 0.25f), dividend,
                                                Seeded(graph, divisor, 9))
                          ->GetResult(0));
     },
     kInt8,
     "quantized division is unsupported: the reciprocal is rounded to the output's "
     "quantization"},
    {"QuantisedReciprocal",
     [](KrixGraph& graph, const Typed& typed) {
         const Shape shape = typed.Of({1, 5, 6, 16});
         graph.Output(
             graph.builder.CreateRecip(typed.Of({1, 5, 6, 16}, 0.0625f), graph.Input(shape))
                 ->GetResult(0));
     },
     kUInt8, "quantized reciprocal is unsupported: it is rounded to the output's quantization"},
    // The difference of inputs 1/8 apart reaches 32, which 8 bits hold only on a coarser step.
    {"SquaredDifferenceOfALargeRange",
     [](KrixGraph& graph, const Typed& typed) {
         // With a step of 4 the output reaches 255 * 4 = 1020, so differences up to about 31.9
         // count. That is 255 input steps of 1/8 in either direction, twice what a signed 8-bit
         // value holds.
         const Shape input = typed.Of({1, 5, 6, 16});
         qir::Tensor* first = graph.Input(input);
         qir::Tensor* second = graph.Input(input);
         graph.Output(
             graph.builder
                 .CreateSquaredDifference(typed.Of({1, 5, 6, 16}, 4.0f, -128), first, second)
                 ->GetResult(0));
     },
     kUInt8,
     "the difference of a quantized squared difference cannot be held exactly in the output's "
     "type"},
    {"SumOverTheChannels",
     [](KrixGraph& graph, const Typed& typed) {
         // The case is in half precision, so quantization cannot be the cause of the refusal; the
         // axis is 3, the channels.
         graph.Output(graph.builder
                          .CreateSum(typed.Of({1, 5, 6, 1}, 2.0f),
                                     graph.Input(typed.Of({1, 5, 6, 16})),
                                     Integers(graph, {1}, {3}), true)
                          ->GetResult(0));
     },
     kHalf, "Support axis on height and width, [1, 2] with 4D input."},
    {"SumOverThePlane",
     [](KrixGraph& graph, const Typed& typed) {
         // Sums height and width at once and keeps them as ones. The expected text is that of the
         // case above, although the axes here are the two that it names.
         graph.Output(graph.builder
                          .CreateSum(typed.Of({1, 1, 1, 16}, 2.0f),
                                     graph.Input(typed.Of({1, 5, 6, 16})),
                                     Integers(graph, {2}, {1, 2}), true)
                          ->GetResult(0));
     },
     kUInt8, "Support axis on height and width, [1, 2] with 4D input."},
    {"Conv3D",
     [](KrixGraph& graph, const Typed& typed) {
         // The shapes agree with each other, so that the kind itself is what gets refused: a depth
         // of 4 under a filter of 2 without padding gives 3, and a padding of 1 keeps 5 and 6
         // under a filter of 3.
         qir::Tensor* input = graph.Input(typed.Of({1, 4, 5, 6, 8}));
         const Shape filter = typed.Of({8, 2, 3, 3, 8}, 0.015625f);
         // A bias is added to products of input and filter, so its scale is the product of theirs,
         // 1/8 * 1/64 = 1/512, with a zero point of 0.
         const Shape bias(DataType(DataType::Int32, true, false), {8}, 0.125f * 0.015625f, 0);
         graph.Output(graph.builder
                          .CreateConv3D(typed.Of({1, 3, 5, 6, 8}, 1.0f), input,
                                        Seeded(graph, filter, 5), Seeded(graph, bias, 6),
                                        NNSize3D{1, 1, 1}, NNPadding3D{0, 0, 1, 1, 1, 1},
                                        NNSize3D{1, 1, 1})
                          ->GetResult(0));
     },
     kInt8, "Unsupported operation"},
    {"QuantisedPowOfThree",
     [](KrixGraph& graph, const Typed& typed) { Power(graph, typed, 3.0, 8.0f); }, kUInt8,
     "quantized powers above the square are unsupported: the powers between are rounded to the "
     "output's quantization"},
    {"QuantisedPowOfMinusOne",
     [](KrixGraph& graph, const Typed& typed) { Power(graph, typed, -1.0, 0.125f); }, kInt16,
     "quantized reciprocal is unsupported: it is rounded to the output's quantization"},
    {"LayerNormInSixteenBits", LayerNorm, kInt16,
     "16-bit normalizations lose the precision of half floats."},
    {"InstanceNormInSixteenBits", InstanceNorm, kInt16,
     "16-bit normalizations lose the precision of half floats."},
    {"QuantisedLSTMCell",
     [](KrixGraph& graph, const Typed& typed) {
         // One batch, 8 inputs and 16 units. The state at 1/128 covers -1 to just under 1, and the
         // 16-bit cell at 1/2048 covers -16 to just under 16.
         const Shape state = typed.Of({1, 16}, 1.0f / 128);
         const Shape cell(DataType(DataType::Int16, true), {1, 16}, 1.0f / 2048, 0);
         const Shape weights(kUInt8, {16, 8}, 0.01f, 100);
         const Shape recurrent(kUInt8, {16, 16}, 0.01f, 100);
         // Again the product of two scales, here 0.01 of the weights and 1/128 of the input and
         // the state.
         const Shape bias(DataType(DataType::Int32, true), {16}, 0.01f / 128, 0);
         // The array starts as null pointers, and the code below fills all 15 places: 0 the input,
         // 1 to 4 the weights, 5 to 8 the recurrent weights, 9 to 12 the biases, 13 the cell and
         // 14 the state.
         std::array<qir::Tensor*, 15> operands{};
         operands[0] = graph.Input(typed.Of({1, 8}, 1.0f / 128));
         for (uint32_t gate = 0; gate < 4; ++gate) {
             operands[1 + gate] = Seeded(graph, weights, 20 + gate);
             operands[5 + gate] = Seeded(graph, recurrent, 30 + gate);
             operands[9 + gate] = Seeded(graph, bias, 40 + gate);
         }
         operands[13] = graph.Input(cell);
         operands[14] = graph.Input(state);
         qir::QLSTMLayer* lstm = graph.builder.CreateQLSTM(cell, state, operands);
         graph.Output(lstm->GetResult(0));
         graph.Output(lstm->GetResult(1));
     },
     kUInt8, "quantized LSTM is unsupported: its 16-bit cell state is not kept within a step"},
};

// The name alone identifies a refusal, since each has one type; it also becomes the name of the
// test.
void PrintTo(const RefusalCase& test, std::ostream* out) {
    *out << test.name;
}

class KRIXGraphKindsRefused : public ::testing::TestWithParam<RefusalCase> {};

// Asks the graph for its reasons without compiling or running it, so no input values are needed.
TEST_P(KRIXGraphKindsRefused, ByTheRuleOfTheirKind) {
    KrixGraph graph;
    GetParam().build(graph, Typed{GetParam().type});
    const std::vector<std::string> reasons = graph.Reasons();
    // An assert, because front() on an empty list below would be undefined.
    ASSERT_FALSE(reasons.empty());
    // Looks at the first reason alone. The prefix and the line end make the match cover the rule
    // from its start to its end, so a longer message that merely contains the text does not pass.
    EXPECT_THAT(reasons.front(),
                ::testing::HasSubstr(std::string(" ├ KRIX: ") + GetParam().reason + "\n"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, KRIXGraphKindsRefused, ::testing::ValuesIn(kRefusals),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace qavren::test
