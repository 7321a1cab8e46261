// A 1x1 depthwise convolution of one channel, whose command reads and writes more channels than
// its tensors hold, followed by the layers whose commands are erased or folded into it: compiled
// for KRIX through the C interface, run on the functional model and held against the reference
// evaluator.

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

template <uint32_t kDilation>
qir::Layer* MakePointwiseDepthwise(KrixLayers& layers, const qir::Shape& shape,
                                   const std::vector<qir::Tensor*>& inputs) {
    return layers.Make<qir::DepthwiseConv2DLayer>(shape, inputs[0], inputs[1], inputs[2],
                                                  NNSize{1, 1}, NNPadding{},
                                                  NNSize{kDilation, kDilation});
}

qir::Layer* MakeReshape(KrixLayers& layers, const qir::Shape& shape,
                        const std::vector<qir::Tensor*>& inputs) {
    return layers.Make<qir::ReshapeLayer>(shape, inputs[0]);
}

qir::Layer* MakeConcatChannels(KrixLayers& layers, const qir::Shape& shape,
                               const std::vector<qir::Tensor*>& inputs) {
    return qir::ConcatLayer::Create(layers.GetContext(), shape, inputs, 3);
}

const std::vector<Type> kWidened = {Type::UInt8, Type::Int8, Type::Half};

/// The convolution's result, whose grid the tensors after it keep.
const TensorSpec kResult = {{1, 4, 4, 1}, -4, 0.0625f};

/// The plane, the convolution's filter and bias, and its result: tensors 0 to 3.
std::vector<TensorSpec> Depthwise(std::vector<TensorSpec> more) {
    std::vector<TensorSpec> tensors = {
        {{1, 4, 4, 1}, 3},
        {{1, 1, 1, 1}, 5, 0.0078125f, true},
        {{1}, 0, kScale * 0.0078125f, true, true},
        kResult,
    };
    tensors.insert(tensors.end(), more.begin(), more.end());
    return tensors;
}

/// A pointwise depthwise convolution of multiplier 1 at `dilation`.
std::vector<Scalar> Pointwise(int32_t dilation) {
    return {0, 0, 0, 0, 1, 1, 1, QAVREN_FUSED_NONE, Scalar::Flag(false), dilation, dilation};
}

const NetworkOperation kDepthwise = {QAVREN_DEPTHWISE_CONV_2D, {0, 1, 2}, Pointwise(1), 3};

/// The convolution's result reshaped to `dims`, which its command stores itself.
NetworkCase Reshaped(const char* name, std::vector<uint32_t> dims) {
    const auto rank = static_cast<uint32_t>(dims.size());
    std::vector<int32_t> extents(dims.begin(), dims.end());
    TensorSpec output = kResult;
    output.dims = dims;
    return {
        name,
        Depthwise({Integers({rank}, extents), output}),
        {kDepthwise, {QAVREN_RESHAPE, {3, 4}, {}, 5}},
        {MakePointwiseDepthwise<1>, MakeReshape},
        {false, false},
        std::nullopt,
        kWidened,
    };
}

const NetworkCase kReshapedRows = Reshaped("ReshapedRows", {1, 2, 8, 1});
const NetworkCase kFlattened = Reshaped("Flattened", {1, 16});
const NetworkCase kReshapedColumn = Reshaped("ReshapedColumn", {1, 16, 1, 1});

/// The convolution at `kDilation` concatenated after an activation of a second input [1, 4, 4, 2],
/// which runs first and writes its channels of the concatenation: the convolution's command must
/// not write over them.
template <uint32_t kDilation>
NetworkCase Concatenated(const char* name) {
    return {
        name,
        Depthwise({{{1, 4, 4, 2}, -4, 0.0625f},
                   {{1, 4, 4, 2}, -4, 0.0625f},
                   {{1, 4, 4, 3}, -4, 0.0625f}}),
        {{QAVREN_RELU, {4}, {}, 5},
         {QAVREN_DEPTHWISE_CONV_2D, {0, 1, 2}, Pointwise(kDilation), 3},
         {QAVREN_CONCATENATION, {3, 5}, {3}, 6}},
        {Make<qir::ReLULayer>, MakePointwiseDepthwise<kDilation>, MakeConcatChannels},
        {false, false, false},
        std::nullopt,
        kWidened,
    };
}

const NetworkCase kConcatenated = Concatenated<1>("Concatenated");
// Dilated in software, the convolution is one command per phase, each writing its pixels of the
// result through a store, which writes into the concatenation.
const NetworkCase kDilatedConcatenated = Concatenated<2>("DilatedConcatenated");

const NetworkCase* const kNetworks[] = {
    &kReshapedRows, &kFlattened, &kReshapedColumn, &kConcatenated, &kDilatedConcatenated,
};

class KRIXWidenedDepthwiseRun : public ::testing::TestWithParam<NetworkRunCase> {};

// Dilation is taken apart in software, where the hardware would do it itself.
TEST_P(KRIXWidenedDepthwiseRun, GivesTheReferenceEvaluatorsValues) {
    ExpectReferenceValues(*GetParam().network, GetParam().type,
                          {.options = "--show-exec-plan --use-sw-dilated-conv"});
}

INSTANTIATE_TEST_SUITE_P(Networks, KRIXWidenedDepthwiseRun,
                         ::testing::ValuesIn(EveryType(kNetworks)), [](const auto& info) {
                             return std::string(info.param.network->name) +
                                    TypeName(info.param.type);
                         });

}  // namespace
}  // namespace qavren::test
