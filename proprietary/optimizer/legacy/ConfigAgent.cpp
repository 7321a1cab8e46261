/*
 * Turns tile settings read from a config file into supernodes, and writes an index of the
 * network's nodes to which such settings can refer. FlattenTGraph replaces modules by their
 * contents, EmitIndex numbers the nodes of the network from zero, HeatConfig loads
 * mConfigurations, and CreateSupernodes uses the positions in it as places in the same list. A
 * position names the same node only as long as the list keeps its order between those steps. For a
 * valid config the tail's output tiles are written here, then the tiler and the engine process the
 * supernode before the context receives it.
 */
#include "qavren/proprietary/optimizer/legacy/ConfigAgent.h"

#include <fstream>
#include <numeric>
#include <sstream>

#include "qavren/common/Logging.h"
#include "qavren/freezer/Heater.h"
#include "qavren/freezer/JsonIshFormatter.h"
#include "qavren/proprietary/optimizer/OptimizerUtils.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/print/LayerPrinter.h"

template <>
struct freezer::Reflection<qavren::qir::pass::graphite_legacy::SNConfig> {
    using T = qavren::qir::pass::graphite_legacy::SNConfig;
    // The heater in HeatConfig reaches the fields of SNConfig through this list, so a new field
    // must be added here as well to be read from the file.
    static constexpr auto kMembers =
        Members(Member("mHead", &T::mHead), Member("mNeck", &T::mNeck), Member("mTail", &T::mTail),
                Member("mWTiles", &T::mWTiles), Member("mHTiles", &T::mHTiles),
                Member("mCTiles", &T::mCTiles));
};

namespace qavren::qir::pass::graphite_legacy {

namespace {

using Dims = Dimensions;

/// The extents of one dimension with the offset of each.
struct Cuts {
    // This is a reference, so the vector given to MakeCuts must outlive the Cuts. In
    // CreateSupernodes it belongs to an entry of mConfigurations, which the loop leaves unchanged.
    const std::vector<uint32_t>& extents;
    std::vector<uint32_t> offsets;
};

Cuts MakeCuts(const std::vector<uint32_t>& extents) {
    Cuts cuts{extents, std::vector<uint32_t>(extents.size(), 0)};
    // The exclusive scan leaves out the element itself: extents 3, 3, 2 give offsets 0, 3, 6.
    std::exclusive_scan(extents.begin(), extents.end(), cuts.offsets.begin(), 0u);
    return cuts;
}

/// Whether the extents cut `extent` whole: none empty, and their sum the extent.
bool CutsWhole(const std::vector<uint32_t>& extents, uint32_t extent) {
    // The sum has 64 bits because a 32-bit sum of large values from the file could wrap round and
    // equal the extent by accident.
    uint64_t sum = 0;
    for (const uint32_t value : extents) {
        if (value == 0) {
            return false;
        }
        sum += value;
    }
    return !extents.empty() && sum == extent;
}

}  // namespace

void ConfigAgent::FlattenTGraph() {
    TLayerList& network = GetNetwork();
    for (auto position = network.begin(); position != network.end();) {
        if (position->GetNodeKind() != TNodeKind::Module) {
            ++position;
            continue;
        }
        auto& module = static_cast<TModule&>(*position);
        auto after = std::next(position);
        // The first child and the emptiness are read before the splice, since the module holds no
        // children afterwards.
        auto first = module.begin();
        const bool moved = !module.empty();
        network.splice(after, module, module.begin(), module.end());
        network.erase(position);
        // Going on at the first moved child, not behind it, flattens modules nested in this one
        // too. An empty module is just removed.
        position = moved ? first : after;
    }
}

bool ConfigAgent::EmitIndex() const {
    std::ostringstream text;
    size_t index = 0;
    for (const TLayer& node : GetNetwork()) {
        text << index++ << ", ";
        switch (node.GetNodeKind()) {
            case TNodeKind::Input:
                // An input has no location, so the extra comma leaves that column empty: the first
                // node may read "0, , Input, ".
                text << ", "
                     << "Input, ";
                break;
            case TNodeKind::Module:
                QAVREN_LOG(ERROR) << "Unexpected Module";
                break;
            case TNodeKind::Layer: {
                const Layer& layer = *node.GetLayer();
                text << graphite::GetLocationId(layer) << ", ";
                if (const auto* composite = dyn_cast<CompositeLayer>(&layer)) {
                    // A composite is a single node with a single index, so the names of its
                    // members share one line.
                    for (const Layer& subLayer : composite->GetSubLayers()) {
                        text << subLayer.GetName() << ", ";
                    }
                } else {
                    text << layer.GetName() << ", ";
                }
                break;
            }
        }
        text << "\n";
    }
    std::ofstream out(mIndexFile, std::ios::trunc);
    if (!out) {
        return false;
    }
    out << text.str();
    return static_cast<bool>(out);
}

bool ConfigAgent::HeatConfig() {
    std::ifstream in(mConfigFile);
    if (!in) {
        return false;
    }
    // Old entries go only once the file is open; if it can't be opened, the earlier configurations
    // stay.
    mConfigurations.clear();
    const bool read =
        freezer::Heater<freezer::formatter::JsonIshFormatter>(in).Heat(&mConfigurations);
    if (!read) {
        QAVREN_LOG(ERROR) << "Failed to parse GQO config file, please check syntax";
    }
    return read;
}

bool ConfigAgent::CreateSupernodes() {
    TLayerList& network = GetNetwork();
    // Positions from the file index this snapshot, so creating supernodes during the loop doesn't
    // shift them.
    std::vector<TLayer*> nodes;
    for (TLayer& node : network) {
        nodes.push_back(&node);
    }
    // With mHead 2, mNeck 3 and mTail 5, node 2 is the predecessor and the supernode runs from
    // node 3 to node 5. A failure returns at once, but supernodes from earlier configs remain in
    // the context.
    for (const SNConfig& config : mConfigurations) {
        // The positions come from a file: they must name nodes in order, and the extents must
        // cut the tail's result whole.
        if (config.mTail >= nodes.size() || config.mHead >= config.mNeck ||
            config.mNeck > config.mTail) {
            QAVREN_LOG(ERROR) << "Illegal config";
            return false;
        }
        TLayer* pred = nodes[config.mHead];
        TLayer* head = nodes[config.mNeck];
        TLayer* tail = nodes[config.mTail];
        const Layer* last = tail->GetTail()->GetLayer();
        if (last == nullptr || !last->HasResult()) {
            QAVREN_LOG(ERROR) << "Illegal config";
            return false;
        }
        const Dims& result = last->GetResult(0)->GetShape().GetDimensions();
        // For a result height of 8, mHTiles of 3, 3, 2 passes, while 3, 3 adds up to 6 and is
        // rejected. The rank is tested first because H, W and C are read from the shape next.
        if (result.GetRank() != 4 || !CutsWhole(config.mHTiles, result[Dims::H]) ||
            !CutsWhole(config.mWTiles, result[Dims::W]) ||
            !CutsWhole(config.mCTiles, result[Dims::C])) {
            QAVREN_LOG(ERROR) << "Illegal config";
            return false;
        }
        const Cuts rows = MakeCuts(config.mHTiles);
        const Cuts columns = MakeCuts(config.mWTiles);
        const Cuts channels = MakeCuts(config.mCTiles);
        TSupernode* supernode = TSupernode::Create(GetIRContext(), pred, head, tail);
        if (supernode == nullptr) {
            return false;
        }
        for (TLayer* node = head; node != supernode->end(); node = NextNode(*node)) {
            // A dimension with a single extent isn't cut, so a node that can't be tiled along it
            // is still accepted.
            if ((rows.extents.size() > 1 && !node->IsTileable(Dims::H)) ||
                (columns.extents.size() > 1 && !node->IsTileable(Dims::W)) ||
                (channels.extents.size() > 1 && !node->IsTileable(Dims::C))) {
                std::ostringstream text;
                LayerPrinter::PrintLayer(*node->GetTail()->GetLayer(), text);
                QAVREN_LOG(ERROR) << text.str() << "\n Layer is not tileable.";
                return false;
            }
        }
        TTileMatrix& matrix = *tail->GetOPTiles();
        matrix.Resize(Dims(1, static_cast<uint32_t>(rows.extents.size()),
                           static_cast<uint32_t>(columns.extents.size()),
                           static_cast<uint32_t>(channels.extents.size())));
        // Tiles are numbered with channels running fastest, then columns, then rows. With 2 rows,
        // 1 column and 3 channel cuts, the tile at h 1, c 0 has position 3. GraphManipulator joins
        // the tiles back in reliance on this order.
        size_t position = 0;
        for (size_t h = 0; h < rows.extents.size(); ++h) {
            for (size_t w = 0; w < columns.extents.size(); ++w) {
                for (size_t c = 0; c < channels.extents.size(); ++c) {
                    TTile& tile = *matrix.GetTile(position++);
                    tile.shape = Dims(result[Dims::N], rows.extents[h], columns.extents[w],
                                      channels.extents[c]);
                    tile.offset =
                        MakeOffsets({0, rows.offsets[h], columns.offsets[w], channels.offsets[c]});
                    tile.padding = {};
                }
            }
        }
        // The tail's tiles must be set by now, and the engine must follow the tiler because it
        // reads the tile matrices of the nodes, inputs included.
        if (!mTiler->Process(*supernode)) {
            QAVREN_LOG(ERROR) << "Illegal config";
            return false;
        }
        // The metrics are dropped here; the run matters for the memory preference that an engine
        // leaves on the nodes, which GraphManipulator reads later.
        mEngine->Process(*supernode);
        mContext->AddSupernode(supernode);
    }
    return true;
}

}  // namespace qavren::qir::pass::graphite_legacy
