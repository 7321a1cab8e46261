/*
 * Chooses how many tiles each run of layers is cut into, with two agents that share the factoring
 * helpers. Both walk the graph, grow a run while some dimension stays tileable, wrap it in a
 * supernode, spread the prime factors of a tile count over the last result's dimensions and write
 * the producers' tiles. SMPAgent uses the core count as the tile count; NDFAgent tries several
 * multiples of it and keeps the lowest score. The tileable set only narrows along a run, and a
 * product of counts of 1 means that the run stays uncut.
 */
#include "qavren/proprietary/optimizer/TileCountAgents.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <numeric>

#include "qavren/common/Strings.h"
#include "qavren/proprietary/optimizer/Engine.h"
#include "qavren/proprietary/optimizer/OptimizerUtils.h"
#include "qavren/proprietary/optimizer/Supernode.h"
#include "qavren/proprietary/optimizer/Tiler.h"
#include "qavren/proprietary/optimizer/Tiles.h"

namespace qavren::qir::pass::graphite {
namespace {

// Minimum extents in the order N:H:W:C, as ParseMinTileParams stores them.
constexpr char kNDFMinTileParams[] = "1:8:8:1";
constexpr uint32_t kDefaultMaxFusionDepth = 1000;
constexpr uint32_t kSearchLimit = 12;
constexpr uint32_t kPatience = 10;
constexpr uint32_t kDefaultChannelAlign = 16;
/// The repeated work above which an SMP run takes no further convolution.
constexpr uint64_t kRecomputeLimit = 1000;

bool AnyOf(const TileableSet& tileable) {
    return std::find(tileable.begin(), tileable.end(), true) != tileable.end();
}

/// The layer's first result extents when it has a result of rank 4.
const Dimensions* FirstResultDims(const Layer& layer) {
    if (!layer.HasResult()) {
        return nullptr;
    }
    const Dimensions& dims = layer.GetResult(0)->GetShape().GetDimensions();
    return dims.GetRank() == 4 ? &dims : nullptr;
}

}  // namespace

void PrimeFactorization(uint32_t n, std::vector<uint32_t>& factors) {
    // The factors come out in ascending order, which TileByFactors relies on: 12 gives 2, 2, 3.
    // Both 0 and 1 give an empty list; without the test for 0 the loop over even numbers would
    // never end.
    factors.clear();
    if (n == 0) {
        return;
    }
    while (n % 2 == 0) {
        factors.push_back(2);
        n /= 2;
    }
    // Comparing with the square root in double avoids overflow of i * i. The bound shrinks as n is
    // divided down.
    for (uint32_t i = 3; double(i) <= std::sqrt(double(n)); i += 2) {
        while (n % i == 0) {
            factors.push_back(i);
            n /= i;
        }
    }
    // What is left above 2 has no divisor up to its root, so it is prime itself: 14 leaves 7 after
    // its 2 is taken out.
    if (n > 2) {
        factors.push_back(n);
    }
}

uint32_t SelectDimension(const Dimensions& remaining, const Dimensions& minimum,
                         const TileableSet& tileable) {
    std::array<Dimensions::Index, 4> order = {Dimensions::N, Dimensions::H, Dimensions::W,
                                              Dimensions::C};
    // The sort is ascending and read backwards, so the largest remaining extent is tried first.
    // Because it is stable, equal extents favour the later dimension: with H and W both 32, W is
    // chosen before H.
    std::stable_sort(order.begin(), order.end(), [&](Dimensions::Index a, Dimensions::Index b) {
        return remaining[a] < remaining[b];
    });
    for (auto dimension = order.rbegin(); dimension != order.rend(); ++dimension) {
        // The minimum is compared with the extent before the cut, not after it. An extent of 8
        // with a minimum of 8 can still be chosen, and a factor of 2 then leaves 4.
        if (tileable[*dimension] && remaining[*dimension] >= minimum[*dimension]) {
            return *dimension;
        }
    }
    // One past the last dimension index, telling the caller that no dimension qualifies.
    return 4;
}

Dimensions TileByFactors(const std::vector<uint32_t>& factors, const Dimensions& outputDims,
                         const Dimensions& minimum, const TileableSet& tileable) {
    Dimensions remaining = outputDims;
    Dimensions counts(1, 1, 1, 1);
    // The largest factors are placed first, while the extents are still large. For factors {2, 3},
    // an output of {1, 32, 32, 64}, a minimum of 8 and only H and W tileable, 3 goes to W and
    // leaves 10, then 2 goes to H, giving counts {1, 2, 3, 1}.
    for (auto factor = factors.rbegin(); factor != factors.rend(); ++factor) {
        const uint32_t selected = SelectDimension(remaining, minimum, tileable);
        // The factors not yet placed are dropped, so the product of the counts can be smaller than
        // the number that was factored, down to 1 when nothing fits.
        if (selected == 4) {
            break;
        }
        const auto dimension = static_cast<Dimensions::Index>(selected);
        remaining[dimension] /= *factor;
        counts[dimension] *= *factor;
    }
    return counts;
}

void FairTiling(std::vector<uint32_t>& sizes, uint32_t extent, uint32_t count) {
    sizes.clear();
    // The first tiles take the remainder, one element each: 10 over 4 gives 3, 3, 2, 2. The count
    // must not be 0.
    const uint32_t quotient = extent / count;
    const uint32_t remainder = extent % count;
    for (uint32_t index = 0; index < count; ++index) {
        const uint32_t size = quotient + (index < remainder ? 1 : 0);
        // Empty tiles are left out, so an extent of 3 over 4 yields three tiles of 1. The list can
        // thus be shorter than count.
        if (size != 0) {
            sizes.push_back(size);
        }
    }
}

Dimensions ParseMinTileParams(const std::string& text, const std::string& fallback) {
    const std::vector<std::string> parts = Split(text, ":");
    Dimensions minimum(0, 0, 0, 0);
    bool valid = parts.size() == 4;
    for (size_t index = 0; valid && index < parts.size(); ++index) {
        const std::string& part = parts[index];
        uint32_t& extent = minimum[static_cast<Dimensions::Index>(index)];
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), extent);
        // The whole part has to be a number: "8x" stops early and fails the end test, and a value
        // beyond 32 bits reports an error. One bad part rejects the whole text.
        valid = !part.empty() && error == std::errc() && end == part.data() + part.size();
    }
    // The fallback must itself be well formed, because a malformed one would recurse without end.
    return valid ? minimum : ParseMinTileParams(fallback, fallback);
}

NDFAgent::NDFAgent(GQOContext& context)
    : Agent(context),
      mEngine(Engine::Create(context)),
      mReward(Reward::Create(context, Reward::GetCategory())) {}

NDFAgent::NDFAgent(GQOContext& context, std::unique_ptr<Engine> engine,
                   std::unique_ptr<Reward> reward)
    : Agent(context), mEngine(std::move(engine)), mReward(std::move(reward)) {}

NDFAgent::~NDFAgent() = default;

bool NDFAgent::Run() {
    // A core count of 0 gives the search no step.
    if (mEngine == nullptr || mReward == nullptr || GetOptions().numKrix == 0) {
        return false;
    }
    // Loaded before the graph is processed, since the depth limit and the minimum tile size are
    // read from it. Null is allowed and selects the built-in defaults.
    mUSO = GetUSO<NDFAgentUSO>(GetIRContext(), GetGraph());
    ProcessGraph();
    return true;
}

Dimensions NDFAgent::GetMinTileSize() const {
    return ParseMinTileParams(mUSO != nullptr ? mUSO->mMinTileParams : kNDFMinTileParams,
                              kNDFMinTileParams);
}

bool NDFAgent::IsTileableLayer(const Layer& layer, TileableSet& tileable) const {
    tileable[Dimensions::N] = false;
    // Each flag is combined with its former value, so a dimension refused by one layer stays
    // refused for the rest of the run. Flags already false skip the query to the tiler.
    tileable[Dimensions::H] = tileable[Dimensions::H] && mTiler->IsTileable(layer, Dimensions::H);
    tileable[Dimensions::W] = tileable[Dimensions::W] && mTiler->IsTileable(layer, Dimensions::W);
    tileable[Dimensions::C] = false;
    return AnyOf(tileable);
}

bool NDFAgent::IsDesiredLayer(const Layer& layer, TileableSet& tileable) const {
    const Dimensions minimum = GetMinTileSize();
    const Dimensions* const shape = FirstResultDims(layer);
    tileable[Dimensions::N] = false;
    for (const Dimensions::Index dimension : {Dimensions::H, Dimensions::W}) {
        // A layer without a result of rank 4 clears H and W, and thereby ends the run.
        tileable[dimension] =
            shape != nullptr && (*shape)[dimension] >= minimum[dimension] && tileable[dimension];
    }
    tileable[Dimensions::C] = false;
    return AnyOf(tileable);
}

uint32_t NDFAgent::GetTileableDepth(LayerList::iterator start, TileableSet& tileable) {
    if (!IsTileableLayer(*start, tileable)) {
        return 0;
    }
    // The tests narrow this copy, and it is written back only once a layer is accepted. The layer
    // that ends the run therefore does not take dimensions away from the layers before it.
    TileableSet work = tileable;
    const uint32_t maxDepth = mUSO != nullptr ? mUSO->mMaxFusionDepth : kDefaultMaxFusionDepth;
    uint32_t depth = 0;
    for (auto layer = start; layer != GetGraph().end() && depth + 1 <= maxDepth; ++layer, ++depth) {
        // Output layers skip the tests but still count towards the depth, because the depth is a
        // distance in the layer list.
        if (layer->GetKind() == Layer::Kind::OutputLayer) {
            continue;
        }
        if (!IsTileableLayer(*layer, work) || !IsDesiredLayer(*layer, work) ||
            !IsSameGroup(GetIRContext(), *start, *layer)) {
            break;
        }
        tileable = work;
    }
    // The first layer can pass the tiler and still be too small, which leaves flags set for a run
    // of no layers; they are cleared here.
    if (depth == 0) {
        tileable.fill(false);
    }
    return depth;
}

Dimensions NDFAgent::FindTilesByTileCount(const TSupernode& supernode, const TileableSet& tileable,
                                          uint32_t count) {
    if (count == 1) {
        return Dimensions(1, 1, 1, 1);
    }
    std::vector<uint32_t> factors;
    PrimeFactorization(count, factors);
    // The extents of the last member's first result decide the split; the counts are later applied
    // to every producer in the supernode.
    return TileByFactors(factors, supernode.GetBack()->GetResult(0)->GetShape().GetDimensions(),
                         GetMinTileSize(), tileable);
}

uint64_t NDFAgent::EvaluatePlatform(const TSupernode& supernode) {
    return mReward->Score(mEngine->Process(const_cast<TSupernode&>(supernode)));
}

Candidate NDFAgent::Evaluate(const TSupernode& supernode, const TileableSet& tileable,
                             uint32_t count) {
    Candidate candidate{FindTilesByTileCount(supernode, tileable, count)};
    // This overwrites the producers' tile matrices on each trial, so they hold the last count
    // tried rather than the best one. AddSupernode fills them again from the chosen counts.
    FillOutTiles(supernode, candidate.counts);
    if (!HasUniformOutputTiles(supernode)) {
        return candidate;
    }
    mTiler->Tile(supernode);
    candidate.score = EvaluatePlatform(supernode);
    return candidate;
}

Candidate NDFAgent::FindTiles(const TSupernode& supernode, const TileableSet& tileable) {
    const uint32_t cores = GetOptions().numKrix;
    // The uncut run is the score to beat, so a cut is chosen only when it scores strictly lower.
    Candidate best = Evaluate(supernode, tileable, 1);
    uint32_t count = 1;
    for (uint32_t patience = kPatience; patience > 0 && count <= kSearchLimit;) {
        // Moves to the next multiple of the core count; with 4 cores the counts are 4, 8, 12 and
        // 16. The limit is tested before the step, so 16 is still tried after 12. A core count of
        // 0 would divide by zero here, which Run rules out.
        count = count % cores != 0 ? (count / cores + 1) * cores : count + cores;
        const Candidate candidate = Evaluate(supernode, tileable, count);
        // A size of 1 means that no factor found a dimension, and an invalid score means that the
        // candidate cannot be used. Either one ends the search at once, without using up patience.
        if (candidate.counts.GetSize() == 1 || candidate.score == Candidate::kInvalidScore) {
            break;
        }
        // Lower is better, and a tie keeps the earlier, smaller count. An improvement restores the
        // full patience.
        if (candidate.score < best.score) {
            best = candidate;
            patience = kPatience;
        } else {
            --patience;
        }
    }
    return best;
}

void NDFAgent::FillOutTiles(const TSupernode& supernode, const Dimensions& counts) {
    std::array<std::vector<uint32_t>, 4> sizes;
    for (Layer* producer : supernode.Producers()) {
        const Dimensions& shape = producer->GetResult(0)->GetShape().GetDimensions();
        // Each producer is cut by its own extents but with the same counts, so the layers of a run
        // get matching grids even where their sizes differ.
        for (const Dimensions::Index dimension : kAllDimensions) {
            graphite::FairTiling(sizes[dimension], shape[dimension], counts[dimension]);
        }
        SMPAgent::Tile(*GetTileInfo(GetIRContext(), *producer)->OutTileAt(0), sizes[0], sizes[1],
                       sizes[2], sizes[3]);
    }
}

void NDFAgent::AddSupernode(TSupernode* supernode, const Dimensions& counts) {
    FillOutTiles(*supernode, counts);
    TileAndAdd(supernode);
}

std::array<TSupernode*, 2> NDFAgent::Fission(const TSupernode& supernode, size_t count) {
    const std::vector<Layer*>& layers = supernode.GetLayers();
    // The count must lie between 1 and the number of members less one, or an index falls outside
    // the list. Both parts are new supernodes that the caller has to destroy or add.
    return {TSupernode::Create(GetIRContext(), layers.front(), layers[count - 1]),
            TSupernode::Create(GetIRContext(), layers[count], layers.back())};
}

void NDFAgent::ExploreFission(TSupernode* supernode, const TileableSet& tileable) {
    // Each round either adds the whole supernode and returns, or splits off and adds a front part
    // and goes on with the rest, which is searched and may be split again. The supernode passed in
    // is used up either way.
    while (supernode != nullptr) {
        const Candidate whole = FindTiles(*supernode, tileable);
        const size_t memberCount = supernode->GetLayers().size();
        // Splits are tried only where the engine's fused stretches end. The floor of 1 keeps the
        // loop moving forward if the engine reports 0.
        const size_t step = std::max<size_t>(1, mEngine->GetFusedLength(*supernode->GetFront()));
        if (step >= memberCount) {
            AddSupernode(supernode, whole.counts);
            return;
        }
        size_t bestSplit = memberCount;
        uint64_t bestScore = whole.score;
        Dimensions firstCounts;
        for (size_t split = step; split < memberCount;) {
            const std::array<TSupernode*, 2> parts = Fission(*supernode, split);
            const Candidate first = FindTiles(*parts[0], tileable);
            const Candidate rest = FindTiles(*parts[1], tileable);
            // The sum of the two scores stays below the best one, without overflowing.
            const bool better = rest.score < bestScore && first.score < bestScore - rest.score &&
                                first.counts.GetSize() != 1 && rest.counts.GetSize() != 1;
            if (better) {
                bestScore = first.score + rest.score;
                bestSplit = split;
                firstCounts = first.counts;
            }
            // The reference is to a layer of the graph, not to the supernode, so it stays valid
            // after the trial part is destroyed. It has to be fetched before that.
            const Layer& next = *parts[1]->GetFront();
            TSupernode::Destroy(parts[0]);
            TSupernode::Destroy(parts[1]);
            split += std::max<size_t>(1, mEngine->GetFusedLength(next));
        }
        if (bestSplit == memberCount) {
            AddSupernode(supernode, whole.counts);
            return;
        }
        // The trial parts are gone by now, so the best split is built afresh. This must come
        // before the old supernode is destroyed, because Fission reads its list of layers.
        const std::array<TSupernode*, 2> parts = Fission(*supernode, bestSplit);
        TSupernode::Destroy(supernode);
        AddSupernode(parts[0], firstCounts);
        supernode = parts[1];
    }
}

void NDFAgent::ProcessGraph() {
    for (auto start = GetGraph().begin(); start != GetGraph().end();) {
        TileableSet tileable = {true, true, true, true};
        const uint32_t depth = GetTileableDepth(start, tileable);
        TSupernode* const supernode =
            depth > 1 ? TSupernode::Create(GetIRContext(), &*start, &*std::next(start, depth - 1))
                      : nullptr;
        if (supernode == nullptr) {
            ++start;
            continue;
        }
        const Candidate best = FindTiles(*supernode, tileable);
        if (best.counts.GetSize() == 1) {
            TSupernode::Destroy(supernode);
            // Only one layer is skipped after a refusal, so a shorter run that starts inside the
            // refused one still gets its chance.
            ++start;
            continue;
        }
        AddSupernode(supernode, best.counts);
        start = std::next(start, depth);
    }
}

SMPAgent::SMPAgent(GQOContext& context) : SMPAgent(context, Engine::Create(context)) {}

SMPAgent::SMPAgent(GQOContext& context, std::unique_ptr<Engine> engine)
    : Agent(context), mEngine(std::move(engine)) {}

SMPAgent::~SMPAgent() = default;

bool SMPAgent::Run() {
    // One core needs no split, and no count of cores cannot be split over.
    if (GetOptions().numKrix <= 1) {
        return false;
    }
    mUSO = GetUSO<SMPAgentUSO>(GetIRContext(), GetGraph());
    ProcessGraph();
    return true;
}

void SMPAgent::FairTiling(std::vector<uint32_t>& sizes, uint32_t extent, uint32_t align,
                          uint32_t count) {
    sizes.clear();
    // Works in whole units of align and gives the leftover to the last tile. For extent 56, align
    // 16 and count 2 there are 3 units, so base is 16, extra is 1 and tail is 8, giving 32 and 24.
    // Neither align nor count may be 0.
    const uint32_t units = extent / align;
    const uint32_t base = units / count * align;
    const uint32_t extra = units % count;
    const uint32_t tail = extent % align;
    const auto push = [&sizes](uint32_t size) {
        if (size != 0) {
            sizes.push_back(size);
        }
    };
    for (uint32_t index = 0; index < extra; ++index) {
        push(base + align);
    }
    // One place is kept back for the tile that carries the tail, so the number of tiles does not
    // exceed count. Since extra is below count, there is always such a place.
    for (uint32_t index = extra + (tail > 0 ? 1 : 0); index < count; ++index) {
        push(base);
    }
    if (tail > 0) {
        push(base + tail);
    }
}

void SMPAgent::Tile(TTileMatrix& matrix, const std::vector<uint32_t>& sizesN,
                    const std::vector<uint32_t>& sizesH, const std::vector<uint32_t>& sizesW,
                    const std::vector<uint32_t>& sizesC) {
    // The matrix must have its final size before tiles are written by position. The loops run N
    // outermost and C innermost, and each offset is the sum of the sizes before it. With H sizes
    // {16, 16}, W sizes {11, 11, 10} and one tile along N and C, position 4 gets H offset 16 and W
    // offset 11.
    matrix.Resize({uint32_t(sizesN.size()), uint32_t(sizesH.size()), uint32_t(sizesW.size()),
                   uint32_t(sizesC.size())});
    size_t position = 0;
    uint32_t offsetN = 0;
    for (const uint32_t n : sizesN) {
        uint32_t offsetH = 0;
        for (const uint32_t h : sizesH) {
            uint32_t offsetW = 0;
            for (const uint32_t w : sizesW) {
                uint32_t offsetC = 0;
                for (const uint32_t c : sizesC) {
                    TTile& tile = *matrix.GetTile(position++);
                    tile.shape = {n, h, w, c};
                    tile.offset.values = {offsetN, offsetH, offsetW, offsetC};
                    offsetC += c;
                }
                offsetW += w;
            }
            offsetH += h;
        }
        offsetN += n;
    }
}

Dimensions SMPAgent::GetMinTileSize() const {
    return ParseMinTileParams(
        mUSO != nullptr ? mUSO->mMinTileParams : SMPAgentUSO::kDefaultMinTileParams,
        SMPAgentUSO::kDefaultMinTileParams);
}

bool SMPAgent::IsTileableLayer(const Layer& layer, TileableSet& tileable) const {
    tileable[Dimensions::N] = false;
    // Unlike NDFAgent, this agent may also cut channels; N is ruled out in both.
    for (const Dimensions::Index dimension : {Dimensions::H, Dimensions::W, Dimensions::C}) {
        tileable[dimension] = tileable[dimension] && mTiler->IsTileable(layer, dimension);
    }
    return AnyOf(tileable);
}

bool SMPAgent::IsDesiredLayer(const Layer& layer, TileableSet& tileable) const {
    const Dimensions minimum = GetMinTileSize();
    const Dimensions* const shape = FirstResultDims(layer);
    for (const Dimensions::Index dimension : kAllDimensions) {
        tileable[dimension] =
            tileable[dimension] && shape != nullptr && (*shape)[dimension] >= minimum[dimension];
    }
    return AnyOf(tileable);
}

uint64_t SMPAgent::GetRecomputeMac(const Layer& layer) {
    const auto kind = static_cast<uint32_t>(layer.GetKind());
    // The test covers a span of the enumeration, so it depends on the order in which the layer
    // kinds are declared.
    if (kind < static_cast<uint32_t>(Layer::Kind::Conv2DLayer) ||
        kind > static_cast<uint32_t>(Layer::Kind::TransposeConv2DVariant)) {
        return 0;
    }
    const Dimensions& filter = layer.GetOperand(1)->GetShape().GetDimensions();
    // A 1x1 filter reads no neighbouring elements, so its tiles do not overlap and repeat no work.
    if (filter.GetRank() != 4 || uint64_t{filter[Dimensions::W]} * filter[Dimensions::H] == 1) {
        return 0;
    }
    // The measure leaves out the kernel area: a filter with N 64, C 32 and a 3x3 kernel counts as
    // 2048. The 64-bit product cannot overflow.
    return uint64_t{filter[Dimensions::C]} * filter[Dimensions::N];
}

uint32_t SMPAgent::GetTileableDepth(LayerList::iterator start, TileableSet& tileable) const {
    if (!IsTileableLayer(*start, tileable)) {
        return 0;
    }
    TileableSet work = tileable;
    uint32_t maxDepth = kDefaultMaxFusionDepth;
    if (mUSO != nullptr) {
        // With fusion turned off the run is held to a single layer, whatever depth is configured.
        maxDepth = mUSO->mEnableFusion ? mUSO->mMaxFusionDepth : 1;
    }
    uint32_t convolutions = 0;
    uint64_t recomputed = 0;
    uint32_t depth = 0;
    for (auto layer = start; layer != GetGraph().end(); ++layer, ++depth) {
        if (depth + 1 > maxDepth) {
            break;
        }
        const uint64_t mac = GetRecomputeMac(*layer);
        if (mac != 0) {
            ++convolutions;
            recomputed += mac;
            // The first counted convolution never ends the run, however large it is. With four
            // convolutions of 256 each, the sum is 768 after the third and 1024 at the fourth,
            // which is left out.
            if (convolutions >= 2 && recomputed > kRecomputeLimit) {
                break;
            }
        }
        const Layer::Kind kind = layer->GetKind();
        if (depth >= 1 &&
            (kind == Layer::Kind::Conv2DLayer || kind == Layer::Kind::TransposeConv2DLayer)) {
            // Such a convolution reads all input channels for each output channel, so a channel
            // cut cannot pass back through it to the layers before. The flag is cleared ahead of
            // the tests, so a run that had only C left ends here.
            work[Dimensions::C] = false;
        }
        if (kind == Layer::Kind::OutputLayer) {
            continue;
        }
        if (!IsTileableLayer(*layer, work) || !IsDesiredLayer(*layer, work) ||
            !IsSameGroup(GetIRContext(), *start, *layer)) {
            break;
        }
        tileable = work;
    }
    return depth;
}

uint32_t SMPAgent::FindDepth(LayerList::iterator start, TileableSet& tileable) const {
    const uint32_t depth = GetTileableDepth(start, tileable);
    if ((mUSO != nullptr && !mUSO->mEnableFusion) || mEngine == nullptr) {
        return depth;
    }
    // The tileable set was narrowed over the longer run, so it also holds for the shortened one,
    // though it may lack a dimension that the shorter run alone would allow.
    return std::min<uint32_t>(depth, mEngine->GetFusedLength(*start));
}

Dimensions SMPAgent::FindTiles(const TSupernode& supernode, const TileableSet& tileable) const {
    const uint32_t cores = GetOptions().numKrix;
    if (cores == 1) {
        return Dimensions(1);
    }
    std::vector<uint32_t> factors;
    // There is no search here: the cores are factored once, so 6 cores give 2 and 3 and, if both
    // are placed, six tiles.
    PrimeFactorization(cores, factors);
    return TileByFactors(factors, supernode.GetBack()->GetResult(0)->GetShape().GetDimensions(),
                         GetMinTileSize(), tileable);
}

void SMPAgent::FillOutTiles(const TSupernode& supernode, const Dimensions& counts) const {
    uint32_t align = kDefaultChannelAlign;
    if (mUSO != nullptr) {
        // An alignment of 0 asks for none.
        align = mUSO->mDisableChannelAlign ? 1 : std::max<uint32_t>(1, mUSO->mChannelAlign);
    }
    std::array<std::vector<uint32_t>, 4> sizes;
    for (Layer* producer : supernode.Producers()) {
        const Dimensions& shape = producer->GetResult(0)->GetShape().GetDimensions();
        for (const Dimensions::Index dimension : kAllDimensions) {
            // Only channels are aligned. Along C each tile but the last is a multiple of align,
            // and an extent below align gives a single tile, whatever the count.
            FairTiling(sizes[dimension], shape[dimension], dimension == Dimensions::C ? align : 1,
                       counts[dimension]);
        }
        Tile(*GetTileInfo(GetIRContext(), *producer)->OutTileAt(0), sizes[0], sizes[1], sizes[2],
             sizes[3]);
    }
}

void SMPAgent::ProcessGraph() {
    for (auto start = GetGraph().begin(); start != GetGraph().end();) {
        TileableSet tileable = {true, true, true, true};
        const uint32_t depth = FindDepth(start, tileable);
        // The depth is a distance in the list, so the last layer of the run lies depth - 1 steps
        // ahead; the test for 0 keeps that subtraction from wrapping around.
        TSupernode* const supernode =
            depth > 0 ? TSupernode::Create(GetIRContext(), &*start, &*std::next(start, depth - 1))
                      : nullptr;
        if (supernode == nullptr) {
            ++start;
            continue;
        }
        const Dimensions counts = FindTiles(*supernode, tileable);
        // No dimension could take a factor, so the supernode is dropped and the walk moves on by
        // one layer.
        if (counts.GetSize() == 1) {
            TSupernode::Destroy(supernode);
            ++start;
            continue;
        }
        FillOutTiles(*supernode, counts);
        if (!KeepUniformlyTiled(supernode)) {
            ++start;
            continue;
        }
        TileAndAdd(supernode);
        // Steps over the whole run, output layers included, so no layer lands in two supernodes.
        start = std::next(start, depth);
    }
}

}  // namespace qavren::qir::pass::graphite
