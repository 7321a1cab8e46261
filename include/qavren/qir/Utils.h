#pragma once

// Tests and small computations over tensors, constants and layers that passes and backends share.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "qavren/common/Logging.h"
#include "qavren/common/SmallVector.h"
#include "qavren/common/StaticString.h"
#include "qavren/qir/Attribute.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/Layer.h"
#include "qavren/qir/Shape.h"
#include "qavren/qir/Tensor.h"

namespace freezer {
template <typename T>
struct Reflection;
}

namespace qavren::qir {

class ConvolutionBase;
class OutputLayer;
class Pool2DBase;
class Pool3DBase;
class StridedSliceLayer;

/// Whether `operand` holds one value for each channel of `input`, the last extent, with any
/// outer extents 1; a single value counts too. Never for a dynamic channel extent of the input
/// or a dynamic extent of the operand.
bool IsChannelWise(const Tensor* input, const Tensor* operand);

/// Both the multiplier and the addend are channel-wise for `input`.
bool IsChannelWiseMulAdd(const Tensor* input, const Tensor* multiplier, const Tensor* addend);

/// One element, or every element's bytes equal to the first's.
bool IsUniformConstant(const Constant* constant);

/// The users of `tensor` that are output layers, in the order of its use list.
SmallVector<OutputLayer*, 4> GetOutputs(const Tensor* tensor);

/// Extent 0 is 1; the shape must have one.
bool IsBatch1(const Shape& shape);

/// The N extents of both shapes, normalised to rank 4, are fixed and equal.
bool HasSameBatch(const Shape& a, const Shape& b);

/// An average, maximum or minimum pool that leaves its input as it is: equal shapes, a filter
/// and a stride of 1. Padding is not looked at; L2 and reciprocal pools are never redundant.
bool IsRedundantPool(const Pool2DBase& pool2D);
bool IsRedundantPool(const Pool3DBase& pool3D);

/// The class name of a kind, such as "Conv2DLayer".
std::string_view GetLayerKindName(Layer::Kind kind);

/// The TFLite padding code: 1 (VALID) when all four sides are 0, else 0 (SAME).
int32_t ConvertPadding(uint32_t top, uint32_t right, uint32_t bottom, uint32_t left);

/// Whether some element of the constant is not zero.
bool HasNonZeroData(const Constant* constant);

/// Whether some of `count` elements of `dataType` at `data` is not zero. Integers compare by
/// their bytes; floating-point elements by value, so -0.0 is zero and NaN is not. Fatal for
/// Boolean, Raw, BFloat16, DLFloat16 and Invalid.
bool HasNonZeroData(DataType dataType, const void* data, uint64_t count);

/// A new Int32 constant of the axes of the Int32 constant `axes` moved down by `offset`: a value
/// v becomes v - offset when it is not negative; a value that repeats an earlier moved one is
/// dropped; a kept negative value has `rank` added.
Constant* ConvertAxis(const Context& context, const Constant* axes, int32_t offset, uint32_t rank);

/// `bias` unless it is null or the invalid placeholder; else a zero constant with one element
/// per output channel (the last extent of `outputShape`). For a quantised input and filter the
/// zero bias is symmetric quantised Int32 with the input's scale times each filter scale.
Tensor* CreateDummyBiasIfNeeded(const Context& context, const Shape& outputShape,
                                const Tensor* input, const Tensor* filter, Tensor* bias);

/// The implied end of each dimension of a strided slice: begin + stride x output extent, in Int32
/// arithmetic that wraps. A constant of the begin operand's shape.
Constant* GetStridedSliceEnd(const Context& context, const StridedSliceLayer& stridedSlice);

/// Whether `predicate(weightScale, biasScale)` holds for every pair that the two quantisations
/// make: channel by channel when both are per channel, else each channel of the one against the
/// single scale of the other, else the single scales. Per-channel scales that do not pair up,
/// the bias having fewer than the weight, fail.
template <typename Predicate>
bool CheckScales(const Shape& weightShape, const Shape& biasShape, Predicate predicate) {
    const ArrayRef<float> weights = weightShape.GetQuantParams().GetScales();
    const ArrayRef<float> biases = biasShape.GetQuantParams().GetScales();
    const bool perChannelWeight = weightShape.IsPerChannelQuant();
    const bool perChannelBias = biasShape.IsPerChannelQuant();
    if (perChannelWeight && perChannelBias && biases.size() < weights.size()) {
        return false;
    }
    const size_t count = perChannelWeight ? weights.size() : perChannelBias ? biases.size() : 1;
    for (size_t index = 0; index < count; ++index) {
        const float weight = weights[perChannelWeight ? index : 0];
        const float bias = biases[perChannelBias ? index : 0];
        if (!predicate(weight, bias)) {
            return false;
        }
    }
    return true;
}

/// Whether each bias scale equals the input scale times its weight scale, within five float
/// epsilons relative, or absolutely below the least normal float.
bool IsConvBiasScaleAlmostEqual(const ConvolutionBase& convolution);

/// Whether a constant bias may take the scales input scale x weight scale: each one differs from
/// that by at most 0.02 output scales.
bool CanLegalizeConvBiasScale(const ConvolutionBase& convolution);

/// The real multiplier a x b / c as fraction and exponent: fraction x 2^exponent, the fraction
/// in [0.5, 1); (0.0, 0) for 0. The tensor and index are not used.
std::pair<double, int> GenerateUnroundedMultiplier(float a, float b, double c, const Tensor* tensor,
                                                   uint32_t index);

/// The multiplier a x b / c in fixed point: a 32-bit multiplier (the fraction in Q31) and the
/// number of right shifts that follow the multiplication; (0, 0) for 0. Fatal for a multiplier
/// that is not finite.
std::pair<int32_t, int32_t> GenerateMultiplier(float a, float b, double c, const Tensor* tensor,
                                               uint32_t index);

/// Turns extents of a rank other than 4 into rank 4.
using DimensionsNormalizer = Dimensions (*)(const Dimensions&);

/// The shape of `tensor` at rank 4: for an input or a constant, extents through `normalizer`;
/// for a layer result, what GetNormalizedShapeVisitor finds on its layer, which is its shape
/// through Shape::NormalizeTo4D; else the shape itself.
std::optional<Shape> TryGetNormalizedShape(const Tensor* tensor, DimensionsNormalizer normalizer);

/// Bytes read and written per tensor, for estimates of bandwidth. Tensors are named by id.
class TransferSizeMap {
public:
    struct Transfer {
        uint64_t read = 0;
        uint64_t write = 0;
    };

    void AddReadSize(uint64_t id, uint64_t bytes) { mTransferTable[id].read += bytes; }
    void AddWriteSize(uint64_t id, uint64_t bytes) { mTransferTable[id].write += bytes; }

    /// 0 for a tensor never added.
    uint64_t GetReadSize(uint64_t id) const { return Find(id).read; }
    uint64_t GetWriteSize(uint64_t id) const { return Find(id).write; }
    uint64_t GetAccessSize(uint64_t id) const { return GetReadSize(id) + GetWriteSize(id); }

private:
    friend struct freezer::Reflection<TransferSizeMap>;

    Transfer Find(uint64_t id) const {
        const auto entry = mTransferTable.find(id);
        return entry != mTransferTable.end() ? entry->second : Transfer();
    }

    std::unordered_map<uint64_t, Transfer> mTransferTable;
};

/// The value under `id` that every top-level layer of `graph` carrying it agrees on. No value
/// when none carries it; when one carries an attribute of another class, or when they disagree,
/// a WARNING record and no value.
template <typename T, typename Attr>
std::optional<T> GetAttributeIfConsistent(const Graph& graph, Identifier id) {
    std::unordered_set<T> values;
    for (const Layer& layer : graph) {
        const auto* const attribute = layer.GetAttr(id);
        if (attribute == nullptr) {
            continue;
        }
        if (!Attr::classof(attribute)) {
            QAVREN_LOG(WARNING) << "Failed to assert " << id.GetText() << " to be a "
                                << util::GetTypeName<Attr>().view();
            return std::nullopt;
        }
        values.insert(static_cast<T>(static_cast<const Attr*>(attribute)->GetValue()));
    }
    if (values.empty()) {
        return std::nullopt;
    }
    if (values.size() > 1) {
        QAVREN_LOG(WARNING) << id.GetText() << " has inconsistent values in graph";
        return std::nullopt;
    }
    return *values.begin();
}

}  // namespace qavren::qir
