// Averages and interpolations whose output is quantised otherwise than their input, compiled for
// KRIX through the C interface and run on the functional model, held against the reference
// evaluator. Every case has input values beyond the output's range, which are cut only after
// they are averaged.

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

const std::vector<uint32_t> kSmall = {1, 5, 6, 16};
const std::vector<uint32_t> kLarge = {1, 10, 12, 16};

constexpr int32_t kWindow2x2[8] = {0, 0, 0, 0, 2, 2, 2, 2};
constexpr int32_t kWhole12x10[8] = {0, 0, 0, 0, 1, 1, 12, 10};

template <const int32_t (&scalars)[8]>
qir::Layer* MakeAverage(KrixLayers& layers, const qir::Shape& shape,
                        const std::vector<qir::Tensor*>& inputs) {
    return MakePool<qir::AvgPool2DLayer>(layers, shape, inputs, scalars);
}

qir::Layer* MakeBilinear(KrixLayers& layers, const qir::Shape& shape,
                         const std::vector<qir::Tensor*>& inputs) {
    return layers.Make<qir::ResizeLayer>(shape, inputs[0], qir::ResizeLayer::Mode::BILINEAR, false,
                                         false);
}

qir::Layer* MakeCrop(KrixLayers& layers, const qir::Shape& shape,
                     const std::vector<qir::Tensor*>& inputs) {
    return layers.Make<qir::CropAndResizeLayer>(shape, inputs[0], inputs[1], inputs[2], 0.0f,
                                                qir::CropAndResizeLayer::Mode::BILINEAR);
}

qir::Layer* MakeAverage3D(KrixLayers& layers, const qir::Shape& shape,
                          const std::vector<qir::Tensor*>& inputs) {
    return layers.Make<qir::AvgPool3DLayer>(shape, inputs[0], NNSize3D{3, 3, 3}, NNSize3D{1, 1, 1},
                                            NNPadding3D{1, 1, 1, 1, 1, 1});
}

/// The bilinear resize of the interface to a width and height, without the layout, corner and
/// half-pixel flags.
std::vector<Scalar> ResizeTo(int32_t width, int32_t height) {
    return {width, height, Scalar::Flag(false), Scalar::Flag(false), Scalar::Flag(false)};
}

/// A crop of one box of the image to 5 x 6, bilinear.
std::vector<TensorSpec> CropInputs(std::vector<uint32_t> image) {
    return {{std::move(image), 3},
            {{1, 4}, 0, 1.0f, true, false, qir::DataType::Float32, {0.1, 0.2, 0.9, 0.7}},
            {{1}, 0, 1.0f, true, false, qir::DataType::Int32, {0}},
            {{2}, 0, 1.0f, true, false, qir::DataType::Int32, {5, 6}}};
}

// The zero point moved by 37 steps, or the step doubled with the range moved: the output's range
// misses values of the input's, so the average is taken first.
const OperationCase kAverages[] = {
    {"AverageShifted",
     QAVREN_AVERAGE_POOL_2D,
     {{{1, 6, 6, 16}, 3}},
     PoolScalars(kWindow2x2),
     {{1, 3, 3, 16}, 40},
     MakeAverage<kWindow2x2>,
     kQuantised},
    {"AverageCoarserShifted",
     QAVREN_AVERAGE_POOL_2D,
     {{{1, 6, 6, 16}, 3}},
     PoolScalars(kWindow2x2),
     {{1, 3, 3, 16}, 90, 0.25f},
     MakeAverage<kWindow2x2>,
     kQuantised},
    {"AverageWholePlaneShifted",
     QAVREN_AVERAGE_POOL_2D,
     {{kLarge, 3}},
     PoolScalars(kWhole12x10),
     {{1, 1, 1, 16}, -60},
     MakeAverage<kWhole12x10>,
     kQuantised},
    {"BilinearShifted",
     QAVREN_RESIZE_BILINEAR,
     {{kSmall, 3}},
     ResizeTo(12, 10),
     {kLarge, 40},
     MakeBilinear,
     kQuantised},
    {"CropShifted",
     QAVREN_OPERATION_BY_NAME,
     CropInputs(kLarge),
     {Scalar::Float(0.0f), 1},
     {{1, 5, 6, 16}, -60},
     MakeCrop,
     kQuantised,
     "TVXEXT_CROP_AND_RESIZE"},
    // Padding scheme 1 (same), strides and windows 1 and 3 on every axis, no activation.
    {"AveragePool3DShifted",
     QAVREN_OPERATION_BY_NAME,
     {{{1, 4, 6, 6, 8}, 3}},
     {1, 1, 1, 1, 3, 3, 3, 0},
     {{1, 4, 6, 6, 8}, 50},
     MakeAverage3D,
     kQuantised,
     "TVXEXT_AVERAGE_POOL_3D"},
};

class KRIXRequantisedAverageRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(KRIXRequantisedAverageRun, GivesTheReferenceEvaluatorsValues) {
    ExpectReferenceValues(GetParam().operation, GetParam().type);
}

std::vector<RunCase> AllCases() {
    std::vector<RunCase> cases;
    AddCases(cases, kAverages);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Layers, KRIXRequantisedAverageRun, ::testing::ValuesIn(AllCases()),
                         [](const auto& info) {
                             return std::string(info.param.operation.name) +
                                    TypeName(info.param.type);
                         });

}  // namespace
}  // namespace qavren::test
