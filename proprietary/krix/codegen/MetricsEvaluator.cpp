/*
 * Estimates, for each command, the external memory traffic and the multiply-accumulate work of its
 * convolutions, and writes the figures out as text. EvaluatePerCommand pairs commands with tile
 * configs by position and sends each command's layer through a MetricsCalculator. The convolution
 * visits work out the useful MACs and hand them to Measure, which adds input, weight and output
 * traffic and the hardware's own MAC count. Other layers that are visited leave just their index.
 * ConvertMetricsToLog then copies the slots into records and freezes them.
 */
#include "qavren/proprietary/krix/codegen/MetricsEvaluator.h"

#include <bit>
#include <sstream>
#include <unordered_map>

#include "qavren/common/Arithmetic.h"
#include "qavren/freezer/Freezer.h"
#include "qavren/freezer/JsonIshFormatter.h"
#include "qavren/proprietary/krix/codegen/ConvEngine.h"
#include "qavren/proprietary/krix/codegen/TargetFilter.h"
#include "qavren/proprietary/krix/info/HardwareData.h"
#include "qavren/proprietary/krix/weights/FilterLayout.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/layers/CompositeLayer.h"
#include "qavren/qir/layers/ConvolutionLayers.h"

template <>
struct freezer::Reflection<qavren::krix::V1_X::hardware::EvaluatorKRIX1::MetricsStruct> {
    using T = qavren::krix::V1_X::hardware::EvaluatorKRIX1::MetricsStruct;
    // The strings are the names handed to the freezer and differ from the field names. Fields such
    // as mSlot1 and mSlots5To8 are filled by ConvertMetricsToLog but have no entry in this list.
    static constexpr auto kMembers = Members(
        Member("ExternalMemoryAccessSizeForInput", &T::mInput),
        Member("ExternalMemoryAccessSizeForWeight", &T::mWeight),
        Member("ExternalMemoryAccessSizeForOutput", &T::mOutput), Member("ConvHWMAC", &T::mHWMAC),
        Member("ConvValidMAC", &T::mValidMAC), Member("ConvURate", &T::mURate),
        Member("SourceLayerIndices", &T::mSourceLayerIndices));
};

namespace qavren::krix::V1_X::hardware {
namespace {

using Kind = qir::Layer::Kind;

/// The figures that leave the chip are counted with a margin of a fifth, in single precision.
uint64_t WithMargin(uint64_t value) {
    // The cast drops the fraction, so 7 becomes 8, and above 2^24 single precision can no longer
    // hold each integer. CalcConvHWMAC also passes its MAC count through here.
    return static_cast<uint64_t>(static_cast<float>(value) * 1.2f);
}

/// 2^-52: a layer without hardware work is not a division by zero.
constexpr double kNoWork = 2.220446049250313e-16;

// Block extents (W, H, C) by layer kind, data class and block code; class 1 is an 8-bit result and
// class 2 any other. The nine general blocks and the fully connected one each multiply out to 512,
// such as 8 * 4 * 16, while depthwise blocks hold 256 or 128.
const std::unordered_map<BlockDefKey, NNCube, BlockDefKeyHash> kBlockDefs = [] {
    std::unordered_map<BlockDefKey, NNCube, BlockDefKeyHash> table;
    constexpr NNCube kGeneral[] = {{8, 4, 16}, {8, 2, 32},  {4, 4, 32},  {8, 1, 64}, {4, 2, 64},
                                   {2, 4, 64}, {4, 1, 128}, {2, 2, 128}, {1, 4, 128}};
    for (const Kind kind : {Kind::Conv2DLayer, Kind::TransposeConv2DVariant}) {
        for (const int dataClass : {1, 2}) {
            for (int code = 0; code < 9; ++code) {
                table.emplace(BlockDefKey{kind, dataClass, code}, kGeneral[code]);
            }
        }
    }
    for (const int dataClass : {1, 2}) {
        const uint32_t channels = dataClass == 1 ? 32 : 16;
        for (int code = 0; code < 4; ++code) {
            // Even codes lay the block along the width, odd codes along the height.
            table.emplace(BlockDefKey{Kind::DepthwiseConv2DLayer, dataClass, code},
                          code % 2 == 0 ? NNCube{8, 1, channels} : NNCube{1, 8, channels});
        }
        for (const int code : {0, 6}) {
            table.emplace(BlockDefKey{Kind::FullyConnectedLayer, dataClass, code},
                          NNCube{1, 1, 512});
        }
    }
    return table;
}();

/// (W, H, C) of a shape's last three extents.
NNCube ToCube(const qir::Shape& shape) {
    // Extents are read from the end and a missing one counts as 1: {1, 56, 28, 64} gives W 28, H
    // 56, C 64, and {1, 1000} gives W 1, H 1, C 1000.
    const ArrayRef<uint32_t> extents = shape.GetDimensions().GetDims();
    const size_t rank = extents.size();
    const auto at = [&](size_t fromEnd) {
        return rank > fromEnd ? extents[rank - 1 - fromEnd] : 1;
    };
    return {at(1), at(2), at(0)};
}

int64_t LayerIndexOf(const qir::Layer& layer) {
    const qir::Location* location = layer.GetLocation();
    return location != nullptr ? int64_t{location->GetLayerIndex()} : -1;
}

}  // namespace

size_t BlockDefKeyHash::operator()(const BlockDefKey& key) const {
    const auto& [kind, dataClass, code] = key;
    // Adding 1 keeps a zero field from wiping out the others. Swapped values can still collide, as
    // class 1 with code 2 and class 2 with code 1 do, and the map's key comparison tells them
    // apart.
    return (static_cast<size_t>(kind) + 1) * (static_cast<size_t>(dataClass) + 1) *
           (static_cast<size_t>(code) + 1);
}

// A key missing from the table is no error: a depthwise layer with code 5, for example, falls
// through to {32, 8, 2}.
NNCube GetBlockDef(const qir::Layer& layer, int code) {
    const int dataClass =
        QirTypeToKRIXType::Is8BitTarget(layer.GetResult(0)->GetShape().GetDataType()) ? 1 : 2;
    const auto found = kBlockDefs.find({layer.GetKind(), dataClass, code});
    if (found != kBlockDefs.end()) {
        return found->second;
    }
    return code == 0 ? NNCube{16, 8, 4} : NNCube{32, 8, 2};
}

// Slots are 64-bit integers, so the rate is kept as the bit pattern of a double: 0.5 is stored as
// 0x3FE0000000000000. Read it through this method, not as a number from GetSlots.
double Metrics::GetURate() const {
    return std::bit_cast<double>(mSlots[kURate]);
}

void Metrics::SetURate(double rate) {
    mSlots[kURate] = std::bit_cast<uint64_t>(rate);
}

// Config i belongs to command i, and its pointer must not be null. Too few configs make at() throw
// std::out_of_range; surplus ones are ignored. The stored list copies the pointers, not the
// configs behind them.
std::vector<Metrics> EvaluatorKRIX1::EvaluatePerCommand(
    const std::vector<const TileEncodeConfig*>& configs) {
    mConfigLists.push_back(configs);
    std::vector<Metrics> metrics;
    size_t index = 0;
    for (const ci::CommandInfo& command : mCommands) {
        MetricsCalculator calculator(command, *configs.at(index++));
        command.GetLayer().Accept(calculator);
        metrics.push_back(calculator.GetMetrics());
    }
    return metrics;
}

std::string EvaluatorKRIX1::ConvertMetricsToLog(const std::vector<Metrics>& metrics) {
    std::vector<MetricsStruct> records;
    for (const Metrics& entry : metrics) {
        MetricsStruct& record = records.emplace_back();
        const std::array<uint64_t, Metrics::kSlotCount>& slots = entry.GetSlots();
        record.mInput = slots[Metrics::kInput];
        record.mSlot1 = slots[1];
        record.mWeight = slots[Metrics::kWeight];
        record.mSlot3 = slots[3];
        record.mOutput = slots[Metrics::kOutput];
        // These half-open ranges follow the slot numbers in the field names, here 5 to 8, so a
        // change in the slot order has to be carried over to each copy.
        std::copy(slots.begin() + 5, slots.begin() + 9, record.mSlots5To8.begin());
        record.mHWMAC = slots[Metrics::kHWMAC];
        record.mValidMAC = slots[Metrics::kValidMAC];
        std::copy(slots.begin() + 11, slots.begin() + 21, record.mSlots11To20.begin());
        record.mURate = entry.GetURate();
        std::copy(slots.begin() + 22, slots.end(), record.mSlots22To24.begin());
        for (const int64_t layer : entry.GetLayerIndices()) {
            // The index narrows to 32 bits, so the -1 of a layer without a location becomes
            // 4294967295.
            record.mSourceLayerIndices.push_back(static_cast<uint32_t>(layer));
        }
    }
    std::ostringstream out;
    // A double needs 17 significant digits to survive a round trip through text, so 20 loses
    // nothing.
    out.precision(20);
    if (!freezer::Freezer<freezer::formatter::JsonIshFormatter>(out).Freeze(&records)) {
        return {};
    }
    return out.str();
}

void MetricsCalculator::VisitLayer(const qir::Layer& layer) {
    mMetrics.AddLayerIndex(LayerIndexOf(layer));
}

// The composite's own index comes before those of its sub-layers. mComposite is set just for the
// loop, because IsFirst uses it to tell the front sub-layer from the later ones.
void MetricsCalculator::VisitCompositeLayer(const qir::CompositeLayer& layer) {
    mMetrics.AddLayerIndex(LayerIndexOf(layer));
    mComposite = &layer;
    for (const qir::Layer& sub : layer.GetSubLayers()) {
        sub.Accept(*this);
    }
    mComposite = nullptr;
}

void MetricsCalculator::VisitConv2DLayer(const qir::Conv2DLayer& layer) {
    mMetrics.AddLayerIndex(LayerIndexOf(layer));
    const NNCube filter = ToCube(layer.GetFilter()->GetShape());
    const NNCube output = ToCube(layer.GetResult(0)->GetShape());
    const uint64_t plane = uint64_t{output.height} * output.width;
    // A 3x3 filter over 16 input channels with a 28x28x32 output needs 16 * 3 * 3 * 784 * 32 =
    // 3612672 MACs. The dilated branch takes the filter's whole size instead: {32, 3, 3, 16} has
    // 4608 elements, and times 784 that is the same number.
    const uint64_t valid =
        layer.mDilationRate == NNSize{1, 1}
            ? uint64_t{filter.channel} * filter.height * filter.width * plane * output.channel
            : layer.GetFilter()->GetShape().GetDimensions().GetSize() * plane;
    Measure(layer, valid);
}

void MetricsCalculator::VisitDepthwiseConv2DLayer(const qir::DepthwiseConv2DLayer& layer) {
    mMetrics.AddLayerIndex(LayerIndexOf(layer));
    const NNCube filter = ToCube(layer.GetFilter()->GetShape());
    const NNCube output = ToCube(layer.GetResult(0)->GetShape());
    // An output value sees a single input channel, so no channel depth enters: 3x3 over 28x28x32
    // is 225792.
    Measure(layer,
            uint64_t{filter.height} * filter.width * output.channel * output.height * output.width);
}

void MetricsCalculator::VisitFullyConnectedLayer(const qir::FullyConnectedLayer& layer) {
    mMetrics.AddLayerIndex(LayerIndexOf(layer));
    const NNCube output = ToCube(layer.GetResult(0)->GetShape());
    // The whole input feeds each output channel: 1024 input elements and 1000 output channels are
    // 1024000 MACs.
    Measure(layer, layer.GetInput()->GetShape().GetDimensions().GetSize() * output.channel);
}

void MetricsCalculator::VisitTransposeConv2DVariant(const qir::TransposeConv2DVariant& layer) {
    mMetrics.AddLayerIndex(LayerIndexOf(layer));
    const NNCube input = ToCube(layer.GetInput()->GetShape());
    // The filter is applied once per input position, hence the input plane and not the output's:
    // 2048 filter elements over 14x14 are 401408 MACs.
    Measure(layer,
            layer.GetFilter()->GetShape().GetDimensions().GetSize() * input.height * input.width);
}

void MetricsCalculator::Measure(const qir::ConvolutionBase& layer, uint64_t validMACs) {
    ReadConvInput(layer);
    mMetrics.Set(Metrics::kValidMAC, validMACs);
    const uint64_t hardware = CalcConvHWMAC(layer, mConfig.mCTile);
    mMetrics.Set(Metrics::kHWMAC, hardware);
    // The hardware count already carries the margin of a fifth, so work that fills its blocks
    // completely reads as about 0.83, not 1. With no work at all the result is 0.
    mMetrics.SetURate(static_cast<double>(validMACs) / (static_cast<double>(hardware) + kNoWork));
    WriteOutput(layer);
}

// Tells whether the layer's input comes from outside the command: the command must not be fused
// with the one before, and inside a composite the layer must be the front one, compared by
// address.
bool MetricsCalculator::IsFirst(const qir::Layer& layer) const {
    if (mCommand.mFusedWithPrev != 0) {
        return false;
    }
    return mComposite == nullptr || &mComposite->GetSubLayers().front() == &layer;
}

void MetricsCalculator::ReadConvInput(const qir::ConvolutionBase& layer) {
    const auto walk = static_cast<TileWalkerMode>(mConfig.mTileWalkerMode);
    const NNCube& counts = mConfig.mTileCount;
    if (IsFirst(layer)) {
        uint64_t bytes = GetTargetSize(mCommand.mInputShape);
        const bool reloads = walk == TileWalkerMode::XYBC || walk == TileWalkerMode::YXBC;
        // In these two walk modes the input is counted again for each channel tile, unless one
        // tile covers the plane. 100000 bytes with 2x2 plane tiles and 4 channel tiles become
        // 400000, and 480000 with the margin.
        if (reloads && !(counts.width == 1 && counts.height == 1)) {
            bytes *= counts.channel;
        }
        mMetrics.Add(Metrics::kInput, WithMargin(bytes));
    }
    uint64_t weights = GetTargetWeightSize(layer);
    const bool weightsFirst = walk == TileWalkerMode::BCXY || walk == TileWalkerMode::BCYX;
    // The mirror case: weights are counted once per plane tile, unless there is a single channel
    // tile. Unlike the input, weights count for later sub-layers of a composite too.
    if (weightsFirst && counts.channel != 1) {
        weights *= uint64_t{counts.height} * counts.width;
    }
    mMetrics.Add(Metrics::kWeight, WithMargin(weights));
}

void MetricsCalculator::WriteOutput(const qir::Layer& layer) {
    // A result handed to the next fused command is not counted as external traffic.
    if (mCommand.mFusedWithNext == 0) {
        mMetrics.Add(Metrics::kOutput, WithMargin(GetTargetSize(layer.GetResult(0)->GetShape())));
    }
}

uint64_t MetricsCalculator::GetTargetSize(const qir::Shape& shape) {
    return shape.GetDimensions().GetSize() * GetTargetUnitSize(shape.GetDataType());
}

uint64_t MetricsCalculator::GetTargetSize(const CommandShape& shape) {
    return uint64_t{shape.mN} * shape.mH * shape.mW * shape.mC * GetTargetUnitSize(shape.mDataType);
}

// Gives 0 for a layer that is no convolution or for which no layout is chosen. A fully connected
// layer with a constant filter in an allocated command reports the size recorded with that filter;
// the rest are computed from layout and filter shape.
uint64_t MetricsCalculator::GetTargetWeightSize(const qir::Layer& layer) const {
    const auto* convolution = qir::dyn_cast<qir::ConvolutionBase>(&layer);
    if (convolution == nullptr) {
        return 0;
    }
    // The repacking runs before the command buffer is allocated: the constant filter of an
    // allocated command is the packed one.
    const auto* filter = qir::dyn_cast<qir::Constant>(convolution->GetFilter());
    if (qir::isa<qir::FullyConnectedLayer>(&layer) && filter != nullptr &&
        mCommand.IsCommandAllocated()) {
        return TargetFilter::Get(*filter).mTargetSize;
    }
    const std::optional<FilterLayout> layout = ChooseRepackLayout(
        *convolution, mConfig.Is1CHMode(), mConfig.Is4CHMode(),
        mCommand.GetIOTensor(ci::IORole::Input).mInvalidC, mCommand.GetOwner()->GetKind());
    if (!layout) {
        return 0;
    }
    // The plain packed size, as the layer's filter shape gives it.
    return ComputeFilterTargetSize({.family = layout->family, .multiplier = layout->multiplier},
                                   GetFilterGeometry(convolution->GetFilter()->GetShape()));
}

// Sorts the tiles of a shape into eight classes by whether they are whole or a remainder on each
// axis. Bit 0 of the class index stands for width, bit 1 for height and bit 2 for channel; a set
// bit means the remainder. For 100x64x48 in tiles of 32x32x32, class 0 counts 3 * 2 * 1 = 6 whole
// tiles and class 1 counts 2 tiles of 4x32x32.
std::array<MetricsCalculator::TileClass, 8> MetricsCalculator::GetAllEffectiveTileCountsAndShapes(
    const NNCube& shape, const NNCube& cTile) {
    struct Axis {
        uint64_t whole;
        uint32_t tile;
        uint32_t rest;
    };
    const auto axis = [](uint32_t extent, uint32_t tile) {
        return Axis{SafeDivide(extent, tile), tile, SafeRemainder(extent, tile)};
    };
    const Axis axes[3] = {axis(shape.width, cTile.width), axis(shape.height, cTile.height),
                          axis(shape.channel, cTile.channel)};
    std::array<TileClass, 8> classes;
    for (size_t index = 0; index < classes.size(); ++index) {
        uint64_t count = 1;
        uint32_t extents[3];
        for (size_t bit = 0; bit < 3; ++bit) {
            const bool rest = (index >> bit & 1) != 0;
            // An axis that divides evenly has no remainder tile, so the classes with its bit set
            // get count 0.
            count *= rest ? (axes[bit].rest != 0 ? 1 : 0) : axes[bit].whole;
            extents[bit] = rest ? axes[bit].rest : axes[bit].tile;
        }
        classes[index] = {count, NNCube{extents[0], extents[1], extents[2]}};
    }
    return classes;
}

// Partly filled blocks count in full: a 30x10x20 tile in 8x4x16 blocks takes 4 * 3 * 2 = 24.
uint64_t MetricsCalculator::GetCoveringBlockCount(const NNCube& tile, const NNCube& block) {
    return uint64_t{CeilDivide(tile.width, block.width)} * CeilDivide(tile.height, block.height) *
           CeilDivide(tile.channel, block.channel);
}

uint64_t MetricsCalculator::CalcConvHWMAC(const qir::ConvolutionBase& layer,
                                          const NNCube& cTile) const {
    uint64_t blocks = 0;
    const std::array<TileClass, 8> classes =
        GetAllEffectiveTileCountsAndShapes(ToCube(layer.GetResult(0)->GetShape()), cTile);
    for (size_t index = 0; index < classes.size(); ++index) {
        const auto& [count, extents] = classes[index];
        // mBlocks must follow the same bit order as the tile classes, since the class index picks
        // its block code. Classes with count 0 add nothing.
        blocks +=
            count * GetCoveringBlockCount(extents, GetBlockDef(layer, mConfig.mBlocks[index].code));
    }
    const NNCube filter = ToCube(layer.GetFilter()->GetShape());
    const uint64_t inputChannels = ToCube(layer.GetInput()->GetShape()).channel;
    uint64_t macs = 0;
    if (layer.GetKind() == Kind::FullyConnectedLayer) {
        macs = blocks * inputChannels * 2048;
    } else {
        // Depthwise work does not grow with the input channels, so its depth is 1.
        const uint64_t depth = layer.GetKind() == Kind::DepthwiseConv2DLayer ? 1 : inputChannels;
        macs = blocks * filter.height * filter.width * depth * 512;
    }
    return WithMargin(macs);
}

}  // namespace qavren::krix::V1_X::hardware
