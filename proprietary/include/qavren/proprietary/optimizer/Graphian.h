#pragma once

// Supernode rewriting: each supernode becomes one branch of layer copies per tile, joined back
// by concatenations, and every generated layer is tagged for the backend.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qavren/common/Logging.h"
#include "qavren/dla/MemoryMap.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Dimensions.h"
#include "qavren/qir/LayerList.h"

namespace qavren::qir::pass::graphite {

class GQOContext;
class TSupernode;
class TTileMatrix;

/// What a generated layer is.
enum class DerivedKind : uint8_t {
    Auxiliary = 0,    ///< feeds a copy: a slice of an operand
    HistPattern = 1,  ///< tagged with the history-pattern metadata
    Copy = 2,         ///< the copy of a member for one tile; its results stand for the member's
};

/// What each tensor of the graph before the rewrite stands for in the tile being generated.
template <typename Key, typename Value>
class DerivedMap {
public:
    /// Inserts, or overwrites the value of an existing key.
    void EmplaceDerived(Key key, Value value) { mMap.insert_or_assign(key, value); }
    /// The value of a key that must be present.
    Value GetDerived(Key key) const {
        const auto found = mMap.find(key);
        QAVREN_CHECK(found != mMap.end());
        return found->second;
    }
    bool HasDerived(Key key) const { return mMap.contains(key); }
    void Clear() { mMap.clear(); }

private:
    std::unordered_map<Key, Value> mMap;
};

using TensorMap = DerivedMap<const Tensor*, Tensor*>;

class Graphian {
public:
    virtual ~Graphian();

    /// Rewrites every supernode of the context; false when the graph could not be put back in
    /// def-use order.
    virtual bool Transform() = 0;

    /// "Basic" gives the basic rewriter; any other name is fatal.
    static std::unique_ptr<Graphian> Create(std::string_view name, GQOContext& context);
};

class BasicGraphian final : public Graphian {
public:
    explicit BasicGraphian(GQOContext& context) : mContext(&context) {}

    /// Rewrites the supernodes in context order and then, where the splice broke it, restores
    /// def-use order: the branches follow a supernode's last member, behind any output layer
    /// that the supernode's range holds. A supernode that cannot be rewritten is left as it is.
    bool Transform() override;
    /// Always true.
    bool Process(const TSupernode& supernode);

    /// Whether every tile of every member reads at least one element of each data operand and
    /// every member has as many tiles as the last: otherwise some copy would read the previous
    /// tile's tensors.
    bool CanProcess(const TSupernode& supernode) const;

    void InitSupernodeIntervals();
    /// The first and the last generated layer of the supernode at `position` of the context.
    void UpdateSupernodeIntervals(size_t position);
    /// Tags and records the layers generated for `source` in tile `tile`.
    void UpdateGraphAndResults(const Layer& source, const std::vector<Layer*>& layers,
                               const std::vector<DerivedKind>& kinds, size_t tile);
    void SetMetaForLayersInBranch(const std::vector<Layer*>& layers, const TTileMatrix& matrix,
                                  size_t tile);
    /// Trims the overlaps of the queued tiles and joins them into one tensor, left in front.
    void ConcatAllDerived(std::deque<Tensor*>& queue, const OpResult& output);
    /// Cuts each queued tile where the next one along W and H begins; drops a tile that keeps
    /// nothing. The slices take the metadata of the layer that defines the first tile.
    void SliceOverlappedTiles(std::deque<Tensor*>& queue, const TTileMatrix& matrix);
    /// The pieces to join along N, H, W and C; a tile that repeats an offset along W or H was
    /// dropped by the trim and is not counted.
    Dimensions GetNumTileToConcat(const TTileMatrix& matrix) const;
    void ConcatDerivedInDim(std::deque<Tensor*>& queue, uint32_t count, Dimensions::Index axis,
                            const Layer& definer);
    void Join(std::deque<Tensor*>& queue, uint32_t count, Dimensions::Index axis,
              const Layer& definer);
    /// Releases the layer's tile record and removes its "TileInfo".
    void ClearTileInfo(Layer& layer);
    /// Copies the source's metadata that the target lacks, except its tile record.
    void CloneLayerMeta(const Layer& source, Layer& target);
    void CloneResultMeta(const Layer& source, Layer& target);
    void SetBranchId(Layer& layer, uint32_t branchId);
    void SetTileIndex(Layer& layer, const TTileMatrix& matrix, size_t tile);
    void SetBranchJointLayerFlag(Layer& layer);
    /// Nothing for a constant, which stays where the backend puts it.
    void SetMemPref(Tensor& tensor, dla::MemoryMap::MemoryType type);
    void SetInputsMemPref(Layer& layer, dla::MemoryMap::MemoryType type);
    void SetResultsMemPref(Layer& layer, dla::MemoryMap::MemoryType type);
    void SetMetaForHistPattern(Layer& layer);
    void SetSWHistoryType(Layer& layer, uint8_t type);
    void SetSWTileWalkerMode(Layer& layer, uint8_t mode);

    TensorMap& GetDerivedMap() { return mDerived; }

    /// Shared by every rewriter of the process, never reset: branch ids stay unique.
    static std::atomic<uint32_t> mBranchId;

private:
    const Context& GetIRContext() const;
    /// Appends a generated layer, with the source's location.
    void AddGenerated(Layer* layer, const Layer& source);

    GQOContext* mContext;
    LayerList mGenerated;
    TensorMap mDerived;
    /// The branch of the tile being generated.
    uint32_t mCurrentBranch = 0;
};

std::unique_ptr<Graphian> CreateGraphianBasic(GQOContext& context);

}  // namespace qavren::qir::pass::graphite
