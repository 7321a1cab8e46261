/*
 * Implements two agents that run over the whole graph. BMPAgent cuts a graph along the batch
 * dimension into tiles of one batch element: it first checks that the layers and inputs allow it,
 * then builds a single supernode, fills the output tiles and lets the tiler do the rest. CapsAgent
 * changes nothing and prints for each layer which dimensions the tiler can cut.
 */
#include "qavren/proprietary/optimizer/BasicAgents.h"

#include <iomanip>
#include <iostream>
#include <sstream>

#include "qavren/common/Logging.h"
#include "qavren/proprietary/optimizer/OptimizerUtils.h"
#include "qavren/proprietary/optimizer/Printing.h"
#include "qavren/proprietary/optimizer/Supernode.h"
#include "qavren/proprietary/optimizer/Tiler.h"
#include "qavren/proprietary/optimizer/Tiles.h"

namespace qavren::qir::pass::graphite {

bool BMPAgent::Run() {
    // The check must come first: ProcessGraph does not test again whether the layers can be cut
    // along N.
    return IsBatchTileable() && ProcessGraph();
}

bool BMPAgent::IsBatchTileable() const {
    const Graph& graph = GetGraph();
    // Emptiness is tested first because back() is undefined on an empty list.
    if (graph.GetLayers().empty() ||
        graph.GetLayers().back().GetKind() != Layer::Kind::OutputLayer) {
        QAVREN_LOG(WARNING) << "The last layer should be OutputLayer when using BMP.";
        return false;
    }
    for (const Layer& layer : graph) {
        if (layer.GetKind() != Layer::Kind::OutputLayer &&
            !mTiler->IsTileable(layer, Dimensions::N)) {
            QAVREN_LOG(WARNING) << "BMP failed: " << layer.GetName() << " is not batch-tileable.";
            return false;
        }
    }
    for (const Input* input : graph.GetInputs()) {
        const Dimensions& dims = input->GetShape().GetDimensions();
        // The rank test protects the access to N. A batch of 1 would leave a single tile, so
        // nothing would be cut.
        if (dims.GetRank() == 0 || dims[Dimensions::N] < 2) {
            QAVREN_LOG(WARNING)
                << "BMP aborted: Input shape in batch dimension should be greater than 1.";
            return false;
        }
    }
    return true;
}

bool BMPAgent::ProcessGraph() {
    TSupernode* const supernode = CreateWholeGraphSupernode();
    if (supernode == nullptr) {
        QAVREN_LOG(WARNING) << "BMP failed: The given graph cannot be built as a single SuperNode.";
        return false;
    }
    if (!IsSameGroup(GetIRContext(), *supernode)) {
        QAVREN_LOG(ERROR) << "BMP failed: 2+ H2O group id in one Supernode is not allowed.";
        // The supernode has not been handed to the context yet, so this path has to destroy it.
        TSupernode::Destroy(supernode);
        return false;
    }
    FillOutTiles(*supernode);
    // No Destroy is needed here, since KeepUniformlyTiled has already done it. The case arises
    // when outputs differ in batch size, such as 4 and 8.
    if (!KeepUniformlyTiled(supernode)) {
        return false;
    }
    TileAndAdd(supernode);
    return true;
}

// For an output of {4, 56, 56, 32} the grid becomes {4, 1, 1, 1}, and tile 2 has the shape {1, 56,
// 56, 32} at offset {2, 0, 0, 0}. As N is the one dimension cut, the position in the matrix equals
// the batch index.
void BMPAgent::FillOutTiles(const TSupernode& supernode) const {
    for (Layer* producer : supernode.Producers()) {
        const Dimensions& shape = producer->GetResult(0)->GetShape().GetDimensions();
        const uint32_t batch = shape[Dimensions::N];
        TTileMatrix& matrix = *GetTileInfo(GetIRContext(), *producer)->OutTileAt(0);
        matrix.Resize({batch, 1, 1, 1});
        for (uint32_t index = 0; index < batch; ++index) {
            TTile& tile = *matrix.GetTile(index);
            tile.shape = {1, shape[Dimensions::H], shape[Dimensions::W], shape[Dimensions::C]};
            tile.offset.values = {index, 0, 0, 0};
        }
    }
}

bool CapsAgent::Run() {
    std::cout << "Dump tile capability of each layer...\n";
    size_t index = 0;
    for (const Layer& layer : GetGraph()) {
        std::cout << PrettyLayerId(index++) << PrettyLayerName(layer) << PrettyTileCaps(layer)
                  << '\n';
    }
    std::cout << "Dump tile capability done\n";
    return true;
}

// Pads the index to the width of the largest one, so that the columns line up: with 12 layers,
// index 3 prints as "QIR[ 3]: ". The graph must have a layer, as size() - 1 would wrap otherwise;
// Run calls this from inside its loop over the layers.
std::string CapsAgent::PrettyLayerId(size_t index) const {
    const size_t largest = GetGraph().GetLayers().size() - 1;
    const auto width = static_cast<int>(std::to_string(largest).size());
    std::ostringstream text;
    text << "QIR[" << std::setw(width) << index << "]: ";
    return text.str();
}

// The answers print as 1 or 0, as in "N:1, H:1, W:0, C:0".
std::string CapsAgent::PrettyTileCaps(const Layer& layer) const {
    std::ostringstream text;
    text << "N:" << mTiler->IsTileable(layer, Dimensions::N)
         << ", H:" << mTiler->IsTileable(layer, Dimensions::H)
         << ", W:" << mTiler->IsTileable(layer, Dimensions::W)
         << ", C:" << mTiler->IsTileable(layer, Dimensions::C);
    return text.str();
}

}  // namespace qavren::qir::pass::graphite
