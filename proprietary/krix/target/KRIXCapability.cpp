#include "qavren/proprietary/krix/target/KRIXCapability.h"

#include <cstdlib>
#include <initializer_list>

#include "qavren/common/Logging.h"

namespace qavren::krix::V1_X {
namespace {

using Kind = qir::Layer::Kind;

/// Kinds that every version runs.
constexpr Kind kCommonKinds[] = {
    Kind::ReLULayer,
    Kind::ReLU1Layer,
    Kind::ReLU6Layer,
    Kind::SigmoidLayer,
    Kind::TanhLayer,
    Kind::ClipLayer,
    Kind::EluLayer,
    Kind::PReluLayer,
    Kind::HardSwishLayer,
    Kind::BatchToSpaceLayer,
    Kind::ChannelWiseAddLayer,
    Kind::ChannelWiseMulLayer,
    Kind::ConcatLayer,
    Kind::Conv2DLayer,
    Kind::DepthwiseConv2DLayer,
    Kind::GroupConv2DLayer,
    Kind::TransposeConv2DLayer,
    Kind::Conv3DLayer,
    Kind::FullyConnectedLayer,
    Kind::DepthToSpaceLayer,
    Kind::ElementWiseAddLayer,
    Kind::ElementWiseDivLayer,
    Kind::ElementWiseMaxLayer,
    Kind::ElementWiseMinLayer,
    Kind::ElementWiseMulLayer,
    Kind::ElementWiseRSubLayer,
    Kind::ElementWiseSubLayer,
    Kind::SquaredDifferenceLayer,
    Kind::DequantizeLayer,
    Kind::MirrorPadLayer,
    Kind::PadLayer,
    Kind::AvgPool2DLayer,
    Kind::MaxPool2DLayer,
    Kind::MinPool2DLayer,
    Kind::AvgPool3DLayer,
    Kind::MaxPool3DLayer,
    Kind::MinPool3DLayer,
    Kind::PowLayer,
    Kind::QLSTMLayer,
    Kind::QuantizeLayer,
    Kind::StoreLayer,
    Kind::ReduceMaxLayer,
    Kind::ReduceMinLayer,
    Kind::MeanLayer,
    Kind::SumLayer,
    Kind::RequantizeLayer,
    Kind::ReshapeLayer,
    Kind::ReverseLayer,
    Kind::CropAndResizeLayer,
    Kind::ResizeLayer,
    Kind::AbsLayer,
    Kind::NegLayer,
    Kind::SquareLayer,
    Kind::SliceLayer,
    Kind::StridedSliceLayer,
    Kind::CastLayer,
    Kind::SpaceToBatchLayer,
    Kind::SpaceToDepthLayer,
    Kind::SplitLayer,
    Kind::TileLayer,
    Kind::TransposeLayer,
    Kind::PackLayer,
    Kind::UnpackLayer,
    Kind::OutputLayer,
};

/// Kinds without Float16 on any version.
constexpr Kind kL2PoolKinds[] = {Kind::L2Pool2DLayer, Kind::L2Pool3DLayer};

/// Kinds that only 2.0 and 2.1 run.
constexpr Kind kLateKinds[] = {Kind::SoftMaxLayer, Kind::InstanceNormLayer, Kind::LayerNormLayer,
                               Kind::ExpLayer,     Kind::RecipLayer,        Kind::RSqrtLayer,
                               Kind::SqrtLayer};

/// The kinds whose commands are encoded, and for which types: the convolutions, fully connected
/// layers, 2-D average and maximum pools, means, the bounded activations, sigmoid, tanh, ELU,
/// PReLU, the exponential, the square root, the two-input element-wise operations, the absolute
/// value, the negation, the square, the channel-wise sum and product, the resize, the crop, the 3-D
/// average and maximum pools, the quantisation layers, the layers that only move data, reshapes,
/// the softmax and the maximum and minimum reductions (as the commands they are rewritten into),
/// in their quantised types and in half precision; the Output layer needs no command.
constexpr Kind kGeneratedKinds[] = {
    Kind::Conv2DLayer,
    Kind::DepthwiseConv2DLayer,
    Kind::GroupConv2DLayer,
    Kind::TransposeConv2DLayer,
    Kind::FullyConnectedLayer,
    Kind::AvgPool2DLayer,
    Kind::MaxPool2DLayer,
    Kind::AvgPool3DLayer,
    Kind::MaxPool3DLayer,
    Kind::MeanLayer,
    Kind::ReLULayer,
    Kind::ReLU1Layer,
    Kind::ReLU6Layer,
    Kind::SigmoidLayer,
    Kind::TanhLayer,
    Kind::PReluLayer,
    Kind::ExpLayer,
    Kind::SqrtLayer,
    Kind::ElementWiseAddLayer,
    Kind::ElementWiseSubLayer,
    Kind::ElementWiseRSubLayer,
    Kind::ElementWiseMulLayer,
    Kind::ElementWiseMaxLayer,
    Kind::ElementWiseMinLayer,
    Kind::ResizeLayer,
    Kind::CropAndResizeLayer,
    Kind::AbsLayer,
    Kind::NegLayer,
    Kind::EluLayer,
    Kind::ChannelWiseAddLayer,
    Kind::ChannelWiseMulLayer,
    Kind::SquareLayer,
    Kind::ConcatLayer,
    Kind::SliceLayer,
    Kind::StridedSliceLayer,
    Kind::TransposeLayer,
    Kind::DepthToSpaceLayer,
    Kind::SpaceToDepthLayer,
    Kind::BatchToSpaceLayer,
    Kind::SpaceToBatchLayer,
    Kind::SplitLayer,
    Kind::TileLayer,
    Kind::PadLayer,
    Kind::QuantizeLayer,
    Kind::DequantizeLayer,
    Kind::RequantizeLayer,
    Kind::ReshapeLayer,
    Kind::SoftMaxLayer,
    Kind::ReduceMaxLayer,
    Kind::ReduceMinLayer,
};

/// Kinds whose commands are encoded for their quantised types alone: half precision has no
/// lookup table for hard-swish, whose command carries the sigmoid's code; the L2 pool takes no
/// floating type.
constexpr Kind kGeneratedQuantisedKinds[] = {
    Kind::HardSwishLayer,
    Kind::L2Pool2DLayer,
};

/// Kinds whose commands are encoded for half precision alone: a quantised division multiplies by
/// a reciprocal rounded to the output's quantisation, which misses the quotient by several steps.
constexpr Kind kGeneratedHalfKinds[] = {
    Kind::ElementWiseDivLayer,
    Kind::RecipLayer,
};

constexpr uint64_t kHalfMask = kMask17 & ~kQuantMask17;

constexpr void Set(CapabilityTable& table, std::initializer_list<Kind> kinds, uint64_t mask) {
    for (const Kind kind : kinds) {
        table[static_cast<size_t>(kind)] = mask;
    }
}

template <size_t N>
constexpr void Set(CapabilityTable& table, const Kind (&kinds)[N], uint64_t mask) {
    for (const Kind kind : kinds) {
        table[static_cast<size_t>(kind)] = mask;
    }
}

constexpr CapabilityTable MakeArchitectureTable(bool early, bool late) {
    CapabilityTable table{};
    Set(table, kCommonKinds, early ? kMask15 : kMask17);
    Set(table, kL2PoolKinds, early ? kQuantMask15 : kQuantMask17);
    if (late) {
        Set(table, kLateKinds, kMask17);
    }
    return table;
}

constexpr CapabilityTable MakeGeneratedTypesTable() {
    CapabilityTable table{};
    Set(table, kGeneratedKinds, kMask17);
    Set(table, kGeneratedQuantisedKinds, kQuantMask17);
    Set(table, kGeneratedHalfKinds, kHalfMask);
    Set(table, {Kind::OutputLayer}, ~uint64_t{0});
    return table;
}

constexpr CapabilityTable kArchitecture15 = MakeArchitectureTable(true, false);
constexpr CapabilityTable kArchitecture17 = MakeArchitectureTable(false, false);
constexpr CapabilityTable kArchitecture20 = MakeArchitectureTable(false, true);
constexpr CapabilityTable kArchitecture21 = MakeArchitectureTable(false, true);
constexpr CapabilityTable kGeneratedTypes = MakeGeneratedTypesTable();

constexpr CapabilityTable Intersect(const CapabilityTable& left, const CapabilityTable& right) {
    CapabilityTable table{};
    for (size_t kind = 0; kind < kNumLayerKinds; ++kind) {
        table[kind] = left[kind] & right[kind];
    }
    return table;
}

static_assert(static_cast<size_t>(Kind::NopLayer) + 1 == kNumLayerKinds);
static_assert(kArchitecture15[static_cast<size_t>(Kind::SoftMaxLayer)] == 0);
static_assert(kArchitecture20 == kArchitecture21);

constexpr const char* kTitles[] = {
    "KRIX1.5 Supported NN Operation Overview",
    "KRIX1.7 Supported NN Operation Overview",
    "KRIX2.0 Supported NN Operation Overview",
    "KRIX2.1 Supported NN Operation Overview",
};

}  // namespace

namespace KRIXTargetCapability_1_5 {
constinit const CapabilityTable kKRIX_1_5LayerAttrTable =
    Intersect(kArchitecture15, kGeneratedTypes);
}
namespace KRIXTargetCapability_1_7 {
constinit const CapabilityTable kKRIX_1_7LayerAttrTable =
    Intersect(kArchitecture17, kGeneratedTypes);
}
namespace KRIXTargetCapability_2_0 {
constinit const CapabilityTable kKRIX_2_0LayerAttrTable =
    Intersect(kArchitecture20, kGeneratedTypes);
}
namespace KRIXTargetCapability_2_1 {
constinit const CapabilityTable kKRIX_2_1LayerAttrTable =
    Intersect(kArchitecture21, kGeneratedTypes);
}

namespace {

/// The position of a version in the tables; fatal for a kind outside 201 to 204.
size_t VersionIndex(compiler::TargetId::Kind kind) {
    if (!IsKRIX1xKind(kind)) {
        QAVREN_LOG(FATAL) << "unsupported target" << compiler::TargetId::GetShownName(kind);
        std::abort();
    }
    return kind - compiler::TargetId::KRIX_1_5;
}

}  // namespace

const CapabilityTable& GetArchitectureTable(compiler::TargetId::Kind kind) {
    static constexpr const CapabilityTable* kTables[] = {&kArchitecture15, &kArchitecture17,
                                                         &kArchitecture20, &kArchitecture21};
    return *kTables[VersionIndex(kind)];
}

const CapabilityTable& GetGeneratedTypesTable() {
    return kGeneratedTypes;
}

const CapabilityTable& GetOfferedTable(compiler::TargetId::Kind kind) {
    static const CapabilityTable* const kTables[] = {
        &KRIXTargetCapability_1_5::kKRIX_1_5LayerAttrTable,
        &KRIXTargetCapability_1_7::kKRIX_1_7LayerAttrTable,
        &KRIXTargetCapability_2_0::kKRIX_2_0LayerAttrTable,
        &KRIXTargetCapability_2_1::kKRIX_2_1LayerAttrTable,
    };
    return *kTables[VersionIndex(kind)];
}

compiler::TargetCapability GetKRIXTargetCapability(compiler::TargetId::Kind kind) {
    return {kTitles[VersionIndex(kind)], kind, GetOfferedTable(kind).data()};
}

}  // namespace qavren::krix::V1_X
