#include "qavren/proprietary/krix/legalize/Legalizer.h"

#include <cstring>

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

}  // namespace qavren::krix::V1_X
