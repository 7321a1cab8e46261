#pragma once

// The agents that need neither a cost model nor an order: BMP makes the whole graph one
// supernode cut along the batch, Caps prints what the tiler can cut.

#include <cstddef>
#include <string>

#include "qavren/proprietary/optimizer/Agent.h"

namespace qavren::qir::pass::graphite {

/// "BMP": one supernode of the whole graph, one tile per batch element. It acts only when the
/// graph ends with an output layer, every layer can be cut along N and every input holds a
/// batch of two or more; otherwise it leaves a WARNING and nothing else.
class BMPAgent : public Agent {
public:
    using Agent::Agent;

    bool Run() override;

    bool IsBatchTileable() const;
    bool ProcessGraph();
    /// Cuts the first result of every producer into its batch elements.
    void FillOutTiles(const TSupernode& supernode) const;
};

/// "Caps": prints to standard output, for every layer, whether the tiler can cut it along N, H,
/// W and C. It adds no supernode.
class CapsAgent : public Agent {
public:
    using Agent::Agent;

    bool Run() override;

    /// "QIR[" and the index, right-aligned as wide as the largest index of the graph, then "]: ".
    std::string PrettyLayerId(size_t index) const;
    /// "N:1, H:0, W:0, C:0".
    std::string PrettyTileCaps(const Layer& layer) const;
};

}  // namespace qavren::qir::pass::graphite
