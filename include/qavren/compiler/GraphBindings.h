#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>

namespace qavren::qir {
class Graph;
class Module;
}  // namespace qavren::qir

namespace qavren::compiler {

/// The id of every graph of a module: its position in the module's graph list, 0 for the entry
/// graph. The graphs are keys only and are never read.
class GraphBindings {
public:
    GraphBindings() = default;
    explicit GraphBindings(const qir::Module& module);

    /// Empty for a graph that is not bound.
    std::optional<uint32_t> Get(const qir::Graph* graph) const;

    size_t size() const { return mIds.size(); }
    bool empty() const { return mIds.empty(); }

private:
    std::unordered_map<const qir::Graph*, uint32_t> mIds;
};

}  // namespace qavren::compiler
