#pragma once

#include <vector>

#include "qavren/target/TargetId.h"

namespace qavren::compiler {

class CompilerOptions;

/// The targets that can compile bridging graphs, by priority. Registered during static
/// initialisation and only read afterwards: not locked.
class GraphBridgingTarget {
public:
    struct Entry {
        TargetId::Kind kind;
        int priority;
    };

    static GraphBridgingTarget& GetInstance();

    /// Keeps the entries sorted by ascending priority; equal priorities keep their order.
    void Register(TargetId::Kind kind, int priority);

    /// The highest-priority kind that the options' targets hold; else QVM while graph bridging
    /// is on. Fatal when bridging is off and no listed target can bridge.
    TargetId Get(const CompilerOptions& options) const;

    const std::vector<Entry>& GetEntries() const { return mEntries; }

private:
    GraphBridgingTarget() = default;

    std::vector<Entry> mEntries;
};

}  // namespace qavren::compiler
