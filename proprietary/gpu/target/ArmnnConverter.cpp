/*
 * Translates layers of the qir graph into calls on the Arm NN adapter. HandArmnnOperation sends a
 * layer through a visitor, whose rule for that kind builds tensor records and a descriptor, asks
 * the sink to accept the records, and then gives the sink a matching pair of verify and add
 * entries. The sink decides what acceptance, failure and the call mean, so the same rules can
 * serve different purposes; ConvertOperation supplies one that adds to a network. Records and
 * descriptors borrow memory from the graph and from locals of the rule, so these must stay alive
 * through the call.
 */
#include "qavren/proprietary/gpu/target/ArmnnConverter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <list>
#include <optional>

#include "qavren/common/Float16.h"
#include "qavren/common/Logging.h"
#include "qavren/common/Unaligned.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/Visitor.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::gpu {
namespace {

using qir::DataType;

// Bounds the dimensions copied into a record and, doubled, the pad amounts copied into a pad
// descriptor.
constexpr uint32_t kMaxRank = 5;

/// The (left, right, top, bottom) pads of a record from (top, right, bottom, left).
std::array<uint32_t, 4> ArmnnPads(const NNPadding& padding) {
    // Pads of top 1, right 2, bottom 3 and left 4 come out as 4, 2, 1, 3. Callers index the result
    // by position, so this order must match their assignments.
    return {padding.left, padding.right, padding.top, padding.bottom};
}

/// The first `count` 32-bit values of a constant operand; none when the operand is no constant
/// or holds fewer.
std::optional<std::vector<int32_t>> ConstantWords(const qir::Tensor* tensor, size_t count) {
    const auto* constant = qir::dyn_cast<qir::Constant>(tensor);
    // The size test comes before any read, so callers may copy `count` values from a result
    // without checking its length. A constant of 12 bytes satisfies a count of 3 but not 4. Extra
    // bytes are ignored.
    if (constant == nullptr || constant->GetRawData().size() < count * sizeof(int32_t)) {
        return std::nullopt;
    }
    std::vector<int32_t> words(count);
    for (size_t i = 0; i < count; ++i) {
        // Raw constant bytes carry no alignment promise for 32-bit reads, hence the unaligned
        // load.
        words[i] = LoadUnaligned<int32_t>(constant->GetRawData().data() + i * sizeof(int32_t));
    }
    return words;
}

/// Every 32-bit value of a constant operand.
std::optional<std::vector<int32_t>> AllConstantWords(const qir::Tensor* tensor) {
    const auto* constant = qir::dyn_cast<qir::Constant>(tensor);
    if (constant == nullptr) {
        return std::nullopt;
    }
    // The division rounds down, so trailing bytes that don't fill a word are dropped: 10 bytes
    // give two values. An empty constant gives an empty vector, which is different from no result.
    return ConstantWords(tensor, constant->GetRawData().size() / sizeof(int32_t));
}

/// The first element of a constant as a float, for the kinds that the adapter's values take.
std::optional<float> FirstValue(const qir::Constant& constant, bool allowIntegers) {
    // Integers are converted as stored, with no scale or offset applied: a UInt8 byte of 7 becomes
    // 7.0. With allowIntegers false, Int32 and UInt8 give no value, as do the kinds not listed in
    // the switch.
    const ArrayRef<uint8_t> bytes = constant.GetRawData();
    const DataType type = constant.GetShape().GetDataType();
    // Guards the loads below, which read one whole element from the start of the data.
    if (bytes.size() < type.GetSize() || bytes.empty()) {
        return std::nullopt;
    }
    switch (type.GetKind()) {
        case DataType::Float32:
            return LoadUnaligned<float>(bytes.data());
        case DataType::Float16:
            return static_cast<float>(Float16::FromBits(LoadUnaligned<uint16_t>(bytes.data())));
        case DataType::Int32:
            return allowIntegers ? std::optional<float>(
                                       static_cast<float>(LoadUnaligned<int32_t>(bytes.data())))
                                 : std::nullopt;
        case DataType::UInt8:
            return allowIntegers ? std::optional<float>(bytes[0]) : std::nullopt;
        default:
            return std::nullopt;
    }
}

/// Whether every element of a Float32 or Float16 constant has the same value.
bool IsUniform(const qir::Constant& constant) {
    const ArrayRef<uint8_t> bytes = constant.GetRawData();
    const uint32_t size = constant.GetShape().GetDataType().GetSize();
    // Starts at the second element and compares each one with the first. A constant with one
    // element, or none, therefore counts as uniform, and callers still need FirstValue to reject
    // the empty case.
    for (size_t offset = size; offset + size <= bytes.size(); offset += size) {
        // Compares bits, not numbers, so 0.0 and -0.0 count as different while identical NaN
        // patterns count as equal.
        if (std::memcmp(bytes.data(), bytes.data() + offset, size) != 0) {
            return false;
        }
    }
    return true;
}

/// The records of the operands and results of one layer, which live as long as it.
class LayerRecords {
public:
    explicit LayerRecords(const qir::Layer& layer) : mLayer(layer) {}

    const tensor_info* Operand(size_t slot) {
        // A slot without a tensor still yields a record, marked with the invalid data type, so the
        // returned pointer is never null.
        return &mRecords.emplace_back(BuildArmnnTensorInfo(mLayer.GetOperand(slot)));
    }
    const tensor_info* Result(size_t index = 0) {
        return &mRecords.emplace_back(BuildArmnnTensorInfo(&mLayer.GetResults()[index]));
    }
    /// Consecutive records, for the adapter's lists.
    std::vector<tensor_info> Results() {
        // Kept apart from mRecords because the adapter is given a pointer to the first record and
        // a count, which needs contiguous storage that a list doesn't have.
        std::vector<tensor_info> records;
        for (const qir::OpResult& result : mLayer.GetResults()) {
            records.push_back(BuildArmnnTensorInfo(&result));
        }
        return records;
    }
    std::vector<tensor_info> Operands() {
        std::vector<tensor_info> records;
        for (size_t slot = 0; slot < mLayer.GetNumOperands(); ++slot) {
            records.push_back(BuildArmnnTensorInfo(mLayer.GetOperand(slot)));
        }
        return records;
    }

private:
    const qir::Layer& mLayer;
    /// A list keeps the addresses of the records as it grows.
    std::list<tensor_info> mRecords;
};

// The pointers refer to the elements of `records`, so that vector must neither grow nor be
// destroyed while they are in use. Passing a temporary works only within the same full expression.
std::vector<const tensor_info*> Pointers(const std::vector<tensor_info>& records) {
    std::vector<const tensor_info*> pointers;
    for (const tensor_info& record : records) {
        pointers.push_back(&record);
    }
    return pointers;
}

// Clears the whole object, padding bytes included, so a field that a rule doesn't set reaches the
// adapter as zero. It suits plain C structs; a type with a constructor or virtual functions must
// not be passed.
template <typename Descriptor>
Descriptor Zeroed() {
    Descriptor descriptor;
    std::memset(&descriptor, 0, sizeof(descriptor));
    return descriptor;
}

// Shared by the plain, grouped and depthwise convolutions. `groups` is the real group count for a
// grouped convolution and -1 for the other two. The bias is always marked as enabled, which fits
// Weighted, where a bias record is always passed.
convolution2d_desc ConvolutionDescriptor(const qir::Convolution2DBase& layer, int32_t groups) {
    auto descriptor = Zeroed<convolution2d_desc>();
    const std::array<uint32_t, 4> pads = ArmnnPads(layer.mPadding);
    descriptor.pad_left = pads[0];
    descriptor.pad_right = pads[1];
    descriptor.pad_top = pads[2];
    descriptor.pad_bottom = pads[3];
    descriptor.stride_x = layer.mStride.width;
    descriptor.stride_y = layer.mStride.height;
    descriptor.dilation_x = layer.mDilationRate.width;
    descriptor.dilation_y = layer.mDilationRate.height;
    descriptor.bias_enabled = 1;
    descriptor.data_layout = ARMNN_DATA_LAYOUT_NHWC;
    descriptor.groups = groups;
    return descriptor;
}

/// One rule per kind that the adapter takes; every other kind fails.
class OperationHandler : public qir::Visitor {
public:
    explicit OperationHandler(ArmnnSink& sink) : mSink(sink) {}

    bool GetResult() const { return mResult; }

    void VisitLayer(const qir::Layer& layer) override {
        // The result is whatever the sink's Fail returns, so a sink decides how an unsupported
        // layer is treated.
        mResult = mSink.Fail(std::string(layer.GetName()) + " in GPU backend is not supported");
    }

    // An output layer computes nothing, so it succeeds without a call to the adapter.
    // CreateOutputLayer registers the network's outputs separately.
    void VisitOutputLayer(const qir::OutputLayer&) override { mResult = true; }

    void VisitReLULayer(const qir::ReLULayer& layer) override {
        Activation(layer, ARMNN_ACTIVATION_RELU, 0, 0);
    }
    void VisitReLU1Layer(const qir::ReLU1Layer& layer) override {
        // For the bounded function the first number is the upper limit and the second the lower,
        // so 1 and -1 clamp to [-1, 1]. ReLU6 below passes 6 and 0 for [0, 6].
        Activation(layer, ARMNN_ACTIVATION_BOUNDED, 1.0F, -1.0F);
    }
    void VisitReLU6Layer(const qir::ReLU6Layer& layer) override {
        Activation(layer, ARMNN_ACTIVATION_BOUNDED, 6.0F, 0);
    }
    void VisitSigmoidLayer(const qir::SigmoidLayer& layer) override {
        Activation(layer, ARMNN_ACTIVATION_SIGMOID, 0, 0);
    }
    void VisitTanhLayer(const qir::TanhLayer& layer) override {
        // The function is a * tanh(b * x), so both factors must be 1 to give the plain tangent;
        // zeros would flatten the output to 0.
        Activation(layer, ARMNN_ACTIVATION_TANH, 1.0F, 1.0F);
    }
    void VisitEluLayer(const qir::EluLayer& layer) override {
        // Only the first parameter matters to ELU here: it carries the layer's alpha, and the
        // second is passed as 0.
        Activation(layer, ARMNN_ACTIVATION_ELU, layer.mAlpha, 0);
    }
    void VisitHardSwishLayer(const qir::HardSwishLayer& layer) override {
        Activation(layer, ARMNN_ACTIVATION_HARD_SWISH, 0, 0);
    }
    void VisitSqrtLayer(const qir::SqrtLayer& layer) override {
        Activation(layer, ARMNN_ACTIVATION_SQRT, 0, 0);
    }

    // Written out because Unary has no place for a third tensor. The adapter takes alpha after the
    // output, although alpha is the layer's operand 1.
    void VisitPReluLayer(const qir::PReluLayer& layer) override {
        LayerRecords records(layer);
        const tensor_info* input = records.Operand(0);
        const tensor_info* output = records.Result();
        const tensor_info* alpha = records.Operand(1);
        mResult =
            Accept({input, output, alpha}) &&
            mSink.Call(&ArmnnEntries::verify_prelu, &ArmnnEntries::add_prelu, input, output, alpha);
    }

    void VisitSoftMaxLayer(const qir::SoftMaxLayer& layer) override {
        LayerRecords records(layer);
        const tensor_info* input = records.Operand(0);
        const tensor_info* output = records.Result();
        // Braces fill the fields by position: beta, then the axis narrowed to 32 bits. A negative
        // axis is passed on as it is.
        const softmax_desc descriptor{layer.mBeta, static_cast<int32_t>(layer.mAxis)};
        mResult = Accept({input, output}) &&
                  mSink.Call(&ArmnnEntries::verify_softmax, &ArmnnEntries::add_softmax, input,
                             output, &descriptor);
    }

    // The second argument selects the function: 1 for the maximum, 0 for the minimum.
    void VisitArgMaxLayer(const qir::ArgMaxLayer& layer) override { ArgMinMax(layer, 1); }
    void VisitArgMinLayer(const qir::ArgMinLayer& layer) override { ArgMinMax(layer, 0); }

    void VisitBatchToSpaceLayer(const qir::BatchToSpaceLayer& layer) override {
        const auto blocks = ConstantWords(layer.GetOperand(1), 2);
        const auto crops = ConstantWords(layer.GetOperand(2), 4);
        // Both operands must be known now because their values are copied into the descriptor, not
        // passed as tensors. The requested counts of 2 and 4 also ensure that the copies below
        // stay inside the vectors.
        if (!blocks || !crops) {
            mResult = mSink.Fail("Block sizes and crops should be constant.");
            return;
        }
        auto descriptor = Zeroed<batch_to_space_nd_desc>();
        std::copy_n(blocks->begin(), 2, descriptor.block_sizes);
        std::copy_n(crops->begin(), 4, descriptor.crops);
        descriptor.data_layout = ARMNN_DATA_LAYOUT_NHWC;
        Unary(layer, &ArmnnEntries::verify_batch_to_space, &ArmnnEntries::add_batch_to_space,
              &descriptor);
    }

    void VisitSpaceToBatchLayer(const qir::SpaceToBatchLayer& layer) override {
        const auto blocks = ConstantWords(layer.GetOperand(1), 2);
        // Four values are needed, a pair for each of the two spatial dimensions. They are copied
        // in the operand's own order, without the reordering that ArmnnPads does for layer
        // paddings.
        const auto paddings = ConstantWords(layer.GetOperand(2), 4);
        if (!blocks || !paddings) {
            mResult = mSink.Fail("Block sizes can't be dynamic.");
            return;
        }
        auto descriptor = Zeroed<space_to_batch_nd_desc>();
        std::copy_n(blocks->begin(), 2, descriptor.block_sizes);
        std::copy_n(paddings->begin(), 4, descriptor.paddings);
        descriptor.data_layout = ARMNN_DATA_LAYOUT_NHWC;
        Unary(layer, &ArmnnEntries::verify_space_to_batch, &ArmnnEntries::add_space_to_batch,
              &descriptor);
    }

    void VisitConcatLayer(const qir::ConcatLayer& layer) override {
        LayerRecords records(layer);
        // The inputs are needed in two forms: contiguous for the adapter, which gets the first
        // address and the count, and as pointers for Accept. `inputs` isn't changed after Pointers
        // runs, so those pointers stay valid.
        const std::vector<tensor_info> inputs = records.Operands();
        const tensor_info* output = records.Result();
        std::vector<const tensor_info*> checked = Pointers(inputs);
        // The output joins the inputs in one list, so a sink judges them together and a single
        // rejection stops the call.
        checked.push_back(output);
        const origins_desc descriptor{static_cast<int32_t>(layer.mAxis)};
        mResult = Accept(checked) &&
                  mSink.Call(&ArmnnEntries::verify_concat, &ArmnnEntries::add_concat, inputs.data(),
                             uint64_t{inputs.size()}, output, &descriptor);
    }

    void VisitConv2DLayer(const qir::Conv2DLayer& layer) override {
        const convolution2d_desc descriptor = ConvolutionDescriptor(layer, -1);
        Weighted(layer, &ArmnnEntries::verify_conv2d, &ArmnnEntries::add_conv2d, &descriptor);
    }
    void VisitGroupConv2DLayer(const qir::GroupConv2DLayer& layer) override {
        // Same descriptor as for a plain convolution, but with the layer's group count in place of
        // -1 and a different pair of entries.
        const convolution2d_desc descriptor =
            ConvolutionDescriptor(layer, static_cast<int32_t>(layer.mNumGroups));
        Weighted(layer, &ArmnnEntries::verify_grouped_conv2d, &ArmnnEntries::add_grouped_conv2d,
                 &descriptor);
    }
    void VisitDepthwiseConv2DLayer(const qir::DepthwiseConv2DLayer& layer) override {
        const convolution2d_desc full = ConvolutionDescriptor(layer, -1);
        depthwise_convolution2d_desc descriptor;
        // Stops the build if the depthwise struct grows beyond the full one, since the copy below
        // would then read past its end.
        static_assert(sizeof(descriptor) <= sizeof(full));
        // Takes the leading bytes of the full descriptor, so the two structs must begin with the
        // same fields in the same order. The assertion checks sizes alone; a reordered field would
        // compile and pass wrong values.
        std::memcpy(&descriptor, &full, sizeof(descriptor));
        Weighted(layer, &ArmnnEntries::verify_dw_conv2d, &ArmnnEntries::add_dw_conv2d, &descriptor);
    }
    void VisitTransposeConv2DLayer(const qir::TransposeConv2DLayer& layer) override {
        // Filled here rather than by ConvolutionDescriptor because this is a separate struct, and
        // no dilation or group count is set. Fields not assigned below stay zero.
        auto descriptor = Zeroed<transpose_convolution2d_desc>();
        const std::array<uint32_t, 4> pads = ArmnnPads(layer.mPadding);
        descriptor.pad_left = pads[0];
        descriptor.pad_right = pads[1];
        descriptor.pad_top = pads[2];
        descriptor.pad_bottom = pads[3];
        descriptor.stride_x = layer.mStride.width;
        descriptor.stride_y = layer.mStride.height;
        descriptor.bias_enabled = 1;
        descriptor.data_layout = ARMNN_DATA_LAYOUT_NHWC;
        Weighted(layer, &ArmnnEntries::verify_transpose_conv2d, &ArmnnEntries::add_transpose_conv2d,
                 &descriptor);
    }
    // Like Weighted but without a descriptor: the tensors go over as input, output, weights, bias,
    // while the layer's slots run input 0, weights 1, bias 2.
    void VisitFullyConnectedLayer(const qir::FullyConnectedLayer& layer) override {
        LayerRecords records(layer);
        const tensor_info* input = records.Operand(0);
        const tensor_info* output = records.Result();
        const tensor_info* weights = records.Operand(1);
        const tensor_info* bias = records.Operand(2);
        mResult = Accept({input, output, weights, bias}) &&
                  mSink.Call(&ArmnnEntries::verify_fully_connected,
                             &ArmnnEntries::add_fully_connected, input, output, weights, bias);
    }

    void VisitDepthToSpaceLayer(const qir::DepthToSpaceLayer& layer) override {
        // Both directions use the same descriptor type, holding a block size and the layout; the
        // entries passed to Unary determine the direction.
        const space_to_depth_desc descriptor{static_cast<uint32_t>(layer.mBlockSize),
                                             ARMNN_DATA_LAYOUT_NHWC};
        Unary(layer, &ArmnnEntries::verify_depth_to_space, &ArmnnEntries::add_depth_to_space,
              &descriptor);
    }
    void VisitSpaceToDepthLayer(const qir::SpaceToDepthLayer& layer) override {
        const space_to_depth_desc descriptor{static_cast<uint32_t>(layer.mBlockSize),
                                             ARMNN_DATA_LAYOUT_NHWC};
        Unary(layer, &ArmnnEntries::verify_space_to_depth, &ArmnnEntries::add_space_to_depth,
              &descriptor);
    }

    void VisitElementWiseAddLayer(const qir::ElementWiseAddLayer& layer) override {
        // Addition and division give the sink kInvalidType as the reason for a rejected record,
        // while the other four binary kinds use Binary's default. The reason has no effect on the
        // call itself.
        Binary(layer, &ArmnnEntries::verify_addition, &ArmnnEntries::add_addition, kInvalidType);
    }
    void VisitElementWiseDivLayer(const qir::ElementWiseDivLayer& layer) override {
        Binary(layer, &ArmnnEntries::verify_division, &ArmnnEntries::add_division, kInvalidType);
    }
    void VisitElementWiseMaxLayer(const qir::ElementWiseMaxLayer& layer) override {
        Binary(layer, &ArmnnEntries::verify_maximum, &ArmnnEntries::add_maximum);
    }
    void VisitElementWiseMinLayer(const qir::ElementWiseMinLayer& layer) override {
        Binary(layer, &ArmnnEntries::verify_minimum, &ArmnnEntries::add_minimum);
    }
    void VisitElementWiseMulLayer(const qir::ElementWiseMulLayer& layer) override {
        Binary(layer, &ArmnnEntries::verify_mul, &ArmnnEntries::add_mul);
    }
    void VisitElementWiseSubLayer(const qir::ElementWiseSubLayer& layer) override {
        Binary(layer, &ArmnnEntries::verify_sub, &ArmnnEntries::add_sub);
    }

    void VisitDequantizeLayer(const qir::DequantizeLayer& layer) override {
        // No descriptor is passed: scales and zero points travel in the input and output records
        // that BuildArmnnTensorInfo fills.
        Unary(layer, &ArmnnEntries::verify_dequantize, &ArmnnEntries::add_dequantize);
    }
    void VisitQuantizeLayer(const qir::QuantizeLayer& layer) override {
        Unary(layer, &ArmnnEntries::verify_quantize, &ArmnnEntries::add_quantize);
    }
    void VisitReshapeLayer(const qir::ReshapeLayer& layer) override {
        // The new shape is read from the result's record, so the shape operand, if the layer has
        // one, isn't consulted.
        Unary(layer, &ArmnnEntries::verify_reshape, &ArmnnEntries::add_reshape);
    }

    void VisitInstanceNormLayer(const qir::InstanceNormLayer& layer) override {
        // The adapter takes one gamma and one beta for every channel.
        const auto* gamma = qir::dyn_cast<qir::Constant>(layer.GetOperand(1));
        const auto* beta = qir::dyn_cast<qir::Constant>(layer.GetOperand(2));
        // Uniformity is tested first because FirstValue reads one element and would hide
        // differences between channels. Gamma {2, 2, 2} gives 2.0, while {1, 2} gives no value and
        // the layer fails. Integer constants are refused by the `false` argument.
        const std::optional<float> gammaValue =
            gamma != nullptr && IsUniform(*gamma) ? FirstValue(*gamma, false) : std::nullopt;
        const std::optional<float> betaValue =
            beta != nullptr && IsUniform(*beta) ? FirstValue(*beta, false) : std::nullopt;
        if (!gammaValue || !betaValue) {
            mResult = mSink.Fail("Gamma and beta should be constants of one value.");
            return;
        }
        const instance_normalization_desc descriptor{*gammaValue, *betaValue, layer.mEpsilon,
                                                     ARMNN_DATA_LAYOUT_NHWC};
        Unary(layer, &ArmnnEntries::verify_instance_norm, &ArmnnEntries::add_instance_norm,
              &descriptor);
    }

    // Operand slots are fixed by position: 0 is the input, 18 and 19 the states, 20 and 21 the
    // clip values, and the remaining ones up to 25 go into the parameter block. The clips are read
    // first, so a layer without constant clips fails before any record is built.
    void VisitLSTMLayer(const qir::LSTMLayer& layer) override {
        const auto* cellClip = qir::dyn_cast<qir::Constant>(layer.GetOperand(20));
        const auto* projectionClip = qir::dyn_cast<qir::Constant>(layer.GetOperand(21));
        const std::optional<float> cell =
            cellClip != nullptr ? FirstValue(*cellClip, false) : std::nullopt;
        const std::optional<float> projection =
            projectionClip != nullptr ? FirstValue(*projectionClip, false) : std::nullopt;
        if (!cell || !projection) {
            mResult = mSink.Fail("Clip values should be constant.");
            return;
        }
        const auto mode = static_cast<int32_t>(layer.mActivationMode);
        // A mode from 0 to 6 is passed through unchanged and a larger one is replaced by 1; for
        // example, 7 becomes 1.
        const lstm_desc descriptor{mode <= 6 ? mode : 1, *cell, *projection};
        LayerRecords records(layer);
        const tensor_info* input = records.Operand(0);
        const tensor_info* outputState = records.Operand(18);
        const tensor_info* cellState = records.Operand(19);
        const std::vector<tensor_info> results = records.Results();
        lstm_input_params params{};
        size_t next = 0;
        // Packs 21 operands without gaps, skipping the slots handled separately. Slots 1 to 17
        // fill entries 0 to 16, then slots 22 to 25 fill entries 17 to 20. The order of this list
        // is the adapter's order, so inserting or moving a slot shifts those after it.
        for (const size_t slot :
             {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 22, 23, 24, 25}) {
            const tensor_info* record = records.Operand(slot);
            // An operand whose record has the invalid type is passed as null. These records aren't
            // offered to Accept, unlike the input and the two states.
            params.tensors[next++] =
                record->data_type == ARMNN_DATA_TYPE_INVALID ? nullptr : record;
        }
        mResult =
            mSink.Accept({input, outputState, cellState}, kInvalidType) &&
            Accept(Pointers(results)) &&
            mSink.Call(&ArmnnEntries::verify_lstm, &ArmnnEntries::add_lstm, input, outputState,
                       cellState, results.data(), uint64_t{results.size()}, &params, &descriptor);
    }

    void VisitQLSTMLayer(const qir::QLSTMLayer& layer) override {
        LayerRecords records(layer);
        const tensor_info* input = records.Operand(0);
        const tensor_info* outputState = records.Operand(13);
        const tensor_info* cellState = records.Operand(14);
        const std::vector<tensor_info> results = records.Results();
        quantized_lstm_input_params params{};
        // Slots 1 to 12 are consecutive, so entry slot - 1 is enough: slot 1 fills entry 0 and
        // slot 12 entry 11. Slots 13 and 14 are the states, passed on their own.
        for (size_t slot = 1; slot <= 12; ++slot) {
            const tensor_info* record = records.Operand(slot);
            params.tensors[slot - 1] =
                record->data_type == ARMNN_DATA_TYPE_INVALID ? nullptr : record;
        }
        mResult =
            mSink.Accept({input, outputState, cellState}, kInvalidType) &&
            Accept(Pointers(results)) &&
            mSink.Call(&ArmnnEntries::verify_qlstm, &ArmnnEntries::add_qlstm, input, outputState,
                       cellState, results.data(), uint64_t{results.size()}, &params);
    }

    void VisitPadLayer(const qir::PadLayer& layer) override {
        const std::optional<std::vector<int32_t>> amounts = AllConstantWords(layer.GetOperand(1));
        // The limit is ten values, two for each of five dimensions, and bounds the copy into the
        // descriptor's array. A rank 4 tensor supplies eight values and leaves the rest of the
        // array zero.
        if (!amounts || amounts->size() > 2 * kMaxRank) {
            mResult = mSink.Fail("Paddings should be a constant tensor.");
            return;
        }
        auto descriptor = Zeroed<pad_desc>();
        std::copy(amounts->begin(), amounts->end(), descriptor.pads);
        const qir::Tensor* value = layer.GetPadValue();
        // With no pad value the first pair of entries is used and descriptor.value stays 0 from
        // Zeroed. With one, the rule goes on to the `v2` entries, which get the same descriptor
        // with the value set.
        if (value == nullptr || qir::isa<qir::Invalid>(value)) {
            Unary(layer, &ArmnnEntries::verify_pad, &ArmnnEntries::add_pad, &descriptor);
            return;
        }
        const auto* constant = qir::dyn_cast<qir::Constant>(value);
        if (constant == nullptr) {
            // A pad value known only at run time cannot be given to the adapter.
            mResult = mSink.Fail("Pad value should be a constant tensor.");
            return;
        }
        // Integers are allowed here, unlike in the instance norm and LSTM rules, so an Int32 pad
        // value of 3 is passed as 3.0. Magnitudes above 2^24 may be rounded by the conversion to
        // float.
        const std::optional<float> padValue = FirstValue(*constant, true);
        if (!padValue) {
            mResult = mSink.Fail("Operation has invalid inputs: type mismatch");
            return;
        }
        descriptor.value = *padValue;
        Unary(layer, &ArmnnEntries::verify_pad_v2, &ArmnnEntries::add_pad_v2, &descriptor);
    }

    void VisitAvgPool2DLayer(const qir::AvgPool2DLayer& layer) override {
        Pooling(layer, ARMNN_POOL_AVERAGE);
    }
    void VisitL2Pool2DLayer(const qir::L2Pool2DLayer& layer) override {
        Pooling(layer, ARMNN_POOL_L2);
    }
    void VisitMaxPool2DLayer(const qir::MaxPool2DLayer& layer) override {
        Pooling(layer, ARMNN_POOL_MAX);
    }

    void VisitMeanLayer(const qir::MeanLayer& layer) override {
        const std::optional<std::vector<int32_t>> axes = AllConstantWords(layer.GetOperand(1));
        if (!axes) {
            mResult = mSink.Fail("Axes should be a constant tensor.");
            return;
        }
        mean_desc descriptor{};
        // The descriptor points into `axes` rather than copying it, so the vector must live until
        // Unary returns. An empty constant gives a count of 0 and isn't rejected here.
        descriptor.axes = axes->data();
        descriptor.axis_count = axes->size();
        descriptor.keep_dims = layer.mKeepDims ? 1 : 0;
        Unary(layer, &ArmnnEntries::verify_mean, &ArmnnEntries::add_mean, &descriptor);
    }

    void VisitResizeLayer(const qir::ResizeLayer& layer) override {
        auto descriptor = Zeroed<resize_desc>();
        const qir::Dimensions& output = layer.GetResults()[0].GetShape().GetDimensions();
        // The target size comes from the result's shape, not from a size operand. W and H are
        // meaningful for a four-dimensional shape, so another rank sends 0 for both instead of
        // indexing dimensions that may not exist.
        descriptor.target_width = output.GetRank() == 4 ? output[qir::Dimensions::W] : 0;
        descriptor.target_height = output.GetRank() == 4 ? output[qir::Dimensions::H] : 0;
        // Any mode other than bilinear is sent as nearest.
        descriptor.method = layer.mMode == qir::ResizeLayer::Mode::BILINEAR ? ARMNN_RESIZE_BILINEAR
                                                                            : ARMNN_RESIZE_NEAREST;
        descriptor.data_layout = ARMNN_DATA_LAYOUT_NHWC;
        Unary(layer, &ArmnnEntries::verify_resize, &ArmnnEntries::add_resize, &descriptor);
    }

    void VisitAbsLayer(const qir::AbsLayer& layer) override {
        ElementwiseUnary(layer, ARMNN_UNARY_ABS);
    }
    void VisitNegLayer(const qir::NegLayer& layer) override {
        ElementwiseUnary(layer, ARMNN_UNARY_NEG);
    }
    void VisitRSqrtLayer(const qir::RSqrtLayer& layer) override {
        // The reciprocal root goes through the elementwise entries, whereas VisitSqrtLayer sends
        // the plain root through the activation entries.
        ElementwiseUnary(layer, ARMNN_UNARY_RSQRT);
    }

    void VisitStridedSliceLayer(const qir::StridedSliceLayer& layer) override {
        const qir::Dimensions& output = layer.GetResults()[0].GetShape().GetDimensions();
        // The result's rank sets how many begins and strides are required. A constant with fewer
        // values fails; extra ones are ignored.
        const size_t rank = output.GetRank();
        const auto begins = ConstantWords(layer.GetOperand(1), rank);
        const auto strides = ConstantWords(layer.GetOperand(2), rank);
        if (!begins || !strides) {
            mResult = mSink.Fail("Begins and strides should be constant.");
            return;
        }
        // Not an exclusive end: the adapter slices by begin, stride and the output's extents.
        std::vector<int32_t> ends(rank);
        for (size_t i = 0; i < rank; ++i) {
            const int64_t extent = output.GetDims()[i];
            // The extent is 64-bit, so the product and sum are computed in 64 bits before being
            // narrowed. Begin 1, stride 2 and extent 3 give 1 + 3 * 2 = 7, just past the taken
            // indices 1, 3 and 5.
            int64_t end = (*begins)[i] + extent * (*strides)[i];
            // Reached when a negative stride runs past the start. Begin 3, stride -1 and extent 4
            // give 3 - 4 = -1, which the subtraction turns into -5.
            if (end < 0) {
                end -= extent;
            }
            ends[i] = static_cast<int32_t>(end);
        }
        auto descriptor = Zeroed<strided_slice_desc>();
        // The three arrays are borrowed, not copied, so begins, ends and strides must all stay
        // alive and unchanged until Unary returns. Each has at least `rank` entries, matching the
        // counts set beside it.
        descriptor.begins = begins->data();
        descriptor.begin_count = rank;
        descriptor.ends = ends.data();
        descriptor.end_count = rank;
        descriptor.strides = strides->data();
        descriptor.stride_count = rank;
        descriptor.data_layout = ARMNN_DATA_LAYOUT_NHWC;
        Unary(layer, &ArmnnEntries::verify_strided_slice, &ArmnnEntries::add_strided_slice,
              &descriptor);
    }

    void VisitSplitLayer(const qir::SplitLayer& layer) override {
        LayerRecords records(layer);
        const tensor_info* input = records.Operand(0);
        // The adapter receives the results as one contiguous array with a count, so they are built
        // as a vector; Accept sees the same elements through pointers. The input is checked first,
        // and a rejected input skips the outputs.
        const std::vector<tensor_info> outputs = records.Results();
        const split_desc descriptor{static_cast<int32_t>(layer.mAxis)};
        mResult = Accept({input}) && Accept(Pointers(outputs)) &&
                  mSink.Call(&ArmnnEntries::verify_split, &ArmnnEntries::add_split, input,
                             outputs.data(), uint64_t{outputs.size()}, &descriptor);
    }

    // Can't go through Unary, which forwards pointers only: the permutation is passed as an
    // address and a separate length. The vector owns the values and lives to the end of the rule.
    void VisitTransposeLayer(const qir::TransposeLayer& layer) override {
        const std::optional<std::vector<int32_t>> permutation =
            AllConstantWords(layer.GetOperand(1));
        if (!permutation) {
            mResult = mSink.Fail("The permutation should be a constant tensor.");
            return;
        }
        LayerRecords records(layer);
        const tensor_info* input = records.Operand(0);
        const tensor_info* output = records.Result();
        mResult = Accept({input, output}) &&
                  mSink.Call(&ArmnnEntries::verify_transpose, &ArmnnEntries::add_transpose, input,
                             output, permutation->data(), uint64_t{permutation->size()});
    }

private:
    // Both overloads pass the records to the sink with a default reason. ArrayRef is a view, so a
    // sink must not keep it after Accept returns.
    bool Accept(ArrayRef<const tensor_info*> records, std::string_view reason = kInvalidArmnnType) {
        return mSink.Accept(records, reason);
    }
    // Lets rules write a braced list of pointers. The array behind the list is a temporary that
    // lasts until the end of the calling expression, long enough for this call.
    bool Accept(std::initializer_list<const tensor_info*> records,
                std::string_view reason = kInvalidArmnnType) {
        return mSink.Accept(ArrayRef<const tensor_info*>(records), reason);
    }

    /// An op of the input, the result and, when given, a descriptor.
    template <typename Verify, typename Add, typename... Descriptor>
    void Unary(const qir::Layer& layer, Verify ArmnnEntries::*verify, Add ArmnnEntries::*add,
               const Descriptor*... descriptor) {
        LayerRecords records(layer);
        const tensor_info* input = records.Operand(0);
        const tensor_info* output = records.Result();
        // The && matters: when a record is refused, neither entry reaches the sink and the layer's
        // result is false.
        mResult = Accept({input, output}) && mSink.Call(verify, add, input, output, descriptor...);
    }

    // `a` and `b` are the function's two parameters, whose meaning depends on the function;
    // callers pass 0 where one isn't used.
    void Activation(const qir::Layer& layer, armnn_activation function, float a, float b) {
        const activation_desc descriptor{function, a, b};
        Unary(layer, &ArmnnEntries::verify_activation, &ArmnnEntries::add_activation, &descriptor);
    }

    // `function` is 1 for the maximum and 0 for the minimum, as set by the two callers.
    void ArgMinMax(const qir::ArgBase& layer, int32_t function) {
        const arg_min_max_desc descriptor{function, static_cast<int32_t>(layer.mAxis)};
        Unary(layer, &ArmnnEntries::verify_arg_min_max, &ArmnnEntries::add_arg_min_max,
              &descriptor);
    }

    void ElementwiseUnary(const qir::Layer& layer, armnn_unary_operation operation) {
        const elementwise_unary_desc descriptor{operation};
        Unary(layer, &ArmnnEntries::verify_elementwise_unary, &ArmnnEntries::add_elementwise_unary,
              &descriptor);
    }

    /// The inputs in the layer's own order, which need not be that of its slots.
    template <typename Verify, typename Add>
    void Binary(const qir::ElementWiseBase& layer, Verify ArmnnEntries::*verify,
                Add ArmnnEntries::*add, std::string_view reason = kInvalidArmnnType) {
        // Uses the layer's accessors instead of LayerRecords, which works by slot. For subtraction
        // and division a swapped pair would change the result. Plain locals suffice because their
        // addresses are needed only until the end of this method.
        const tensor_info first = BuildArmnnTensorInfo(layer.GetInput1());
        const tensor_info second = BuildArmnnTensorInfo(layer.GetInput2());
        const tensor_info output = BuildArmnnTensorInfo(&layer.GetResults()[0]);
        mResult = Accept({&first, &second, &output}, reason) &&
                  mSink.Call(verify, add, &first, &second, &output);
    }

    template <typename Verify, typename Add, typename Descriptor>
    void Weighted(const qir::ConvolutionBase& layer, Verify ArmnnEntries::*verify,
                  Add ArmnnEntries::*add, const Descriptor* descriptor) {
        LayerRecords records(layer);
        const tensor_info* input = records.Operand(0);
        const tensor_info* output = records.Result();
        const tensor_info* weights = records.Operand(1);
        const tensor_info* bias = records.Operand(2);
        mResult = Accept({input, output, weights, bias}) &&
                  mSink.Call(verify, add, input, output, weights, bias, descriptor);
    }

    void Pooling(const qir::Pool2DBase& layer, armnn_pool_kind kind) {
        const std::array<uint32_t, 4> pads = ArmnnPads(layer.mPadding);
        // Positional initialisation: the values must stay in the field order of pooling2d_desc.
        // Pads go left, right, top, bottom, and each size pair is width before height. Swapping
        // two values of the same type would still compile.
        const pooling2d_desc descriptor{kind,
                                        pads[0],
                                        pads[1],
                                        pads[2],
                                        pads[3],
                                        layer.mFilterShape.width,
                                        layer.mFilterShape.height,
                                        layer.mStride.width,
                                        layer.mStride.height,
                                        0,
                                        1,
                                        ARMNN_DATA_LAYOUT_NHWC};
        Unary(layer, &ArmnnEntries::verify_pooling, &ArmnnEntries::add_pooling, &descriptor);
    }

    // Held by reference, so the sink must outlive the handler.
    ArmnnSink& mSink;
    // Starts false, so a layer whose visit sets nothing counts as failed.
    bool mResult = false;
};

/// Hands every record over; a layer without a rule is reported.
class NetworkSink : public ArmnnSink {
public:
    using ArmnnSink::ArmnnSink;

    bool Fail(std::string_view reason) override {
        QAVREN_LOG(WARNING) << reason;
        return false;
    }
    bool Accept(ArrayRef<const tensor_info*>, std::string_view) override { return true; }
};

}  // namespace

// Maps a tensor's element kind to the adapter's type code. The 8-bit and 16-bit integers are valid
// only when quantized, and their symmetry must fit: UInt8 has to be asymmetric, Int16 symmetric,
// and Int8 may be either. A plain Int8 tensor is therefore invalid, while Int32 and the float
// kinds ignore the quantization flags.
int32_t BuildArmnnDataType(const qir::Tensor& tensor) {
    const DataType type = tensor.GetShape().GetDataType();
    const bool quantized = type.IsQuantized();
    const bool asymmetric = type.IsAsymmetric();
    switch (type.GetKind()) {
        case DataType::Float16:
            return ARMNN_DATA_TYPE_FLOAT16;
        case DataType::Float32:
            return ARMNN_DATA_TYPE_FLOAT32;
        case DataType::Int32:
            return ARMNN_DATA_TYPE_INT32;
        case DataType::Boolean:
            return ARMNN_DATA_TYPE_BOOLEAN;
        case DataType::UInt8:
            return quantized && asymmetric ? ARMNN_DATA_TYPE_QUANT_UINT8_ASYMM
                                           : ARMNN_DATA_TYPE_INVALID;
        case DataType::Int16:
            return quantized && !asymmetric ? ARMNN_DATA_TYPE_QUANT_INT16_SYMM
                                            : ARMNN_DATA_TYPE_INVALID;
        case DataType::Int8:
            if (!quantized) {
                return ARMNN_DATA_TYPE_INVALID;
            }
            return asymmetric ? ARMNN_DATA_TYPE_QUANT_INT8_ASYMM : ARMNN_DATA_TYPE_QUANT_INT8_SYMM;
        default:
            return ARMNN_DATA_TYPE_INVALID;
    }
}

// Never fails outright: a tensor the adapter can't take yields a record whose data_type is
// invalid, and its other fields may be only partly filled. Check data_type before relying on
// anything else. The record owns nothing; constant data and scales are borrowed from the tensor,
// which must outlive it.
tensor_info BuildArmnnTensorInfo(const qir::Tensor* tensor) {
    auto record = Zeroed<tensor_info>();
    // -1 means no quantization axis. It has to be set explicitly because a zeroed field would name
    // axis 0.
    record.axis = -1;
    if (tensor == nullptr) {
        record.data_type = ARMNN_DATA_TYPE_INVALID;
        return record;
    }
    // Set before the type is checked, so a record rejected below still identifies its tensor.
    record.id = tensor->GetId();
    record.data_type = BuildArmnnDataType(*tensor);
    if (record.data_type == ARMNN_DATA_TYPE_INVALID) {
        return record;
    }
    const qir::Shape& shape = tensor->GetShape();
    const ArrayRef<uint32_t> dims = shape.GetDimensions().GetDims();
    // A scalar has no dimensions, so it is described as a one-element tensor of rank 1 with dims
    // {1}.
    if (dims.empty()) {
        record.rank = 1;
        record.dims[0] = 1;
    } else if (dims.size() > kMaxRank) {
        // Six or more dimensions would overrun the copy below, so the record is marked invalid and
        // keeps a rank of 0.
        record.data_type = ARMNN_DATA_TYPE_INVALID;
        return record;
    } else {
        record.rank = static_cast<uint32_t>(dims.size());
        std::copy(dims.begin(), dims.end(), record.dims);
    }
    record.size = shape.GetPhysicalSize();
    if (shape.GetDataType().IsQuantized()) {
        const qir::QuantParams& quant = shape.GetQuantParams();
        record.scales = quant.GetScales().data();
        record.scale_count = static_cast<float>(quant.GetScales().size());
        if (shape.IsPerChannelQuant()) {
            // Per-channel scales are always reported along axis 0; with a single scale the axis
            // stays -1.
            record.axis = 0;
        }
        // The record has room for one zero point, so a tensor with an offset for each channel
        // can't be expressed. The type set earlier is overwritten with the invalid one.
        if (quant.HasOffsetPerChannel()) {
            record.data_type = ARMNN_DATA_TYPE_INVALID;
            return record;
        }
        record.zero_point = quant.GetOffset();
    }
    // Non-constant tensors keep a null data pointer, which tells them apart from constants in the
    // record.
    if (const auto* constant = qir::dyn_cast<qir::Constant>(tensor)) {
        record.data = constant->GetRawData().data();
    }
    return record;
}

// Double dispatch: the layer calls the visit method for its own kind, which stores the outcome
// that is returned here. The handler lives for this one layer, so no result carries over from an
// earlier one.
bool HandArmnnOperation(const qir::Layer& layer, ArmnnSink& sink) {
    OperationHandler handler(sink);
    layer.Accept(handler);
    return handler.GetResult();
}

void ArmnnConverter::CreateInputLayer(const std::vector<const qir::Tensor*>& inputs) {
    for (uint32_t i = 0; i < inputs.size(); ++i) {
        const tensor_info record = BuildArmnnTensorInfo(inputs[i]);
        // The position in the list is passed as the input's index, so the third tensor gets 2.
        // Callers must keep the order stable, since reordering the list renumbers the inputs.
        mManager.Call(&ArmnnEntries::armnn_add_input, mNetwork, &record, i);
    }
}

void ArmnnConverter::CreateOutputLayer(const std::vector<const qir::Tensor*>& outputs) {
    for (uint32_t i = 0; i < outputs.size(); ++i) {
        const tensor_info record = BuildArmnnTensorInfo(outputs[i]);
        // Outputs are numbered from 0 on their own, independently of the inputs.
        mManager.Call(&ArmnnEntries::armnn_add_output, mNetwork, &record, i);
    }
}

bool ArmnnConverter::ConvertOperation(const qir::Layer& layer) {
    // The sink holds no state between layers beyond the manager and network it is given, so a new
    // one for each call is enough. A false result means the layer was not handed over
    // successfully.
    NetworkSink sink(&mManager, mNetwork);
    return HandArmnnOperation(layer, sink);
}

}  // namespace qavren::gpu
