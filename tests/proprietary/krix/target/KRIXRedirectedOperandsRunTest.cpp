// Two-input layers whose second operand the command-info passes take from the tensor behind it:
// a sampling load or a reshape erased, its reader pointed at the sampled or reshaped buffer.
// Compiled for KRIX alone through the C interface, run on the functional model and held against
// the reference evaluator.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "tests/proprietary/krix/KrixRun.h"

namespace qavren::test {
namespace {

struct GraphCase {
    const char* name;
    std::vector<TensorSpec> tensors;
    std::vector<NetworkOperation> operations;
};

const std::vector<Scalar> kNone = {QAVREN_FUSED_NONE};
const std::vector<Scalar> kRelu6 = {QAVREN_FUSED_RELU6};
/// A 1x1 window of stride 2, which samples every other pixel of every other row.
const std::vector<Scalar> kSample = {0, 0, 0, 0, 2, 2, 1, 1, QAVREN_FUSED_NONE};

/// [1, 5, 3, 24] read as [1, 3, 5, 24] by the second operand of `code` with a first of its own.
GraphCase ReshapedSecond(const char* name, int32_t code) {
    return {name,
            {{{1, 5, 3, 24}, 3},
             Integers({4}, {1, 3, 5, 24}),
             {{1, 3, 5, 24}, 3},
             {{1, 3, 5, 24}, -2},
             {{1, 3, 5, 24}, 2, 0.25f}},
            {{QAVREN_RESHAPE, {0, 1}, {}, 2}, {code, {3, 2}, kNone, 4}}};
}

const GraphCase kCases[] = {
    // The sampling is a load of every other pixel, which the sum reads twice in its place.
    {"SampledTwice",
     {{{1, 4, 4, 3}, 3}, {{1, 2, 2, 3}, 3}, {{1, 2, 2, 3}, 2, 0.25f}},
     {{QAVREN_MAX_POOL_2D, {0}, kSample, 1}, {QAVREN_ADD, {1, 1}, kNone, 2}}},
    {"SampledSecondOfTheLastSum",
     {{{1, 5, 8, 24}, 3},
      {{1, 3, 4, 24}, 3},
      {{1, 3, 4, 24}, -2},
      {{1, 3, 4, 24}, 2, 0.25f},
      {{1, 3, 4, 24}, 1, 0.25f}},
     {{QAVREN_MAX_POOL_2D, {0}, kSample, 1},
      {QAVREN_ADD, {1, 2}, kRelu6, 3},
      {QAVREN_ADD, {3, 1}, kNone, 4}}},
    // A sum of one pixel with itself through a reshape that keeps its shape adds a channel-wise
    // table: the sampling load's reader takes it as its table as well as its first operand.
    {"OnePixelSampledAndReshaped",
     {{{1, 1, 1, 3}, 3},
      {{1, 1, 1, 3}, 3},
      Integers({4}, {1, 1, 1, 3}),
      {{1, 1, 1, 3}, 3},
      {{1, 1, 1, 3}, 2, 0.25f}},
     {{QAVREN_MAX_POOL_2D, {0}, kSample, 1},
      {QAVREN_RESHAPE, {1, 2}, {}, 3},
      {QAVREN_ADD, {1, 3}, kNone, 4}}},
    // Rows of one width read as rows of another: the same bytes, under the reader's pitch.
    ReshapedSecond("ReshapedSecondOfASum", QAVREN_ADD),
    ReshapedSecond("ReshapedSecondOfAProduct", QAVREN_MUL),
    ReshapedSecond("ReshapedSecondOfADifference", QAVREN_SUB),
};

struct GraphRunCase {
    const GraphCase* graph;
    Type type;
};

void PrintTo(const GraphRunCase& test, std::ostream* out) {
    *out << test.graph->name << TypeName(test.type);
}

class KRIXRedirectedOperandsRun : public ::testing::TestWithParam<GraphRunCase> {};

TEST_P(KRIXRedirectedOperandsRun, GivesTheReferenceEvaluatorsValues) {
    const GraphCase& test = *GetParam().graph;
    const Type type = GetParam().type;
    const Model model(test.tensors, test.operations, type);
    ASSERT_EQ(model.finished, QAVREN_SUCCESS);
    const qir::Shape output = ShapeOf(test.tensors[test.operations.back().output], type);
    std::string log;
    const std::vector<uint8_t> bytes =
        CompileAndRun(model, model.Inputs(), output.GetPhysicalSize(), log);
    ASSERT_FALSE(bytes.empty()) << log;
    ExpectValues(bytes, output, model.Reference());
}

std::vector<GraphRunCase> AllCases() {
    std::vector<GraphRunCase> cases;
    for (const GraphCase& graph : kCases) {
        for (const Type type : {Type::UInt8, Type::Int8, Type::Half}) {
            cases.push_back({&graph, type});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Graphs, KRIXRedirectedOperandsRun, ::testing::ValuesIn(AllCases()),
                         [](const auto& info) {
                             return std::string(info.param.graph->name) + TypeName(info.param.type);
                         });

}  // namespace
}  // namespace qavren::test
