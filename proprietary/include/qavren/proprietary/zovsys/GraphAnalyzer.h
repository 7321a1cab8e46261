#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qavren/dla/CompiledGraph.h"
#include "qavren/target/TargetId.h"

namespace qavren::platforms::zovsys {

/// Reads a compiled graph's results and their links and cuts the results into groups: runs of
/// results that the micro-processor can chain, in a topological order, and every other result
/// on its own. Analyses once, at the first query.
class ZOVSysGraphAnalyzer {
public:
    using Kind = compiler::TargetId::Kind;
    /// Result indices in group order, and whether the micro-processor drives the group.
    using CommandGroups = std::vector<std::pair<std::vector<uint64_t>, bool>>;

    static constexpr std::array<Kind, 7> kSupportedTargets = {
        compiler::TargetId::KRIX_1_5, compiler::TargetId::KRIX_1_7, compiler::TargetId::KRIX_2_0,
        compiler::TargetId::KRIX_2_1, compiler::TargetId::KRIX_3_0, compiler::TargetId::EDMA_2_0,
        compiler::TargetId::EDMA_3_0};

    explicit ZOVSysGraphAnalyzer(const dla::CompiledGraph& graph);

    static bool IsSupportedByZOVSys(Kind kind);
    /// Of a supported kind and not kept from the micro-processor by header bit 62.
    static bool IsCapable(const dla::CompiledResult& result);

    void Analyze();
    const CommandGroups& GetCommandGroups();
    const std::vector<std::set<uint64_t>>& GetAdjacencyList();
    const std::unordered_map<uint64_t, std::vector<uint64_t>>& GetLinkIdToInputsMap();
    const std::unordered_map<uint64_t, uint64_t>& GetTensorIdToCompiledResultMap();
    /// The index of the result that holds the tensor as an input or output; fatal for another.
    uint64_t TensorIdToCompiledResult(uint64_t tensorId);
    /// The indices of the results that read the link.
    std::unordered_set<uint64_t> LinkIdToUserCompiledResults(uint64_t linkId);
    bool IsFrontendTensor(uint64_t tensorId);

private:
    void BuildSubgrpahDependency();
    void GroupZOVSysCommand();

    bool mAnalyzed = false;
    const dla::CompiledGraph* mGraph;
    std::vector<std::set<uint64_t>> mAdjacency;
    std::unordered_map<uint64_t, uint64_t> mTensorToResult;
    std::unordered_map<uint64_t, std::vector<uint64_t>> mLinkToInputs;
    /// The indices of the results that read each link, ascending.
    std::unordered_map<uint64_t, std::set<uint64_t>> mLinkToUsers;
    CommandGroups mGroups;
    std::unordered_set<uint64_t> mFrontendTensors;
};

}  // namespace qavren::platforms::zovsys
