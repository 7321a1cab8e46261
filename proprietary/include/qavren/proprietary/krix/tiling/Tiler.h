#pragma once

// The tilers of KRIX commands: how one command, or a fused pair, is cut into tiles, blocks and
// walk orders and placed in the on-chip buffers. `TilerCreator` chooses the tiler for a command
// list or for a plain layer; `TilerCapabilityChecker` answers whether a layer fits at all.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qavren/common/ArrayRef.h"
#include "qavren/common/SmallVector.h"
#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "qavren/proprietary/krix/onchip/CfgBufAnswers.h"
#include "qavren/proprietary/krix/onchip/ConvolutionBufferAllocator.h"
#include "qavren/proprietary/krix/tiling/BlockSelector.h"
#include "qavren/proprietary/krix/tiling/ConstraintConsultor.h"
#include "qavren/proprietary/krix/tiling/Diagnosis.h"
#include "qavren/proprietary/krix/tiling/TileConstraintChecker.h"
#include "qavren/proprietary/krix/tiling/TileEncodeConfig.h"
#include "qavren/proprietary/krix/tiling/TileSearchRange.h"
#include "qavren/proprietary/krix/tiling/TilingContext.h"
#include "qavren/target/TargetId.h"

namespace qavren::compiler {
class CompilerOptions;
}  // namespace qavren::compiler

namespace qavren::qir {
class Context;
class Conv2DLayer;
class Layer;
class Tensor;
}  // namespace qavren::qir

namespace qavren::krix::V1_X::tile {

/// A block that every tile class must use: its id and extents.
using ForcedBlock = std::optional<SupportedBlock>;
/// The commands of one tiling: one, or a fused pair.
using CommandInfos = SmallVector<ci::CommandInfo*, 2>;

/// The blocks that a search of one command may use, in the consultor's order: those of the
/// command's class that pass the block rules, narrowed to a forced block, without the channel
/// blocks when they are excluded and the command is not led by a rearrangement that the
/// hardware does itself. A block's rules are checked when a search first reaches it: a search
/// that fits mostly stops at one of the first blocks, and the rules of every block of the class
/// cost it more than its trials. The info outlives the blocks.
class AvailableBlocks {
public:
    AvailableBlocks(compiler::TargetId::Kind kind, const CommandLayerInfo& info,
                    bool excludeChannelBlocks, bool skipPitch, const ForcedBlock& forcedBlock,
                    bool fused);

    /// The blocks of the command's class, available or not.
    size_t GetCandidateCount() const { return mCandidates.size(); }
    const SupportedBlock& GetCandidate(size_t index) const { return mCandidates[index]; }
    /// Whether the candidate at `index` is available; its rules are checked once.
    bool IsAvailable(size_t index);
    /// Whether any candidate is; checks them up to the first that is.
    bool IsAnyAvailable();
    /// Every available block, in order.
    SupportedBlocks GetAll();

private:
    enum class State : uint8_t { kUnchecked, kAvailable, kRefused };

    hardware::ConstraintConsultorKRIX1 mConsultor;
    const CommandLayerInfo& mInfo;
    hardware::BlockLayerFacts mFacts;
    ArrayRef<SupportedBlock> mCandidates;
    SmallVector<State, 16> mStates;
    bool mSkipPitch;
    bool mFused;
};

/// Configuration-buffer placements of one search, by the factors of their lookup.
class CfgBufAllocator {
public:
    /// The placement of one command for its compute tile and tile counts.
    CfgBufAnswer BuildFor(const qir::Layer& layer, const NNCube& convTile,
                          const NNCube& tileCounts);
    /// The placement of a fused pair.
    CfgBufPairAnswer BuildFor(const qir::Layer& first, const NNCube& firstConvTile,
                              const qir::Layer& second, const NNCube& secondConvTile);

private:
    std::unordered_map<uint64_t, CfgBufAnswer> mSingle;
    std::unordered_map<uint64_t, CfgBufPairAnswer> mPair;
};

/// What one search of a command, or of a fused pair, remembers: the convolution-buffer part of
/// each command's layer, which every trial reads the same, and the on-chip placements it has
/// made. A memo serves the commands it was made for alone; `placements`, when given, are those
/// of the compile, which it asks for what it has not placed yet.
struct SearchMemo {
    SearchMemo(const qir::Layer& layer, CBPlacementMemo* placements);
    SearchMemo(const qir::Layer& first, const qir::Layer& second, CBPlacementMemo* placements);

    SmallVector<CBCtxFromLayer, 2> mLayerParts;
    CfgBufAllocator mCfgBuf;
    CBPlacementCache mCnvlBuf;
};

/// A tiler of one command or of a fused pair. Concrete tilers also serve as prototypes from
/// which `MakeTiler` makes new ones; a prototype's own data is never read.
class ITiler {
public:
    ITiler(compiler::TargetId::Kind kind, TileOptions options, CommandInfos commands);
    virtual ~ITiler() = default;
    ITiler(const ITiler&) = delete;
    ITiler& operator=(const ITiler&) = delete;

    /// A new tiler of the list's commands, or null when this kind of tiler does not take them.
    virtual std::unique_ptr<ITiler> MakeTiler(compiler::TargetId::Kind kind, TileOptions options,
                                              const CommandInfos& commands) const = 0;
    /// A new tiler for the fit queries of a plain layer, or null.
    virtual std::unique_ptr<ITiler> MakeTiler(compiler::TargetId::Kind kind, TileOptions options,
                                              const qir::Layer& layer) const = 0;

    /// Tiles the commands and leaves their candidate sets on them; false when nothing fits.
    virtual bool Tile() = 0;
    /// Whether the commands could be tiled, without tiling them.
    virtual bool CanTile() { return false; }

    /// Whether some configuration of one command, or of a pair, fits the on-chip buffers.
    virtual bool CanFitOnKRIXBuffer(const CommandLayerInfo& info, bool excludeChannelBlocks,
                                    bool skipPitch, const ForcedBlock& forcedBlock);
    virtual bool CanFitOnKRIXBuffer(const CommandLayerInfo& first, const CommandLayerInfo& second,
                                    bool excludeChannelBlocks, bool skipPitch,
                                    const ForcedBlock& forcedBlock);
    /// Whether one tile can cover the command's whole output.
    virtual bool CanUseSingleTileOnKRIXBuffer(const CommandLayerInfo& info,
                                              bool excludeChannelBlocks, bool skipPitch);

    /// The tile-size rules over one configuration, or over a pair's (`second` and
    /// `secondConfig` both given), with each command's own tiling. The record names the axes
    /// that broke a rule.
    bool CheckTileSize(hardware::DiagnosisRecord& record, const CommandLayerInfo& first,
                       const TileEncodeConfig& firstConfig, const CommandLayerInfo* second,
                       const TileEncodeConfig* secondConfig,
                       ArrayRef<const hardware::OwnChannelTiling*> ownTilings) const;

    /// The blocks the command may use: the consultor's, narrowed to a forced block (none when
    /// it is not among them), without the channel blocks when `excludeChannelBlocks` is set and
    /// the command is not led by a rearrangement that the hardware does itself.
    SupportedBlocks GenerateAvailBlocks(bool excludeChannelBlocks, bool skipPitch,
                                        const ForcedBlock& forcedBlock,
                                        const CommandLayerInfo& info, bool fused) const;

    compiler::TargetId::Kind GetKind() const { return mKind; }
    const TileOptions& GetTileOptions() const { return mTileOptions; }
    bool IsPair() const { return mIsPair; }

    /// Lets the searches of this tiler share the compile's placements on a fresh convolution
    /// buffer, which outlive it; without them each search places its own.
    void SharePlacements(CBPlacementMemo* placements) { mPlacements = placements; }

protected:
    CommandInfos mCommands;
    std::vector<CommandLayerInfo> mLayerInfos;
    compiler::TargetId::Kind mKind;
    TileOptions mTileOptions;
    bool mIsPair;
    CBPlacementMemo* mPlacements = nullptr;
};

using CommandBlockSelectController = BlockSelectController<CommandLayerInfo>;

/// The tiler of one command: a few ranges of output tiles, at most one fitting candidate per
/// range, and for each of the four placements of input and output the pick that reloads the
/// least data or, for a 2-D convolution that the time model must judge, the fastest.
class SingleCITiler : public ITiler {
public:
    /// The four picks, in placement order.
    using Picks = std::array<uint64_t, TileEncodeConfigs::kPlacementCount>;
    using Candidates = std::vector<std::unique_ptr<TileEncodeConfig>>;

    SingleCITiler(compiler::TargetId::Kind kind, TileOptions options, CommandInfos commands);

    std::unique_ptr<ITiler> MakeTiler(compiler::TargetId::Kind kind, TileOptions options,
                                      const CommandInfos& commands) const override;
    std::unique_ptr<ITiler> MakeTiler(compiler::TargetId::Kind kind, TileOptions options,
                                      const qir::Layer& layer) const override;

    bool Tile() override;
    /// Replaces the command's candidate set on success; leaves it alone otherwise.
    bool Tile(ci::CommandInfo& command, const CommandLayerInfo& info);

    using ITiler::CanFitOnKRIXBuffer;
    bool CanFitOnKRIXBuffer(const CommandLayerInfo& info, bool excludeChannelBlocks, bool skipPitch,
                            const ForcedBlock& forcedBlock) override;
    bool CanUseSingleTileOnKRIXBuffer(const CommandLayerInfo& info, bool excludeChannelBlocks,
                                      bool skipPitch) override;

    /// The candidates of the ranges in order, then the picks; also for the tests' oracle.
    Candidates TileSearch(const CommandLayerInfo& info);
    Candidates SearchTileInRanges(const TileSearchRange& ranges, const CommandLayerInfo& info,
                                  const SupportedBlock& block, bool verbose);
    /// Places a configuration in the convolution, shared and configuration buffers, trying the
    /// work modes in order; the configuration keeps the last attempt's.
    bool TryAllocBuffers(SearchMemo& memo, const CommandLayerInfo& info,
                         TileEncodeConfig& config) const;
    Picks PickTileForMemoryAllocation(const CommandLayerInfo& info,
                                      const Candidates& candidates) const;
    static uint64_t GetMinimalTileReloadIndex(const qir::Layer& layer,
                                              const Candidates& candidates);
    /// Whether the picks are the time model's rather than the reload amounts'.
    static bool IsRankedByTime(const qir::Layer& layer);

    /// The first configuration that fits, over every tile of the ranges in order.
    std::unique_ptr<TileEncodeConfig> MaxBufferExhaustiveSearch(const CommandLayerInfo& info,
                                                                bool excludeChannelBlocks,
                                                                bool skipPitch,
                                                                const ForcedBlock& forcedBlock);
    std::unique_ptr<TileEncodeConfig> MinimalExhaustiveSearch(const CommandLayerInfo& info,
                                                              bool excludeChannelBlocks,
                                                              bool skipPitch,
                                                              const ForcedBlock& forcedBlock);
    std::unique_ptr<TileEncodeConfig> SingleTileExhaustiveSearch(const CommandLayerInfo& info,
                                                                 bool excludeChannelBlocks,
                                                                 bool skipPitch);
    std::unique_ptr<TileEncodeConfig> ExhaustiveSearchInRanges(const TileSearchRange& ranges,
                                                               const CommandLayerInfo& info,
                                                               bool excludeChannelBlocks,
                                                               bool skipPitch,
                                                               const ForcedBlock& forcedBlock);
    /// The first of the blocks with which the configuration fits; `memo` holds the placements
    /// of the search that the tile belongs to.
    std::unique_ptr<TileEncodeConfig> SearchBlockForTile(SearchMemo& memo,
                                                         const CommandLayerInfo& info,
                                                         std::unique_ptr<TileEncodeConfig> config,
                                                         AvailableBlocks& blocks);
    /// The first fitting configuration of the output tile that an outside planner gives the
    /// command, or nothing when it gives none.
    std::unique_ptr<TileEncodeConfig> ExternalSearch(const CommandLayerInfo& info);

    /// A resize on KRIX 1.5 that enlarges both W and H searches its own range.
    static bool IsMeetResizeConstraint(compiler::TargetId::Kind kind, const CommandLayerInfo& info);

    const CommandBlockSelectController* GetController() const {
        return mBlockSelectController.get();
    }

private:
    /// The contexts whose evaluators choose the tile walk order of a command's trials: an
    /// external one of no layers, then the command's own. A search makes them once.
    struct WalkOrderContexts {
        WalkOrderContexts(compiler::TargetId::Kind kind, const qir::Layer& layer);

        CompileContext mExternal;
        CompileContext mSingle;
    };

    std::optional<TileEncodeConfigsPtr> TileImpl(const CommandLayerInfo& info);
    /// The tile walk order of the configuration's tiles.
    static void SetTileWalkerMode(const WalkOrderContexts& contexts, TileEncodeConfig& config);

    std::unique_ptr<CommandBlockSelectController> mBlockSelectController;
};

/// The tiler of a fused pair. The search walks the output tiles of the second command, derives
/// the first command's tile from the second's input tile, and keeps at most one pair per range
/// whose configurations pass the rules and fit the buffers together; the pair that reloads the
/// least data wins. A second command padded at its top or left is never tiled.
class TwoCIsTiler : public ITiler {
public:
    using ConfigPair =
        std::pair<std::unique_ptr<TileEncodeConfig>, std::unique_ptr<TileEncodeConfig>>;
    using Candidates = std::vector<ConfigPair>;

    TwoCIsTiler(compiler::TargetId::Kind kind, TileOptions options, CommandInfos commands);

    std::unique_ptr<ITiler> MakeTiler(compiler::TargetId::Kind kind, TileOptions options,
                                      const CommandInfos& commands) const override;
    /// Always null: a pair is made of commands.
    std::unique_ptr<ITiler> MakeTiler(compiler::TargetId::Kind kind, TileOptions options,
                                      const qir::Layer& layer) const override;

    bool Tile() override;
    /// Gives each command its one-configuration set when both are found; leaves both alone
    /// otherwise, also when a command has no block to use.
    bool Tile(ci::CommandInfo& first, ci::CommandInfo& second, const CommandLayerInfo& firstInfo,
              const CommandLayerInfo& secondInfo);
    bool CanTile() override;
    bool CanTile(const CommandLayerInfo& first, const CommandLayerInfo& second);

    using ITiler::CanFitOnKRIXBuffer;
    bool CanFitOnKRIXBuffer(const CommandLayerInfo& first, const CommandLayerInfo& second,
                            bool excludeChannelBlocks, bool skipPitch,
                            const ForcedBlock& forcedBlock) override;

    /// The pair of the normal search; none when no range fits.
    std::optional<ConfigPair> TileSearch(const CommandLayerInfo& first,
                                         const CommandLayerInfo& second);
    /// At most one pair per range; the one of least reloads, the earlier on a tie.
    std::optional<ConfigPair> SearchTileInRanges(const TileSearchRange& ranges,
                                                 const CommandLayerInfo& first,
                                                 const CommandLayerInfo& second,
                                                 const SupportedBlock& block, bool verbose);
    /// Places both configurations in the buffers together, with activation and weight work
    /// mode 1.
    bool TryAllocBuffers(SearchMemo& memo, const CommandLayerInfo& first, TileEncodeConfig& c1,
                         const CommandLayerInfo& second, TileEncodeConfig& c2) const;
    /// The index of the candidate whose summed reloads are least, by the walks that reload
    /// activations or by those that reload weights, whichever is less.
    static size_t GetMinimalTileReloadIndex(const CommandLayerInfo& first,
                                            const CommandLayerInfo& second,
                                            const Candidates& candidates);

    /// The first pair that fits, over every tile of the ranges in order.
    std::optional<ConfigPair> MaxBufferExhaustiveSearch(const CommandLayerInfo& first,
                                                        const CommandLayerInfo& second,
                                                        bool excludeChannelBlocks, bool skipPitch,
                                                        const ForcedBlock& forcedBlock);
    std::optional<ConfigPair> MinimalExhaustiveSearch(const CommandLayerInfo& first,
                                                      const CommandLayerInfo& second,
                                                      bool excludeChannelBlocks, bool skipPitch,
                                                      const ForcedBlock& forcedBlock);
    std::optional<ConfigPair> ExhaustiveSearchInRanges(const TileSearchRange& ranges,
                                                       const CommandLayerInfo& first,
                                                       const CommandLayerInfo& second,
                                                       bool excludeChannelBlocks, bool skipPitch,
                                                       const ForcedBlock& forcedBlock);
    /// Every block of the first command against every block of the second, each trial with
    /// the layers' own strides encoded for its blocks; `memo` holds the placements of the search
    /// that the tile belongs to.
    std::optional<ConfigPair> SearchBlockForTile(SearchMemo& memo, const CommandLayerInfo& first,
                                                 const CommandLayerInfo& second, ConfigPair pair,
                                                 const SupportedBlocks& firstBlocks,
                                                 const SupportedBlocks& secondBlocks);
    /// The first fitting pair for the output tile that an outside planner gives the second
    /// command, or nothing when it gives none.
    std::optional<ConfigPair> ExternalSearch(const CommandLayerInfo& first,
                                             const CommandLayerInfo& second);

    /// A second command whose first padding has a top or left side cannot be fused.
    static bool IsPaddingGuarded(const CommandLayerInfo& second);

    const CommandBlockSelectController* GetController() const {
        return mBlockSelectController.get();
    }

private:
    std::optional<ConfigPair> TileImpl(const CommandLayerInfo& first,
                                       const CommandLayerInfo& second);
    /// The ranges of the exhaustive searches: the resize range, else the minimal tiles or the
    /// largest.
    TileSearchRange ExhaustiveRanges(const CommandLayerInfo& first, const CommandLayerInfo& second,
                                     bool minimal) const;
    /// The tile walk order of the first command's tiles, in both configurations.
    void SetTileWalkerMode(const CommandLayerInfo& first, const CommandLayerInfo& second,
                           TileEncodeConfig& c1, TileEncodeConfig& c2) const;

    std::unique_ptr<CommandBlockSelectController> mBlockSelectController;
};

/// Chooses the tiler for commands or for a layer among the prototypes, single first.
class TilerCreator {
public:
    static TilerCreator Get(TileOptions options);
    static TilerCreator Get(const compiler::CompilerOptions& options);

    /// Null for a list of no command or of more than two.
    std::unique_ptr<ITiler> MakeTiler(compiler::TargetId::Kind kind,
                                      const CommandInfos& commands) const;
    std::unique_ptr<ITiler> MakeTiler(compiler::TargetId::Kind kind, const qir::Layer& layer) const;

private:
    TilerCreator(SmallVector<const ITiler*, 2> prototypes, TileOptions options)
        : mPrototypes(std::move(prototypes)), mTileOptions(options) {}

    SmallVector<const ITiler*, 2> mPrototypes;
    TileOptions mTileOptions;
};

/// What the layer verifier's side knows of a layer before it is lowered: its data inputs, and
/// whether a 2-D convolution runs as a fully connected layer.
struct LayerLowering {
    std::function<std::vector<const qir::Tensor*>(const qir::Layer&)> inputs;
    std::function<bool(compiler::TargetId::Kind, const qir::Conv2DLayer&)> isFCLikeConv;
};

/// Fit answers of one compile, by a layer's signature: its kind, shapes, attributes, the pitches
/// and flags of the question and the target; and the placements that its searches make. Safe to
/// share between threads.
class CapabilityMemo {
public:
    std::optional<bool> Find(const std::string& signature) const;
    void Store(const std::string& signature, bool fits);

    /// Channel counts that the legalizer's trials found, by the signature of the question: the
    /// trials that a count sums up are answered by the fit answers alone, so the count holds
    /// wherever they do.
    std::optional<uint32_t> FindCount(const std::string& signature) const;
    void StoreCount(const std::string& signature, uint32_t count);

    /// The placements on a fresh convolution buffer that the searches of the compile make, fit
    /// questions and tiling alike.
    CBPlacementMemo& GetPlacements() { return mPlacements; }

private:
    CBPlacementMemo mPlacements;
    mutable std::mutex mMutex;
    std::unordered_map<std::string, bool> mAnswers;
    std::unordered_map<std::string, uint32_t> mCounts;
};

/// The bytes of a signature, built by appending: numbers seven bits a byte, characters and text
/// as they are, a layer's attributes as the bytes of its key.
///
/// A signature is written in many small pieces, most of them a byte or two, so each piece is
/// written straight into room that the text keeps ahead of it rather than through a string's
/// append, whose call would cost more than the bytes.
class SignatureText {
public:
    /// The most bytes that a number of 64 bits takes at seven bits a byte.
    static constexpr size_t kNumberBytes = 10;

    /// Room for the signature of a small layer, which would otherwise grow the text many times.
    SignatureText() { mText.resize(kInitialRoom); }

    /// Seven bits a byte, low ones first, the top bit set on every byte but the last: most
    /// numbers take one byte, and no number's bytes begin another's.
    SignatureText& Number(uint64_t value) {
        mUsed = static_cast<size_t>(EncodeNumber(value, Room(kNumberBytes)) - mText.data());
        return *this;
    }
    /// Each of `values` as Number writes it.
    SignatureText& Numbers(ArrayRef<uint32_t> values);
    SignatureText& Put(char character) {
        *Room(1) = character;
        ++mUsed;
        return *this;
    }
    SignatureText& Text(std::string_view text);
    /// The layer's attributes (qir::Layer::AppendAttributeKey).
    SignatureText& Attributes(const qir::Layer& layer);
    std::string Take() && {
        mText.resize(mUsed);
        return std::move(mText);
    }

    /// Writes `value` at `out`, which has room for kNumberBytes, as Number does, and returns the
    /// end of its bytes.
    static char* EncodeNumber(uint64_t value, char* out) {
        constexpr uint64_t kMore = 0x80;
        while (value >= kMore) {
            *out++ = static_cast<char>((value & (kMore - 1)) | kMore);
            value >>= 7;
        }
        *out++ = static_cast<char>(value);
        return out;
    }

private:
    static constexpr size_t kInitialRoom = 256;

    /// Where the next `bytes` go, the text grown first if they would not fit.
    char* Room(size_t bytes) {
        if (mText.size() - mUsed < bytes) {
            Grow(bytes);
        }
        return mText.data() + mUsed;
    }
    void Grow(size_t bytes);

    /// The signature is its first mUsed bytes; the rest is room for what follows.
    std::string mText;
    size_t mUsed = 0;
};

/// What the fit of a layer depends on: its kind, its attributes, the shapes of its operands and
/// results and the values of the constants that shape its commands; a composite's sub-layers
/// in order. Names, ids and the rest of the graph play no part.
void WriteLayerSignature(const qir::Layer& layer, SignatureText& out);

/// What the tiling of the commands depends on: the target, the options, and each command's
/// layer, operand views with their pitches, extents and flags. Commands of equal signatures
/// tile alike.
std::string FitSignature(compiler::TargetId::Kind kind, TileOptions options,
                         const CommandInfos& commands);

/// Whether layers fit the on-chip buffers, asked of a single-command tiler made for a layer.
class TilerCapabilityChecker {
public:
    /// The accelerator's convolution buffer: what one tile's activations and weights can at most
    /// occupy together.
    static constexpr uint64_t kConvolutionBufferBytes = 256 * 1024;

    TilerCapabilityChecker(ITiler& tiler, LayerLowering lowering, bool excludeChannelBlocks,
                           bool skipPitch, CapabilityMemo* memo = nullptr)
        : mTiler(tiler),
          mLowering(std::move(lowering)),
          mExcludeChannelBlocks(excludeChannelBlocks),
          mSkipPitch(skipPitch),
          mMemo(memo) {
        if (memo != nullptr) {
            tiler.SharePlacements(&memo->GetPlacements());
        }
    }

    /// Every command that the layer lowers to fits; true for a list of none.
    bool CanSupport(const qir::Layer& layer, const ForcedBlock& forcedBlock = std::nullopt);
    bool CanSupportSingleTile(const qir::Layer& layer);
    bool CanSupport4Channel(const qir::Layer& layer);
    bool CanSupport1Channel(const qir::Layer& layer);
    bool CanSupport4C1C(const qir::Layer& layer);
    bool CanSupport4Channel(const ci::CommandInfo& command);
    bool CanSupport1Channel(const ci::CommandInfo& command);

    /// Lowers the layer into commands appended to `list`; false when the layer cannot be a
    /// command at all, with `fitsAtOnce` set when it needs none and fits.
    bool CreateIncompleteCI(compiler::TargetId::Kind kind, const qir::Context& context,
                            ci::CommandInfoList& list, const qir::Layer& layer,
                            bool& fitsAtOnce) const;

    /// The forced blocks of the channel-mode questions.
    static SupportedBlock FourChannelBlock();
    static SupportedBlock OneChannelBlock();

    /// Too large for the convolution buffer whatever the tiling: the activation of one output
    /// row of blocks plus the whole weight, each rounded to buffer units.
    static bool ExceedsConvolutionBuffer(const CommandLayerInfo& info);

private:
    bool AllCommandsFit(const qir::Layer& layer,
                        const std::function<bool(const CommandLayerInfo&)>& fits);
    std::string Signature(const qir::Layer& layer, const char* question,
                          const ForcedBlock& forcedBlock) const;

    ITiler& mTiler;
    LayerLowering mLowering;
    bool mExcludeChannelBlocks;
    bool mSkipPitch;
    CapabilityMemo* mMemo;
};

/// Tiles every command of a list that has no candidate set yet, on at most `threads` workers.
/// Each command is tiled alone, so the sets do not depend on the order the workers take them.
/// Returns the commands that could not be tiled, in list order. The tilers share `placements`
/// when given.
std::vector<ci::CommandInfo*> TileCommands(compiler::TargetId::Kind kind, TileOptions options,
                                           ArrayRef<ci::CommandInfo*> commands, uint32_t threads,
                                           CBPlacementMemo* placements = nullptr);

}  // namespace qavren::krix::V1_X::tile
