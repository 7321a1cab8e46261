#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qavren/dla/CompiledResult.h"
#include "qavren/dla/IOMap.h"
#include "qavren/dla/RawSection.h"
#include "qavren/dla/SectionList.h"

namespace freezer {
template <typename T>
struct Reflection;
}

namespace qavren::dla {

class Workflow;

/// The compiled results of one IR graph in execution order: a result's position is its
/// compiled-result index. Owns its results and its workflow.
class CompiledGraph {
public:
    /// Inter-subgraph key to the record of the result that produces it.
    using Producers = std::unordered_map<uint64_t, const IOTensorInfo*>;
    /// Inter-subgraph key to the records of the results that consume it, in result order.
    using Consumers = std::unordered_map<uint64_t, std::vector<const IOTensorInfo*>>;

    CompiledGraph();
    CompiledGraph(CompiledGraph&&) noexcept;
    CompiledGraph& operator=(CompiledGraph&&) noexcept;
    ~CompiledGraph();

    /// Collects the result's frontend IO records into the graph's IO map, then appends it. The
    /// caller gives the result's IO records its index first.
    void AddCompiledResult(std::unique_ptr<CompiledResult> result);
    /// Takes all results out, leaving the graph without any; the IO map stays.
    std::vector<std::unique_ptr<CompiledResult>> TakeCompiledResults() {
        return std::exchange(mCompiledResults, {});
    }
    /// Inserts the result before `position`, leaving the IO map alone.
    void InsertCompiledResult(uint64_t position, std::unique_ptr<CompiledResult> result);

    const std::vector<std::unique_ptr<CompiledResult>>& GetCompiledResults() const {
        return mCompiledResults;
    }

    GraphIOMap& GetIOMap() { return mIOMap; }
    const GraphIOMap& GetIOMap() const { return mIOMap; }

    std::vector<RawSection>& GetRawSections() { return mRawSections; }
    const std::vector<RawSection>& GetRawSections() const { return mRawSections; }
    SectionList* GetSectionList() const { return mSectionList.get(); }
    void SetSectionList(std::unique_ptr<SectionList> sectionList) {
        mSectionList = std::move(sectionList);
    }

    /// The counts, the memory use of each result and the layout of its IO objects.
    void DumpHeader(std::ostream& out) const;
    void DumpInputs(std::ostream& out) const;
    void DumpOutputs(std::ostream& out) const;
    /// One line per slot: "Unused", or the shape of the object of its first record.
    void ShowIOMap(const GraphIOMap::MapType& slots, std::ostream& out) const;
    /// The targets of the results in execution order.
    void DumpTargetOrder(std::ostream& out) const;

    bool IsMutable() const { return mMutable; }
    void SetImmutable() { mMutable = false; }

    /// The producer of every inter-subgraph key (a later producer replaces an earlier one) and
    /// its consumers. The records stay valid while the graph is unchanged.
    std::pair<Producers, Consumers> GetInterSubgraphEdges() const;

    /// Replaces the workflow by one built from the inter-subgraph edges, finished.
    void BuildWorkflow();
    /// Null before BuildWorkflow.
    const Workflow* GetWorkflow() const { return mWorkflow.get(); }

private:
    friend struct freezer::Reflection<CompiledGraph>;

    std::vector<std::unique_ptr<CompiledResult>> mCompiledResults;
    GraphIOMap mIOMap;
    std::vector<RawSection> mRawSections;
    std::unique_ptr<SectionList> mSectionList;
    bool mMutable = true;
    std::unique_ptr<Workflow> mWorkflow;
};

}  // namespace qavren::dla
