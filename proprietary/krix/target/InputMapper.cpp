/*
 * Lists the operands of a layer that carry data, leaving out others such as a constant filter or a
 * bias. GetInputs sends the layer through Accept, which leads back to the Visit methods; these
 * look up how many leading operands count for the layer's kind and append them to mInputs.
 * GetInputs then moves that list out, so one mapper can serve several layers in turn.
 */
#include "qavren/proprietary/krix/target/InputMapper.h"

#include <cstdlib>
#include <limits>
#include <utility>

#include "qavren/common/Logging.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix {
namespace {

using Kind = qir::Layer::Kind;

// Both markers sit at the top of size_t, where no real operand count can reach them.
constexpr size_t kEveryOperand = std::numeric_limits<size_t>::max();
constexpr size_t kNoRule = kEveryOperand - 1;

/// How many leading operands of a kind carry data.
constexpr size_t DataOperandCount(Kind kind) {
    // A count describes a prefix: 2 means operands 0 and 1. The layer must have that many, since
    // AddOperands does not compare the count with the operand total. A kind not named here falls
    // to the default of one operand without any message, so a new kind with more data operands
    // needs its own case.
    switch (kind) {
        case Kind::ElementWiseAddLayer:
        case Kind::ElementWiseDivLayer:
        case Kind::ElementWiseMaxLayer:
        case Kind::ElementWiseMinLayer:
        case Kind::ElementWiseMulLayer:
        case Kind::ElementWiseRSubLayer:
        case Kind::ElementWiseSubLayer:
        case Kind::SquaredDifferenceLayer:
        case Kind::LessLayer:
        case Kind::LessEqualLayer:
        case Kind::EqualLayer:
        case Kind::NotEqualLayer:
        case Kind::GreaterLayer:
        case Kind::GreaterEqualLayer:
        case Kind::LogicalAndLayer:
        case Kind::LogicalOrLayer:
        case Kind::GatherLayer:
        case Kind::PowLayer:
        case Kind::SpaceToBatchLayer:
        case Kind::TileLayer:
        case Kind::FillLayer:
        case Kind::HeatmapMaxKeyLayer:
            return 2;
        case Kind::BoxNmsLimitLayer:
        case Kind::SelectLayer:
        case Kind::RoiAlignLayer:
            return 3;
        case Kind::BboxTransformLayer:
        case Kind::GenerateProposalsLayer:
            return 4;
        case Kind::LSTMLayer:
            return 26;
        case Kind::QLSTMLayer:
            return 15;
        case Kind::QLSTMV2Layer:
            return 24;
        case Kind::ConcatLayer:
        case Kind::StoreLayer:
        case Kind::PackLayer:
        case Kind::UnknownLayer:
        case Kind::BackendCustomLayer:
        case Kind::CommonCustomLayer:
        case Kind::CVCommonLayer:
            return kEveryOperand;
        case Kind::NopLayer:
            return 0;
        case Kind::LogSoftMaxLayer:
        case Kind::BatchMatMulLayer:
        case Kind::IfLayer:
        case Kind::WhileLayer:
        case Kind::RepeatPadLayer:
        case Kind::CeilLayer:
        case Kind::LogLayer:
        case Kind::RoundLayer:
        case Kind::AfbcCompressLayer:
        case Kind::AfbcDecompressLayer:
        case Kind::BayerToRGBLayer:
        case Kind::RGBToBayerLayer:
        case Kind::WaitLayer:
        case Kind::WakeLayer:
            return kNoRule;
        default:
            // Activations, channel-wise layers, convolutions, pads, pools, reductions, resizes,
            // unary element-wise layers and the data-movement and memory layers.
            return 1;
    }
}

}  // namespace

std::vector<qir::Tensor*> InputMapper::GetInputs(const qir::Layer& layer) {
    mInputs.reserve(layer.GetNumOperands());
    layer.Accept(*this);
    // The exchange leaves an empty list behind; otherwise the next call would return this layer's
    // operands too.
    return std::exchange(mInputs, {});
}

void InputMapper::VisitLayer(const qir::Layer& layer) {
    // Decided before the table because the kind alone is not enough: a dynamic weight makes
    // operand 1, the filter, data as well.
    if (const auto* const connected = qir::dyn_cast<qir::FullyConnectedLayer>(&layer)) {
        AddOperands(layer, connected->HasDynamicWeight() ? 2 : 1);
        return;
    }
    const size_t count = DataOperandCount(layer.GetKind());
    if (count == kNoRule) {
        QAVREN_LOG(FATAL) << "virtual void qavren::krix::InputMapper::VisitLayer(const qir::Layer "
                             "&)"
                          << " unimplemented " << layer.GetName();
        // Must not fall through: kNoRule is a huge number, and AddOperands would take it as a
        // count.
        std::abort();
    }
    AddOperands(layer, count == kEveryOperand ? layer.GetNumOperands() : count);
}

void InputMapper::VisitCompositeLayer(const qir::CompositeLayer& layer) {
    // The first sub-layer answers for the whole composite, through its own Visit method; a
    // composite without sub-layers has no inputs.
    if (!layer.GetSubLayers().empty()) {
        layer.GetSubLayers().front().Accept(*this);
    }
}

void InputMapper::AddOperands(const qir::Layer& layer, size_t count) {
    // Operand order is kept, and a tensor used twice is listed twice.
    for (size_t index = 0; index < count; ++index) {
        mInputs.push_back(layer.GetOperand(index));
    }
}

}  // namespace qavren::krix
