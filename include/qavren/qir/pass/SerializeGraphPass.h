#pragma once

#include <string>

#include "qavren/qir/pass/Pass.h"

namespace qavren::qir::pass {

/// A debugging aid: writes the image of each graph, with constant data, to a new file in the
/// current directory, and changes nothing. A file that cannot be written leaves an ERROR record;
/// the pass succeeds all the same.
class SerializeGraphPass : public GraphPass {
public:
    using GraphPass::GraphPass;

    const char* GetPassName() const override { return "SerializeGraphPass"; }

    /// "graph-<thread id>-<milliseconds since the epoch>.qir".
    static std::string MakeFileName();

protected:
    bool Run(Graph& graph) override;
};

}  // namespace qavren::qir::pass
