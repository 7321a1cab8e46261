/*
 * Formats tiles, tile matrices and supernodes as text for dumps. The stream operators nest: a list
 * of supernodes prints a summary with one row per layer, then the detail of each supernode, which
 * prints the tile info of its layers, their matrices and finally single tiles. The Pretty
 * functions produce the padded columns of the summary rows. Layers must already have tile info, as
 * it is dereferenced without a test.
 */
#include "qavren/proprietary/optimizer/Printing.h"

#include <iomanip>
#include <ostream>
#include <sstream>

#include "qavren/proprietary/optimizer/OptimizerUtils.h"
#include "qavren/qir/print/Printing.h"

namespace qavren::qir::pass::graphite {
namespace {

void PrintMember(std::ostream& out, const TSupernode& supernode, const Layer& layer) {
    out << " + " << PrettySupernodeIO(supernode, layer) << PrettyLayerName(layer)
        << PrettyTiledOutput(supernode.GetContext(), layer) << '\n';
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const TOffsets& offsets) {
    return out << '{' << offsets.values[0] << ", " << offsets.values[1] << ", " << offsets.values[2]
               << ", " << offsets.values[3] << '}';
}

std::ostream& operator<<(std::ostream& out, const THistory& history) {
    return out << " top: {s:" << history.topS << ", o:" << history.topO << '}'
               << ",left: {s:" << history.leftS << ", o:" << history.leftO << '}';
}

// Padding is written clockwise from the top: top, right, bottom, left.
std::ostream& operator<<(std::ostream& out, const TTile& tile) {
    const NNPadding& padding = tile.padding;
    return out << "[Tile] Shape" << tile.shape << ", Offset" << tile.offset << ", Padding{"
               << padding.top << ", " << padding.right << ", " << padding.bottom << ", "
               << padding.left << "}, History" << tile.history;
}

std::ostream& operator<<(std::ostream& out, const TTileMatrix& matrix) {
    const Dimensions& counts = matrix.GetCounts();
    out << "[TileMatrix] " << counts[Dimensions::N] << 'x' << counts[Dimensions::H] << 'x'
        << counts[Dimensions::W] << 'x' << counts[Dimensions::C] << '\n';
    // Tiles are stored under one flat position, which GetIndexes turns back into the four indexes
    // shown in brackets. Each tile ends its own line, so printers that embed a matrix add no
    // newline after it.
    for (size_t position = 0; position < matrix.GetTileCount(); ++position) {
        const std::array<uint32_t, 4> indexes = matrix.GetIndexes(position);
        out << "            [" << indexes[0] << "][" << indexes[1] << "][" << indexes[2] << "]["
            << indexes[3] << "] " << *matrix.GetTile(position) << '\n';
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const TTileInfo& info) {
    // Shows the matrix of result 0; further results appear only in the summary, through
    // PrettyTiledOutput.
    out << "        OutTile " << *info.OutTileAt(0);
    for (size_t index = 0; index < info.GetInTiles().size(); ++index) {
        out << "        InTile<" << index << "> " << *info.InTileAt(index);
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const TSupernode& supernode) {
    out << "[Supernode]\n";
    for (const Layer* layer : supernode.GetLayers()) {
        // The address divided by 8 tells apart layers that share a location id or name. It differs
        // between runs; a layer at address 4096 prints as 512.
        out << "    Fused Layer(" << GetLocationId(*layer) << ") OP{"
            << reinterpret_cast<uintptr_t>(layer) / 8 << '<' << layer->GetName() << "> \n"
            << *GetTileInfo(supernode.GetContext(), *layer);
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const std::vector<TSupernode*>& supernodes) {
    out << "## Summary ##\n";
    for (size_t index = 0; index < supernodes.size(); ++index) {
        const TSupernode& supernode = *supernodes[index];
        out << "Supernode(" << index << "), Front: " << GetLocationId(*supernode.GetFront())
            << ", Back: " << GetLocationId(*supernode.GetBack()) << '\n';
        for (const Layer* layer : supernode.GetLayers()) {
            PrintMember(out, supernode, *layer);
        }
        out << '\n';
    }
    out << "\n##### Detail #####\n";
    for (const TSupernode* supernode : supernodes) {
        out << *supernode << '\n';
    }
    return out;
}

std::string PrettySupernodeIO(const TSupernode& supernode, const Layer& layer) {
    bool consumes = false;
    for (const Layer* consumer : supernode.Consumers()) {
        consumes = consumes || consumer == &layer;
    }
    std::ostringstream text;
    // setw affects just the next item, so it is repeated for both columns. A missing mark becomes
    // 3 or 4 blanks, and a layer that is neither input nor output gives 7 blanks.
    text << std::setw(3) << (consumes ? "IN " : "") << std::setw(4)
         << (supernode.HasProducer(layer) ? "OUT " : "");
    return text.str();
}

std::string PrettyLayerName(const Layer& layer) {
    std::ostringstream name;
    name << layer.GetName();
    // The location itself is tested, so that a layer without one reads as unknown instead of
    // showing the placeholder id.
    if (layer.GetLocation() != nullptr) {
        name << '<' << GetLocationId(layer) << '>';
    } else {
        name << "<Unknown>";
    }
    // The padding goes in front of the colon and brings the text to 30 characters. A name and id
    // of 8 characters leave a width of 22, so 20 blanks precede the colon. This lines up for up to
    // 28 characters.
    const auto width = static_cast<int>(30 - name.str().size());
    name << std::setw(width) << ": ";
    return name.str();
}

std::string PrettyTiledOutput(const Context& context, const Layer& layer) {
    const TTileInfo& info = *GetTileInfo(context, layer);
    std::ostringstream shapes;
    // Pairs the full dimensions of each result with its tile counts, so every result needs an
    // output matrix at its own index.
    for (size_t index = 0; index < layer.GetNumResults(); ++index) {
        shapes << layer.GetResult(index)->GetShape().GetDimensions() << " / "
               << info.OutTileAt(index)->GetCounts() << " ; ";
    }
    std::ostringstream text;
    // Pads on the left to 50 characters; longer text is kept whole and pushes the row wider.
    text << std::setw(50) << shapes.str();
    return text.str();
}

}  // namespace qavren::qir::pass::graphite
