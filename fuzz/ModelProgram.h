/*
 * Gives each program step a byte value and keeps a table of ready operations, each a list of
 * operand descriptions. The small factories in `templates` fill those descriptions, and
 * OperationTemplates gathers them into one table, built on the first call and shared by later
 * ones. The seed writer walks the table and writes a two-byte program for each entry: the table
 * index, then kAddTemplate. The numbering of Step and the order of the table are therefore part of
 * the seed format, and a change to either gives stored programs another meaning.
 */
#pragma once

// The words of the model fuzz target's programs, which the seed writer also speaks: the steps,
// and the operations that a template step adds whole, each in a well-formed form. A template step
// may change any operand of its operation first: its type, its rank, an extent, a scalar's value
// or whether it is a model input or a constant.

#include <cstdint>
#include <vector>

#include "qavren/Qavren.h"

namespace qavren::fuzz {

// Values count up from 0 without gaps, so kAddTemplate is 6, the last byte of each template seed.
// A step put in before it would shift that number and turn old seeds into other steps.
enum class Step : uint8_t {
    kAddOperand,
    kSetValue,
    kSetChannelScales,
    kAddOperation,
    kIdentifyInputsAndOutputs,
    kRelax,
    kAddTemplate,
    kSetScalar,
    // FuzzedDataProvider::ConsumeEnum draws from 0 up to the enumerator of this name, here 7. It
    // has to alias the last step, or later steps would not be drawn.
    kMaxValue = kSetScalar,
};

/// One operand of a template. Tensors have `rank` extents, the first `extent` and the others 2;
/// a constant tensor holds elements of `value`, a scalar is that value.
struct TemplateOperand {
    enum class Role : uint8_t { kInput, kConstant, kOutput };
    Role role;
    // A QAVREN operand type code. Tensor and scalar codes share the field; the factories pair
    // scalar codes with rank 0.
    int32_t code;
    uint8_t rank;
    // One double carries integer, float and boolean values alike; it represents every int32_t
    // exactly, so Int loses nothing.
    double value;
    // Stays last, with a default, because In and Out initialise the struct by position and stop
    // before it.
    uint32_t extent = 2;
};

struct OperationTemplate {
    int32_t type;
    // Arguments in the order the operation takes them, then its outputs. The role tells them
    // apart, so an operation with several results, such as QAVREN_SPLIT, just lists several
    // outputs.
    std::vector<TemplateOperand> operands;
};

namespace templates {

using Role = TemplateOperand::Role;

inline TemplateOperand In(int32_t code = QAVREN_TENSOR_FLOAT32, uint8_t rank = 4) {
    // The 0 only fills the place of `value`, which describes constants. With the default rank the
    // operand is a 2x2x2x2 float tensor.
    return {Role::kInput, code, rank, 0};
}
inline TemplateOperand Out(int32_t code = QAVREN_TENSOR_FLOAT32, uint8_t rank = 4) {
    return {Role::kOutput, code, rank, 0};
}
// Every element gets the same value, so a constant with differing elements cannot be described.
// `Const(QAVREN_TENSOR_INT32, 1, -1, 1)` is a list holding the single axis -1.
inline TemplateOperand Const(int32_t code, uint8_t rank, double value, uint32_t extent = 2) {
    return {Role::kConstant, code, rank, value, extent};
}
/// Integers of a rank-4 operand's axes, paddings or extents: one for each, or a row for each.
inline TemplateOperand Ints(double value, uint8_t rank = 1) {
    // The first extent is 4, one entry for each axis of a rank-4 tensor. Ints(2) is therefore {2,
    // 2, 2, 2}, the extents of a default operand, and Ints(0, 2) is a 4x2 table of zeros, a before
    // and after padding for each axis.
    return Const(QAVREN_TENSOR_INT32, rank, value, 4);
}
inline TemplateOperand Int(int32_t value) {
    // Rank 0 makes it a scalar, so the default extent plays no part.
    return Const(QAVREN_INT32, 0, value);
}
inline TemplateOperand Float(double value) {
    return Const(QAVREN_FLOAT32, 0, value);
}
inline TemplateOperand Bool(bool value) {
    return Const(QAVREN_BOOL, 0, value ? 1 : 0);
}

}  // namespace templates

/// The operations of template steps: the families whose mapping reads extents, axes and
/// parameters by position.
inline const std::vector<OperationTemplate>& OperationTemplates() {
    using namespace templates;
    // Sixteen elements of 0.5 in a 2x2x2x2 tensor, shared by the convolution entries.
    const TemplateOperand weights = Const(QAVREN_TENSOR_FLOAT32, 4, 0.5);
    // Two zeros, matching the extent of 2 that the other tensors have by default. The fully
    // connected entry uses it too.
    const TemplateOperand bias = Const(QAVREN_TENSOR_FLOAT32, 1, 0);
    // Initialised once, on the first call, with copies of the operands above. Entries are known by
    // position, so new ones belong at the end. The seed writer stores the index in one byte, which
    // gives distinct seeds for at most 256 entries. An operation may appear more than once to
    // cover its different argument lists: QAVREN_CONV_2D has one entry with seven arguments and
    // one with thirteen. Where an operation changes the rank, the output states it:
    // QAVREN_REDUCE_SUM drops its axis and gives rank 3, while QAVREN_EXPAND_DIMS gives rank 5.
    static const std::vector<OperationTemplate> kTemplates = {
        {QAVREN_ADD, {In(), In(), Int(0), Out()}},
        {QAVREN_MUL, {In(), In(QAVREN_TENSOR_FLOAT32, 1), Int(1), Out()}},
        {QAVREN_CONV_2D, {In(), weights, bias, Int(1), Int(1), Int(1), Int(0), Out()}},
        {QAVREN_CONV_2D,
         {In(), weights, bias, Int(0), Int(0), Int(0), Int(0), Int(1), Int(1), Int(0), Bool(false),
          Int(1), Int(1), Out()}},
        {QAVREN_DEPTHWISE_CONV_2D,
         {In(), weights, bias, Int(1), Int(1), Int(1), Int(1), Int(0), Out()}},
        {QAVREN_GROUPED_CONV_2D,
         {In(), weights, bias, Int(1), Int(1), Int(1), Int(1), Int(0), Bool(false), Out()}},
        {QAVREN_GROUPED_CONV_2D,
         {In(), weights, bias, Int(0), Int(0), Int(0), Int(0), Int(1), Int(1), Int(1), Int(0),
          Bool(false), Out()}},
        {QAVREN_TRANSPOSE_CONV_2D,
         {In(), weights, bias, Ints(2), Int(1), Int(1), Int(1), Int(0), Bool(false), Out()}},
        {QAVREN_AVERAGE_POOL_2D, {In(), Int(1), Int(1), Int(1), Int(2), Int(2), Int(0), Out()}},
        {QAVREN_MAX_POOL_2D,
         {In(), Int(0), Int(0), Int(0), Int(0), Int(1), Int(1), Int(2), Int(2), Int(0), Out()}},
        {QAVREN_L2_POOL_2D, {In(), Int(1), Int(1), Int(1), Int(2), Int(2), Int(0), Out()}},
        {QAVREN_FULLY_CONNECTED,
         {In(QAVREN_TENSOR_FLOAT32, 2), Const(QAVREN_TENSOR_FLOAT32, 2, 1), bias, Int(0),
          Out(QAVREN_TENSOR_FLOAT32, 2)}},
        {QAVREN_RESIZE_BILINEAR, {In(), Int(2), Int(2), Bool(false), Bool(false), Out()}},
        {QAVREN_RESIZE_BILINEAR,
         {In(QAVREN_TENSOR_FLOAT16), Const(QAVREN_FLOAT16, 0, 1), Const(QAVREN_FLOAT16, 0, 1),
          Out(QAVREN_TENSOR_FLOAT16)}},
        {QAVREN_RESIZE_NEAREST_NEIGHBOR, {In(), Int(2), Int(2), Bool(false), Out()}},
        {QAVREN_DEPTH_TO_SPACE, {In(), Int(2), Out()}},
        {QAVREN_SPACE_TO_DEPTH, {In(), Int(2), Out()}},
        {QAVREN_BATCH_TO_SPACE_ND, {In(), Const(QAVREN_TENSOR_INT32, 1, 1), Out()}},
        {QAVREN_SPACE_TO_BATCH_ND,
         {In(), Const(QAVREN_TENSOR_INT32, 1, 1), Const(QAVREN_TENSOR_INT32, 2, 0), Out()}},
        {QAVREN_SOFTMAX, {In(), Float(1), Int(-1), Out()}},
        {QAVREN_LOG_SOFTMAX, {In(), Float(1), Int(-1), Out()}},
        {QAVREN_L2_NORMALIZATION, {In(), Int(-1), Out()}},
        {QAVREN_INSTANCE_NORMALIZATION,
         {In(), Float(1), Float(0), Float(1e-5), Bool(false), Out()}},
        {QAVREN_CONCATENATION, {In(), In(), Int(3), Out()}},
        {QAVREN_PAD, {In(), Ints(0, 2), Out()}},
        {QAVREN_PAD_V2, {In(), Ints(0, 2), Float(0), Out()}},
        {QAVREN_MEAN, {In(), Const(QAVREN_TENSOR_INT32, 1, 1, 1), Int(1), Out()}},
        {QAVREN_REDUCE_MAX, {In(), Const(QAVREN_TENSOR_INT32, 1, 1, 1), Bool(true), Out()}},
        {QAVREN_REDUCE_SUM,
         {In(), Const(QAVREN_TENSOR_INT32, 1, -1, 1), Bool(false), Out(QAVREN_TENSOR_FLOAT32, 3)}},
        {QAVREN_ARGMAX, {In(), Int(3), Out(QAVREN_TENSOR_INT32, 3)}},
        {QAVREN_STRIDED_SLICE, {In(), Ints(0), Ints(2), Ints(1), Int(0), Int(0), Int(0), Out()}},
        {QAVREN_SLICE, {In(), Ints(0), Ints(2), Out()}},
        {QAVREN_TRANSPOSE, {In(), Ints(0), Out()}},
        {QAVREN_SQUEEZE, {In(), Const(QAVREN_TENSOR_INT32, 1, 0, 1), Out()}},
        {QAVREN_EXPAND_DIMS, {In(), Int(0), Out(QAVREN_TENSOR_FLOAT32, 5)}},
        {QAVREN_RESHAPE, {In(), Ints(2), Out()}},
        {QAVREN_GATHER, {In(), Int(0), In(QAVREN_TENSOR_INT32, 1), Out()}},
        {QAVREN_SPLIT, {In(), Int(3), Int(2), Out(), Out()}},
        {QAVREN_TILE, {In(), Ints(1), Out()}},
        {QAVREN_TOPK_V2, {In(), Int(1), Out(), Out(QAVREN_TENSOR_INT32)}},
        {QAVREN_CHANNEL_SHUFFLE, {In(), Int(2), Int(-1), Out()}},
        {QAVREN_PRELU, {In(), In(QAVREN_TENSOR_FLOAT32, 1), Out()}},
        {QAVREN_SELECT, {In(QAVREN_TENSOR_BOOL8), In(), In(), Out()}},
        {QAVREN_ROI_ALIGN,
         {In(), In(QAVREN_TENSOR_FLOAT32, 2), In(QAVREN_TENSOR_INT32, 1), Int(2), Int(2), Float(1),
          Float(1), Int(2), Int(2), Bool(false), Out()}},
        {QAVREN_HEATMAP_MAX_KEYPOINT,
         {In(), In(QAVREN_TENSOR_FLOAT32, 2), Bool(false), Out(QAVREN_TENSOR_FLOAT32, 2),
          Out(QAVREN_TENSOR_FLOAT32, 3)}},
        {QAVREN_AXIS_ALIGNED_BBOX_TRANSFORM,
         {In(QAVREN_TENSOR_FLOAT32, 2), In(QAVREN_TENSOR_FLOAT32, 2), In(QAVREN_TENSOR_INT32, 1),
          In(QAVREN_TENSOR_FLOAT32, 2), Out(QAVREN_TENSOR_FLOAT32, 2)}},
        {QAVREN_BOX_WITH_NMS_LIMIT,
         {In(QAVREN_TENSOR_FLOAT32, 2), In(QAVREN_TENSOR_FLOAT32, 2), In(QAVREN_TENSOR_INT32, 1),
          Float(0), Int(-1), Int(0), Float(0.5), Float(1), Float(0), Out(QAVREN_TENSOR_FLOAT32, 1),
          Out(QAVREN_TENSOR_FLOAT32, 2), Out(QAVREN_TENSOR_INT32, 1), Out(QAVREN_TENSOR_INT32, 1)}},
        {QAVREN_ELU, {In(), Float(1), Out()}},
        {QAVREN_FILL, {Ints(2), Float(1), Out()}},
        {QAVREN_CAST, {In(), Out(QAVREN_TENSOR_INT32)}},
        {QAVREN_QUANTIZE, {In(), Out(QAVREN_TENSOR_QUANT8_ASYMM)}},
        {QAVREN_DEQUANTIZE, {In(QAVREN_TENSOR_QUANT8_ASYMM), Out()}},
        {QAVREN_LOGISTIC, {In(), Out()}},
        {QAVREN_HARD_SWISH, {In(), Out()}},
    };
    // The reference stays valid after the call because the table has static storage.
    return kTemplates;
}

}  // namespace qavren::fuzz
