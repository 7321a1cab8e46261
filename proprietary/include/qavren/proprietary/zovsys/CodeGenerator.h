#pragma once

// Turns each group of results that the micro-processor can chain into one result of its device:
// a program that lists the grouped command streams and the order between them, with the memory
// map, bindings and IO map that the runtime sees from outside the group.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "qavren/dla/CompiledGraph.h"
#include "qavren/proprietary/zovsys/CommandMeta.h"
#include "qavren/proprietary/zovsys/GraphAnalyzer.h"
#include "qavren/proprietary/zovsys/NodeBuilder.h"

namespace qavren {
class Executor;
}

namespace qavren::platforms::zovsys::V1_0 {

class RizizEDevice;

/// The Input and Output objects of a map, in object order.
class IOTensorScanner {
public:
    struct Entry {
        dla::MemoryMap::BufferInfo* buffer;
        const dla::MemoryObject* object;
    };

    explicit IOTensorScanner(dla::MemoryMap& map);

    std::vector<Entry>::const_iterator begin() const { return mEntries.begin(); }
    std::vector<Entry>::const_iterator end() const { return mEntries.end(); }

private:
    std::vector<Entry> mEntries;
};

class RizizECodeGenerator {
public:
    using Results = std::vector<std::unique_ptr<dla::CompiledResult>>;
    using Metas = std::vector<std::unique_ptr<CommandMeta>>;

    /// The executor must have the micro-processor's device.
    explicit RizizECodeGenerator(Executor& executor);

    /// Replaces the graph's groups by results of the micro-processor. False, with the graph as
    /// it was, when a group cannot be rewritten.
    bool Rewrite(dla::CompiledGraph& graph) const;

    /// What a group's result is made of, before its members move into it.
    struct Assembly {
        dla::BindingTable bindings;
        dla::MemoryMap memoryMap;
        uint64_t codeObjectId = 0;
        NodeBuilder builder;
        dla::IOOpndToTensorMap ioMap;
        /// Buffer id in the map to the member's manager and record.
        std::vector<std::pair<DeviceMemoryManager*, dla::MemoryMap::BufferInfo*>> owners;
    };

    /// None, after an ERROR, for a member of a kind without a meta or when the program cannot
    /// be allocated.
    std::optional<Assembly> Rewrite(const Results& results, const std::vector<uint64_t>& members,
                                    ZOVSysGraphAnalyzer& analyzer) const;
    /// Empty after an ERROR when a member has no meta of its kind.
    Metas BuildMeta(const Results& results, const std::vector<uint64_t>& members,
                    NodeBuilder& builder, ZOVSysGraphAnalyzer& analyzer) const;
    dla::IOOpndToTensorMap CollectOutsiderIO(const Results& results,
                                             const std::vector<uint64_t>& members,
                                             ZOVSysGraphAnalyzer& analyzer) const;
    /// The successor lists and the predecessor counts of the metas within the group.
    std::pair<std::vector<uint32_t>, std::vector<uint32_t>> BuildAdjData(
        const Metas& metas, ZOVSysGraphAnalyzer& analyzer) const;
    /// Lays out, allocates and writes the program; the handle is all ones when it cannot be
    /// allocated.
    std::pair<uint64_t, uint64_t> AssembleCmd(const Metas& metas, NodeBuilder& builder,
                                              ZOVSysGraphAnalyzer& analyzer) const;
    dla::BindingTable AssembleBindingTable(const Metas& metas) const;
    void AssembleMemoryMap(const Metas& metas, uint64_t size, uint64_t handle,
                           Assembly& assembly) const;

private:
    Executor& mExecutor;
    RizizEDevice& mDevice;
};

}  // namespace qavren::platforms::zovsys::V1_0
