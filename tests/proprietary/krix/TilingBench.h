/*
 * Builds single-layer commands for tiling tests. A helper makes an input activation, works out the
 * output shape, creates the layer and its constants through the shared KrixLayers, and passes it
 * to the builder, which lowers it into the bench's list. The returned command can then be read
 * through Info, or its output tensor taken with Output and fed to another helper to chain layers.
 * Shapes are written batch, height, width, channel, while the cube and size arguments go width
 * first.
 */
#pragma once

#include <cstdint>

#include "qavren/common/Geometry.h"
#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "qavren/proprietary/krix/tiling/TilingContext.h"
#include "tests/proprietary/krix/KrixLayers.h"

namespace qavren::test {

/// Commands of single layers, lowered by hand into a list of one target kind.
class TilingBench {
public:
    // The builder receives the context of mLayers and a reference to mList, so both must be
    // constructed before it.
    explicit TilingBench(compiler::TargetId::Kind kind = compiler::TargetId::KRIX_2_1)
        : mList(kind), mBuilder(mLayers.GetContext(), mList) {}

    /// Output extent of a window over a padded input.
    static uint32_t Slide(uint32_t input, uint32_t before, uint32_t after, uint32_t filter,
                          uint32_t stride, uint32_t dilation = 1) {
        // A dilated filter spans more than its own size: filter 3 with dilation 2 reaches 2 * (3 -
        // 1) + 1 = 5 inputs. The filter must be at least 1.
        const uint32_t reach = dilation * (filter - 1) + 1;
        // The division drops a last partial step: input 20, filter 5 and stride 2 with 3 padding
        // in total give 18 / 2 + 1 = 10, and 4 padding gives 10 too. The arithmetic is unsigned,
        // so the padded input must be at least as long as the reach, and the stride must not be 0.
        return (input + before + after - reach) / stride + 1;
    }

    // Makes a new activation on each call, so two such convolutions are not connected. To chain
    // them, pass the output of the first to the overload that takes a tensor.
    krix::V1_X::ci::CommandInfo* Conv(NNCube input, uint32_t outputC, NNSize filter,
                                      NNSize stride = {1, 1}, NNPadding padding = {},
                                      NNSize dilation = {1, 1},
                                      qir::DataType type = qir::DataType::Int8) {
        return Conv(Input(input, type), outputC, filter, stride, padding, dilation);
    }

    /// A convolution reading `in`, of its type.
    krix::V1_X::ci::CommandInfo* Conv(qir::Tensor* in, uint32_t outputC, NNSize filter,
                                      NNSize stride = {1, 1}, NNPadding padding = {},
                                      NNSize dilation = {1, 1}) {
        const qir::DataType type = in->GetShape().GetDataType();
        const qir::Dimensions& dims = in->GetShape().GetDimensions();
        // Reads the extents by named axis, since the shape stores height before width and the cube
        // takes width first.
        const NNCube input{dims[qir::Dimensions::W], dims[qir::Dimensions::H],
                           dims[qir::Dimensions::C]};
        const qir::Shape shape(type, {1,
                                      Slide(input.height, padding.top, padding.bottom,
                                            filter.height, stride.height, dilation.height),
                                      Slide(input.width, padding.left, padding.right, filter.width,
                                            stride.width, dilation.width),
                                      outputC});
        // Weights are ordered output channel, height, width, input channel and share the input's
        // type. The bias holds one Int32 per output channel, whatever that type is.
        auto* layer = mLayers.Make<qir::Conv2DLayer>(
            shape, in,
            mLayers.Constant(type, {outputC, filter.height, filter.width, input.channel}),
            mLayers.Constant(qir::DataType::Int32, {outputC}), stride, padding, dilation);
        return mBuilder.LowerQIR(layer, in);
    }

    // Like the first Conv overload, wraps a new activation, but there is no output channel count
    // to choose.
    krix::V1_X::ci::CommandInfo* Depthwise(NNCube input, NNSize filter, NNSize stride = {1, 1},
                                           NNPadding padding = {},
                                           qir::DataType type = qir::DataType::Int8) {
        return Depthwise(Input(input, type), filter, stride, padding);
    }

    /// A depthwise convolution reading `in`, of its type.
    krix::V1_X::ci::CommandInfo* Depthwise(qir::Tensor* in, NNSize filter, NNSize stride = {1, 1},
                                           NNPadding padding = {}) {
        const qir::DataType type = in->GetShape().GetDataType();
        const qir::Dimensions& dims = in->GetShape().GetDimensions();
        const NNCube input{dims[qir::Dimensions::W], dims[qir::Dimensions::H],
                           dims[qir::Dimensions::C]};
        // No dilation is passed to Slide, which matches the 1 x 1 dilation given to the layer
        // below. The channel count carries over from the input.
        const qir::Shape shape(
            type,
            {1, Slide(input.height, padding.top, padding.bottom, filter.height, stride.height),
             Slide(input.width, padding.left, padding.right, filter.width, stride.width),
             input.channel});
        // The leading 1 in the weight shape means one filter plane per input channel, so weights
        // and bias both scale with the input's channels.
        auto* layer = mLayers.Make<qir::DepthwiseConv2DLayer>(
            shape, in, mLayers.Constant(type, {1, filter.height, filter.width, input.channel}),
            mLayers.Constant(qir::DataType::Int32, {input.channel}), stride, padding, NNSize{1, 1});
        return mBuilder.LowerQIR(layer, in);
    }

    // A filter as large as the unpadded input gives a 1 x 1 output, for example (16 - 16) / 1 + 1
    // = 1, which makes the pooling global.
    krix::V1_X::ci::CommandInfo* MaxPool(NNCube input, NNSize filter, NNSize stride,
                                         NNPadding padding = {},
                                         qir::DataType type = qir::DataType::Int8) {
        qir::Tensor* in = Input(input, type);
        const qir::Shape shape(
            type,
            {1, Slide(input.height, padding.top, padding.bottom, filter.height, stride.height),
             Slide(input.width, padding.left, padding.right, filter.width, stride.width),
             input.channel});
        auto* layer = mLayers.Make<qir::MaxPool2DLayer>(shape, in, filter, stride, padding);
        return mBuilder.LowerQIR(layer, in);
    }

    /// A fully connected layer of `batch` rows of `inputC` into `outputC`, the rows along W as
    /// commands see them.
    krix::V1_X::ci::CommandInfo* FullyConnected(uint32_t batch, uint32_t inputC, uint32_t outputC,
                                                qir::DataType type = qir::DataType::Int8) {
        // This input has rank two, unlike the four-axis activations that Input makes.
        qir::Tensor* in = mLayers.Activation(type, {batch, inputC});
        auto* layer = mLayers.Make<qir::FullyConnectedLayer>(
            qir::Shape(type, {batch, outputC}), in, mLayers.Constant(type, {outputC, inputC}),
            mLayers.Constant(qir::DataType::Int32, {outputC}));
        return mBuilder.LowerQIR(layer, in);
    }

    // The output size is given directly instead of coming from Slide, and the channels are kept.
    // The default type is Float16, where the other helpers default to Int8.
    krix::V1_X::ci::CommandInfo* Resize(NNCube input, NNSize output, bool alignCorners,
                                        qir::DataType type = qir::DataType::Float16) {
        qir::Tensor* in = Input(input, type);
        auto* layer = mLayers.Make<qir::ResizeLayer>(
            qir::Shape(type, {1, output.height, output.width, input.channel}), in,
            qir::ResizeLayer::Mode::BILINEAR, alignCorners, false);
        return mBuilder.LowerQIR(layer, in);
    }

    // Uses two distinct tensors of equal shape, so nothing is broadcast, and the builder needs
    // both of them.
    krix::V1_X::ci::CommandInfo* Add(NNCube extent, qir::DataType type = qir::DataType::Int8) {
        qir::Tensor* first = Input(extent, type);
        qir::Tensor* second = Input(extent, type);
        auto* layer = mLayers.Make<qir::ElementWiseAddLayer>(first->GetShape(), first, second);
        return mBuilder.LowerQIR(layer, first, second);
    }

    /// The command of `layer`, which reads `input`.
    krix::V1_X::ci::CommandInfo* Lower(qir::Layer* layer, qir::Tensor* input) {
        return mBuilder.LowerQIR(layer, input);
    }

    // Reorders the width-first cube into batch, height, width, channel, with a batch of 1.
    qir::Tensor* Input(NNCube extent, qir::DataType type = qir::DataType::Int8) {
        return mLayers.Activation(type, {1, extent.height, extent.width, extent.channel});
    }

    // Dereferences the command, so it must not be null.
    static krix::CommandLayerInfo Info(const krix::V1_X::ci::CommandInfo* command) {
        return krix::LayerInfoUtils::CreateLayerInfo(*command);
    }

    /// The output of a command of the bench, which made its layer.
    static qir::Tensor* Output(const krix::V1_X::ci::CommandInfo* command) {
        // The command keeps its layer as const. The cast lets the result be passed as the input of
        // another helper, which takes a mutable tensor.
        return const_cast<qir::Layer*>(command->mLayer)->GetResult(0);
    }

    KrixLayers& Layers() { return mLayers; }
    krix::V1_X::ci::CommandInfoList& GetList() { return mList; }
    compiler::TargetId::Kind GetKind() const { return mList.GetKind(); }

private:
    // The declaration order of these three members matters: it is their construction order, and
    // the builder is initialised from the two before it. Destruction runs in reverse, so the
    // builder goes first.
    KrixLayers mLayers;
    krix::V1_X::ci::CommandInfoList mList;
    krix::V1_X::ci::CIBuilder mBuilder;
};

}  // namespace qavren::test
