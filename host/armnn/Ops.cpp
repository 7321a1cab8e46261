// The op entries: each turns its records and descriptor into one request, which its check
// verifies and its builder adds.

#include <algorithm>

#include "host/armnn/Requests.h"
#include "qavren/platform/ArmnnAdapter.h"

namespace host::armnn {
namespace {

using gpu::OpKind;
using namespace gpu::param;

// A null record is kept in the list as it is: TensorOf yields nothing for it, so Verify refuses
// the request without a test here.
Request Unary(OpKind kind, const tensor_info* input, const tensor_info* output) {
    return {.kind = kind, .inputs = {input}, .outputs = {output}};
}

// The operands keep their order, which matters to division, subtraction and kPrelu, where the
// second record is alpha.
Request Binary(OpKind kind, const tensor_info* first, const tensor_info* second,
               const tensor_info* output) {
    return {.kind = kind, .inputs = {first, second}, .outputs = {output}};
}

/// A refused op: nothing computes it here.
Request Refused() {
    // Verify returns false on this before it reads anything else. Adding such an op still uses up
    // a number and marks the network failed.
    return {.valid = false};
}

// Points at each record of a contiguous array. The list stops at 65536 entries and is empty for
// null records, so callers must compare its size with count: 70000 records give 65536 entries, and
// a null array with a count of 3 gives none.
std::vector<const tensor_info*> ListOf(const tensor_info* records, uint64_t count) {
    std::vector<const tensor_info*> list;
    for (uint64_t index = 0; records != nullptr && index < count && index < (1u << 16); ++index) {
        list.push_back(records + index);
    }
    return list;
}

// Shared by the convolution descriptors, which have these fields in common but are separate types.
// It reads the descriptor without a null test, so the caller tests first.
template <typename Descriptor>
void Pads(Request& request, const Descriptor& descriptor) {
    request.params.ints[kPadLeft] = static_cast<int32_t>(descriptor.pad_left);
    request.params.ints[kPadRight] = static_cast<int32_t>(descriptor.pad_right);
    request.params.ints[kPadTop] = static_cast<int32_t>(descriptor.pad_top);
    request.params.ints[kPadBottom] = static_cast<int32_t>(descriptor.pad_bottom);
    request.params.ints[kStrideX] = static_cast<int32_t>(descriptor.stride_x);
    request.params.ints[kStrideY] = static_cast<int32_t>(descriptor.stride_y);
    // Convolution passes a bias as the third input, so a descriptor that says there is none would
    // contradict the records.
    request.Require(descriptor.data_layout == ARMNN_DATA_LAYOUT_NHWC &&
                    descriptor.bias_enabled == 1);
}

// One body serves the four convolution ops. The records arrive as input, output, weights, bias,
// but the request lists input, weights, bias as operands 0, 1 and 2. A null bias is refused by
// Verify like any other null record.
template <typename Descriptor>
Request Convolution(OpKind kind, const tensor_info* input, const tensor_info* output,
                    const tensor_info* weights, const tensor_info* bias,
                    const Descriptor* descriptor) {
    Request request{.kind = kind, .inputs = {input, weights, bias}, .outputs = {output}};
    request.Require(descriptor != nullptr);
    // Require only marks the request and does not return, so the reads need a null test of their
    // own. Most functions below follow the same pattern.
    if (descriptor != nullptr) {
        Pads(request, *descriptor);
        // Decided at compile time: a descriptor type without dilation fields skips the block,
        // which would not compile for it, and the two slots keep the values that a new request
        // has.
        if constexpr (requires { descriptor->dilation_x; }) {
            request.params.ints[kDilationX] = static_cast<int32_t>(descriptor->dilation_x);
            request.params.ints[kDilationY] = static_cast<int32_t>(descriptor->dilation_y);
        }
        if constexpr (requires { descriptor->groups; }) {
            request.params.ints[kGroups] = descriptor->groups;
        }
    }
    return request;
}

// kFunction says which activation, and kA and kB are its parameters. The code is stored as given,
// without a range test here; Verify passes it on to gpu::CheckOp.
Request Activation(const tensor_info* input, const tensor_info* output,
                   const activation_desc* descriptor) {
    Request request = Unary(OpKind::kActivation, input, output);
    request.Require(descriptor != nullptr);
    if (descriptor != nullptr) {
        request.params.ints[kFunction] = descriptor->function;
        request.params.floats[kA] = descriptor->a;
        request.params.floats[kB] = descriptor->b;
    }
    return request;
}

// kFunction is the slot that Activation, Resize and ElementwiseUnary fill too, so its value means
// something only together with the op's kind. A negative axis is passed on unchanged.
Request ArgMinMax(const tensor_info* input, const tensor_info* output,
                  const arg_min_max_desc* descriptor) {
    Request request = Unary(OpKind::kArgMinMax, input, output);
    request.Require(descriptor != nullptr);
    if (descriptor != nullptr) {
        request.params.ints[kFunction] = descriptor->function;
        request.params.ints[kAxis] = descriptor->axis;
    }
    return request;
}

// The two ops differ in kind, descriptor type and the name of the margin array. The member pointer
// supplies that name: crops for batch to space, paddings for space to batch.
template <typename Descriptor>
Request BatchSpace(OpKind kind, const tensor_info* input, const tensor_info* output,
                   const Descriptor* descriptor, int32_t (Descriptor::*margins)[4]) {
    Request request = Unary(kind, input, output);
    request.Require(descriptor != nullptr);
    if (descriptor != nullptr) {
        request.Require(descriptor->data_layout == ARMNN_DATA_LAYOUT_NHWC);
        request.params.ints[kBlockY] = descriptor->block_sizes[0];
        request.params.ints[kBlockX] = descriptor->block_sizes[1];
        // Both ops use the slots from kCropTop on, whatever the array is called. Margins {1, 2, 3,
        // 4} put 1 in kCropTop and the rest in the three slots after it, so these four must stay
        // adjacent and in the array's order.
        std::copy_n(descriptor->*margins, 4, request.params.ints.begin() + kCropTop);
    }
    return request;
}

Request DepthSpace(OpKind kind, const tensor_info* input, const tensor_info* output,
                   const space_to_depth_desc* descriptor) {
    Request request = Unary(kind, input, output);
    request.Require(descriptor != nullptr);
    if (descriptor != nullptr) {
        request.Require(descriptor->data_layout == ARMNN_DATA_LAYOUT_NHWC);
        request.params.ints[kBlock] = static_cast<int32_t>(descriptor->block_size);
    }
    return request;
}

Request ElementwiseUnary(const tensor_info* input, const tensor_info* output,
                         const elementwise_unary_desc* descriptor) {
    Request request = Unary(OpKind::kElementwiseUnary, input, output);
    request.Require(descriptor != nullptr);
    if (descriptor != nullptr) {
        request.params.ints[kFunction] = descriptor->operation;
    }
    return request;
}

// There is no descriptor, so nothing is required here beyond the records. Weights and bias take
// inputs 1 and 2 as in Convolution, and neither may be null.
Request FullyConnected(const tensor_info* input, const tensor_info* output,
                       const tensor_info* weights, const tensor_info* bias) {
    return {.kind = OpKind::kFullyConnected, .inputs = {input, weights, bias}, .outputs = {output}};
}

Request InstanceNorm(const tensor_info* input, const tensor_info* output,
                     const instance_normalization_desc* descriptor) {
    Request request = Unary(OpKind::kInstanceNorm, input, output);
    request.Require(descriptor != nullptr);
    if (descriptor != nullptr) {
        request.Require(descriptor->data_layout == ARMNN_DATA_LAYOUT_NHWC);
        request.params.floats[kGamma] = descriptor->gamma;
        request.params.floats[kBeta] = descriptor->beta;
        request.params.floats[kEpsilon] = descriptor->epsilon;
    }
    return request;
}

Request Mean(const tensor_info* input, const tensor_info* output, const mean_desc* descriptor) {
    Request request = Unary(OpKind::kMean, input, output);
    // The descriptor test must stay first, since the tests after it read through the pointer. The
    // bound of 64 matches kMaxList in Verify and limits how much is read from axes. Null axes are
    // accepted only with a count of zero, which gives an empty list.
    request.Require(descriptor != nullptr && descriptor->axis_count <= 64 &&
                    (descriptor->axes != nullptr || descriptor->axis_count == 0) &&
                    descriptor->keep_dims <= 1);
    if (request.valid) {
        request.params.list.assign(descriptor->axes, descriptor->axes + descriptor->axis_count);
        request.params.ints[kKeepDims] = descriptor->keep_dims;
    }
    return request;
}

// Serves both pad and pad_v2. The amounts are copied into the list in the descriptor's own order,
// and kA carries the fill value.
Request Pad(const tensor_info* input, const tensor_info* output, const pad_desc* descriptor) {
    Request request = Unary(OpKind::kPad, input, output);
    request.Require(descriptor != nullptr);
    if (descriptor != nullptr) {
        for (const uint32_t pad : descriptor->pads) {
            request.params.list.push_back(static_cast<int32_t>(pad));
        }
        request.params.floats[kA] = descriptor->value;
    }
    return request;
}

// The pads and strides are copied here because Pads also demands a bias setting. The window size
// and the pool kind go in slots of their own.
Request Pooling(const tensor_info* input, const tensor_info* output,
                const pooling2d_desc* descriptor) {
    Request request = Unary(OpKind::kPooling, input, output);
    request.Require(descriptor != nullptr);
    if (descriptor != nullptr) {
        request.params.ints[kPadLeft] = static_cast<int32_t>(descriptor->pad_left);
        request.params.ints[kPadRight] = static_cast<int32_t>(descriptor->pad_right);
        request.params.ints[kPadTop] = static_cast<int32_t>(descriptor->pad_top);
        request.params.ints[kPadBottom] = static_cast<int32_t>(descriptor->pad_bottom);
        request.params.ints[kStrideX] = static_cast<int32_t>(descriptor->stride_x);
        request.params.ints[kStrideY] = static_cast<int32_t>(descriptor->stride_y);
        request.params.ints[kPoolKind] = static_cast<int32_t>(descriptor->kind);
        request.params.ints[kPoolWidth] = static_cast<int32_t>(descriptor->pool_width);
        request.params.ints[kPoolHeight] = static_cast<int32_t>(descriptor->pool_height);
        // Only one rounding and one padding method are taken. Neither is stored in the request, so
        // any other value must be refused here or it would be silently dropped.
        request.Require(descriptor->rounding == 0 && descriptor->padding_method == 1 &&
                        descriptor->data_layout == ARMNN_DATA_LAYOUT_NHWC);
    }
    return request;
}

Request Resize(const tensor_info* input, const tensor_info* output, const resize_desc* descriptor) {
    Request request = Unary(OpKind::kResize, input, output);
    request.Require(descriptor != nullptr);
    if (descriptor != nullptr) {
        request.params.ints[kFunction] = static_cast<int32_t>(descriptor->method);
        request.params.ints[kWidth] = static_cast<int32_t>(descriptor->target_width);
        request.params.ints[kHeight] = static_cast<int32_t>(descriptor->target_height);
        // Neither sampling option is stored in the request, so a descriptor that sets one is
        // refused; otherwise the resize would sample at the wrong positions.
        request.Require(descriptor->data_layout == ARMNN_DATA_LAYOUT_NHWC &&
                        descriptor->align_corners == 0 && descriptor->half_pixel_centers == 0);
    }
    return request;
}

Request Softmax(const tensor_info* input, const tensor_info* output,
                const softmax_desc* descriptor) {
    Request request = Unary(OpKind::kSoftmax, input, output);
    request.Require(descriptor != nullptr);
    if (descriptor != nullptr) {
        request.params.floats[kA] = descriptor->beta;
        request.params.ints[kAxis] = descriptor->axis;
    }
    return request;
}

/// Begins are counted from the front, and the output record gives each dimension's count.
Request StridedSlice(const tensor_info* input, const tensor_info* output,
                     const strided_slice_desc* descriptor) {
    Request request = Unary(OpKind::kStridedSlice, input, output);
    // The rank limit guards the loop below, which indexes dims up to rank.
    request.Require(descriptor != nullptr && input != nullptr && input->rank <= gpu::kMaxRank);
    if (!request.valid) {
        return request;
    }
    const strided_slice_desc& slice = *descriptor;
    const uint64_t rank = input->rank;
    // Both arrays are read up to rank, so each needs one entry for each dimension. A mask bit
    // would change what the slice means, and the request carries no masks, so all must be zero.
    // The ends are not read at all.
    request.Require(slice.begin_count == rank && slice.stride_count == rank &&
                    slice.begins != nullptr && slice.strides != nullptr && slice.begin_mask == 0 &&
                    slice.end_mask == 0 && slice.shrink_axis_mask == 0 &&
                    slice.ellipsis_mask == 0 && slice.new_axis_mask == 0 &&
                    slice.data_layout == ARMNN_DATA_LAYOUT_NHWC);
    if (!request.valid) {
        return request;
    }
    for (uint64_t dim = 0; dim < rank; ++dim) {
        const int64_t begin = slice.begins[dim];
        // A negative begin counts from the end: -3 in a dimension of 10 becomes 7. The sum is done
        // in 64 bits, and the range test after it keeps the narrowing to int32_t exact.
        const int64_t normal = begin < 0 ? begin + input->dims[dim] : begin;
        request.Require(normal >= INT32_MIN && normal <= INT32_MAX);
        request.params.list.push_back(static_cast<int32_t>(normal));
    }
    // The list holds rank begins and then rank strides, so the stride of dimension d is at index
    // rank + d. For dims {4, 6}, begins {1, -2} and strides {1, 2} it is {1, 4, 1, 2}.
    request.params.list.insert(request.params.list.end(), slice.strides, slice.strides + rank);
    return request;
}

// The limit on count bounds the read from the caller's array. Null is accepted only with a count
// of zero, which gives an empty list. Whether the entries form a permutation is not tested here.
Request Transpose(const tensor_info* input, const tensor_info* output, const int32_t* permutation,
                  uint64_t count) {
    Request request = Unary(OpKind::kTranspose, input, output);
    request.Require((permutation != nullptr || count == 0) && count <= gpu::kMaxRank);
    if (request.valid) {
        request.params.list.assign(permutation, permutation + count);
    }
    return request;
}

// The inputs are one array of records, listed in array order. The list points into that array,
// which must outlive the request. If ListOf stopped short of count, the size comparison refuses
// the request, which would otherwise pass as a smaller concat.
Request Concat(const tensor_info* inputs, uint64_t count, const tensor_info* output,
               const origins_desc* descriptor) {
    Request request{.kind = OpKind::kConcat, .inputs = ListOf(inputs, count), .outputs = {output}};
    request.Require(descriptor != nullptr && request.inputs.size() == count);
    if (descriptor != nullptr) {
        request.params.ints[kAxis] = descriptor->axis;
    }
    return request;
}

// The mirror of Concat: one input and an array of outputs, with the same size comparison. When the
// op is added, Define makes a new tensor for each output, so their ids must differ.
Request Split(const tensor_info* input, const tensor_info* outputs, uint64_t count,
              const split_desc* descriptor) {
    Request request{.kind = OpKind::kSplit, .inputs = {input}, .outputs = ListOf(outputs, count)};
    request.Require(descriptor != nullptr && request.outputs.size() == count);
    if (descriptor != nullptr) {
        request.params.ints[kAxis] = descriptor->axis;
    }
    return request;
}

}  // namespace
}  // namespace host::armnn

using host::armnn::Request;
using host::gpu::OpKind;
namespace ops = host::armnn;

// Defines the check and the builder of an op from the expression that makes its request; the
// builder's network is `network`.
#define HOST_ARMNN_OP(name, request, ...)                        \
    bool armnn_verify_##name(__VA_ARGS__) {                      \
        return ops::Verify(request);                             \
    }                                                            \
    bool armnn_add_##name(armnn_network* network, __VA_ARGS__) { \
        return ops::Add(network, request);                       \
    }
// The request expression is pasted into both function bodies, so it can use the parameter names
// given after it: input0, input1 and output.
#define HOST_ARMNN_BINARY(name, kind)                                      \
    HOST_ARMNN_OP(name, ops::Binary(OpKind::kind, input0, input1, output), \
                  const tensor_info* input0, const tensor_info* input1, const tensor_info* output)
// The variable part is pasted right after output with no comma, so that ops without more
// parameters need none. An op with more must bring the comma itself, which is why its use has an
// empty argument before the descriptor: that argument's trailing comma is the one that gets
// pasted.
#define HOST_ARMNN_UNARY(name, request, ...) \
    HOST_ARMNN_OP(name, request, const tensor_info* input, const tensor_info* output __VA_ARGS__)
#define HOST_ARMNN_WEIGHTED(name, request, ...)                                       \
    HOST_ARMNN_OP(name, request, const tensor_info* input, const tensor_info* output, \
                  const tensor_info* weights, const tensor_info* bias __VA_ARGS__)
// The parameters stay unnamed, since Refused reads none of them. The entries still exist, so a
// caller gets false back.
#define HOST_ARMNN_RECURRENT(name, params, ...)                                 \
    HOST_ARMNN_OP(name, ops::Refused(), const tensor_info*, const tensor_info*, \
                  const tensor_info*, const tensor_info*, uint64_t, const params* __VA_ARGS__)

// Each use defines a pair of entries: this one gives armnn_verify_addition and armnn_add_addition,
// built from one expression so that they cannot drift apart. Below, prelu uses the unary macro
// because alpha comes after output, yet it makes a two-input request.
HOST_ARMNN_BINARY(addition, kAddition)
HOST_ARMNN_BINARY(division, kDivision)
HOST_ARMNN_BINARY(maximum, kMaximum)
HOST_ARMNN_BINARY(minimum, kMinimum)
HOST_ARMNN_BINARY(mul, kMultiplication)
HOST_ARMNN_BINARY(sub, kSubtraction)
HOST_ARMNN_UNARY(activation, ops::Activation(input, output, descriptor), ,
                 const activation_desc* descriptor)
HOST_ARMNN_UNARY(arg_min_max, ops::ArgMinMax(input, output, descriptor), ,
                 const arg_min_max_desc* descriptor)
HOST_ARMNN_UNARY(batch_to_space,
                 ops::BatchSpace(OpKind::kBatchToSpace, input, output, descriptor,
                                 &batch_to_space_nd_desc::crops),
                 , const batch_to_space_nd_desc* descriptor)
HOST_ARMNN_UNARY(space_to_batch,
                 ops::BatchSpace(OpKind::kSpaceToBatch, input, output, descriptor,
                                 &space_to_batch_nd_desc::paddings),
                 , const space_to_batch_nd_desc* descriptor)
HOST_ARMNN_UNARY(depth_to_space, ops::DepthSpace(OpKind::kDepthToSpace, input, output, descriptor),
                 , const space_to_depth_desc* descriptor)
HOST_ARMNN_UNARY(space_to_depth, ops::DepthSpace(OpKind::kSpaceToDepth, input, output, descriptor),
                 , const space_to_depth_desc* descriptor)
HOST_ARMNN_UNARY(dequantize, ops::Unary(OpKind::kDequantize, input, output))
HOST_ARMNN_UNARY(reshape, ops::Unary(OpKind::kReshape, input, output))
HOST_ARMNN_UNARY(elementwise_unary, ops::ElementwiseUnary(input, output, descriptor), ,
                 const elementwise_unary_desc* descriptor)
HOST_ARMNN_UNARY(instance_norm, ops::InstanceNorm(input, output, descriptor), ,
                 const instance_normalization_desc* descriptor)
HOST_ARMNN_UNARY(mean, ops::Mean(input, output, descriptor), , const mean_desc* descriptor)
HOST_ARMNN_UNARY(pad, ops::Pad(input, output, descriptor), , const pad_desc* descriptor)
HOST_ARMNN_UNARY(pad_v2, ops::Pad(input, output, descriptor), , const pad_desc* descriptor)
HOST_ARMNN_UNARY(pooling, ops::Pooling(input, output, descriptor), ,
                 const pooling2d_desc* descriptor)
HOST_ARMNN_UNARY(prelu, ops::Binary(OpKind::kPrelu, input, alpha, output), ,
                 const tensor_info* alpha)
HOST_ARMNN_UNARY(resize, ops::Resize(input, output, descriptor), , const resize_desc* descriptor)
HOST_ARMNN_UNARY(softmax, ops::Softmax(input, output, descriptor), , const softmax_desc* descriptor)
HOST_ARMNN_UNARY(strided_slice, ops::StridedSlice(input, output, descriptor), ,
                 const strided_slice_desc* descriptor)
HOST_ARMNN_UNARY(transpose, ops::Transpose(input, output, permutation, permutation_count), ,
                 const int32_t* permutation, uint64_t permutation_count)
HOST_ARMNN_WEIGHTED(conv2d,
                    ops::Convolution(OpKind::kConv2d, input, output, weights, bias, descriptor), ,
                    const convolution2d_desc* descriptor)
HOST_ARMNN_WEIGHTED(grouped_conv2d,
                    ops::Convolution(OpKind::kGroupedConv2d, input, output, weights, bias,
                                     descriptor),
                    , const convolution2d_desc* descriptor)
HOST_ARMNN_WEIGHTED(dw_conv2d,
                    ops::Convolution(OpKind::kDepthwiseConv2d, input, output, weights, bias,
                                     descriptor),
                    , const depthwise_convolution2d_desc* descriptor)
HOST_ARMNN_WEIGHTED(transpose_conv2d,
                    ops::Convolution(OpKind::kTransposeConv2d, input, output, weights, bias,
                                     descriptor),
                    , const transpose_convolution2d_desc* descriptor)
HOST_ARMNN_WEIGHTED(fully_connected, ops::FullyConnected(input, output, weights, bias))
HOST_ARMNN_OP(concat, ops::Concat(inputs, input_count, output, descriptor),
              const tensor_info* inputs, uint64_t input_count, const tensor_info* output,
              const origins_desc* descriptor)
HOST_ARMNN_OP(split, ops::Split(input, outputs, output_count, descriptor), const tensor_info* input,
              const tensor_info* outputs, uint64_t output_count, const split_desc* descriptor)

// Refused: quantised results, recurrent layers, and ops the library never builds.
HOST_ARMNN_OP(quantize, ops::Refused(), const tensor_info*, const tensor_info*)
HOST_ARMNN_OP(floor, ops::Refused(), const tensor_info*, const tensor_info*)
HOST_ARMNN_OP(l2_norm, ops::Refused(), const tensor_info*, const tensor_info*)
HOST_ARMNN_OP(local_response_norm, ops::Refused(), const tensor_info*, const tensor_info*)
HOST_ARMNN_OP(log_softmax, ops::Refused(), const tensor_info*, const tensor_info*,
              const softmax_desc*)
HOST_ARMNN_OP(comparison, ops::Refused(), const tensor_info*, const tensor_info*,
              const tensor_info*)
HOST_ARMNN_RECURRENT(lstm, lstm_input_params, , const lstm_desc*)
HOST_ARMNN_RECURRENT(qlstm, quantized_lstm_input_params)
HOST_ARMNN_RECURRENT(qlstm_generalized, quantized_lstm_input_params)
