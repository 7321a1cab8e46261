#pragma once

// Debug prints of the optimizer's records, for diagnostics.

#include <iosfwd>
#include <string>
#include <vector>

#include "qavren/proprietary/optimizer/Supernode.h"
#include "qavren/proprietary/optimizer/Tiles.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Layer.h"

namespace qavren::qir::pass::graphite {

/// "{n, h, w, c}".
std::ostream& operator<<(std::ostream& out, const TOffsets& offsets);
std::ostream& operator<<(std::ostream& out, const THistory& history);
std::ostream& operator<<(std::ostream& out, const TTile& tile);
/// The counts, then one line per meaningful tile with its indexes.
std::ostream& operator<<(std::ostream& out, const TTileMatrix& matrix);
/// Output matrix 0, then every input matrix.
std::ostream& operator<<(std::ostream& out, const TTileInfo& info);
/// Every member with its tile record.
std::ostream& operator<<(std::ostream& out, const TSupernode& supernode);
/// A summary line per member of each supernode, then each supernode in detail.
std::ostream& operator<<(std::ostream& out, const std::vector<TSupernode*>& supernodes);

/// "IN " when the layer reads an input of the supernode, "OUT " when it defines an output, each
/// in a column of its own.
std::string PrettySupernodeIO(const TSupernode& supernode, const Layer& layer);

/// The kind's name and the location id, such as "Conv2DLayer<3>", then ": " so that the whole
/// takes 30 columns or more.
std::string PrettyLayerName(const Layer& layer);

/// Each result's extents over the counts of its output matrix, right-aligned in 50 columns.
std::string PrettyTiledOutput(const Context& context, const Layer& layer);

}  // namespace qavren::qir::pass::graphite
