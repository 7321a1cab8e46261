// Convolutions, the transposed convolution, the fully connected layer and pooling.

#include <cmath>
#include <limits>
#include <utility>

#include "adapter/mapper/ModelMapper.h"
#include "qavren/Qavren.h"
#include "qavren/common/Logging.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::adapter {
namespace {

using enum MapResult;

// Operand type codes, compared with OperandInfo::type. The first tells explicit padding from a
// layout flag in GetConv2DConfigs, and the other two select how GetBiasOfConvOps derives the bias
// scale.
constexpr OperandType kInt32Scalar = 1;
constexpr OperandType kQuant8Asymm = 5;
constexpr OperandType kPerChannelQuant8 = 11;

/// A stride, dilation or window extent: at least 1.
MapExpected<uint32_t> AtLeastOne(std::string_view operation, std::string_view what, int32_t value) {
    // The test has to come before the cast: -1 turned into uint32_t would be 4294967295 and pass
    // for a huge stride or window.
    if (value < 1) {
        QAVREN_LOG(ERROR) << operation << ": " << what << " " << value << " is below 1";
        return kInvalid;
    }
    return static_cast<uint32_t>(value);
}

// Unlike AtLeastOne this accepts 0, since an axis may have no padding at all. Negative values are
// refused before the cast could wrap them.
MapExpected<uint32_t> NotNegative(std::string_view operation, int32_t padding) {
    if (padding < 0) {
        QAVREN_LOG(ERROR) << operation << ": padding " << padding << " is negative";
        return kInvalid;
    }
    return static_cast<uint32_t>(padding);
}

/// Head and tail padding of one axis under `scheme`, for a window of `filter` elements spread
/// by `dilation`.
MapExpected<std::pair<uint32_t, uint32_t>> SamePadding(std::string_view operation, uint32_t in,
                                                       uint32_t stride, uint32_t filter,
                                                       uint32_t dilation, int32_t scheme) {
    // Every scheme other than SAME yields zero padding. Returning here, before the extents are
    // looked at, lets such a model pass even when its input size is unknown.
    if (scheme != QAVREN_PADDING_SAME) {
        return std::pair<uint32_t, uint32_t>{0, 0};
    }
    // An extent of 0 stands for a size not known yet. SAME padding depends on that size, so the
    // result is kNotSupported rather than kInvalid: the model itself may be well formed.
    if (in == 0 || filter == 0) {
        QAVREN_LOG(INFO) << operation << ": same padding over an unknown extent";
        return kNotSupported;
    }
    // Dilation puts dilation - 1 gaps between neighbouring filter elements, so a filter of 3 with
    // dilation 2 covers (3 - 1) * 2 + 1 = 5 input elements. The cast to int64_t comes before the
    // multiplication, which could otherwise wrap in 32 bits. A filter of 0 has already been turned
    // away, so the subtraction cannot go negative.
    const int64_t effective = (static_cast<int64_t>(filter) - 1) * dilation + 1;
    int64_t head = 0;
    int64_t tail = 0;
    CalculateExplicitPadding(in, stride, effective, scheme, head, tail);
    // The results are 64-bit while NNPadding is filled from uint32_t values. Only the tail is
    // compared, so the narrowing of head below relies on head not being larger than tail.
    if (tail > std::numeric_limits<uint32_t>::max()) {
        QAVREN_LOG(ERROR) << operation << ": padding " << tail << " does not fit";
        return kInvalid;
    }
    return std::pair<uint32_t, uint32_t>{static_cast<uint32_t>(head), static_cast<uint32_t>(tail)};
}

/// Explicit padding from the inputs left, right, top and bottom.
MapExpected<NNPadding> ExplicitPadding(std::string_view operation, const OperandReader& in,
                                       size_t left) {
    QAVREN_MAP_TRY(const int32_t l, in.Int(left));
    QAVREN_MAP_TRY(const int32_t r, in.Int(left + 1));
    QAVREN_MAP_TRY(const int32_t t, in.Int(left + 2));
    QAVREN_MAP_TRY(const int32_t b, in.Int(left + 3));
    QAVREN_MAP_TRY(const uint32_t top, NotNegative(operation, t));
    QAVREN_MAP_TRY(const uint32_t right, NotNegative(operation, r));
    QAVREN_MAP_TRY(const uint32_t bottom, NotNegative(operation, b));
    QAVREN_MAP_TRY(const uint32_t leftPadding, NotNegative(operation, l));
    // The inputs arrive as left, right, top, bottom, but NNPadding is filled as top, right,
    // bottom, left. Inputs 1, 2, 3, 4 therefore become {3, 2, 4, 1}.
    return NNPadding{top, right, bottom, leftPadding};
}

/// Extents H, W and C of a rank-4 output, which must be known.
struct OutputExtents {
    uint32_t height = 0;
    uint32_t width = 0;
    uint32_t channels = 0;
};

MapExpected<OutputExtents> GetOutputExtents(std::string_view operation, const qir::Shape& shape) {
    const qir::Dimensions& dims = shape.GetDimensions();
    // The rank is checked before the H, W and C indexes are used, because those positions are
    // meant for a rank-4 shape.
    if (dims.GetRank() != 4) {
        QAVREN_LOG(ERROR) << operation << ": the output has rank " << dims.GetRank() << ", not 4";
        return kInvalid;
    }
    return OutputExtents{dims[qir::Dimensions::H], dims[qir::Dimensions::W],
                         dims[qir::Dimensions::C]};
}

/// The bias as one value per output channel.
bool IsChannelBias(const qir::Tensor* bias, uint32_t channels) {
    const qir::Dimensions& dims = bias->GetShape().GetDimensions();
    // The N index is used here for the only axis of a rank-1 shape. With 16 output channels a bias
    // of shape {16} passes, while {1, 16} fails on its rank before any extent is compared.
    return dims.GetRank() == 1 && dims[qir::Dimensions::N] == channels;
}

}  // namespace

// Works out which optional inputs are present from the input count, and in one case from an
// operand type, then reads the values at the resulting positions. Explicit padding uses four
// inputs where a scheme uses one, so everything after the padding moves by s = 3. With a scheme
// and no layout flag or dilation, a QAVREN_CONV_2D has strides at 4 and 5 and the fuse code at 6.
Expected<ModelMapper::Conv2DConfigs, MapResult> ModelMapper::GetConv2DConfigs(Indexes inputs,
                                                                              OperationType type,
                                                                              bool noLayout) const {
    const OperandReader in = Read(inputs);
    const size_t n = in.size();
    Conv2DConfigs configs;
    size_t fusePosition = 0;
    size_t s = 0;
    if (type == QAVREN_GROUPED_CONV_2D) {
        // For the grouped form the count alone decides. With 12 inputs s is 3, which puts the
        // strides at 7 and 8, the fuse code at 10 and the layout flag at 11.
        configs.isExplicitPadding = n == 12;
        s = configs.isExplicitPadding ? 3 : 0;
        fusePosition = 7 + s;
        QAVREN_MAP_TRY(configs.isNchw, IsNchwFormat(in, 8 + s));
    } else {
        // base is the input count of the scheme form including its layout flag, so the flag sits
        // at base - 1. Types other than QAVREN_CONV_2D have one more input between the strides and
        // the fuse code, hence 9 instead of 8.
        const size_t base = type == QAVREN_CONV_2D ? 8 : 9;
        // The count is ambiguous here. Ten inputs to a QAVREN_CONV_2D can be explicit padding
        // without a layout flag, or a scheme with a flag and two dilations. Input 7 settles it: it
        // is an int32 stride in the first case and the boolean flag in the second. Shorter lists
        // cannot hold explicit padding, so they skip the test.
        if (n >= base + 2) {
            QAVREN_MAP_TRY(const OperandInfo* const flag, in.Info(base - 1));
            configs.isExplicitPadding = flag->type == kInt32Scalar;
        }
        s = configs.isExplicitPadding ? 3 : 0;
        fusePosition = (type == QAVREN_CONV_2D ? 6 : 7) + s;
        // Zero means that no dilation inputs were given. It cannot clash with a real position, as
        // input 0 is the data tensor. In that case configs.dilation keeps the value it was
        // constructed with.
        size_t dilation = 0;
        if (!noLayout) {
            // The flag is optional, and without it isNchw stays as constructed. For a
            // QAVREN_CONV_2D with explicit padding base + s is 11, so the flag is input 10, and a
            // list of 13 has the dilations at 11 and 12.
            if (n >= base + s) {
                QAVREN_MAP_TRY(configs.isNchw, in.Bool(base - 1 + s));
            }
            dilation = n == base + s + 2 ? base + s : 0;
        } else {
            // With noLayout the dilation pair takes the place where the flag would be. A
            // QAVREN_CONV_2D with explicit padding then has 12 inputs, with the dilations at 10
            // and 11.
            dilation = n == base + s + 1 ? base - 1 + s : 0;
        }
        if (dilation != 0) {
            QAVREN_MAP_TRY(const int32_t w, in.Int(dilation));
            QAVREN_MAP_TRY(const int32_t h, in.Int(dilation + 1));
            QAVREN_MAP_TRY(configs.dilation.width, AtLeastOne(mOperationName, "dilation", w));
            QAVREN_MAP_TRY(configs.dilation.height, AtLeastOne(mOperationName, "dilation", h));
        }
    }
    QAVREN_MAP_TRY(const int32_t strideWidth, in.Int(4 + s));
    QAVREN_MAP_TRY(const int32_t strideHeight, in.Int(5 + s));
    QAVREN_MAP_TRY(configs.stride.width, AtLeastOne(mOperationName, "stride", strideWidth));
    QAVREN_MAP_TRY(configs.stride.height, AtLeastOne(mOperationName, "stride", strideHeight));
    QAVREN_MAP_TRY(configs.fuseCode, in.Int(fusePosition));

    // Explicit padding needs no input or filter extents, so this form returns before reading them
    // and works for inputs of unknown size.
    if (configs.isExplicitPadding) {
        QAVREN_MAP_TRY(configs.padding, ExplicitPadding(mOperationName, in, 3));
        return configs;
    }
    QAVREN_MAP_TRY(const int32_t scheme, in.Int(3));
    // Axes 1 and 2 are taken as height and width whatever isNchw says. The padding therefore has
    // meaning only for the channels-last layout, and a caller has to check isNchw before using it,
    // as MapConv2D does.
    QAVREN_MAP_TRY(const uint32_t inputHeight, in.Extent(0, 1));
    QAVREN_MAP_TRY(const uint32_t inputWidth, in.Extent(0, 2));
    QAVREN_MAP_TRY(const uint32_t filterHeight, in.Extent(1, 1));
    QAVREN_MAP_TRY(const uint32_t filterWidth, in.Extent(1, 2));
    QAVREN_MAP_TRY(const auto horizontal,
                   SamePadding(mOperationName, inputWidth, configs.stride.width, filterWidth,
                               configs.dilation.width, scheme));
    QAVREN_MAP_TRY(const auto vertical,
                   SamePadding(mOperationName, inputHeight, configs.stride.height, filterHeight,
                               configs.dilation.height, scheme));
    // In each pair first is the head and second the tail. A horizontal pair of (1, 2) and a
    // vertical pair of (0, 1) give {0, 2, 1, 1}, in the order top, right, bottom, left.
    configs.padding =
        NNPadding{vertical.first, horizontal.second, vertical.second, horizontal.first};
    return configs;
}

// The positions are fixed here: no explicit padding form and no layout flag is looked for. Strides
// and dilations are listed width, height, depth, whereas the tensor axes run depth, height, width,
// so the two sets of indexes must not be matched by order.
Expected<ModelMapper::Conv3DConfigs, MapResult> ModelMapper::GetConv3DConfigsOem(
    Indexes inputs) const {
    const OperandReader in = Read(inputs);
    Conv3DConfigs configs;
    QAVREN_MAP_TRY(const int32_t scheme, in.Int(3));
    QAVREN_MAP_TRY(const int32_t strideWidth, in.Int(4));
    QAVREN_MAP_TRY(const int32_t strideHeight, in.Int(5));
    QAVREN_MAP_TRY(const int32_t strideDepth, in.Int(6));
    QAVREN_MAP_TRY(configs.fuseCode, in.Int(7));
    QAVREN_MAP_TRY(const int32_t dilationWidth, in.Int(8));
    QAVREN_MAP_TRY(const int32_t dilationHeight, in.Int(9));
    QAVREN_MAP_TRY(const int32_t dilationDepth, in.Int(10));
    QAVREN_MAP_TRY(configs.stride.width, AtLeastOne(mOperationName, "stride", strideWidth));
    QAVREN_MAP_TRY(configs.stride.height, AtLeastOne(mOperationName, "stride", strideHeight));
    QAVREN_MAP_TRY(configs.stride.depth, AtLeastOne(mOperationName, "stride", strideDepth));
    QAVREN_MAP_TRY(configs.dilation.width, AtLeastOne(mOperationName, "dilation", dilationWidth));
    QAVREN_MAP_TRY(configs.dilation.height, AtLeastOne(mOperationName, "dilation", dilationHeight));
    QAVREN_MAP_TRY(configs.dilation.depth, AtLeastOne(mOperationName, "dilation", dilationDepth));

    // Input and filter are N, D, H, W, C.
    QAVREN_MAP_TRY(const uint32_t inputDepth, in.Extent(0, 1));
    QAVREN_MAP_TRY(const uint32_t inputHeight, in.Extent(0, 2));
    QAVREN_MAP_TRY(const uint32_t inputWidth, in.Extent(0, 3));
    QAVREN_MAP_TRY(const uint32_t filterDepth, in.Extent(1, 1));
    QAVREN_MAP_TRY(const uint32_t filterHeight, in.Extent(1, 2));
    QAVREN_MAP_TRY(const uint32_t filterWidth, in.Extent(1, 3));
    QAVREN_MAP_TRY(const auto depth, SamePadding(mOperationName, inputDepth, configs.stride.depth,
                                                 filterDepth, configs.dilation.depth, scheme));
    QAVREN_MAP_TRY(const auto vertical,
                   SamePadding(mOperationName, inputHeight, configs.stride.height, filterHeight,
                               configs.dilation.height, scheme));
    QAVREN_MAP_TRY(const auto horizontal,
                   SamePadding(mOperationName, inputWidth, configs.stride.width, filterWidth,
                               configs.dilation.width, scheme));
    // The depth pair comes first as head and tail, followed by top, right, bottom and left as in
    // the 2D case.
    configs.padding = NNPadding3D{depth.first,       depth.second,    vertical.first,
                                  horizontal.second, vertical.second, horizontal.first};
    return configs;
}

// Returns the bias tensor to give to the builder: the model's own, or a copy whose scale follows
// from the input and filter scales. It expects data, filter and bias at inputs 0, 1 and 2. Both
// copying paths read the bias values while mapping, which is why the callers first require input 2
// to be constant.
Expected<qir::Tensor*, MapResult> ModelMapper::GetBiasOfConvOps(Indexes inputs) {
    const OperandReader in = Read(inputs);
    QAVREN_MAP_TRY(qir::Tensor* const input, in.Tensor(0));
    QAVREN_MAP_TRY(qir::Tensor* const filterTensor, in.Tensor(1));
    QAVREN_MAP_TRY(qir::Tensor* const biasTensor, in.Tensor(2));
    QAVREN_MAP_TRY(const OperandInfo* const filter, in.Info(1));
    QAVREN_MAP_TRY(const OperandInfo* const bias, in.Info(2));
    const float inputScale = input->GetShape().GetQuantParams().GetScale();
    const qir::Dimensions& biasDims = biasTensor->GetShape().GetDimensions();
    const qir::DataType biasType(qir::DataType::Int32, true);

    if (filter->type == kPerChannelQuant8) {
        // The operand's own scales: the tensor's parameters keep one scale when all are equal.
        const SymmPerChannelQuantParams& params = filter->extraParams;
        if (params.scales.empty()) {
            QAVREN_LOG(ERROR) << mOperationName << ": the per-channel filter has no scales";
            return kInvalid;
        }
        // A mismatch only causes a warning, because the allocation and the loop below go by
        // scales.size() and never by scaleCount.
        if (params.scaleCount != params.scales.size()) {
            QAVREN_LOG(WARNING) << "channel quant size != filter quant scale size.";
        }
        float* const scales = GetContext().GetAllocator().allocate<float>(params.scales.size());
        for (size_t i = 0; i < params.scales.size(); ++i) {
            // A product of input and filter values carries the product of their scales, and the
            // bias is added to such products. Each filter scale thus needs its own bias scale: an
            // input scale of 0.5 with filter scales 0.1 and 0.2 gives 0.05 and 0.1.
            scales[i] = inputScale * params.scales[i];
        }
        QAVREN_MAP_TRY(const uint8_t* const bytes, in.Bytes(2, bias->length));
        const int32_t offset = 0;
        const qir::Shape shape(
            biasType, biasDims,
            qir::QuantParams(ArrayRef<float>(scales, params.scales.size()), {&offset, 1}));
        // The bias integers are passed on unchanged, with the same length for reading and copying.
        // Only the shape's quantization parameters differ from those of the original bias.
        return CopyConstant(shape, bytes, bias->length);
    }
    if (filter->type == kQuant8Asymm) {
        const float expected = inputScale * filterTensor->GetShape().GetQuantParams().GetScale();
        const float actual = bias->scale;
        const float difference = std::fabs(actual - expected);
        // The second test is relative, so it suits small and large scales alike. For two scales
        // near 0.01 the limit is about 5 * 1.19e-7 * 0.02, or 1.2e-8. The first test covers two
        // scales of zero, where the second would read 0 >= 0 and force a needless copy.
        if (difference >= std::numeric_limits<float>::min() &&
            difference >=
                5 * std::numeric_limits<float>::epsilon() * std::fabs(actual + expected)) {
            QAVREN_LOG(INFO) << "biasScale: " << actual << ", expectedScale" << expected;
            QAVREN_MAP_TRY(const uint8_t* const bytes, in.Bytes(2, bias->length));
            // As in the per-channel case the integers stay as they are, and only the recorded
            // scale is replaced by the expected one, with a zero point of 0.
            return CopyConstant(qir::Shape(biasType, biasDims, expected, 0), bytes, bias->length);
        }
    }
    // Reached for filters of any other type, float ones included, and for a kQuant8Asymm filter
    // whose bias scale already agrees with the expected one.
    return biasTensor;
}

// Runs the refusals that need only operand information first, so that GetBiasOfConvOps, which may
// allocate and copy, is called only for an operation that has passed them.
MapResult ModelMapper::MapConv2D(Indexes inputs, Indexes outputs, OperationType type,
                                 bool noLayout) {
    const OperandReader in = Read(inputs);
    if (!in.IsConstant(2)) {
        QAVREN_LOG(INFO) << "MapConv2D: Bias as inputs not supported";
        return kNotSupported;
    }
    if (type == QAVREN_DEPTHWISE_CONV_2D) {
        QAVREN_MAP_TRY(const uint32_t batches, in.Extent(1, 0));
        // The first filter axis must be exactly 1 for the depthwise form, so an extent of 0 is
        // refused as well.
        if (batches != 1) {
            QAVREN_LOG(ERROR) << "MapDepthwiseConv2D: batches of filter should be 1";
            return kNotSupported;
        }
    }
    QAVREN_MAP_TRY(const Conv2DConfigs configs, GetConv2DConfigs(inputs, type, noLayout));
    // This cannot be tested earlier, since the position of the layout flag depends on the padding
    // form that GetConv2DConfigs detects.
    if (configs.isNchw) {
        QAVREN_LOG(INFO) << "MapConv2D: NCHW format not supported";
        return kNotSupported;
    }
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapConv2D"));
    QAVREN_MAP_TRY(qir::Tensor* const input, in.Tensor(0));
    QAVREN_MAP_TRY(qir::Tensor* const filter, in.Tensor(1));
    QAVREN_MAP_TRY(qir::Tensor* const bias, GetBiasOfConvOps(inputs));
    qir::Layer* layer = nullptr;
    if (type == QAVREN_CONV_2D) {
        layer = mBuilder.CreateConv2D(shape, input, filter, bias, configs.stride, configs.padding,
                                      configs.dilation);
    } else if (type == QAVREN_DEPTHWISE_CONV_2D) {
        layer = mBuilder.CreateDepthwiseConv2D(shape, input, filter, bias, configs.stride,
                                               configs.padding, configs.dilation);
    } else {
        // Any type other than the two above ends up here, while GetConv2DConfigs reads unknown
        // types with the depthwise positions. A new operation type needs a branch in both methods.
        layer = mBuilder.CreateGroupConv2D(shape, input, filter, bias, configs.stride,
                                           configs.padding, configs.dilation);
    }
    // The Create calls are not given the fuse code. BindFused receives it together with the new
    // layer and the outputs.
    return BindFused(outputs, shape, layer, configs.fuseCode);
}

// Two input lists are told apart by their count. With 11 inputs, 3 to 6 are explicit padding and
// the strides start at 7. Otherwise input 4 is the padding scheme, input 3 is not read and the
// strides start at 5.
MapResult ModelMapper::MapTransposeConv2D(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    const bool isExplicit = in.size() == 11;
    if (!in.IsConstant(1) || !in.IsConstant(2)) {
        QAVREN_LOG(INFO) << "MapTransposeConv2D: Weights as inputs not supported";
        return kNotSupported;
    }
    QAVREN_MAP_TRY(const bool isNchw, IsNchwFormat(in, isExplicit ? 10 : 8));
    if (isNchw) {
        QAVREN_LOG(INFO) << "MapTransposeConv2D: NCHW format not supported";
        return kNotSupported;
    }
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapTransposeConv2D"));
    // The output extents are used below for the bias check and for SAME padding, so they have to
    // be known at this point.
    if (shape.GetDimensions().IsDynamic()) {
        QAVREN_LOG(INFO) << "MapTransposeConv2D: Not support dynamic output shape";
        return kNotSupported;
    }
    QAVREN_MAP_TRY(const OutputExtents output, GetOutputExtents(mOperationName, shape));
    QAVREN_MAP_TRY(qir::Tensor* const bias, GetBiasOfConvOps(inputs));
    // The check also holds for a bias rebuilt by GetBiasOfConvOps, because the copy keeps the
    // original dimensions.
    if (!IsChannelBias(bias, output.channels)) {
        QAVREN_LOG(ERROR) << "Bias shape invalid";
        return kInvalid;
    }
    // The shift is 2 and not 3 as in GetConv2DConfigs, because four padding inputs replace two
    // inputs here. With explicit padding the strides are at 7 and 8 and the fuse code at 9.
    const size_t s = isExplicit ? 2 : 0;
    QAVREN_MAP_TRY(const int32_t strideWidth, in.Int(5 + s));
    QAVREN_MAP_TRY(const int32_t strideHeight, in.Int(6 + s));
    QAVREN_MAP_TRY(const int32_t fuseCode, in.Int(7 + s));
    QAVREN_MAP_TRY(const uint32_t sw, AtLeastOne(mOperationName, "stride", strideWidth));
    QAVREN_MAP_TRY(const uint32_t sh, AtLeastOne(mOperationName, "stride", strideHeight));
    QAVREN_MAP_TRY(qir::Tensor* const filter, in.Tensor(1));
    if (filter->GetShape().GetDimensions().IsDynamic()) {
        QAVREN_LOG(INFO) << "MapTransposeConv2D: Not support dynamic filter shape";
        return kNotSupported;
    }
    QAVREN_MAP_TRY(const uint32_t filterHeight, in.Extent(1, 1));
    QAVREN_MAP_TRY(const uint32_t filterWidth, in.Extent(1, 2));
    // A transposed convolution places one filter window every stride elements of the output. With
    // a filter of 2 and a stride of 3, one element in three would be covered by no window.
    if (filterWidth < sw || filterHeight < sh) {
        QAVREN_LOG(ERROR) << "Kernel dimension smaller than stride";
        return kNotSupported;
    }
    NNPadding padding;
    if (isExplicit) {
        QAVREN_MAP_TRY(padding, ExplicitPadding(mOperationName, in, 3));
    } else {
        QAVREN_MAP_TRY(const int32_t scheme, in.Int(4));
        // The output extent is passed where a plain convolution passes its input extent. A
        // transposed convolution mirrors a plain one that goes from this output to this input, and
        // SAME padding is defined on that one. The dilation is fixed at 1, matching the NNSize{1,
        // 1} given to the builder.
        QAVREN_MAP_TRY(const auto horizontal,
                       SamePadding(mOperationName, output.width, sw, filterWidth, 1, scheme));
        QAVREN_MAP_TRY(const auto vertical,
                       SamePadding(mOperationName, output.height, sh, filterHeight, 1, scheme));
        padding = NNPadding{vertical.first, horizontal.second, vertical.second, horizontal.first};
    }
    QAVREN_MAP_TRY(qir::Tensor* const input, in.Tensor(0));
    qir::Layer* const layer = mBuilder.CreateTransposeConv2D(shape, input, filter, bias,
                                                             NNSize{sw, sh}, padding, NNSize{1, 1});
    return BindFused(outputs, shape, layer, fuseCode);
}

// The order differs from MapTransposeConv2D: filter at 1, data at 2 and an optional bias at 3.
// GetBiasOfConvOps assumes other positions and cannot be used with this list, so the bias keeps
// the scale it was declared with.
MapResult ModelMapper::MapTransposeConv2DExt(Indexes inputs, Indexes outputs,
                                             std::string_view name) {
    // in[0] is the output shape, which the output operand already gives.
    const OperandReader in = Read(inputs);
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapTransposeConv2D"));
    QAVREN_MAP_TRY(const OutputExtents output, GetOutputExtents(mOperationName, shape));
    // The presence of a bias is read from the exact input count, which depends on the operation
    // name. Ten inputs mean no bias for TVX_TRANSPOSE_CONV, but a bias for any other name.
    const size_t withBias = name == "TVX_TRANSPOSE_CONV" ? 11 : 10;
    const bool hasBias = in.size() == withBias;
    // Stays null when the operation has no bias, and is handed to the builder like that.
    qir::Tensor* bias = nullptr;
    if (hasBias) {
        QAVREN_MAP_TRY(bias, in.Tensor(3));
        if (!IsChannelBias(bias, output.channels)) {
            QAVREN_LOG(ERROR) << "Bias shape invalid";
            return kInvalid;
        }
    }
    // A bias moves all later inputs by one. With it the scheme is at 4, the strides at 5 and 6 and
    // the fuse code at 7.
    const size_t first = hasBias ? 4 : 3;
    QAVREN_MAP_TRY(const int32_t scheme, in.Int(first));
    QAVREN_MAP_TRY(const int32_t strideWidth, in.Int(first + 1));
    QAVREN_MAP_TRY(const int32_t strideHeight, in.Int(first + 2));
    QAVREN_MAP_TRY(const int32_t fuseCode, in.Int(first + 3));
    QAVREN_MAP_TRY(const uint32_t sw, AtLeastOne(mOperationName, "stride", strideWidth));
    QAVREN_MAP_TRY(const uint32_t sh, AtLeastOne(mOperationName, "stride", strideHeight));
    QAVREN_MAP_TRY(const uint32_t filterHeight, in.Extent(1, 1));
    QAVREN_MAP_TRY(const uint32_t filterWidth, in.Extent(1, 2));
    // The same condition as in MapTransposeConv2D, but reported as kInvalid here and as
    // kNotSupported there, so a caller that tells the two apart sees a difference.
    if (filterWidth < sw || filterHeight < sh) {
        QAVREN_LOG(ERROR) << "Kernel dimension smaller than stride";
        return kInvalid;
    }
    QAVREN_MAP_TRY(const auto horizontal,
                   SamePadding(mOperationName, output.width, sw, filterWidth, 1, scheme));
    QAVREN_MAP_TRY(const auto vertical,
                   SamePadding(mOperationName, output.height, sh, filterHeight, 1, scheme));
    QAVREN_MAP_TRY(qir::Tensor* const filter, in.Tensor(1));
    QAVREN_MAP_TRY(qir::Tensor* const input, in.Tensor(2));
    qir::Layer* const layer = mBuilder.CreateTransposeConv2D(
        shape, input, filter, bias, NNSize{sw, sh},
        NNPadding{vertical.first, horizontal.second, vertical.second, horizontal.first},
        NNSize{1, 1});
    return BindFused(outputs, shape, layer, fuseCode);
}

MapResult ModelMapper::MapConv3DOem(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    if (!in.IsConstant(2)) {
        QAVREN_LOG(INFO) << "MapConv3DOem: Bias as inputs not supported";
        return kNotSupported;
    }
    QAVREN_MAP_TRY(const Conv3DConfigs configs, GetConv3DConfigsOem(inputs));
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapConv3DOem"));
    QAVREN_MAP_TRY(qir::Tensor* const input, in.Tensor(0));
    QAVREN_MAP_TRY(qir::Tensor* const filter, in.Tensor(1));
    QAVREN_MAP_TRY(qir::Tensor* const bias, GetBiasOfConvOps(inputs));
    qir::Layer* const layer = mBuilder.CreateConv3D(shape, input, filter, bias, configs.stride,
                                                    configs.padding, configs.dilation);
    return BindFused(outputs, shape, layer, configs.fuseCode);
}

MapResult ModelMapper::MapFullyConnected(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapFullyConnected"));
    // Input 3 is the fuse code, whose value is needed while mapping. A fuse code that is not
    // constant is refused here too, although the message speaks only of the bias.
    if (!in.IsConstant(2) || !in.IsConstant(3)) {
        QAVREN_LOG(INFO) << "MapFullyConnected: bias as inputs not supported";
        return kNotSupported;
    }
    QAVREN_MAP_TRY(const int32_t fuseCode, in.Int(3));
    QAVREN_MAP_TRY(qir::Tensor* const input, in.Tensor(0));
    QAVREN_MAP_TRY(qir::Tensor* const weights, in.Tensor(1));
    // The bias is used as declared; its scale is not compared with the input and weight scales as
    // in GetBiasOfConvOps.
    QAVREN_MAP_TRY(qir::Tensor* const bias, in.Tensor(2));
    qir::Layer* const layer = mBuilder.CreateFullyConnected(shape, input, weights, bias);
    return BindFused(outputs, shape, layer, fuseCode);
}

// The out parameters are filled one after another, so some may already be set when a later input
// turns out to be bad. They may be used only if the result is kMapped.
MapResult ModelMapper::GetPool2DConfigs(Indexes inputs, NNPadding& padding, NNSize& stride,
                                        NNSize& filter, int32_t& fuseCode) const {
    const OperandReader in = Read(inputs);
    // The scheme form has 7 inputs, or 8 with a layout flag, and the explicit form has 10 or 11.
    // With s = 3 the strides move from 2 and 3 to 5 and 6, the window from 4 and 5 to 7 and 8, and
    // the fuse code from 6 to 9.
    const bool isExplicit = in.size() >= 10;
    const size_t s = isExplicit ? 3 : 0;
    QAVREN_MAP_TRY(const int32_t strideWidth, in.Int(2 + s));
    QAVREN_MAP_TRY(const int32_t strideHeight, in.Int(3 + s));
    QAVREN_MAP_TRY(const int32_t filterWidth, in.Int(4 + s));
    QAVREN_MAP_TRY(const int32_t filterHeight, in.Int(5 + s));
    QAVREN_MAP_TRY(fuseCode, in.Int(6 + s));
    QAVREN_MAP_TRY(stride.width, AtLeastOne(mOperationName, "stride", strideWidth));
    QAVREN_MAP_TRY(stride.height, AtLeastOne(mOperationName, "stride", strideHeight));
    QAVREN_MAP_TRY(filter.width, AtLeastOne(mOperationName, "pool size", filterWidth));
    QAVREN_MAP_TRY(filter.height, AtLeastOne(mOperationName, "pool size", filterHeight));
    if (isExplicit) {
        QAVREN_MAP_TRY(padding, ExplicitPadding(mOperationName, in, 1));
        return kMapped;
    }
    QAVREN_MAP_TRY(const int32_t scheme, in.Int(1));
    QAVREN_MAP_TRY(const uint32_t inputHeight, in.Extent(0, 1));
    QAVREN_MAP_TRY(const uint32_t inputWidth, in.Extent(0, 2));
    QAVREN_MAP_TRY(const auto horizontal,
                   SamePadding(mOperationName, inputWidth, stride.width, filter.width, 1, scheme));
    QAVREN_MAP_TRY(const auto vertical, SamePadding(mOperationName, inputHeight, stride.height,
                                                    filter.height, 1, scheme));
    padding = NNPadding{vertical.first, horizontal.second, vertical.second, horizontal.first};
    return kMapped;
}

// Follows GetPool2DConfigs with fixed positions and a padding scheme only. Here too the out
// parameters count only on kMapped, and the inputs list width, height, depth while the tensor axes
// run the other way.
MapResult ModelMapper::GetPool3DConfigsOem(Indexes inputs, NNPadding3D& padding, NNSize3D& stride,
                                           NNSize3D& filter, int32_t& fuseCode) const {
    const OperandReader in = Read(inputs);
    QAVREN_MAP_TRY(const int32_t scheme, in.Int(1));
    QAVREN_MAP_TRY(const int32_t strideWidth, in.Int(2));
    QAVREN_MAP_TRY(const int32_t strideHeight, in.Int(3));
    QAVREN_MAP_TRY(const int32_t strideDepth, in.Int(4));
    QAVREN_MAP_TRY(const int32_t filterWidth, in.Int(5));
    QAVREN_MAP_TRY(const int32_t filterHeight, in.Int(6));
    QAVREN_MAP_TRY(const int32_t filterDepth, in.Int(7));
    QAVREN_MAP_TRY(fuseCode, in.Int(8));
    QAVREN_MAP_TRY(stride.width, AtLeastOne(mOperationName, "stride", strideWidth));
    QAVREN_MAP_TRY(stride.height, AtLeastOne(mOperationName, "stride", strideHeight));
    QAVREN_MAP_TRY(stride.depth, AtLeastOne(mOperationName, "stride", strideDepth));
    QAVREN_MAP_TRY(filter.width, AtLeastOne(mOperationName, "pool size", filterWidth));
    QAVREN_MAP_TRY(filter.height, AtLeastOne(mOperationName, "pool size", filterHeight));
    QAVREN_MAP_TRY(filter.depth, AtLeastOne(mOperationName, "pool size", filterDepth));
    // The input is N, D, H, W, C.
    QAVREN_MAP_TRY(const uint32_t inputDepth, in.Extent(0, 1));
    QAVREN_MAP_TRY(const uint32_t inputHeight, in.Extent(0, 2));
    QAVREN_MAP_TRY(const uint32_t inputWidth, in.Extent(0, 3));
    QAVREN_MAP_TRY(const auto depth,
                   SamePadding(mOperationName, inputDepth, stride.depth, filter.depth, 1, scheme));
    QAVREN_MAP_TRY(const auto vertical, SamePadding(mOperationName, inputHeight, stride.height,
                                                    filter.height, 1, scheme));
    QAVREN_MAP_TRY(const auto horizontal,
                   SamePadding(mOperationName, inputWidth, stride.width, filter.width, 1, scheme));
    padding = NNPadding3D{depth.first,       depth.second,    vertical.first,
                          horizontal.second, vertical.second, horizontal.first};
    return kMapped;
}

MapResult ModelMapper::MapPool2D(Indexes inputs, Indexes outputs, OperationType type) {
    const OperandReader in = Read(inputs);
    // Only lists of 11 or 8 inputs carry a layout flag, as their last input. For other counts the
    // position is in.size(), one past the end, which stands for an absent flag.
    const size_t layoutPosition = in.size() == 11 ? 10 : in.size() == 8 ? 7 : in.size();
    QAVREN_MAP_TRY(const bool isNchw, IsNchwFormat(in, layoutPosition));
    if (isNchw) {
        QAVREN_LOG(INFO) << "MapPool2D: NCHW format not supported";
        return kNotSupported;
    }
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapPool2D"));
    NNPadding padding;
    NNSize stride;
    NNSize filter;
    int32_t fuseCode = 0;
    // GetPool2DConfigs returns a plain MapResult and not a value wrapped in Expected, so the
    // result is compared by hand and passed on unchanged.
    const MapResult configs = GetPool2DConfigs(inputs, padding, stride, filter, fuseCode);
    if (configs != kMapped) {
        return configs;
    }
    QAVREN_MAP_TRY(qir::Tensor* const input, in.Tensor(0));
    qir::Layer* layer = nullptr;
    if (type == QAVREN_MAX_POOL_2D) {
        // Window and stride have the same type, so swapping them would still compile. The builder
        // is given the window first.
        layer = mBuilder.CreateMaxPool2D(shape, input, filter, stride, padding);
    } else if (type == QAVREN_L2_POOL_2D) {
        layer = mBuilder.CreateL2Pool2D(shape, input, filter, stride, padding);
    } else {
        // Average pooling is the fallback for every type other than the two tested above.
        layer = mBuilder.CreateAvgPool2D(shape, input, filter, stride, padding);
    }
    return BindFused(outputs, shape, layer, fuseCode);
}

MapResult ModelMapper::MapPool3DOem(Indexes inputs, Indexes outputs, std::string_view name) {
    const OperandReader in = Read(inputs);
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapPool3DOem"));
    NNPadding3D padding;
    NNSize3D stride;
    NNSize3D filter;
    int32_t fuseCode = 0;
    const MapResult configs = GetPool3DConfigsOem(inputs, padding, stride, filter, fuseCode);
    if (configs != kMapped) {
        return configs;
    }
    QAVREN_MAP_TRY(qir::Tensor* const input, in.Tensor(0));
    qir::Layer* layer = nullptr;
    // The operation is chosen by its exact name, and any other name becomes average pooling.
    if (name == "TVXEXT_MAX_POOL_3D") {
        layer = mBuilder.CreateMaxPool3D(shape, input, filter, stride, padding);
    } else {
        layer = mBuilder.CreateAvgPool3D(shape, input, filter, stride, padding);
    }
    return BindFused(outputs, shape, layer, fuseCode);
}

}  // namespace qavren::adapter
