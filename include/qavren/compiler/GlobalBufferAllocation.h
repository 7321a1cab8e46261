#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qavren/algorithm/EdgeSets.h"
#include "qavren/algorithm/Graph.h"
#include "qavren/compiler/GlobalOptimization.h"
#include "qavren/dla/MemoryMap.h"
#include "qavren/dla/TensorRecord.h"

namespace qavren::compiler {

/// Places the tensors of all steps of a graph in one on-chip space. Once every step is paused
/// with its access record published, a tensor that crosses between steps becomes one tensor, the
/// steps' commands become one access record, step after step, and one interval-colouring mapping
/// decides what lives in L1 and where. The placement goes back to every step as memory hints,
/// which its own buffer mapping honours when it resumes. Runs only where graph bridging ran.
class GlobalBufferAllocation : public GlobalOptimizationPass<GlobalBufferAllocation> {
public:
    /// A tensor as one step knows it.
    struct OldTensorEntry {
        CompilationProgress* step;
        uint64_t id;
        const Activation* activation;
    };

    using Entries = std::vector<const OldTensorEntry*>;
    /// What keeping the first entries in L1 and the second out of it costs, for a layout whose
    /// extent is the count; smaller is better.
    using CostFunction = std::function<double(Entries, Entries, unsigned long)>;

    /// The mapper's granule is `mapperParameter` bytes.
    GlobalBufferAllocation(GlobalOptimization& owner, const CostFunction& costFunction,
                           unsigned long mapperParameter);

    /// Graph bridging ran, "disable-gba" was not given, and every step pauses at the access
    /// record or earlier; resumes the steps that have not published their tensor record yet.
    bool Precondition() override;
    /// False when the mapping gives no memory map.
    bool Run() override;
    /// Every step holds a memory-hint table.
    bool Postcondition() override;

    /// The cost that the hardware side registers: the count times the bytes each entry moves,
    /// at 40 bytes a unit in L1 and 8 out of it. An entry moves what its step's transfer sizes
    /// say, or its whole size when the step measures none.
    static double TransferCost(const Entries& kept, const Entries& dropped, unsigned long count);

    void Clear();
    /// Groups the entries of every link, in step order, and orders producers before consumers.
    void CollectLinks();
    /// CollectLinks, then a group of its own for every other non-constant tensor.
    void CollectObjects();
    /// Group g is the tensor of id g.
    TensorRecord UnifyTensorRecord() const;
    AccessRecord UnifyAccessRecord() const;
    /// The first step's hint of a group wins.
    MemoryHintTable UnifyMemoryHintTable() const;
    /// Gives every entry of every placed group the hint of its placement; fatal for a buffer
    /// neither in L1 nor in DRAM.
    void WriteBackMemoryHintTables(const dla::MemoryMap& map) const;

    /// The group of a step's tensor; the tensor must have one.
    uint64_t ToNewId(const CompilationProgress* step, uint64_t id) const;

    const std::vector<std::vector<OldTensorEntry>>& GetGroups() const { return mGroups; }

private:
    using StepGraph =
        algorithm::Graph<CompilationProgress*, algorithm::AdjacentSetEdges<CompilationProgress*>>;

    struct EntryKey {
        const CompilationProgress* step;
        uint64_t id;
        bool operator==(const EntryKey&) const = default;
    };
    struct EntryKeyHash {
        size_t operator()(const EntryKey& key) const {
            return std::hash<const void*>()(key.step) ^ (std::hash<uint64_t>()(key.id) << 1);
        }
    };

    /// The group of a step's tensor, if it has one.
    const uint64_t* FindGroup(const CompilationProgress* step, uint64_t id) const;
    void AddGroup(std::vector<OldTensorEntry> entries);

    CostFunction mCostFunction;
    unsigned long mMapperParameter;
    std::vector<std::vector<OldTensorEntry>> mGroups;
    std::unordered_map<EntryKey, uint64_t, EntryKeyHash> mNewIdOf;
    std::unordered_set<uint64_t> mFrontendInputGroups;
    std::unordered_set<uint64_t> mFrontendOutputGroups;
    StepGraph mStepGraph;
};

}  // namespace qavren::compiler
