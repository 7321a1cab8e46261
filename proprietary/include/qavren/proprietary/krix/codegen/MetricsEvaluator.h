#pragma once

// Measures a finished tiling: per command, the external-memory traffic of its input, weights and
// output, the multiply-accumulates that the hardware performs in whole blocks and those that the
// layer needs, and their ratio, with a text log of the results. A standalone facility: the
// compiler neither makes nor calls it.

#include <array>
#include <bitset>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "qavren/common/Geometry.h"
#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "qavren/proprietary/krix/tiling/TileEncodeConfig.h"
#include "qavren/qir/Layer.h"
#include "qavren/qir/Visitor.h"

namespace qavren::qir {
class CompositeLayer;
class Shape;
}  // namespace qavren::qir

namespace qavren::krix::V1_X::hardware {

/// A block's extents (W, H, C) by (layer kind, data class, block code): data class 1 for a layer
/// whose result is of an 8-bit type, 2 otherwise.
using BlockDefKey = std::tuple<qir::Layer::Kind, int, int>;

struct BlockDefKeyHash {
    /// (kind + 1) x (class + 1) x (code + 1).
    size_t operator()(const BlockDefKey& key) const;
};

/// The block of `code` for the layer; (16, 8, 4) for a code 0 that the table lacks and
/// (32, 8, 2) for any other.
NNCube GetBlockDef(const qir::Layer& layer, int code);

/// The measures of one command, in slots: 0 input bytes, 2 weight bytes and 4 output bytes moved
/// in external memory, 9 hardware and 10 valid multiply-accumulates, 21 utilisation (a double).
class Metrics {
public:
    static constexpr size_t kSlotCount = 25;
    static constexpr size_t kInput = 0;
    static constexpr size_t kWeight = 2;
    static constexpr size_t kOutput = 4;
    static constexpr size_t kHWMAC = 9;
    static constexpr size_t kValidMAC = 10;
    static constexpr size_t kURate = 21;

    /// Every flag set, every slot 0.
    Metrics() { mMask.set(); }

    uint64_t Get(size_t slot) const { return mSlots.at(slot); }
    void Set(size_t slot, uint64_t value) { mSlots.at(slot) = value; }
    void Add(size_t slot, uint64_t value) { mSlots.at(slot) += value; }
    double GetURate() const;
    void SetURate(double rate);

    /// -1 for a layer without an index.
    void AddLayerIndex(int64_t index) { mLayerIndices.push_back(index); }

    const std::bitset<kSlotCount>& GetMask() const { return mMask; }
    const std::array<uint64_t, kSlotCount>& GetSlots() const { return mSlots; }
    const std::vector<int64_t>& GetLayerIndices() const { return mLayerIndices; }

private:
    std::bitset<kSlotCount> mMask;
    std::array<uint64_t, kSlotCount> mSlots{};
    std::vector<int64_t> mLayerIndices;
};

class EvaluatorBase {
public:
    virtual ~EvaluatorBase() = default;

    /// One record per command, the i-th command with the i-th configuration.
    virtual std::vector<Metrics> EvaluatePerCommand(
        const std::vector<const TileEncodeConfig*>& configs) = 0;

    /// The configuration lists evaluated so far.
    const std::vector<std::vector<const TileEncodeConfig*>>& GetConfigLists() const {
        return mConfigLists;
    }

protected:
    std::vector<std::vector<const TileEncodeConfig*>> mConfigLists;
};

class EvaluatorKRIX1 : public EvaluatorBase {
public:
    /// The log record of one command: the 25 slots, then its source layers.
    struct MetricsStruct {
        uint64_t mInput = 0;
        uint64_t mSlot1 = 0;
        uint64_t mWeight = 0;
        uint64_t mSlot3 = 0;
        uint64_t mOutput = 0;
        std::array<uint64_t, 4> mSlots5To8{};
        uint64_t mHWMAC = 0;
        uint64_t mValidMAC = 0;
        std::array<uint64_t, 10> mSlots11To20{};
        double mURate = 0;
        std::array<uint64_t, 3> mSlots22To24{};
        std::vector<uint32_t> mSourceLayerIndices;
    };

    explicit EvaluatorKRIX1(const ci::CommandInfoList& commands) : mCommands(commands) {}

    std::vector<Metrics> EvaluatePerCommand(
        const std::vector<const TileEncodeConfig*>& configs) override;

    /// The records as JSON-like text, floating-point values to 20 digits.
    static std::string ConvertMetricsToLog(const std::vector<Metrics>& metrics);

private:
    const ci::CommandInfoList& mCommands;
};

/// Measures one command as its layer, or each layer of its composite, is visited.
class MetricsCalculator : public qir::Visitor {
public:
    /// (tile count, extents) of a class of compute tiles.
    using TileClass = std::pair<uint64_t, NNCube>;

    MetricsCalculator(const ci::CommandInfo& command, const TileEncodeConfig& config)
        : mCommand(command), mConfig(config) {}

    void VisitLayer(const qir::Layer& layer) override;
    void VisitConv2DLayer(const qir::Conv2DLayer& layer) override;
    void VisitDepthwiseConv2DLayer(const qir::DepthwiseConv2DLayer& layer) override;
    void VisitTransposeConv2DVariant(const qir::TransposeConv2DVariant& layer) override;
    void VisitFullyConnectedLayer(const qir::FullyConnectedLayer& layer) override;
    void VisitCompositeLayer(const qir::CompositeLayer& layer) override;

    const Metrics& GetMetrics() const { return mMetrics; }

    /// The eight classes of compute tiles of an output: class i takes the remainder of the width
    /// when bit 0 is set (else a whole tile), of the height for bit 1, of the channels for bit 2.
    static std::array<TileClass, 8> GetAllEffectiveTileCountsAndShapes(const NNCube& shape,
                                                                       const NNCube& cTile);
    /// Blocks that cover the tile: per axis the extent over the block's, rounded up.
    static uint64_t GetCoveringBlockCount(const NNCube& tile, const NNCube& block);
    static uint64_t GetTargetSize(const qir::Shape& shape);
    static uint64_t GetTargetSize(const CommandShape& shape);
    /// The weight's bytes as the repacking packs them for this command, which must be in a list.
    uint64_t GetTargetWeightSize(const qir::Layer& layer) const;
    /// Whether the layer reads the command's input from external memory.
    bool IsFirst(const qir::Layer& layer) const;

private:
    void ReadConvInput(const qir::ConvolutionBase& layer);
    void WriteOutput(const qir::Layer& layer);
    uint64_t CalcConvHWMAC(const qir::ConvolutionBase& layer, const NNCube& cTile) const;
    /// The sequence of every convolution: input, valid and hardware work, output.
    void Measure(const qir::ConvolutionBase& layer, uint64_t validMACs);

    const ci::CommandInfo& mCommand;
    const TileEncodeConfig& mConfig;
    const qir::CompositeLayer* mComposite = nullptr;
    Metrics mMetrics;
};

}  // namespace qavren::krix::V1_X::hardware
