#include "qavren/proprietary/krix/legalize/Legalizer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/legalize/RewriteHelpers.h"
#include "qavren/proprietary/krix/target/KRIXLayerVerifier.h"
#include "qavren/proprietary/krix/tiling/Tiler.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Context.h"

namespace qavren::krix::V1_X {

qir::Constant* ConvertScalarToVector(const qir::Context& context, const qir::Constant& constant,
                                     uint32_t channels) {
    if (constant.GetShape().GetDimensions().GetSize() != 1) {
        return nullptr;
    }
    qir::Shape shape = constant.GetShape();
    shape.SetDimensions(qir::Dimensions({channels}));
    const size_t elementSize = shape.GetDataType().GetSize();
    auto* const data = context.GetAllocator().allocate<uint8_t>(elementSize * channels);
    const ArrayRef<uint8_t> element = constant.GetData<uint8_t>();
    for (uint32_t channel = 0; channel < channels; ++channel) {
        std::memcpy(data + channel * elementSize, element.data(), elementSize);
    }
    return qir::Constant::Create(context, shape, data);
}

void Legalizer::VisitPReluLayer(const qir::PReluLayer& layer) {
    const auto* const alpha = qir::dyn_cast<qir::Constant>(layer.GetAlpha());
    if (alpha == nullptr || alpha->GetShape().GetRank() == 1) {
        return;
    }
    // The slopes as one per channel: only a slope tensor that holds exactly one per channel has
    // that form.
    const uint32_t channels =
        qir::Dimensions::NormalizeTo4D(alpha->GetShape().GetDimensions())[qir::Dimensions::C];
    if (alpha->GetShape().GetDimensions().GetSize() != channels) {
        return;
    }
    qir::Shape shape = alpha->GetShape();
    shape.SetDimensions(qir::Dimensions({channels}));
    qir::Constant* const vector =
        qir::Constant::Create(*mContext, shape, alpha->GetRawData().data());
    MakeBuilder().CreatePRelu(layer.GetResult(0)->GetShape(), layer.GetOperand(0), vector);
}

template <typename T>
void Legalizer::VisitChannelWise(const T& layer) {
    const auto* const operand = qir::dyn_cast<qir::Constant>(layer.GetOperand(1));
    if (operand == nullptr) {
        return;
    }
    const uint32_t channels = layer.GetOperand(0)->GetShape().GetDimensions().GetLastSize();
    if (operand->GetShape().GetDimensions().GetSize() == channels) {
        return;
    }
    qir::Constant* const vector = ConvertScalarToVector(*mContext, *operand, channels);
    if (vector == nullptr) {
        return;
    }
    qir::LayerBuilder builder = MakeBuilder();
    if constexpr (std::is_same_v<T, qir::ChannelWiseAddLayer>) {
        builder.CreateChannelWiseAdd(layer.GetResult(0)->GetShape(), layer.GetOperand(0), vector);
    } else {
        builder.CreateChannelWiseMul(layer.GetResult(0)->GetShape(), layer.GetOperand(0), vector);
    }
}

void Legalizer::VisitChannelWiseAddLayer(const qir::ChannelWiseAddLayer& layer) {
    VisitChannelWise(layer);
}

void Legalizer::VisitChannelWiseMulLayer(const qir::ChannelWiseMulLayer& layer) {
    VisitChannelWise(layer);
}

namespace {

/// The most input channels that a convolution standing for a quantisation layer may read.
uint32_t ChannelLimit(const qir::Layer& layer) {
    return layer.GetOperand(0)->GetShape().GetDataType().GetSize() == 1 ? 8194 : 4095;
}

}  // namespace

void Legalizer::VisitQuantizeLayer(const qir::QuantizeLayer& layer) {
    LegalizeQuantOrRequantToConv2D(layer, ChannelLimit(layer));
}

void Legalizer::VisitDequantizeLayer(const qir::DequantizeLayer& layer) {
    LegalizeDequantToConv2D(layer, ChannelLimit(layer));
}

void Legalizer::VisitRequantizeLayer(const qir::RequantizeLayer& layer) {
    // Within one width the channel-wise unit adds real 0 in the new quantisation.
    if (layer.GetOperand(0)->GetShape().GetDataType().GetSize() ==
        layer.GetResult(0)->GetShape().GetDataType().GetSize()) {
        LegalizeRequantToBnAdd(layer);
    } else {
        LegalizeQuantOrRequantToConv2D(layer, ChannelLimit(layer));
    }
}

// The layout layers as the loads, stores and transposes that they become.
void Legalizer::VisitSliceLayer(const qir::SliceLayer& layer) {
    LegalizeSlice(layer);
}

void Legalizer::VisitStridedSliceLayer(const qir::StridedSliceLayer& layer) {
    LegalizeStridedSlice(layer);
}

void Legalizer::VisitBatchToSpaceLayer(const qir::BatchToSpaceLayer& layer) {
    LegalizeBatchToSpace(layer);
}

void Legalizer::VisitSpaceToBatchLayer(const qir::SpaceToBatchLayer& layer) {
    LegalizeSpaceToBatch(layer);
}

void Legalizer::VisitSpaceToDepthLayer(const qir::SpaceToDepthLayer& layer) {
    LegalizeSpaceToDepth(layer);
}

void Legalizer::VisitDepthToSpaceLayer(const qir::DepthToSpaceLayer& layer) {
    // The hardware writes a single-channel result one channel per block, which only a graph
    // output takes.
    const qir::OpResult& result = *layer.GetResult(0);
    const bool singleChannel =
        qir::Dimensions::NormalizeTo4D(result.GetShape().GetDimensions())[qir::Dimensions::C] == 1;
    const bool otherReaders = std::ranges::any_of(result.GetUses(), [](const qir::Use& use) {
        return !qir::isa<qir::OutputLayer>(use.GetUser());
    });
    if (IsHWSupport(mOptions, layer) && !(singleChannel && otherReaders)) {
        return;
    }
    LegalizeDepthToSpaceToSplitX(layer);
}

void Legalizer::VisitSquareLayer(const qir::SquareLayer& layer) {
    // No register holds the input's scale, which a quantised square needs twice: it becomes the
    // product of the input with itself on every version, a float square on the early ones.
    const bool early =
        mKind == compiler::TargetId::KRIX_1_5 || mKind == compiler::TargetId::KRIX_1_7;
    if (!early && !layer.GetResult(0)->GetShape().GetDataType().IsQuantized()) {
        return;
    }
    qir::Tensor* const input = layer.GetOperand(0);
    MakeBuilder().CreateElementWiseMul(layer.GetResult(0)->GetShape(), input, input);
}

void Legalizer::VisitTransposeLayer(const qir::TransposeLayer& layer) {
    const auto* const constant = qir::dyn_cast<qir::Constant>(layer.GetOperand(1));
    if (constant == nullptr) {
        return;
    }
    // Only a transpose of four axes that moves the batch: the accelerator permutes the axes
    // behind it.
    const ArrayRef<int32_t> perm = constant->GetData<int32_t>();
    if (perm.size() != 4 || perm[0] == 0) {
        return;
    }
    const qir::Dimensions dims =
        qir::Dimensions::NormalizeTo4D(layer.GetOperand(0)->GetShape().GetDimensions());
    const uint32_t n = dims[qir::Dimensions::N];
    const uint32_t h = dims[qir::Dimensions::H];
    const uint32_t w = dims[qir::Dimensions::W];
    const uint32_t c = dims[qir::Dimensions::C];
    qir::LayerBuilder builder = MakeBuilder();
    qir::Tensor* const input = layer.GetOperand(0);
    qir::Tensor* moved = nullptr;
    std::array<int32_t, 4> order{};
    // The batch goes behind the axis that takes its place, all axes between folded into one.
    switch (perm[0]) {
        case 3:
            moved = MakeReshape(builder, input, {1, n, h * w, c})->GetResult(0);
            moved = MakeTranspose(builder, moved, {0, 3, 1, 2})->GetResult(0);
            moved = MakeReshape(builder, moved, {c, n, h, w})->GetResult(0);
            order = {3, 0, 1, 2};
            break;
        case 2:
            moved = MakeReshape(builder, input, {1, n * h, w, c})->GetResult(0);
            moved = MakeTranspose(builder, moved, {0, 2, 1, 3})->GetResult(0);
            moved = MakeReshape(builder, moved, {w, n, h, c})->GetResult(0);
            order = {2, 0, 1, 3};
            break;
        case 1:
            moved = MakeReshape(builder, input, {1, n, h, w * c})->GetResult(0);
            moved = MakeTranspose(builder, moved, {0, 2, 1, 3})->GetResult(0);
            moved = MakeReshape(builder, moved, {h, n, w, c})->GetResult(0);
            order = {1, 0, 2, 3};
            break;
        default:
            QAVREN_LOG(FATAL) << "Unexpected permutation in Transpose";
            std::abort();
    }
    const std::array<int32_t, 4> rest = CalculateNewPerm(perm, order);
    if (!IsRedundantTranspose(rest)) {
        MakeTranspose(builder, moved, rest);
    }
}

bool IsHWSupport(const compiler::CompilerOptions& options, const qir::DepthToSpaceLayer& layer) {
    const uint32_t channels = qir::Dimensions::NormalizeTo4D(
        layer.GetOperand(0)->GetShape().GetDimensions())[qir::Dimensions::C];
    if (layer.mBlockSize != 2 || (channels != 16 && channels != 4)) {
        return false;
    }
    if (channels == 16) {
        return true;
    }
    const std::unique_ptr<tile::ITiler> tiler =
        tile::TilerCreator::Get(options).MakeTiler(compiler::TargetId::KRIX_1_5, layer);
    if (tiler == nullptr) {
        return false;
    }
    tile::TilerCapabilityChecker checker(*tiler, GetLayerLowering(), false, false);
    return checker.CanSupport4C1C(layer);
}

bool IsHWSupport(const compiler::CompilerOptions&, const qir::SpaceToBatchLayer&) {
    return false;
}

bool IsHWSupport(const compiler::CompilerOptions&, const qir::SpaceToDepthLayer&) {
    return false;
}

std::array<int32_t, 4> CalculateNewPerm(ArrayRef<int32_t> perm, ArrayRef<int32_t> order) {
    std::array<int32_t, 4> result{};
    for (size_t axis = 0; axis < result.size(); ++axis) {
        result[axis] =
            static_cast<int32_t>(std::find(order.begin(), order.end(), perm[axis]) - order.begin());
    }
    return result;
}

bool IsRedundantTranspose(ArrayRef<int32_t> perm) {
    for (size_t axis = 0; axis < perm.size(); ++axis) {
        if (perm[axis] != static_cast<int32_t>(axis)) {
            return false;
        }
    }
    return true;
}

qir::ReshapeLayer* MakeReshape(qir::LayerBuilder& builder, qir::Tensor* operand,
                               ArrayRef<uint32_t> dimensions) {
    return builder.CreateReshape(WithExtents(operand->GetShape(), dimensions), operand);
}

qir::TransposeLayer* MakeTranspose(qir::LayerBuilder& builder, qir::Tensor* operand,
                                   ArrayRef<int32_t> perm) {
    const ArrayRef<uint32_t> extents = operand->GetShape().GetDimensions().GetDims();
    uint32_t permuted[4];
    for (size_t axis = 0; axis < 4; ++axis) {
        permuted[axis] = extents[static_cast<size_t>(perm[axis])];
    }
    return builder.CreateTranspose(WithExtents(operand->GetShape(), permuted), operand,
                                   CreateInt32Vector(builder.GetContext(), perm));
}

}  // namespace qavren::krix::V1_X
