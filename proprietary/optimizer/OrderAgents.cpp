/*
 * Builds supernodes from loaded tiling configurations. The config, slice and split agents load a
 * USO, form a supernode from an id range or the whole graph, check it, write tiles into the tile
 * info of its output layers and hand it to TileAndAdd. DCAgent does the same with its own Run and
 * with extents for H and W alone, then may go on to ProcessGraph. Until TileAndAdd is called, a
 * failed check has to destroy the supernode; afterwards these methods no longer touch it.
 */
#include "qavren/proprietary/optimizer/OrderAgents.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "qavren/common/Logging.h"
#include "qavren/proprietary/optimizer/Engine.h"
#include "qavren/proprietary/optimizer/OptimizerUtils.h"
#include "qavren/proprietary/optimizer/Supernode.h"
#include "qavren/proprietary/optimizer/Tiler.h"
#include "qavren/proprietary/optimizer/Tiles.h"

namespace qavren::qir::pass::graphite {
namespace {

bool HasId(const Layer& layer, int64_t id) {
    // The id is compared in 64 bits, so a negative one, or one beyond 32 bits, matches no layer
    // instead of being truncated into a match.
    return int64_t{GetLocationId(layer)} == id;
}

/// Whether the extents, none empty, add up to `extent`.
bool MakesUp(const std::vector<uint32_t>& sizes, uint32_t extent) {
    // The sum is taken in 64 bits so that large entries cannot wrap around to the right total. For
    // extent 8, {3, 5} passes, while {8, 0} fails for its empty tile and {} fails for having none.
    return !sizes.empty() && std::find(sizes.begin(), sizes.end(), 0u) == sizes.end() &&
           std::accumulate(sizes.begin(), sizes.end(), uint64_t{0}) == extent;
}

/// Whether every list makes up the tensor's extent in its dimension.
bool MakesUp(const USOSizes& sizes, const Dimensions& dims) {
    // The rank is tested first because the lambda indexes four dimensions.
    return dims.GetRank() == 4 &&
           std::all_of(std::begin(kAllDimensions), std::end(kAllDimensions),
                       [&](Dimensions::Index d) { return MakesUp(sizes[d], dims[d]); });
}

/// The dimensions in which some list has more than one entry.
std::array<bool, 4> CutDimensions(const USOSizes& sizes) {
    std::array<bool, 4> cut{};
    for (const Dimensions::Index dimension : kAllDimensions) {
        cut[dimension] = sizes[dimension].size() > 1;
    }
    return cut;
}

/// Whether an output layer reads the tensor.
bool IsReadByOutputLayer(const Tensor& tensor) {
    const ConstUseRange uses = tensor.GetUses();
    return std::any_of(uses.begin(), uses.end(), [](const Use& use) {
        return use.GetUser()->GetKind() == Layer::Kind::OutputLayer;
    });
}

/// Fills the matrix from four extent lists.
void FillFromSizes(TTileMatrix& matrix, const USOSizes& sizes) {
    SMPAgent::Tile(matrix, sizes[Dimensions::N], sizes[Dimensions::H], sizes[Dimensions::W],
                   sizes[Dimensions::C]);
}

/// The first configuration of each output id.
template <typename Config>
std::unordered_map<int64_t, const Config*> MapByOutputId(const std::vector<Config>& configs) {
    std::unordered_map<int64_t, const Config*> byId;
    for (const Config& config : configs) {
        // emplace keeps the entry already present, so a later duplicate id is ignored. The map
        // points into the vector, which must outlive it and must not grow meanwhile.
        byId.emplace(config.outputId, &config);
    }
    return byId;
}

}  // namespace

// Loading has to succeed before Build, since the methods that create supernodes read mUSO without
// testing it. A run that just generates the default USI stops before loading and returns false.
bool OrderAgent::Run() {
    if (GetOptions().genDefaultUsiOnly) {
        QAVREN_LOG(INFO) << "GQO " << mName << " Abort: Generate default USI only.";
        return false;
    }
    if (!LoadConfig()) {
        QAVREN_LOG(ERROR) << "GQO " << mName << " Abort: Invalid USI.";
        QAVREN_LOG(INFO) << "GQO " << mName << " Abort";
        return false;
    }
    if (!Build()) {
        QAVREN_LOG(ERROR) << "GQO " << mName << " Abort: Illegal config to construct " << mWhat;
        return false;
    }
    return true;
}

bool ConfigAgent::LoadConfig() {
    mUSO = GetUSO<ConfigAgentUSO>(GetIRContext(), GetGraph());
    return mUSO != nullptr;
}

// A list with one entry leaves its dimension whole, so tiling is needed once some list has two or
// more.
bool ConfigAgent::IsTilingRequired(const ConfigAgentUSO::OutTileConfig& config) {
    return std::any_of(config.sizes.begin(), config.sizes.end(),
                       [](const std::vector<uint32_t>& sizes) { return sizes.size() > 1; });
}

bool ConfigAgent::ValidateSNConfig(const ConfigAgentUSO::SNConfig& config) const {
    // CreateSupernodes calls front() on this list, which needs at least one entry.
    return !config.outTileConfigs.empty();
}

bool ConfigAgent::ValidateOutTileConfig(const ConfigAgentUSO::OutTileConfig& config,
                                        const Layer& producer) const {
    return MakesUp(config.sizes, producer.GetResult(0)->GetShape().GetDimensions());
}

// Writes into the tile info attached to the layer, not into the supernode. The lists must have
// passed ValidateOutTileConfig, so that the tiles cover the result exactly.
void ConfigAgent::FillOutTiles(const Layer& layer, const USOSizes& sizes) const {
    FillFromSizes(*GetTileInfo(GetIRContext(), layer)->OutTileAt(0), sizes);
}

// Works through the configurations in order and stops at the first bad one. Supernodes already
// passed to TileAndAdd by earlier entries are not taken back on a false return.
bool ConfigAgent::CreateSupernodes() {
    for (const ConfigAgentUSO::SNConfig& config : mUSO->mSNConfigs) {
        if (!ValidateSNConfig(config)) {
            return false;
        }
        // The first output alone decides. If it is left whole, the entry is skipped before its ids
        // are looked up, so unknown ids in such an entry do not fail the run.
        if (!IsTilingRequired(config.outTileConfigs.front())) {
            continue;
        }
        Layer* const front = FindFirstLayer(config.frontId);
        if (front == nullptr) {
            QAVREN_LOG(ERROR) << "GQO ConfigAgent Abort: Cannot find front id " << config.frontId;
            return false;
        }
        // Front takes the first layer with its id and back the last, so a range includes the
        // layers that share an id at either end.
        Layer* const back = FindLastLayer(config.backId);
        if (back == nullptr) {
            QAVREN_LOG(ERROR) << "GQO ConfigAgent Abort: Cannot find back id " << config.backId;
            return false;
        }
        TSupernode* const supernode = TSupernode::Create(GetIRContext(), front, back);
        if (supernode == nullptr) {
            return false;
        }
        if (!IsSameGroup(GetIRContext(), *supernode)) {
            QAVREN_LOG(ERROR)
                << "GQO ConfigAgent Abort: 2+ H2O group id in one Supernode is not allowed.";
            TSupernode::Destroy(supernode);
            return false;
        }
        // Both sets grow over the outputs: filled holds the producers that got tiles, and cut the
        // dimensions split in at least one of them.
        std::unordered_set<const Layer*> filled;
        std::array<bool, 4> cut{};
        for (const ConfigAgentUSO::OutTileConfig& output : config.outTileConfigs) {
            const Layer* producer = nullptr;
            // Searches the producers of this supernode, not the graph, so an id that belongs to a
            // layer outside it is rejected. If several producers share the id, the first one gets
            // the tiles.
            for (const Layer* candidate : supernode->Producers()) {
                if (producer == nullptr && HasId(*candidate, output.outputId)) {
                    producer = candidate;
                }
            }
            if (producer == nullptr) {
                QAVREN_LOG(ERROR) << "GQO ConfigAgent Abort: Cannot find given OutputId ";
                QAVREN_LOG(ERROR) << output.outputId;
                TSupernode::Destroy(supernode);
                return false;
            }
            if (!ValidateOutTileConfig(output, *producer)) {
                TSupernode::Destroy(supernode);
                return false;
            }
            FillOutTiles(*producer, output.sizes);
            filled.insert(producer);
            const std::array<bool, 4> cutHere = CutDimensions(output.sizes);
            for (const Dimensions::Index dimension : kAllDimensions) {
                // One output split along H and another along C mark both dimensions as cut.
                cut[dimension] = cut[dimension] || cutHere[dimension];
            }
        }
        // These checks have to wait until the loop ends, because cut and filled are complete only
        // then.
        if (!CanCut(*supernode, cut) || !IsWhollyTiled(*supernode, filled)) {
            TSupernode::Destroy(supernode);
            return false;
        }
        TileAndAdd(supernode);
    }
    return true;
}

// Has its own sequence of checks in place of OrderAgent::Run, with the direct-couple option tested
// before the USO is loaded.
bool DCAgent::Run() {
    const compiler::CompilerOptions& options = GetOptions();
    if (options["direct-couple"] == nullptr || options.count("direct-couple") == 0) {
        QAVREN_LOG(ERROR) << "DCAgent Abort: "
                          << "DCAgent can only enabled if and only if direct couple is enabled.";
        return false;
    }
    if (options.genDefaultUsiOnly) {
        QAVREN_LOG(INFO) << "GQO DCAgent Abort: Generate default USI only.";
        return false;
    }
    mDCUSO = GetUSO<DCAgentUSO>(GetIRContext(), GetGraph());
    if (mDCUSO == nullptr) {
        QAVREN_LOG(ERROR) << "DCAgent Abort: No found USO.";
        return false;
    }
    // The order matters: ProcessUSO hands the front and back layers from FindQIR straight to
    // TSupernode::Create, and VerifyUSO is what proves that both exist.
    if (!VerifyUSO() || !ProcessUSO()) {
        QAVREN_LOG(ERROR) << "DCAgentAbort: Woring configuration.";
        return false;
    }
    // ProcessGraph is optional and does not affect the result. Without an engine, a reward or a
    // nonzero numKrix, the supernodes from the configuration are the whole outcome.
    if (mEngine != nullptr && mReward != nullptr && options.numKrix != 0) {
        ProcessGraph();
    }
    return true;
}

// Front, back and output ids are all resolved here, so where layers share an id the first one
// stands for it.
Layer* DCAgent::FindQIR(int64_t id) const {
    return FindFirstLayer(id);
}

bool DCAgent::VerifyUSO() const {
    // The ids that earlier configurations cover, as closed ranges.
    std::vector<std::pair<int64_t, int64_t>> used;
    for (const DCAgentUSO::DCConfig& config : mDCUSO->mDCConfigs) {
        if (FindQIR(config.frontId) == nullptr) {
            QAVREN_LOG(ERROR) << "DCAgent abort: Given frontId " << config.frontId
                              << " is not found.";
            return false;
        }
        if (FindQIR(config.backId) == nullptr) {
            QAVREN_LOG(ERROR) << "DCAgent abort: Given backId " << config.backId
                              << " is not found.";
            return false;
        }
        // A range whose back lies below its front covers no id, so it can overlap nothing and is
        // not recorded.
        if (config.backId < config.frontId) {
            continue;
        }
        for (const auto& [low, high] : used) {
            // Closed ranges overlap when the larger start does not exceed the smaller end. For 3
            // to 7 and 7 to 9 that is 7 <= 7, an overlap; for 3 to 6 and 7 to 9 it is 7 <= 6,
            // none.
            if (std::max(low, config.frontId) <= std::min(high, config.backId)) {
                QAVREN_LOG(ERROR)
                    << "DCAent abort: Given DirectCouple configuration has overlaped.";
                return false;
            }
        }
        used.emplace_back(config.frontId, config.backId);
    }
    return true;
}

bool DCAgent::ProcessUSO() {
    for (const DCAgentUSO::DCConfig& config : mDCUSO->mDCConfigs) {
        TSupernode* const supernode =
            TSupernode::Create(GetIRContext(), FindQIR(config.frontId), FindQIR(config.backId));
        if (supernode == nullptr || config.outTileConfigs.empty()) {
            TSupernode::Destroy(supernode);
            return false;
        }
        std::unordered_set<const Layer*> filled;
        bool cutH = false;
        bool cutW = false;
        for (const DCAgentUSO::OutTileConfig& output : config.outTileConfigs) {
            const Layer* const layer = FindQIR(output.outputId);
            // FindQIR looks through the graph, so the layer found must still be shown to produce
            // an output of this supernode.
            if (layer == nullptr || !supernode->HasProducer(*layer)) {
                TSupernode::Destroy(supernode);
                return false;
            }
            const Dimensions& dims = layer->GetResult(0)->GetShape().GetDimensions();
            // There are two lists here, index 0 for H and index 1 for W, unlike the four lists of
            // USOSizes. They must not be indexed with Dimensions values.
            if (dims.GetRank() != 4 || !MakesUp(output.sizes[0], dims[Dimensions::H]) ||
                !MakesUp(output.sizes[1], dims[Dimensions::W])) {
                TSupernode::Destroy(supernode);
                return false;
            }
            FillOutTiles(*layer, output);
            filled.insert(layer);
            cutH = cutH || output.sizes[0].size() > 1;
            cutW = cutW || output.sizes[1].size() > 1;
        }
        // The flags are in N, H, W, C order; N and C are false because FillOutTiles keeps them
        // whole.
        if (!CanCut(*supernode, {false, cutH, cutW, false}) || !IsWhollyTiled(*supernode, filled)) {
            TSupernode::Destroy(supernode);
            return false;
        }
        TileAndAdd(supernode);
    }
    return true;
}

void DCAgent::FillOutTiles(const Layer& layer, const DCAgentUSO::OutTileConfig& config) const {
    const Dimensions& shape = layer.GetResult(0)->GetShape().GetDimensions();
    // N and C get a single entry with the full extent. A 1x8x8x16 result with {4, 4} and {8} is
    // tiled with the lists {1}, {4, 4}, {8} and {16}.
    SMPAgent::Tile(*GetTileInfo(GetIRContext(), layer)->OutTileAt(0), {shape[Dimensions::N]},
                   config.sizes[0], config.sizes[1], {shape[Dimensions::C]});
}

// Scans the supernodes held by the context, so the answer changes as supernodes are added there.
bool DCAgent::IsFused(const Layer& layer) const {
    const std::vector<TSupernode*>& supernodes = mContext->GetSupernodes();
    return std::any_of(supernodes.begin(), supernodes.end(), [&layer](const TSupernode* supernode) {
        return supernode->HasLayer(layer);
    });
}

// Counts how many consecutive layers from start can be tiled together, and leaves in tileable the
// set that holds for them. The start iterator is dereferenced at once, so it must not be the end
// of the graph.
uint32_t DCAgent::GetTileableDepth(LayerList::iterator start, TileableSet& tileable) {
    if (!IsTileableLayer(*start, tileable)) {
        return 0;
    }
    // The tests run on a copy that is written back only after a layer passes them all. A layer
    // that fails therefore cannot disturb the set accepted for the layers before it.
    TileableSet work = tileable;
    uint32_t depth = 0;
    // The run is capped at 1000 layers. If the third layer fails a test, depth is 2 and tileable
    // is the set from the second.
    for (auto layer = start; layer != GetGraph().end() && depth + 1 <= 1000; ++layer, ++depth) {
        if (IsFused(*layer) || !IsTileableLayer(*layer, work) || !IsDesiredLayer(*layer, work) ||
            !IsSameGroup(GetIRContext(), *start, *layer)) {
            break;
        }
        tileable = work;
    }
    if (depth == 0) {
        tileable.fill(false);
    }
    return depth;
}

bool SliceAgent::LoadConfig() {
    mUSO = GetUSO<SliceAgentUSO>(GetIRContext(), GetGraph());
    return mUSO != nullptr;
}

void SliceAgent::FillOutSliceTile(TTileMatrix& matrix, const SliceAgentUSO::OutTileConfig& config) {
    // A slice is a matrix with one tile, which carries the configured shape and offset; the rest
    // of the tensor is not covered.
    matrix.Resize({1, 1, 1, 1});
    TTile& tile = *matrix.GetTile(0);
    tile.shape = config.shape;
    tile.offset = config.offset;
}

bool SliceAgent::ValidateConfig(const SliceAgentUSO::OutTileConfig& config, const Tensor& tensor) {
    const Dimensions& dims = tensor.GetShape().GetDimensions();
    if (dims.GetRank() != 4 || config.shape.GetRank() != 4) {
        return false;
    }
    return std::all_of(
        std::begin(kAllDimensions), std::end(kAllDimensions), [&](Dimensions::Index d) {
            // The end is computed in 64 bits so that a huge offset cannot wrap into range. In a
            // dimension of 8, offset 4 with extent 4 ends at 8 and passes, while offset 5 ends at
            // 9 and fails.
            return config.shape[d] > 0 && uint64_t{config.offset[d]} + config.shape[d] <= dims[d];
        });
}

// Makes one supernode of the whole graph and gives its outputs a single tile each. The first
// output serves as the reference that decides which dimensions are cut.
bool SliceAgent::CreateSupernode() {
    const auto byId = MapByOutputId(mUSO->mOutTileConfigs);
    TSupernode* const supernode = CreateWholeGraphSupernode();
    if (supernode == nullptr) {
        return false;
    }
    const auto configOf = [&byId](const OpResult& result) -> const SliceAgentUSO::OutTileConfig* {
        // Configurations are matched through the location id of the layer that owns the result.
        const auto found = byId.find(GetLocationId(*result.GetOwner()));
        return found != byId.end() ? found->second : nullptr;
    };
    // The empty test guards front(), and the reference needs a configuration because cut is worked
    // out from it.
    const bool hasReference =
        !supernode->GetOutputs().empty() && configOf(*supernode->GetOutputs().front()) != nullptr;
    if (!hasReference) {
        TSupernode::Destroy(supernode);
        return false;
    }
    const OpResult& reference = *supernode->GetOutputs().front();
    const SliceAgentUSO::OutTileConfig& slice = *configOf(reference);
    if (!ValidateConfig(slice, reference)) {
        TSupernode::Destroy(supernode);
        return false;
    }
    std::array<bool, 4> cut{};
    for (const Dimensions::Index dimension : kAllDimensions) {
        // A dimension is cut when the slice does not span it. A slice of 1x4x8x16 from 1x8x8x16
        // cuts H alone.
        cut[dimension] = slice.shape[dimension] < reference.GetShape().GetDimensions()[dimension];
    }
    if (!CanCut(*supernode, cut)) {
        TSupernode::Destroy(supernode);
        return false;
    }
    if (!IsSameGroup(GetIRContext(), *supernode)) {
        QAVREN_LOG(ERROR)
            << "GQO SliceAgent Abort: 2+ H2O group id in one Supernode is not allowed.";
        TSupernode::Destroy(supernode);
        return false;
    }
    std::unordered_set<const Layer*> filled;
    for (const OpResult* output : supernode->Outputs()) {
        // An output that no output layer reads needs no configuration and gets no tile here. The
        // others must each have a valid one, or the whole supernode is dropped.
        if (!IsReadByOutputLayer(*output)) {
            continue;
        }
        const SliceAgentUSO::OutTileConfig* const config = configOf(*output);
        if (config == nullptr || !ValidateConfig(*config, *output)) {
            TSupernode::Destroy(supernode);
            return false;
        }
        FillOutSliceTile(*GetTileInfo(GetIRContext(), *output->GetOwner())->OutTileAt(0), *config);
        filled.insert(output->GetOwner());
    }
    if (!IsWhollyTiled(*supernode, filled)) {
        TSupernode::Destroy(supernode);
        return false;
    }
    TileAndAdd(supernode);
    return true;
}

bool SplitAgent::LoadConfig() {
    mUSO = GetUSO<SplitAgentUSO>(GetIRContext(), GetGraph());
    if (mUSO == nullptr) {
        return false;
    }
    // The configurations are initialized against the graph here, before CreateSupernode reads
    // mOutTileConfigs.
    mUSO->InitOutTileConfigs(GetGraph());
    return true;
}

bool SplitAgent::IsTilingRequired(const SplitAgentUSO::OutTileConfig& config) {
    return std::any_of(config.sizes.begin(), config.sizes.end(),
                       [](const std::vector<uint32_t>& sizes) { return sizes.size() > 1; });
}

bool SplitAgent::ValidateConfig(const SplitAgentUSO::OutTileConfig& config, const Tensor& tensor) {
    return MakesUp(config.sizes, tensor.GetShape().GetDimensions());
}

void SplitAgent::FillOutTiles(const Layer& layer, const USOSizes& sizes) const {
    FillFromSizes(*GetTileInfo(GetIRContext(), layer)->OutTileAt(0), sizes);
}

// An empty configuration list is a failure, but a first configuration that splits nothing is a
// success that adds no supernode.
bool SplitAgent::CreateSupernode() {
    if (mUSO->mOutTileConfigs.empty()) {
        return false;
    }
    const SplitAgentUSO::OutTileConfig& first = mUSO->mOutTileConfigs.front();
    if (!IsTilingRequired(first)) {
        return true;
    }
    const auto byId = MapByOutputId(mUSO->mOutTileConfigs);
    TSupernode* const supernode = CreateWholeGraphSupernode();
    if (supernode == nullptr) {
        return false;
    }
    std::array<bool, 4> cut{};
    for (const Dimensions::Index dimension : kAllDimensions) {
        // Taken from the first configuration alone, before the lists of the other outputs are
        // looked at.
        cut[dimension] = first.sizes[dimension].size() != 1;
    }
    if (!CanCut(*supernode, cut)) {
        TSupernode::Destroy(supernode);
        return false;
    }
    if (!IsSameGroup(GetIRContext(), *supernode)) {
        QAVREN_LOG(ERROR)
            << "GQO SplitAgent Abort: 2+ H2O group id in one Supernode is not allowed.";
        TSupernode::Destroy(supernode);
        return false;
    }
    std::unordered_set<const Layer*> filled;
    for (const OpResult* output : supernode->Outputs()) {
        if (!IsReadByOutputLayer(*output)) {
            continue;
        }
        // Duplicated ids resolve to their first configuration. A missing entry, or lists that do
        // not add up to the result's extents, drop the supernode.
        const auto found = byId.find(GetLocationId(*output->GetOwner()));
        if (found == byId.end() || !ValidateConfig(*found->second, *output)) {
            TSupernode::Destroy(supernode);
            return false;
        }
        FillOutTiles(*output->GetOwner(), found->second->sizes);
        filled.insert(output->GetOwner());
    }
    if (!IsWhollyTiled(*supernode, filled)) {
        TSupernode::Destroy(supernode);
        return false;
    }
    TileAndAdd(supernode);
    return true;
}

}  // namespace qavren::qir::pass::graphite
