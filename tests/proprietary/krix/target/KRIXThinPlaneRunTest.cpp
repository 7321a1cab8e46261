// Global pools, means and pointwise convolutions over planes only a row or a few rows high,
// compiled for KRIX through the C interface and run on the functional model, held against the
// reference evaluator.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/Qavren.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/proprietary/krix/KrixLayers.h"
#include "tests/proprietary/krix/KrixRun.h"

namespace qavren::test {
namespace {

// Each entry of one table describes an operation twice: as tensors and scalars for the C
// interface, and as a maker function that builds the matching reference layer, so both
// descriptions have to agree. The parameterised test runs the table's entries in their element
// types and compares values. A second test picks entries from the same table by position, runs
// them in UInt8 and also reads the plane's height and width from the emitted command. Reordering
// the table therefore affects that second test.
constexpr int32_t kWhole64x1[8] = {0, 0, 0, 0, 1, 1, 64, 1};
// Four paddings, two strides, then the window's width before its height, whereas shapes give
// height before width: {1, 1, 4096, 8} goes with 4096, 1.
constexpr int32_t kWhole4096x1[8] = {0, 0, 0, 0, 1, 1, 4096, 1};
constexpr int32_t kWhole1024x2[8] = {0, 0, 0, 0, 1, 1, 1024, 2};
constexpr int32_t kWhole65528x1[8] = {0, 0, 0, 0, 1, 1, 65528, 1};

// The scalars are a template argument so that each instance is a plain function with the maker's
// signature; an entry must name the same array here and in PoolScalars.
template <typename Pool, const int32_t (&scalars)[8]>
qir::Layer* MakeWhole(KrixLayers& layers, const qir::Shape& shape,
                      const std::vector<qir::Tensor*>& inputs) {
    return MakePool<Pool>(layers, shape, inputs, scalars);
}

// The 1 x 1 kernel comes from the filter's shape, {8, 1, 1, 16}: 8 output channels over 16 input
// channels.
qir::Layer* MakePointwise(KrixLayers& layers, const qir::Shape& shape,
                          const std::vector<qir::Tensor*>& inputs) {
    return layers.Make<qir::Conv2DLayer>(shape, inputs[0], inputs[1], inputs[2], NNSize{1, 1},
                                         NNPadding{}, NNSize{1, 1});
}

// The axes are taken as a constant, so the second input must be one. The final true keeps the
// reduced axes, giving {1, 1, 1, 8}, as the scalar 1 does in the table.
qir::Layer* MakeMean(KrixLayers& layers, const qir::Shape& shape,
                     const std::vector<qir::Tensor*>& inputs) {
    return layers.Make<qir::MeanLayer>(shape, inputs[0], qir::cast<qir::Constant>(inputs[1]), true);
}

// Axes 1 and 2 are height and width in the batch, height, width, channels order of the shapes.
TensorSpec PlaneAxes() {
    return Integers({2}, {1, 2});
}

// In the convolutions the bias scale is the input's scale times the filter's, kScale * 0.0078125,
// so a changed filter scale must be changed in both places.
const OperationCase kThinPlanes[] = {
    {"AverageRow64",
     QAVREN_AVERAGE_POOL_2D,
     {{{1, 1, 64, 16}, 3}},
     PoolScalars(kWhole64x1),
     {{1, 1, 1, 16}, 3},
     MakeWhole<qir::AvgPool2DLayer, kWhole64x1>},
    {"MaxRow64",
     QAVREN_MAX_POOL_2D,
     {{{1, 1, 64, 16}, 3}},
     PoolScalars(kWhole64x1),
     {{1, 1, 1, 16}, 3},
     MakeWhole<qir::MaxPool2DLayer, kWhole64x1>},
    {"AverageRow4096",
     QAVREN_AVERAGE_POOL_2D,
     {{{1, 1, 4096, 8}, 3}},
     PoolScalars(kWhole4096x1),
     {{1, 1, 1, 8}, 3},
     MakeWhole<qir::AvgPool2DLayer, kWhole4096x1>},
    {"MaxTwoRows1024",
     QAVREN_MAX_POOL_2D,
     {{{1, 2, 1024, 8}, 3}},
     PoolScalars(kWhole1024x2),
     {{1, 1, 1, 8}, 3},
     MakeWhole<qir::MaxPool2DLayer, kWhole1024x2>},
    {"AverageRow65528",
     QAVREN_AVERAGE_POOL_2D,
     {{{1, 1, 65528, 8}, 3}},
     PoolScalars(kWhole65528x1),
     {{1, 1, 1, 8}, 3},
     MakeWhole<qir::AvgPool2DLayer, kWhole65528x1>},
    {"MeanRow4096",
     QAVREN_MEAN,
     {{{1, 1, 4096, 8}, 3}, PlaneAxes()},
     {1},
     {{1, 1, 1, 8}, 3},
     MakeMean},
    {"PointwiseRow64",
     QAVREN_CONV_2D,
     {{{1, 1, 64, 16}, 3},
      {{8, 1, 1, 16}, 5, 0.0078125f, true},
      {{8}, 0, kScale * 0.0078125f, true, true}},
     {0, 0, 0, 0, 1, 1, QAVREN_FUSED_NONE},
     {{1, 1, 64, 8}, -4, 0.0625f},
     MakePointwise},
    {"PointwiseTwoRows24",
     QAVREN_CONV_2D,
     {{{1, 2, 24, 16}, 3},
      {{8, 1, 1, 16}, 5, 0.0078125f, true},
      {{8}, 0, kScale * 0.0078125f, true, true}},
     {0, 0, 0, 0, 1, 1, QAVREN_FUSED_NONE},
     {{1, 2, 24, 8}, -4, 0.0625f},
     MakePointwise},
};

class KRIXThinPlaneRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(KRIXThinPlaneRun, GivesTheReferenceEvaluatorsValues) {
    ExpectReferenceValues(GetParam().operation, GetParam().type);
}

std::vector<RunCase> AllCases() {
    std::vector<RunCase> cases;
    AddCases(cases, kThinPlanes);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Layers, KRIXThinPlaneRun, ::testing::ValuesIn(AllCases()),
                         [](const auto& info) {
                             // Names must be unique within the suite, so the type is appended to
                             // tell runs of one operation apart.
                             return std::string(info.param.operation.name) +
                                    TypeName(info.param.type);
                         });

using krix::V1_X::Command;
using krix::V1_X::RegFieldId;

// The pooling unit reads the row as a squarer plane of the same elements: 1 x 64 as 8 x 8,
// 2 x 1024 as 8 x 256; a pointwise convolution of 1 x 64 computes on 8 x 8, of 2 x 24 on 6 x 8.
TEST(KRIXThinPlaneRegisters, TheLayerReadsTheReshapedPlane) {
    // The first number is an index into kThinPlanes, so new entries belong at its end. Height
    // times width keeps the plane's element count: 65528 = 8 x 8191, and 2 x 24 = 48 = 6 x 8.
    const struct {
        size_t operation;
        uint32_t height, width;
    } kCases[] = {{0, 8, 8}, {1, 8, 8}, {3, 8, 256}, {4, 8, 8191}, {6, 8, 8}, {7, 6, 8}};
    for (const auto& test : kCases) {
        const OperationCase& operation = kThinPlanes[test.operation];
        SCOPED_TRACE(operation.name);
        // Declared inside the loop, so the count below covers one operation's commands only.
        std::vector<Command> commands;
        ExpectReferenceValues(operation, Type::UInt8, &commands);
        // The reshapes reinterpret the tensors in place: the layer is the only command.
        ASSERT_EQ(commands.size(), 1u);
        // The fatal assertion above guards front(), which is undefined on an empty vector; its
        // failure also ends the test before the remaining cases.
        const Command& command = commands.front();
        EXPECT_EQ(command.Get(RegFieldId::InputActiHSize), test.height);
        EXPECT_EQ(command.Get(RegFieldId::InputActiWSize), test.width);
    }
}

}  // namespace
}  // namespace qavren::test
