/*
 * Rewrites binary element-wise layers into forms that a KRIX target takes, as part of
 * LegalizerBase. The visitor for add, mul, max, min, sub and rsub tries a fixed sequence of
 * rewrites and stops at the first that applies; division has a rewrite of its own, into a
 * multiplication by reciprocals. A rewrite returns true once it has built replacement layers
 * through MakeBuilder, and false when it leaves the layer alone. Replacement layers are visited
 * again, so one rewrite need only bring a layer a step closer: larger operand first, then a
 * channel-wise form, then a broadcast spelled out with splits, concats or a convolution.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/legalize/LegalizerBase.h"
#include "qavren/proprietary/krix/target/LayerUtilities.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Utils.h"
#include "qavren/qir/print/Printing.h"

namespace qavren::krix {

using qir::DataType;
using qir::Dimensions;

namespace {

/// What a binary element-wise class becomes with its inputs swapped, and against a per-channel
/// operand.
template <typename T>
struct Forms;

// The templates below name their replacement classes only through Forms, so an element-wise class
// without a specialisation, such as division, does not compile in them. A commutative operation is
// its own swapped form.
template <>
struct Forms<qir::ElementWiseAddLayer> {
    using Swapped = qir::ElementWiseAddLayer;
    using ChannelWise = qir::ChannelWiseAddLayer;
};

template <>
struct Forms<qir::ElementWiseMulLayer> {
    using Swapped = qir::ElementWiseMulLayer;
    using ChannelWise = qir::ChannelWiseMulLayer;
};

// Subtraction changes class when its inputs trade places: Sub(7, 2) and RSub(2, 7) are both 5. The
// channel-wise form keeps the input order and so keeps the direction.
template <>
struct Forms<qir::ElementWiseSubLayer> {
    using Swapped = qir::ElementWiseRSubLayer;
    using ChannelWise = qir::ChannelWiseSubLayer;
};

template <>
struct Forms<qir::ElementWiseRSubLayer> {
    using Swapped = qir::ElementWiseSubLayer;
    using ChannelWise = qir::ChannelWiseRSubLayer;
};

template <>
struct Forms<qir::ElementWiseMaxLayer> {
    using Swapped = qir::ElementWiseMaxLayer;
    using ChannelWise = qir::ChannelWiseMaxLayer;
};

template <>
struct Forms<qir::ElementWiseMinLayer> {
    using Swapped = qir::ElementWiseMinLayer;
    using ChannelWise = qir::ChannelWiseMinLayer;
};

const Dimensions& DimensionsOf(const qir::Tensor* tensor) {
    return tensor->GetShape().GetDimensions();
}

const qir::Shape& OutputOf(const qir::Layer& layer) {
    return layer.GetResult(0)->GetShape();
}

[[noreturn]] void UnsupportedType(DataType type) {
    QAVREN_LOG(FATAL) << "Unsupported data type : " << type;
    // Keeps the promise of [[noreturn]] whatever the log statement does.
    std::abort();
}

/// The data type bytes that the reciprocal and negation rules compute.
constexpr uint8_t kSymInt8 = DataType(DataType::Int8, true, false).GetValue();
constexpr uint8_t kSymInt16 = DataType(DataType::Int16, true, false).GetValue();
constexpr uint8_t kAsymInt8 = DataType(DataType::Int8, true, true).GetValue();
constexpr uint8_t kAsymUInt8 = DataType(DataType::UInt8, true, true).GetValue();
constexpr uint8_t kFloat16 = DataType(DataType::Float16).GetValue();
constexpr uint8_t kFloat32 = DataType(DataType::Float32).GetValue();
// The rules below switch on the whole type byte, so a change in how DataType packs its kind and
// flags stops the build here instead of sending types to the wrong case.
static_assert(kSymInt8 == 139 && kSymInt16 == 141 && kAsymInt8 == 203 && kAsymUInt8 == 213);

/// Calls `run(T{})` with the element type of a quantised 8- or 16-bit type byte; false when the
/// byte names another type.
template <typename F>
bool ForQuantisedElement(uint8_t type, F run) {
    // The whole byte has to match, flags included: an Int16 with the asymmetric flag, for
    // instance, lands in the default case and the caller leaves the layer as it is.
    switch (type) {
        case kSymInt8:
        case kAsymInt8:
            run(int8_t{});
            return true;
        case kSymInt16:
            run(int16_t{});
            return true;
        case kAsymUInt8:
            run(uint8_t{});
            return true;
        default:
            return false;
    }
}

/// The same for Float16 and Float32.
template <typename F>
bool ForFloatElement(uint8_t type, F run) {
    switch (type) {
        case kFloat16:
            run(Float16{});
            return true;
        case kFloat32:
            run(float{});
            return true;
        default:
            return false;
    }
}

/// A new constant of `shape`, each element `transform` of the same element of `source`.
template <typename T, typename F>
qir::Constant* Transformed(const qir::Context& context, const qir::Shape& shape,
                           const qir::Constant& source, F transform) {
    const ArrayRef<T> elements = source.GetData<T>();
    // The count comes from the source, so `shape` must describe the same number of elements. An
    // empty source still asks the allocator for one element, never for zero.
    T* const data = context.GetAllocator().allocate<T>(std::max<size_t>(elements.size(), 1));
    std::transform(elements.begin(), elements.end(), data, transform);
    return qir::Constant::Create(context, shape, data);
}

/// The element of T nearest a real number; NaN and beyond the range saturate.
template <typename T>
T Saturate(double value) {
    const double lowest = static_cast<double>(std::numeric_limits<T>::lowest());
    const double highest = static_cast<double>(std::numeric_limits<T>::max());
    // NaN becomes 0 here because clamp cannot bring it into range and converting it to an integer
    // is undefined. Infinities need no such case, since clamp moves them to an end of the range.
    if (std::isnan(value)) {
        return T{0};
    }
    // The cast drops any fraction, so a caller rounds first, as QuantisedReciprocal does.
    return static_cast<T>(std::clamp(value, lowest, highest));
}

/// The stored reciprocal of every stored element of a quantised divisor, in the divisor's own
/// scale and zero point. An element at the zero point, whose real value 0 has no reciprocal,
/// takes the largest element; reciprocals beyond the range saturate.
template <typename T>
qir::Constant* QuantisedReciprocal(const qir::Context& context, const qir::Constant& divisor) {
    const qir::Shape& shape = divisor.GetShape();
    const double scale = shape.GetQuantParams().GetScale();
    const double zeroPoint = shape.GetQuantParams().GetOffset();
    return Transformed<T>(context, shape, divisor, [&](T stored) {
        // With scale 0.5 and zero point 0, a stored 4 is the real 2; its reciprocal 0.5 is stored
        // as 0.5 / 0.5 = 1. With scale 0.05, a stored 1 gives 20, which would be stored as 400 and
        // saturates to 127 for int8_t.
        const double real = scale * (static_cast<double>(stored) - zeroPoint);
        if (real == 0) {
            return std::numeric_limits<T>::max();
        }
        return Saturate<T>(zeroPoint + std::round(1.0 / real / scale));
    });
}

}  // namespace

// The order matters. The swap comes first because the channel-wise and split steps expect or
// profit from the larger operand in front. Subtraction of a constant is turned into an addition
// before TryLegalizeXYBroadcast, which on KRIX 1.5 and 1.7 would refuse a subtraction but takes
// the addition's constant coefficients. Spelling out the broadcast is the last resort, as it adds
// the most layers.
template <typename T>
void LegalizerBase::VisitElementWise(const T& layer) {
    if (TrySwapInputsForBroadcast(layer)) {
        return;
    }
    if constexpr (std::is_same_v<T, qir::ElementWiseSubLayer>) {
        if (TryLegalizeSubToBnAdd(layer)) {
            return;
        }
    } else if constexpr (std::is_same_v<T, qir::ElementWiseRSubLayer>) {
        if (TryLegalizeRSubToBnAdd(layer)) {
            return;
        }
    }
    if (TryLegalizeXYBroadcast(layer) || TrySwapInputsForConvElwFuse(layer)) {
        return;
    }
    TryLegalizeElwBroadcast(layer);
}

void LegalizerBase::VisitElementWiseAddLayer(const qir::ElementWiseAddLayer& layer) {
    VisitElementWise(layer);
}

void LegalizerBase::VisitElementWiseMulLayer(const qir::ElementWiseMulLayer& layer) {
    VisitElementWise(layer);
}

void LegalizerBase::VisitElementWiseMaxLayer(const qir::ElementWiseMaxLayer& layer) {
    VisitElementWise(layer);
}

void LegalizerBase::VisitElementWiseMinLayer(const qir::ElementWiseMinLayer& layer) {
    VisitElementWise(layer);
}

void LegalizerBase::VisitElementWiseSubLayer(const qir::ElementWiseSubLayer& layer) {
    VisitElementWise(layer);
}

void LegalizerBase::VisitElementWiseRSubLayer(const qir::ElementWiseRSubLayer& layer) {
    VisitElementWise(layer);
}

void LegalizerBase::VisitElementWiseDivLayer(const qir::ElementWiseDivLayer& layer) {
    TryLegalizeElementWiseDiv(layer);
}

// Only a strictly larger second operand triggers the swap, so the new layer, with the larger one
// first, does not match again and the rewriting ends. Operands of equal dimensions keep their
// order.
template <typename T>
bool LegalizerBase::TrySwapInputsForBroadcast(const T& layer) {
    // Afterwards the larger operand comes first.
    if (!DimensionsOf(layer.GetInput2())
             .IsStrictlyBroadcastedFrom(DimensionsOf(layer.GetInput1()))) {
        return false;
    }
    MakeBuilder().Create<typename Forms<T>::Swapped>(OutputOf(layer), layer.GetInput2(),
                                                     layer.GetInput1());
    return true;
}

// Replaces the layer by its channel-wise form when the second operand holds one coefficient per
// channel. Only the second operand is considered, which is why TrySwapInputsForBroadcast has to
// run before.
template <typename T>
bool LegalizerBase::TryLegalizeXYBroadcast(const T& layer) {
    qir::Tensor* const input1 = layer.GetInput1();
    qir::Tensor* const input2 = layer.GetInput2();
    if (!qir::IsChannelWise(input1, input2)) {
        return false;
    }
    // KRIX 1.5 and 1.7 take only additions and multiplications by constant coefficients.
    constexpr bool kAddOrMul =
        std::is_same_v<T, qir::ElementWiseAddLayer> || std::is_same_v<T, qir::ElementWiseMulLayer>;
    const bool constantCoefficients = qir::isa<qir::Constant>(input2) && kAddOrMul;
    // Newer targets skip this test and take all six operations, with coefficients that may also be
    // computed at run time.
    if (mKind <= compiler::TargetId::KRIX_1_7 && !constantCoefficients) {
        return false;
    }
    MakeBuilder().Create<typename Forms<T>::ChannelWise>(OutputOf(layer), input1, input2);
    return true;
}

// ShouldSwapInputsForConvElwFuse must answer false for the layer created here. New layers are
// visited again, so a second true would swap the inputs back and forth without end.
template <typename T>
bool LegalizerBase::TrySwapInputsForConvElwFuse(const T& layer) {
    if (mKind < compiler::TargetId::KRIX_3_0 || !ShouldSwapInputsForConvElwFuse(layer)) {
        return false;
    }
    MakeBuilder().Create<typename Forms<T>::Swapped>(OutputOf(layer), layer.GetInput2(),
                                                     layer.GetInput1());
    return true;
}

bool LegalizerBase::TryLegalizeSubToBnAdd(const qir::ElementWiseSubLayer& layer) {
    return LegalizeSubToBnAddImpl(OutputOf(layer), layer.GetInput1(), layer.GetInput2());
}

// RSub(x, y) is y - x, so the inputs are handed over in reverse and the constant must be the first
// one. If the other operand is strictly larger, the swap step has already made the layer a Sub.
bool LegalizerBase::TryLegalizeRSubToBnAdd(const qir::ElementWiseRSubLayer& layer) {
    return LegalizeSubToBnAddImpl(OutputOf(layer), layer.GetInput2(), layer.GetInput1());
}

// Rewrites a - b as a + (-b) when b is a constant with one value per channel: subtracting {2, -3}
// becomes adding {-2, 3}. The output must be floating point, because the stored values are negated
// directly, without regard to a scale or zero point.
bool LegalizerBase::LegalizeSubToBnAddImpl(const qir::Shape& output, qir::Tensor* a,
                                           qir::Tensor* b) {
    const auto* constant = qir::dyn_cast<qir::Constant>(b);
    if (!IsFloatingKind(output.GetDataType()) || constant == nullptr || !qir::IsChannelWise(a, b)) {
        return false;
    }
    const qir::Shape& shape = constant->GetShape();
    qir::Constant* negated = nullptr;
    const bool known = ForFloatElement(shape.GetDataType().GetValue(), [&](auto element) {
        using E = decltype(element);
        negated = Transformed<E>(*mContext, shape, *constant, [](E value) {
            return static_cast<E>(-static_cast<float>(value));
        });
    });
    // Constants are no data inputs, so no capability table keeps other types away: such a
    // subtraction stays as it is.
    if (!known) {
        return false;
    }
    MakeBuilder().CreateChannelWiseAdd(output, a, negated);
    return true;
}

// Makes a broadcast explicit for targets that do not perform it themselves. Splitting the larger
// operand is tried first; otherwise the smaller one is enlarged, and the operation is created
// again with its operands in the same order, so that a subtraction keeps its direction.
template <typename T>
bool LegalizerBase::TryLegalizeElwBroadcast(const T& layer) {
    qir::Tensor* const input1 = layer.GetInput1();
    qir::Tensor* const input2 = layer.GetInput2();
    const Dimensions& dims1 = DimensionsOf(input1);
    const Dimensions& dims2 = DimensionsOf(input2);
    if (dims1 == dims2) {
        return false;
    }
    // KRIX 3.0 broadcasts over N and over C itself.
    if (mKind >= compiler::TargetId::KRIX_3_0 &&
        (IsNBroadcast(dims1, dims2) || IsCBroadcast(dims1, dims2))) {
        return false;
    }
    if (TryLegalizeElwBroadcastBySplit(layer)) {
        return true;
    }
    // One axis at a time: the new layer is visited again for the next.
    if (const auto factors = dims1.IsBroadcastedFrom(dims2)) {
        qir::Tensor* const broadcast = BroadcastByConcat(input2, *factors, dims1);
        if (broadcast != nullptr) {
            MakeBuilder().Create<T>(OutputOf(layer), input1, broadcast);
        }
        // A null result means that the operands differ in rank but no axis has to grow, so the
        // layer stays as it is.
        return broadcast != nullptr;
    }
    if (const auto factors = dims2.IsBroadcastedFrom(dims1)) {
        qir::Tensor* const broadcast = BroadcastByConcat(input1, *factors, dims2);
        if (broadcast != nullptr) {
            MakeBuilder().Create<T>(OutputOf(layer), broadcast, input2);
        }
        return broadcast != nullptr;
    }
    // Reached when neither operand can be broadcast to the other, as with {1, 4, 1, 8} and {1, 1,
    // 4, 8}, where each would have to grow along a different axis.
    QAVREN_LOG(FATAL) << "Dimensions are not compatible: input1" << dims1 << " input2" << dims2;
    std::abort();
}

// Cuts the larger operand into slices of extent 1 along the broadcast axis, applies the operation
// to each slice and the small operand, and concatenates the results. For {1, 4, 8, 16} and {1, 1,
// 8, 16} this gives four operations on {1, 1, 8, 16}. No slice needs broadcasting any more.
template <typename T>
bool LegalizerBase::TryLegalizeElwBroadcastBySplit(const T& layer) {
    qir::Tensor* const input1 = layer.GetInput1();
    qir::Tensor* const input2 = layer.GetInput2();
    // If neither operand is a broadcast of the other, this takes the second as the larger one, and
    // the strict test below then turns the layer down.
    const bool bigFirst = DimensionsOf(input1).IsBroadcastedFrom(DimensionsOf(input2)).has_value();
    qir::Tensor* const big = bigFirst ? input1 : input2;
    qir::Tensor* const small = bigFirst ? input2 : input1;
    // A constant is left to BroadcastByConcat, which can fill a one-element constant to full size
    // without adding a layer.
    if (qir::isa<qir::Constant>(small)) {
        return false;
    }
    const auto factors = DimensionsOf(big).IsStrictlyBroadcastedFrom(DimensionsOf(small));
    // Exactly one axis may grow, and not the last one. Two growing axes, such as factors {1, 8, 8,
    // 1}, are first reduced by BroadcastByConcat, one per visit.
    if (!factors || factors->back() != 1 ||
        std::ranges::count_if(*factors, [](uint32_t factor) { return factor != 1; }) != 1) {
        return false;
    }
    const auto axisIt = std::ranges::find_if(*factors, [](uint32_t factor) { return factor != 1; });
    if (axisIt == factors->end()) {
        QAVREN_LOG(FATAL) << "Unknown split axis when legalizing elementwise broadcast";
        std::abort();
    }
    const auto axis = static_cast<size_t>(axisIt - factors->begin());
    const uint32_t count = *axisIt;

    // The builder is made after the last refusal, so a false result leaves nothing behind.
    qir::LayerBuilder builder = MakeBuilder();
    Dimensions pieceDims = DimensionsOf(big);
    std::vector<uint32_t> extents(pieceDims.begin(), pieceDims.end());
    extents[axis] = 1;
    const qir::Shape pieceShape = qir::ShapeBuilder(big->GetShape()).SetDimensions(extents);
    const std::vector<qir::Shape> pieceShapes(count, pieceShape);
    qir::SplitLayer* const split =
        qir::SplitLayer::Create(*mContext, pieceShapes, big, static_cast<int32_t>(axis), true);
    builder.InsertImpl(split);

    std::vector<uint32_t> outputExtents(OutputOf(layer).GetDimensions().begin(),
                                        OutputOf(layer).GetDimensions().end());
    outputExtents[axis] = 1;
    // The parts take their element type and quantisation from the layer's output, not from the
    // operand that was split, so that the concat can join them unchanged.
    const qir::Shape partShape = qir::ShapeBuilder(OutputOf(layer)).SetDimensions(outputExtents);
    std::vector<qir::Tensor*> parts;
    for (uint32_t index = 0; index < count; ++index) {
        qir::Tensor* const piece = split->GetResult(index);
        // The slice takes the place of the operand it was cut from, which keeps Sub and RSub
        // correct.
        T* const part = bigFirst ? builder.Create<T>(partShape, piece, small)
                                 : builder.Create<T>(partShape, small, piece);
        parts.push_back(part->GetResult(0));
    }
    builder.InsertImpl(
        qir::ConcatLayer::Create(*mContext, OutputOf(layer), parts, static_cast<int32_t>(axis)));
    return true;
}

// Enlarges a tensor towards `target` along a single axis and leaves the others to later visits;
// null when no factor exceeds 1. The last axis goes first, then the others from right to left:
// factors {1, 8, 8, 16} grow the last axis to 16 in this call and nothing else. A one-element
// constant is the exception, as it is filled to the whole target at once.
qir::Tensor* LegalizerBase::BroadcastByConcat(qir::Tensor* tensor,
                                              const Dimensions::BroadcastFactors& factors,
                                              const Dimensions& target) {
    if (const auto* constant = qir::dyn_cast<qir::Constant>(tensor)) {
        if (DimensionsOf(constant) == target) {
            return tensor;
        }
        if (DimensionsOf(constant).GetSize() == 1) {
            qir::Shape spread = constant->GetShape();
            spread.SetDimensions(target);
            // When no filled constant comes back, the code goes on and broadcasts the constant
            // with layers like any other tensor.
            if (qir::Constant* filled = qir::Constant::Create(*mContext, spread, *constant)) {
                return filled;
            }
        }
    }
    if (std::ranges::all_of(factors, [](uint32_t factor) { return factor == 1; })) {
        return nullptr;
    }
    qir::LayerBuilder builder = MakeBuilder();
    const size_t rank = factors.size();
    // The factors are indexed by the target's axes, so a tensor of lower rank is first reshaped to
    // make its axis numbers agree with them.
    if (tensor->GetShape().GetRank() != rank) {
        tensor =
            builder
                .CreateReshape(qir::ShapeBuilder(tensor->GetShape()).TryNormalizeToND(rank), tensor)
                ->GetResult(0);
    }
    const uint32_t channels = factors.back();
    if (channels == 1) {
        // Starts at rank - 2, since the last axis has factor 1 here. A factor above 1 must turn
        // up, as all-ones factors have already returned null.
        for (size_t axis = rank - 1; axis-- > 0;) {
            if (factors[axis] > 1) {
                return ConcatByDoubling(tensor, static_cast<int32_t>(axis), factors[axis]);
            }
        }
        QAVREN_LOG(FATAL) << "No need to broadcast";
        std::abort();
    }
    const qir::Shape& shape = tensor->GetShape();
    if (rank == 4 && shape.GetDimensions().GetSize() == 1) {
        // A single value spread over the channels by a 1x1 convolution with filter elements 1.
        qir::Shape filterShape(shape.GetDataType(), {channels, 1, 1, 1});
        float element = 1.0f;
        if (shape.GetDataType().IsQuantized()) {
            filterShape.SetQuantParams(qir::QuantParams({0.5f}, {0}));
        } else if (!IsFloatingKind(shape.GetDataType())) {
            UnsupportedType(shape.GetDataType());
        }
        qir::Constant* const filter = qir::Constant::Create(*mContext, filterShape, element);
        // Without a bias: the builder gives the convolution the zero bias that the IR requires.
        return builder
            .CreateConv2D(qir::ShapeBuilder(shape).SetDimensions({1, 1, 1, channels}), tensor,
                          filter, builder.GetInvalid(), NNSize{1, 1}, NNPadding{}, NNSize{1, 1})
            ->GetResult(0);
    }
    // For the remaining tensors, such as {1, 8, 8, 1} spread over 16 channels, copies are joined
    // along the last axis.
    return ConcatByDoubling(tensor, static_cast<int32_t>(rank - 1), channels);
}

// Repeats a tensor `count` times with few concats, by the binary digits of the count. For 6,
// binary 110, it builds 1x, 2x and 4x pieces and joins 2x and 4x: three concats in all. For a
// power of two, the last piece is already the answer. The count must be at least 1, as 0 selects
// no piece.
qir::Tensor* LegalizerBase::ConcatByDoubling(qir::Tensor* tensor, int32_t axis, uint32_t count) {
    std::vector<qir::Tensor*> pieces{tensor};
    for (uint32_t bit = 1; bit < std::bit_width(count); ++bit) {
        pieces.push_back(Concat({pieces.back(), pieces.back()}, axis));
    }
    std::vector<qir::Tensor*> chosen;
    for (size_t bit = 0; bit < pieces.size(); ++bit) {
        if ((count >> bit) & 1U) {
            chosen.push_back(pieces[bit]);
        }
    }
    return chosen.size() == 1 ? chosen.front() : Concat(chosen, axis);
}

// Joins tensors that agree in all extents but the one along `axis`, which is summed: two of {1, 4,
// 8, 16} along axis 1 give {1, 8, 8, 16}. Element type and quantisation are taken from the first
// tensor, and the list must not be empty.
qir::Tensor* LegalizerBase::Concat(ArrayRef<qir::Tensor*> tensors, int32_t axis) {
    qir::Shape shape = tensors.front()->GetShape();
    Dimensions dims = shape.GetDimensions();
    std::vector<uint32_t> extents(dims.begin(), dims.end());
    extents[static_cast<size_t>(axis)] = 0;
    for (const qir::Tensor* tensor : tensors) {
        extents[static_cast<size_t>(axis)] += DimensionsOf(tensor).GetDims()[axis];
    }
    shape.SetDimensions(Dimensions(extents));
    qir::ConcatLayer* const concat = qir::ConcatLayer::Create(*mContext, shape, tensors, axis);
    MakeBuilder().InsertImpl(concat);
    return concat->GetResult(0);
}

// Computes x / d as x * (1 / d). Reciprocals of a constant divisor are worked out now; for any
// other divisor a Recip layer computes them, and it alone is enough when the dividend is 1
// throughout.
bool LegalizerBase::TryLegalizeElementWiseDiv(const qir::ElementWiseDivLayer& layer) {
    qir::Tensor* const dividend = layer.GetInput1();
    qir::Tensor* const divisor = layer.GetInput2();
    const qir::Shape& output = OutputOf(layer);
    const qir::Shape reciprocalShape =
        qir::ShapeBuilder(output).SetDimensions(DimensionsOf(divisor).GetDims());
    qir::LayerBuilder builder = MakeBuilder();
    if (const auto* constant = qir::dyn_cast<qir::Constant>(divisor)) {
        // The reciprocals keep the divisor's own type and quantisation, in which they are
        // computed.
        const qir::Shape& shape = constant->GetShape();
        const uint8_t type = shape.GetDataType().GetValue();
        qir::Constant* reciprocal = nullptr;
        const bool known =
            ForFloatElement(type,
                            [&](auto element) {
                                using E = decltype(element);
                                reciprocal =
                                    Transformed<E>(*mContext, shape, *constant, [](E value) {
                                        // A zero in a float divisor becomes infinity, and the
                                        // product then agrees with the division: 3 / 0 and 3 *
                                        // infinity are both infinite, 0 / 0 and 0 * infinity both
                                        // NaN.
                                        return static_cast<E>(1.0f / static_cast<float>(value));
                                    });
                            }) ||
            ForQuantisedElement(type, [&](auto element) {
                reciprocal = QuantisedReciprocal<decltype(element)>(*mContext, *constant);
            });
        // A divisor of another type stays a division, as no capability table keeps constants
        // of other types away.
        if (!known) {
            return false;
        }
        builder.CreateElementWiseMul(output, dividend, reciprocal);
        return true;
    }
    // The Recip layer has the divisor's dimensions, so it can replace the division only if the
    // ones do not enlarge the output. Ones of {1, 8, 8, 16} over a divisor of {1, 1, 1, 16} still
    // need the multiplication.
    const auto* one = qir::dyn_cast<qir::Constant>(dividend);
    if (one != nullptr && DimensionsOf(divisor).IsBroadcastedFrom(DimensionsOf(one)) &&
        IsValue(*one, 1.0f)) {
        builder.CreateRecip(reciprocalShape, divisor);
        return true;
    }
    qir::Tensor* const reciprocal = builder.CreateRecip(reciprocalShape, divisor)->GetResult(0);
    builder.CreateElementWiseMul(output, dividend, reciprocal);
    return true;
}

// Tells whether all elements of a constant equal a real value, within a small absolute tolerance
// for floating types. Types that neither helper knows give false, which merely costs the caller
// its shortcut.
bool LegalizerBase::IsValue(const qir::Constant& constant, float value) {
    const qir::Shape& shape = constant.GetShape();
    const uint8_t type = shape.GetDataType().GetValue();
    bool equal = false;
    const bool floating = ForFloatElement(type, [&](auto element) {
        using E = decltype(element);
        constexpr float kEpsilon = 1.1920929e-7f;
        equal = std::ranges::all_of(constant.GetData<E>(), [&](E stored) {
            return std::abs(static_cast<float>(stored) - value) <= kEpsilon;
        });
    });
    if (floating) {
        return equal;
    }
    ForQuantisedElement(type, [&](auto element) {
        using E = decltype(element);
        // The real value is converted to its stored form once: with scale 0.5 and zero point 3,
        // the value 1 is stored as 3 + 2 = 5. If that lies outside the element type's range, no
        // element can match.
        const float expected = static_cast<float>(shape.GetQuantParams().GetOffset()) +
                               std::round(value / shape.GetQuantParams().GetScale());
        equal = std::ranges::all_of(constant.GetData<E>(), [&](E stored) {
            return static_cast<float>(stored) == expected;
        });
    });
    return equal;
}

}  // namespace qavren::krix
