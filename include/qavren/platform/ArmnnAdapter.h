#pragma once

// The GPU network adapter: layer checks and a network builder, with C linkage.
//
// Every record below is little-endian and is valid only for the duration of the call it is passed
// to: the adapter copies what it keeps (constant data, scales, axes, permutations). Records are
// passed by pointer, lists of tensor records as a pointer to the first and a count. A check entry
// (`armnn_verify_<op>`) is stateless and may run on any thread; it accepts exactly what the
// builder (`armnn_add_<op>`) accepts and the replay computes. Nothing throws.

#include <cstddef>
#include <cstdint>

extern "C" {

/// Element type codes of `tensor_info::data_type`.
enum armnn_data_type : int32_t {
    ARMNN_DATA_TYPE_INVALID = -1,
    ARMNN_DATA_TYPE_FLOAT16 = 0,
    ARMNN_DATA_TYPE_FLOAT32 = 1,
    ARMNN_DATA_TYPE_QUANT_UINT8_ASYMM = 2,
    ARMNN_DATA_TYPE_INT32 = 3,
    ARMNN_DATA_TYPE_BOOLEAN = 4,
    ARMNN_DATA_TYPE_QUANT_INT16_SYMM = 5,
    ARMNN_DATA_TYPE_QUANT_INT8_SYMM = 7,
    ARMNN_DATA_TYPE_QUANT_INT8_ASYMM = 8,
};

/// The only data layout: batch, height, width, channels.
constexpr uint32_t ARMNN_DATA_LAYOUT_NHWC = 2;

/// One tensor. Tensors are wired by `id` alone; a record with `data` is a constant of `size` bytes,
/// in any operand position. `size` is the element count times the element size. A quantised
/// tensor has `scale_count` scales (a whole number carried as a float) and one zero point; with
/// `axis` 0 the scales run along the channel dimension of a per-channel tensor: dimension 0, or
/// the last one of a depthwise filter, whose dimension 0 is 1.
struct tensor_info {
    uint64_t id;
    uint32_t rank;
    uint32_t dims[5];
    uint64_t size;
    int32_t data_type;
    uint8_t reserved[4];
    const float* scales;
    float scale_count;
    int32_t zero_point;
    int32_t axis;
    uint8_t padding[4];
    const void* data;
};
static_assert(sizeof(tensor_info) == 80);
static_assert(offsetof(tensor_info, rank) == 8);
static_assert(offsetof(tensor_info, dims) == 12);
static_assert(offsetof(tensor_info, size) == 32);
static_assert(offsetof(tensor_info, data_type) == 40);
static_assert(offsetof(tensor_info, scales) == 48);
static_assert(offsetof(tensor_info, scale_count) == 56);
static_assert(offsetof(tensor_info, zero_point) == 60);
static_assert(offsetof(tensor_info, axis) == 64);
static_assert(offsetof(tensor_info, data) == 72);

/// Activation functions: y = f(x).
enum armnn_activation : int32_t {
    ARMNN_ACTIVATION_SIGMOID = 0,
    ARMNN_ACTIVATION_TANH = 1,         ///< a * tanh(b * x)
    ARMNN_ACTIVATION_RELU = 3,         ///< max(0, x)
    ARMNN_ACTIVATION_BOUNDED = 4,      ///< min(a, max(b, x))
    ARMNN_ACTIVATION_SQRT = 8,         ///< sqrt(x)
    ARMNN_ACTIVATION_ELU = 10,         ///< x for x > 0, else a * (exp(x) - 1)
    ARMNN_ACTIVATION_HARD_SWISH = 11,  ///< x * min(6, max(0, x + 3)) / 6
};

struct activation_desc {
    int32_t function;
    float a;
    float b;
};
static_assert(sizeof(activation_desc) == 12);

/// function 0 takes the index of the smallest element along `axis`, 1 that of the largest; the
/// first one wins a tie. A negative axis counts from the end.
struct arg_min_max_desc {
    int32_t function;
    int32_t axis;
};
static_assert(sizeof(arg_min_max_desc) == 8);

/// Block sizes (height, width); crops or paddings (top, bottom, left, right). Rank 4 only.
struct batch_to_space_nd_desc {
    int32_t block_sizes[2];
    int32_t crops[4];
    uint32_t data_layout;
};
static_assert(sizeof(batch_to_space_nd_desc) == 28);

struct space_to_batch_nd_desc {
    int32_t block_sizes[2];
    int32_t paddings[4];
    uint32_t data_layout;
};
static_assert(sizeof(space_to_batch_nd_desc) == 28);

/// The concatenation axis; negative counts from the end.
struct origins_desc {
    int32_t axis;
};
static_assert(sizeof(origins_desc) == 4);

/// Filters are [O, H, W, I / groups]; `groups` is -1 for an ordinary convolution. Output extents
/// are those of the result record and must be the floor-rounded ones.
struct convolution2d_desc {
    uint32_t pad_left;
    uint32_t pad_right;
    uint32_t pad_top;
    uint32_t pad_bottom;
    uint32_t stride_x;
    uint32_t stride_y;
    uint32_t dilation_x;
    uint32_t dilation_y;
    uint8_t bias_enabled;
    uint8_t reserved[3];
    uint32_t data_layout;
    int32_t groups;
};
static_assert(sizeof(convolution2d_desc) == 44);
static_assert(offsetof(convolution2d_desc, bias_enabled) == 32);
static_assert(offsetof(convolution2d_desc, data_layout) == 36);
static_assert(offsetof(convolution2d_desc, groups) == 40);

/// The filter is [1, H, W, C * m] for a depth multiplier m; output channel c * m + k reads input
/// channel c.
struct depthwise_convolution2d_desc {
    uint32_t pad_left;
    uint32_t pad_right;
    uint32_t pad_top;
    uint32_t pad_bottom;
    uint32_t stride_x;
    uint32_t stride_y;
    uint32_t dilation_x;
    uint32_t dilation_y;
    uint8_t bias_enabled;
    uint8_t reserved[3];
    uint32_t data_layout;
};
static_assert(sizeof(depthwise_convolution2d_desc) == 40);

/// The filter is [O, H, W, I]; output pixel (y * stride - pad_top + ky) gathers input pixel y.
struct transpose_convolution2d_desc {
    uint32_t pad_left;
    uint32_t pad_right;
    uint32_t pad_top;
    uint32_t pad_bottom;
    uint32_t stride_x;
    uint32_t stride_y;
    uint8_t bias_enabled;
    uint8_t reserved[3];
    uint32_t data_layout;
};
static_assert(sizeof(transpose_convolution2d_desc) == 32);

/// Output channel (by * block + bx) * C + c of a space-to-depth reads input channel c.
struct space_to_depth_desc {
    uint32_t block_size;
    uint32_t data_layout;
};
static_assert(sizeof(space_to_depth_desc) == 8);

enum armnn_unary_operation : int32_t {
    ARMNN_UNARY_ABS = 0,
    ARMNN_UNARY_RSQRT = 3,
    ARMNN_UNARY_NEG = 4,
};

struct elementwise_unary_desc {
    int32_t operation;
};
static_assert(sizeof(elementwise_unary_desc) == 4);

/// Normalises each channel of each batch over height and width.
struct instance_normalization_desc {
    float gamma;
    float beta;
    float epsilon;
    uint32_t data_layout;
};
static_assert(sizeof(instance_normalization_desc) == 16);

struct softmax_desc {
    float beta;
    int32_t axis;
};
static_assert(sizeof(softmax_desc) == 8);

/// Axes may be negative (from the end) and repeated.
struct mean_desc {
    const int32_t* axes;
    uint64_t axis_count;
    uint8_t keep_dims;
};
static_assert(offsetof(mean_desc, keep_dims) == 16);

/// (before, after) per dimension in dimension order; pairs past the rank are 0.
struct pad_desc {
    uint32_t pads[10];
    float value;
};
static_assert(sizeof(pad_desc) == 44);

enum armnn_pool_kind : uint32_t {
    ARMNN_POOL_MAX = 0,
    ARMNN_POOL_AVERAGE = 1,
    ARMNN_POOL_L2 = 2,
};

/// `rounding` 0 rounds output extents down; `padding_method` 1 leaves padding out of the
/// average. No other values. Each pad is smaller than the window along its axis.
struct pooling2d_desc {
    uint32_t kind;
    uint32_t pad_left;
    uint32_t pad_right;
    uint32_t pad_top;
    uint32_t pad_bottom;
    uint32_t pool_width;
    uint32_t pool_height;
    uint32_t stride_x;
    uint32_t stride_y;
    uint32_t rounding;
    uint32_t padding_method;
    uint32_t data_layout;
};
static_assert(sizeof(pooling2d_desc) == 48);

enum armnn_resize_method : uint32_t {
    ARMNN_RESIZE_BILINEAR = 0,
    ARMNN_RESIZE_NEAREST = 1,
};

/// Source coordinate = output coordinate * input extent / output extent; both flags must be 0.
struct resize_desc {
    uint32_t target_width;
    uint32_t target_height;
    uint32_t method;
    uint32_t data_layout;
    uint8_t align_corners;
    uint8_t half_pixel_centers;
    uint8_t reserved[2];
};
static_assert(sizeof(resize_desc) == 20);

/// Splits into equal parts along `axis`; negative counts from the end.
struct split_desc {
    int32_t axis;
};
static_assert(sizeof(split_desc) == 4);

/// One begin and one stride per dimension; the output record gives the element count of each
/// dimension. `ends` is ignored; the masks are 0.
struct strided_slice_desc {
    const int32_t* begins;
    uint64_t begin_count;
    const int32_t* ends;
    uint64_t end_count;
    const int32_t* strides;
    uint64_t stride_count;
    int32_t begin_mask;
    int32_t end_mask;
    int32_t shrink_axis_mask;
    int32_t ellipsis_mask;
    int32_t new_axis_mask;
    uint32_t data_layout;
};
static_assert(sizeof(strided_slice_desc) == 72);

struct lstm_desc {
    int32_t activation;
    float cell_clip;
    float projection_clip;
};
static_assert(sizeof(lstm_desc) == 12);

/// Operands 1 to 17, then 22 to 25; null where absent.
struct lstm_input_params {
    const tensor_info* tensors[21];
};

/// Operands 1 to 12; null where absent.
struct quantized_lstm_input_params {
    const tensor_info* tensors[12];
};

/// One network under construction. Its calls come in this order: add_input, the op builders in
/// graph order, add_output, optimize, load_network, set_input and set_output, enqueue_workload
/// (any number of times), unload_network, destroy.
typedef struct armnn_network armnn_network;

/// The tuner has nothing to tune in this adapter: `tuner_file` is neither read nor written.
armnn_network* armnn_create(bool tuning, const char* tuner_file, int32_t tuning_level,
                            bool reserved);
/// Fails when any earlier add_input or add_output failed. Full precision is kept whatever
/// `reduced_precision` says.
bool armnn_optimize(armnn_network* network, bool reduced_precision);
/// Each of the three hands its work to the GPU library, which records it into the pushed
/// program while recording is on, and otherwise runs it.
bool armnn_load_network(armnn_network* network);
bool armnn_enqueue_workload(armnn_network* network);
bool armnn_unload_network(armnn_network* network);
/// `data` is the staging buffer itself, of the tensor's size; the adapter keeps the pointer.
void armnn_set_input(armnn_network* network, uint32_t position, void* data);
void armnn_set_output(armnn_network* network, uint32_t position, void* data);
void armnn_destroy(armnn_network* network);

/// The tensor becomes the network's input (output) at `position`, which is left unchanged. A
/// failure shows in the next armnn_optimize.
void armnn_add_input(armnn_network* network, const tensor_info* input, uint32_t& position);
void armnn_add_output(armnn_network* network, const tensor_info* output, uint32_t& position);

// Each op has a check and a builder of the same operands; the builder takes the network first.
// Trailing arguments begin with an empty one: ARMNN_UNARY_OP(pad, , const pad_desc* descriptor).
#define ARMNN_UNARY_OP(name, ...)                                                              \
    bool armnn_verify_##name(const tensor_info* input, const tensor_info* output __VA_ARGS__); \
    bool armnn_add_##name(armnn_network* network, const tensor_info* input,                    \
                          const tensor_info* output __VA_ARGS__);
#define ARMNN_BINARY_OP(name)                                                      \
    bool armnn_verify_##name(const tensor_info* input0, const tensor_info* input1, \
                             const tensor_info* output);                           \
    bool armnn_add_##name(armnn_network* network, const tensor_info* input0,       \
                          const tensor_info* input1, const tensor_info* output);
#define ARMNN_WEIGHTED_OP(name, ...)                                                           \
    bool armnn_verify_##name(const tensor_info* input, const tensor_info* output,              \
                             const tensor_info* weights, const tensor_info* bias __VA_ARGS__); \
    bool armnn_add_##name(armnn_network* network, const tensor_info* input,                    \
                          const tensor_info* output, const tensor_info* weights,               \
                          const tensor_info* bias __VA_ARGS__);

ARMNN_UNARY_OP(activation, , const activation_desc* descriptor)
ARMNN_BINARY_OP(addition)
ARMNN_UNARY_OP(arg_min_max, , const arg_min_max_desc* descriptor)
ARMNN_UNARY_OP(batch_to_space, , const batch_to_space_nd_desc* descriptor)
ARMNN_BINARY_OP(comparison)
ARMNN_WEIGHTED_OP(conv2d, , const convolution2d_desc* descriptor)
ARMNN_UNARY_OP(depth_to_space, , const space_to_depth_desc* descriptor)
ARMNN_UNARY_OP(dequantize)
ARMNN_BINARY_OP(division)
ARMNN_WEIGHTED_OP(dw_conv2d, , const depthwise_convolution2d_desc* descriptor)
ARMNN_UNARY_OP(elementwise_unary, , const elementwise_unary_desc* descriptor)
ARMNN_UNARY_OP(floor)
ARMNN_WEIGHTED_OP(fully_connected)
ARMNN_WEIGHTED_OP(grouped_conv2d, , const convolution2d_desc* descriptor)
ARMNN_UNARY_OP(instance_norm, , const instance_normalization_desc* descriptor)
ARMNN_UNARY_OP(l2_norm)
ARMNN_UNARY_OP(local_response_norm)
ARMNN_UNARY_OP(log_softmax, , const softmax_desc* descriptor)
ARMNN_BINARY_OP(maximum)
ARMNN_UNARY_OP(mean, , const mean_desc* descriptor)
ARMNN_BINARY_OP(minimum)
ARMNN_BINARY_OP(mul)
ARMNN_UNARY_OP(pad, , const pad_desc* descriptor)
ARMNN_UNARY_OP(pad_v2, , const pad_desc* descriptor)
ARMNN_UNARY_OP(pooling, , const pooling2d_desc* descriptor)
ARMNN_UNARY_OP(prelu, , const tensor_info* alpha)
ARMNN_UNARY_OP(quantize)
ARMNN_UNARY_OP(reshape)
ARMNN_UNARY_OP(resize, , const resize_desc* descriptor)
ARMNN_UNARY_OP(softmax, , const softmax_desc* descriptor)
ARMNN_UNARY_OP(space_to_batch, , const space_to_batch_nd_desc* descriptor)
ARMNN_UNARY_OP(space_to_depth, , const space_to_depth_desc* descriptor)
ARMNN_UNARY_OP(strided_slice, , const strided_slice_desc* descriptor)
ARMNN_BINARY_OP(sub)
ARMNN_WEIGHTED_OP(transpose_conv2d, , const transpose_convolution2d_desc* descriptor)
ARMNN_UNARY_OP(transpose, , const int32_t* permutation, uint64_t permutation_count)

#undef ARMNN_UNARY_OP
#undef ARMNN_BINARY_OP
#undef ARMNN_WEIGHTED_OP

/// Concatenates `inputs` along the descriptor's axis.
bool armnn_verify_concat(const tensor_info* inputs, uint64_t input_count, const tensor_info* output,
                         const origins_desc* descriptor);
bool armnn_add_concat(armnn_network* network, const tensor_info* inputs, uint64_t input_count,
                      const tensor_info* output, const origins_desc* descriptor);

bool armnn_verify_split(const tensor_info* input, const tensor_info* outputs, uint64_t output_count,
                        const split_desc* descriptor);
bool armnn_add_split(armnn_network* network, const tensor_info* input, const tensor_info* outputs,
                     uint64_t output_count, const split_desc* descriptor);

/// Recurrent layers: the records of operands 0, 18 and 19 (13 and 14), the results, then the
/// weights; the descriptor comes last.
bool armnn_verify_lstm(const tensor_info* input, const tensor_info* output_state,
                       const tensor_info* cell_state, const tensor_info* outputs,
                       uint64_t output_count, const lstm_input_params* params,
                       const lstm_desc* descriptor);
bool armnn_add_lstm(armnn_network* network, const tensor_info* input,
                    const tensor_info* output_state, const tensor_info* cell_state,
                    const tensor_info* outputs, uint64_t output_count,
                    const lstm_input_params* params, const lstm_desc* descriptor);
bool armnn_verify_qlstm(const tensor_info* input, const tensor_info* output_state,
                        const tensor_info* cell_state, const tensor_info* outputs,
                        uint64_t output_count, const quantized_lstm_input_params* params);
bool armnn_add_qlstm(armnn_network* network, const tensor_info* input,
                     const tensor_info* output_state, const tensor_info* cell_state,
                     const tensor_info* outputs, uint64_t output_count,
                     const quantized_lstm_input_params* params);
bool armnn_verify_qlstm_generalized(const tensor_info* input, const tensor_info* output_state,
                                    const tensor_info* cell_state, const tensor_info* outputs,
                                    uint64_t output_count,
                                    const quantized_lstm_input_params* params);
bool armnn_add_qlstm_generalized(armnn_network* network, const tensor_info* input,
                                 const tensor_info* output_state, const tensor_info* cell_state,
                                 const tensor_info* outputs, uint64_t output_count,
                                 const quantized_lstm_input_params* params);
}
