#pragma once

// The agents that choose supernodes and tile counts on their own, walking the graph from front
// to back: NDF searches the count that the platform's cost model scores best, SMP spreads the
// KRIX cores over the largest tileable output dimensions. Both leave untouched what they cannot
// tile, silently.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qavren/proprietary/optimizer/Agent.h"
#include "qavren/proprietary/optimizer/UserSpecificOrders.h"
#include "qavren/qir/Dimensions.h"
#include "qavren/qir/LayerList.h"

namespace qavren::qir::pass::graphite {

class Engine;
class Reward;
class TTileMatrix;

/// Per dimension N, H, W, C: whether a run may still be cut there.
using TileableSet = std::array<bool, 4>;

/// The prime factors of `n`, ascending, with repetition; none for 1. `n` must not be 0.
void PrimeFactorization(uint32_t n, std::vector<uint32_t>& factors);

/// The tileable dimension with the largest remaining extent that still reaches its minimum (of
/// equal extents the later dimension); 4 for none.
uint32_t SelectDimension(const Dimensions& remaining, const Dimensions& minimum,
                         const TileableSet& tileable);

/// Tile counts that give each factor, largest first, to the dimension SelectDimension picks;
/// factors that find no dimension are dropped.
Dimensions TileByFactors(const std::vector<uint32_t>& factors, const Dimensions& outputDims,
                         const Dimensions& minimum, const TileableSet& tileable);

/// `count` near-equal extents of `extent`, the larger first, without empty ones.
void FairTiling(std::vector<uint32_t>& sizes, uint32_t extent, uint32_t count);

/// The smallest tile of "n:h:w:c"; `fallback` (which must be well formed) for any other text.
Dimensions ParseMinTileParams(const std::string& text, const std::string& fallback);

/// A tile count and its score, lower being better; kInvalidScore for a count that cannot run.
struct Candidate {
    static constexpr uint64_t kInvalidScore = ~uint64_t{0};

    Dimensions counts{1, 1, 1, 1};
    uint64_t score = kInvalidScore;
};

/// The tile-count search ("NDF"): it cuts H and W only, tries counts that are multiples of the
/// KRIX core count up to the first beyond 12, and stops after ten tries without improvement. It
/// needs an engine and a reward, which the platform factories give for no target.
class NDFAgent : public Agent {
public:
    /// With the engine and reward of the platform factories.
    explicit NDFAgent(GQOContext& context);
    /// With the given engine and reward; either may be null.
    NDFAgent(GQOContext& context, std::unique_ptr<Engine> engine, std::unique_ptr<Reward> reward);
    ~NDFAgent() override;

    bool Run() override;

    /// The number of layers from `start` that one supernode may take, narrowing `tileable` to
    /// the dimensions that all of them can be cut in; 0 and nothing tileable when `start` cannot
    /// begin one.
    virtual uint32_t GetTileableDepth(LayerList::iterator start, TileableSet& tileable);

    /// The best candidate of the search; the members' tiles are left as the last try cut them.
    Candidate FindTiles(const TSupernode& supernode, const TileableSet& tileable);
    Dimensions FindTilesByTileCount(const TSupernode& supernode, const TileableSet& tileable,
                                    uint32_t count);
    /// The reward's score of the engine's metrics of the supernode with its current tiles.
    uint64_t EvaluatePlatform(const TSupernode& supernode);
    /// Cuts the first result of every producer by `counts` into near-equal tiles.
    void FillOutTiles(const TSupernode& supernode, const Dimensions& counts);
    /// Tiles the supernode by `counts` and adds it to the context.
    void AddSupernode(TSupernode* supernode, const Dimensions& counts);

    /// The first `count` members and the rest, as two new supernodes.
    std::array<TSupernode*, 2> Fission(const TSupernode& supernode, size_t count);
    /// Adds the supernode, or the parts of it that the engine's fusion steps give when they
    /// score better apart. An alternative to the search of ProcessGraph, which does not use it.
    void ExploreFission(TSupernode* supernode, const TileableSet& tileable);

    bool IsTileableLayer(const Layer& layer, TileableSet& tileable) const;
    bool IsDesiredLayer(const Layer& layer, TileableSet& tileable) const;
    Dimensions GetMinTileSize() const;
    uint32_t FindDepth(LayerList::iterator start, TileableSet& tileable) {
        return GetTileableDepth(start, tileable);
    }
    void ProcessGraph();

protected:
    /// The evaluation of one count: its counts and score.
    Candidate Evaluate(const TSupernode& supernode, const TileableSet& tileable, uint32_t count);

    std::unique_ptr<Engine> mEngine;
    std::unique_ptr<Reward> mReward;
    NDFAgentUSO* mUSO = nullptr;
};

/// The multi-core split ("SMP"): the prime factors of the KRIX core count go to the largest
/// tileable output dimensions, so that the tiles of a run make one per core. It never cuts N.
class SMPAgent : public Agent {
public:
    /// With the engine of the platform factory.
    explicit SMPAgent(GQOContext& context);
    /// With the given engine, which may be null.
    SMPAgent(GQOContext& context, std::unique_ptr<Engine> engine);
    ~SMPAgent() override;

    bool Run() override;

    /// `count` extents of `extent` in multiples of `align`, the remainder below `align` on the
    /// last, without empty ones.
    static void FairTiling(std::vector<uint32_t>& sizes, uint32_t extent, uint32_t align,
                           uint32_t count);

    /// Cuts the matrix into the tiles of the four extent lists: the counts are the lists'
    /// lengths, and a tile's offset is the sum of the extents before it in each list. Padding
    /// and history stay.
    static void Tile(TTileMatrix& matrix, const std::vector<uint32_t>& sizesN,
                     const std::vector<uint32_t>& sizesH, const std::vector<uint32_t>& sizesW,
                     const std::vector<uint32_t>& sizesC);

    Dimensions FindTiles(const TSupernode& supernode, const TileableSet& tileable) const;
    void FillOutTiles(const TSupernode& supernode, const Dimensions& counts) const;
    bool IsTileableLayer(const Layer& layer, TileableSet& tileable) const;
    bool IsDesiredLayer(const Layer& layer, TileableSet& tileable) const;
    Dimensions GetMinTileSize() const;
    /// A measure of the work that cutting a convolution repeats: filter channels times filter
    /// count for a window larger than 1 x 1, else 0.
    static uint64_t GetRecomputeMac(const Layer& layer);
    uint32_t GetTileableDepth(LayerList::iterator start, TileableSet& tileable) const;
    /// The tileable depth, capped by the engine's fused length when there is an engine and the
    /// order does not turn fusion off.
    uint32_t FindDepth(LayerList::iterator start, TileableSet& tileable) const;
    void ProcessGraph();

private:
    std::unique_ptr<Engine> mEngine;
    SMPAgentUSO* mUSO = nullptr;
};

}  // namespace qavren::qir::pass::graphite
