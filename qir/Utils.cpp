#include "qavren/qir/Utils.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "qavren/common/Float16.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::qir {
namespace {

/// Whether some of `bytes` bytes at `data` is not zero, read in words of type Word.
template <typename Word>
bool HasNonZeroWord(const uint8_t* data, uint64_t bytes) {
    for (uint64_t offset = 0; offset < bytes; offset += sizeof(Word)) {
        Word word;
        std::memcpy(&word, data + offset, sizeof(Word));
        if (word != 0) {
            return true;
        }
    }
    return false;
}

bool HasNonZeroBytes(const void* data, uint64_t bytes) {
    const auto* const begin = static_cast<const uint8_t*>(data);
    if (bytes % 8 == 0) {
        return HasNonZeroWord<uint64_t>(begin, bytes);
    }
    if (bytes % 4 == 0) {
        return HasNonZeroWord<uint32_t>(begin, bytes);
    }
    if (bytes % 2 == 0) {
        return HasNonZeroWord<uint16_t>(begin, bytes);
    }
    return HasNonZeroWord<uint8_t>(begin, bytes);
}

/// Whether some of `count` elements of type T at `data` compares unequal to 0.
template <typename T>
bool HasNonZeroElement(const void* data, uint64_t count) {
    const auto* const bytes = static_cast<const uint8_t*>(data);
    for (uint64_t index = 0; index < count; ++index) {
        T element;
        std::memcpy(&element, bytes + index * sizeof(T), sizeof(T));
        if constexpr (std::is_same_v<T, Float16>) {
            if (static_cast<float>(element) != 0) {
                return true;
            }
        } else if (element != 0) {
            return true;
        }
    }
    return false;
}

/// A new Int32 constant of extents [values.size()] over a copy of `values` in the arena.
Constant* CreateInt32Constant(const Context& context, ArrayRef<int32_t> values) {
    int32_t* const data = context.GetAllocator().allocate<int32_t>(values.size());
    std::copy(values.begin(), values.end(), data);
    const uint32_t count = static_cast<uint32_t>(values.size());
    return Constant::Create(context, Shape(DataType::Int32, {count}, 1.0f, 0), data);
}

/// The first scale of a tensor's quantisation.
float FirstScale(const Tensor* tensor) {
    return tensor->GetShape().GetQuantParams().GetScale();
}

}  // namespace

bool IsChannelWise(const Tensor* input, const Tensor* operand) {
    const Dimensions& inputDims = input->GetShape().GetDimensions();
    const Dimensions& operandDims = operand->GetShape().GetDimensions();
    if (inputDims.GetRank() != 0 && inputDims.GetLastSize() == Dimensions::kDynamic) {
        return false;
    }
    if (operandDims.IsDynamic()) {
        return false;
    }
    const uint64_t count = operandDims.GetSize();
    if (count == 1) {
        return true;
    }
    const uint32_t channels = inputDims.GetLastSize();
    return channels == operandDims.GetLastSize() && channels == count;
}

bool IsChannelWiseMulAdd(const Tensor* input, const Tensor* multiplier, const Tensor* addend) {
    return IsChannelWise(input, multiplier) && IsChannelWise(input, addend);
}

namespace {

/// The elements of the constant's shape that its bytes hold: a constant restored from a file may
/// hold fewer.
uint64_t StoredElementCount(const Constant* constant) {
    const uint64_t count = constant->GetShape().GetDimensions().GetSize();
    const size_t size = constant->GetDataSize();
    return size == 0 ? 0 : std::min<uint64_t>(count, constant->GetRawData().size() / size);
}

}  // namespace

bool IsUniformConstant(const Constant* constant) {
    const uint64_t count = StoredElementCount(constant);
    const size_t size = constant->GetDataSize();
    const ArrayRef<uint8_t> bytes = constant->GetRawData();
    for (uint64_t index = 1; index < count; ++index) {
        if (std::memcmp(bytes.data(), bytes.data() + index * size, size) != 0) {
            return false;
        }
    }
    return true;
}

SmallVector<OutputLayer*, 4> GetOutputs(const Tensor* tensor) {
    SmallVector<OutputLayer*, 4> outputs;
    for (const Use& use : tensor->GetUses()) {
        if (auto* const output = dyn_cast<OutputLayer>(use.GetUser())) {
            outputs.push_back(output);
        }
    }
    return outputs;
}

bool IsBatch1(const Shape& shape) {
    return shape.GetDimensions()[Dimensions::N] == 1;
}

bool HasSameBatch(const Shape& a, const Shape& b) {
    const uint32_t first = Dimensions::NormalizeTo4D(a.GetDimensions())[Dimensions::N];
    const uint32_t second = Dimensions::NormalizeTo4D(b.GetDimensions())[Dimensions::N];
    return first != Dimensions::kDynamic && first == second;
}

bool IsRedundantPool(const Pool2DBase& pool2D) {
    const Layer::Kind kind = pool2D.GetKind();
    const bool isCopyingKind = kind == Layer::Kind::AvgPool2DLayer ||
                               kind == Layer::Kind::MaxPool2DLayer ||
                               kind == Layer::Kind::MinPool2DLayer;
    return isCopyingKind && pool2D.GetResult(0)->GetShape() == pool2D.GetInput()->GetShape() &&
           pool2D.mFilterShape == NNSize{1, 1} && pool2D.mStride == NNSize{1, 1};
}

bool IsRedundantPool(const Pool3DBase& pool3D) {
    const Layer::Kind kind = pool3D.GetKind();
    const bool isCopyingKind = kind == Layer::Kind::AvgPool3DLayer ||
                               kind == Layer::Kind::MaxPool3DLayer ||
                               kind == Layer::Kind::MinPool3DLayer;
    return isCopyingKind && pool3D.GetResult(0)->GetShape() == pool3D.GetInput()->GetShape() &&
           pool3D.mFilterShape == NNSize3D{1, 1, 1} && pool3D.mStride == NNSize3D{1, 1, 1};
}

std::string_view GetLayerKindName(Layer::Kind kind) {
    return LayerKindId::GetKindName(kind);
}

int32_t ConvertPadding(uint32_t top, uint32_t right, uint32_t bottom, uint32_t left) {
    return top == 0 && right == 0 && bottom == 0 && left == 0 ? 1 : 0;
}

bool HasNonZeroData(const Constant* constant) {
    const Shape& shape = constant->GetShape();
    return HasNonZeroData(shape.GetDataType(), constant->GetRawData().data(),
                          StoredElementCount(constant));
}

bool HasNonZeroData(DataType dataType, const void* data, uint64_t count) {
    switch (dataType.GetKind()) {
        case DataType::Int4:
        case DataType::Int8:
        case DataType::Int12:
        case DataType::Int16:
        case DataType::Int32:
        case DataType::Int64:
        case DataType::UInt4:
        case DataType::UInt8:
        case DataType::UInt12:
        case DataType::UInt16:
        case DataType::UInt32:
        case DataType::UInt64:
            return HasNonZeroBytes(data, count * dataType.GetSize());
        case DataType::Float32:
            return HasNonZeroElement<float>(data, count);
        case DataType::Double:
            return HasNonZeroElement<double>(data, count);
        case DataType::Float16:
            return HasNonZeroElement<Float16>(data, count);
        default:
            QAVREN_LOG(FATAL) << " Unsupported data type: " << dataType;
            std::abort();
    }
}

Constant* ConvertAxis(const Context& context, const Constant* axes, int32_t offset, uint32_t rank) {
    SmallVector<int32_t, 8> moved;
    for (const int32_t axis : axes->GetData<int32_t>()) {
        const int32_t value = axis >= 0 ? axis - offset : axis;
        if (std::find(moved.begin(), moved.end(), value) == moved.end()) {
            moved.push_back(value);
        }
    }
    for (int32_t& value : moved) {
        if (value < 0) {
            value += static_cast<int32_t>(rank);
        }
    }
    return CreateInt32Constant(context, moved);
}

Tensor* CreateDummyBiasIfNeeded(const Context& context, const Shape& outputShape,
                                const Tensor* input, const Tensor* filter, Tensor* bias) {
    if (bias != nullptr && !isa<Invalid>(bias)) {
        return bias;
    }
    const uint32_t channels = outputShape.GetDimensions().GetLastSize();
    const Shape& filterShape = filter->GetShape();
    Shape biasShape(input->GetShape().GetDataType(), {channels}, 1.0f, 0);
    if (filterShape.GetDataType().IsQuantized() && input->GetShape().GetDataType().IsQuantized()) {
        const DataType symmetricInt32(DataType::Int32, true);
        const float inputScale = FirstScale(input);
        const ArrayRef<float> filterScales = filterShape.GetQuantParams().GetScales();
        if (filterShape.IsPerChannelQuant()) {
            float* const scales = context.GetAllocator().allocate<float>(filterScales.size());
            for (size_t index = 0; index < filterScales.size(); ++index) {
                scales[index] = inputScale * filterScales[index];
            }
            biasShape = Shape(symmetricInt32, {channels},
                              QuantParams(ArrayRef<float>(scales, filterScales.size())));
        } else {
            biasShape = Shape(symmetricInt32, {channels}, inputScale * filterScales[0], 0);
        }
    }
    return Constant::Create(context, biasShape, int32_t{0});
}

Constant* GetStridedSliceEnd(const Context& context, const StridedSliceLayer& stridedSlice) {
    const auto* const begin = cast<Constant>(stridedSlice.GetOperand(1));
    const auto* const stride = cast<Constant>(stridedSlice.GetOperand(2));
    const ArrayRef<uint32_t> extents =
        stridedSlice.GetResult(0)->GetShape().GetDimensions().GetDims();
    const ArrayRef<int32_t> begins = begin->GetData<int32_t>();
    const ArrayRef<int32_t> strides = stride->GetData<int32_t>();
    QAVREN_CHECK_LE(begins.size(), strides.size());
    QAVREN_CHECK_LE(begins.size(), extents.size());
    int32_t* const ends = context.GetAllocator().allocate<int32_t>(begins.size());
    for (size_t index = 0; index < begins.size(); ++index) {
        const uint32_t end = static_cast<uint32_t>(begins[index]) +
                             static_cast<uint32_t>(strides[index]) * extents[index];
        ends[index] = static_cast<int32_t>(end);
    }
    return Constant::Create(context, begin->GetShape(), ends);
}

bool IsConvBiasScaleAlmostEqual(const ConvolutionBase& convolution) {
    constexpr float kEpsilon = 1.1920929e-07f;
    constexpr float kLeastNormal = 1.1754944e-38f;
    const float inputScale = FirstScale(convolution.GetInput());
    return CheckScales(convolution.GetFilter()->GetShape(), convolution.GetBias()->GetShape(),
                       [&](float weightScale, float biasScale) {
                           const float expected = inputScale * weightScale;
                           const float difference = std::fabs(expected - biasScale);
                           return difference < 5 * kEpsilon * std::fabs(expected + biasScale) ||
                                  difference < kLeastNormal;
                       });
}

bool CanLegalizeConvBiasScale(const ConvolutionBase& convolution) {
    if (convolution.GetConstBias() == nullptr) {
        return false;
    }
    const float inputScale = FirstScale(convolution.GetInput());
    const float outputScale = FirstScale(convolution.GetResult(0));
    return CheckScales(convolution.GetFilter()->GetShape(), convolution.GetBias()->GetShape(),
                       [&](float weightScale, float biasScale) {
                           const float drift =
                               std::fabs(biasScale - inputScale * weightScale) / outputScale;
                           return static_cast<double>(drift) <= 0.02;
                       });
}

std::pair<double, int> GenerateUnroundedMultiplier(float a, float b, double c,
                                                   const Tensor* /*tensor*/, uint32_t /*index*/) {
    const double real = static_cast<double>(a * b) / c;
    if (real == 0) {
        return {0.0, 0};
    }
    int exponent = 0;
    const double fraction = std::frexp(real, &exponent);
    return {fraction, exponent};
}

std::pair<int32_t, int32_t> GenerateMultiplier(float a, float b, double c, const Tensor* tensor,
                                               uint32_t index) {
    const auto [fraction, exponent] = GenerateUnroundedMultiplier(a, b, c, tensor, index);
    QAVREN_CHECK(std::isfinite(fraction)) << "for the multiplier " << a << " x " << b << " / " << c;
    if (fraction == 0) {
        return {0, 0};
    }
    constexpr int64_t kOne = int64_t{1} << 31;
    const int64_t quantized = std::llround(fraction * static_cast<double>(kOne));
    if (quantized == kOne) {
        return {static_cast<int32_t>(kOne / 2), -exponent - 1};
    }
    return {static_cast<int32_t>(quantized), -exponent};
}

std::optional<Shape> TryGetNormalizedShape(const Tensor* tensor, DimensionsNormalizer normalizer) {
    if (isa<Input>(tensor) || isa<Constant>(tensor)) {
        Shape shape = tensor->GetShape();
        shape.GetDimensions().Normalize(normalizer);
        return shape;
    }
    if (const auto* const result = dyn_cast<OpResult>(tensor)) {
        // What GetNormalizedShapeVisitor finds on the owner, which is the same for every kind:
        // built in place, without a visit and a copy of the visitor's shape.
        const Layer& owner = *result->GetOwner();
        return Shape::NormalizeTo4D(owner.GetResult(result->GetResultId())->GetShape());
    }
    return tensor->GetShape();
}

}  // namespace qavren::qir
