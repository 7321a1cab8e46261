#pragma once

#include <vector>

#include "qavren/target/TargetId.h"

namespace qavren::compiler {

class CompilerOptions;

/// The targets that can compile bridging graphs, by priority. The process-wide table is
/// registered during static initialisation, QVM by its target at priority 0, and only read
/// afterwards: not locked. A table of its own starts empty.
class GraphBridgingTarget {
public:
    struct Entry {
        TargetId::Kind kind;
        int priority;
    };

    GraphBridgingTarget() = default;

    static GraphBridgingTarget& GetInstance();

    /// Keeps the entries sorted by ascending priority; equal priorities keep their order.
    void Register(TargetId::Kind kind, int priority);

    /// The highest-priority kind that the options' targets hold; else QVM while graph bridging
    /// is on. Fatal when bridging is off and no listed target can bridge.
    TargetId Get(const CompilerOptions& options) const;

    const std::vector<Entry>& GetEntries() const { return mEntries; }

private:
    std::vector<Entry> mEntries;
};

}  // namespace qavren::compiler
