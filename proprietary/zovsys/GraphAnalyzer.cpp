#include "qavren/proprietary/zovsys/GraphAnalyzer.h"

#include <algorithm>

#include "qavren/common/Logging.h"

namespace qavren::platforms::zovsys {

ZOVSysGraphAnalyzer::ZOVSysGraphAnalyzer(const dla::CompiledGraph& graph) : mGraph(&graph) {
    mTensorToResult.max_load_factor(1.0f);
    mLinkToInputs.max_load_factor(1.0f);
    mFrontendTensors.max_load_factor(1.0f);
}

bool ZOVSysGraphAnalyzer::IsSupportedByZOVSys(Kind kind) {
    return std::find(kSupportedTargets.begin(), kSupportedTargets.end(), kind) !=
           kSupportedTargets.end();
}

bool ZOVSysGraphAnalyzer::IsCapable(const dla::CompiledResult& result) {
    return IsSupportedByZOVSys(result.GetTargetKind()) &&
           (result.GetHeader() & dla::CompiledResult::kDataDependentShape) == 0;
}

void ZOVSysGraphAnalyzer::Analyze() {
    if (mAnalyzed) {
        return;
    }
    mAnalyzed = true;
    BuildSubgrpahDependency();
    GroupZOVSysCommand();
}

void ZOVSysGraphAnalyzer::BuildSubgrpahDependency() {
    const auto& results = mGraph->GetCompiledResults();
    mAdjacency.assign(results.size(), {});
    // A link's two ends may name the same tensor id: the results are kept by the link itself.
    std::unordered_map<uint64_t, uint64_t> producers;
    producers.max_load_factor(1.0f);
    for (uint64_t index = 0; index < results.size(); ++index) {
        const dla::IOOpndToTensorMap& io = results[index]->GetIOMap();
        for (const auto& [key, records] : io.GetInputMap()) {
            const bool link = !dla::IsFrontendKey(key);
            if (link) {
                mLinkToInputs[key];
            }
            for (const dla::IOTensorInfo& record : records) {
                if (!link) {
                    mFrontendTensors.insert(record.mId);
                    continue;
                }
                mTensorToResult.try_emplace(record.mId, index);
                mLinkToInputs[key].push_back(record.mId);
                mLinkToUsers[key].insert(index);
            }
        }
        for (const auto& [key, records] : io.GetOutputMap()) {
            for (const dla::IOTensorInfo& record : records) {
                if (dla::IsFrontendKey(key)) {
                    mFrontendTensors.insert(record.mId);
                    continue;
                }
                mTensorToResult.try_emplace(record.mId, index);
                producers.try_emplace(key, index);
            }
        }
    }
    for (const auto& [key, producer] : producers) {
        const auto users = mLinkToUsers.find(key);
        if (users == mLinkToUsers.end()) {
            continue;
        }
        for (const uint64_t user : users->second) {
            if (user != producer) {
                mAdjacency[producer].insert(user);
            }
        }
    }
}

void ZOVSysGraphAnalyzer::GroupZOVSysCommand() {
    const auto& results = mGraph->GetCompiledResults();
    const uint64_t count = results.size();
    std::vector<uint64_t> inDegree(count, 0);
    for (const std::set<uint64_t>& successors : mAdjacency) {
        for (const uint64_t successor : successors) {
            ++inDegree[successor];
        }
    }
    std::vector<bool> visited(count, false);
    uint64_t left = count;
    const auto groupKey = [&](uint64_t index) {
        return (results[index]->GetHeader() >> 16) & 0xFF;
    };
    // A pass takes the lowest ready result of its capability again and again.
    const auto pass = [&](bool capable, bool alwaysNewGroup) {
        for (;;) {
            uint64_t next = 0;
            while (next < count &&
                   (visited[next] || inDegree[next] != 0 || IsCapable(*results[next]) != capable)) {
                ++next;
            }
            if (next == count) {
                return;
            }
            const bool newGroup = alwaysNewGroup || mGroups.empty() ||
                                  mGroups.back().second != capable ||
                                  (!mGroups.back().first.empty() &&
                                   groupKey(mGroups.back().first.back()) != groupKey(next));
            if (newGroup) {
                mGroups.emplace_back(std::vector<uint64_t>{}, capable);
            }
            mGroups.back().first.push_back(next);
            for (const uint64_t successor : mAdjacency[next]) {
                --inDegree[successor];
            }
            visited[next] = true;
            --left;
        }
    };
    while (left != 0) {
        const uint64_t before = left;
        pass(false, true);
        pass(true, false);
        // Links that form a cycle leave results that never become ready.
        QAVREN_CHECK(left < before) << "the links of the compiled graph form a cycle";
    }
}

const ZOVSysGraphAnalyzer::CommandGroups& ZOVSysGraphAnalyzer::GetCommandGroups() {
    Analyze();
    return mGroups;
}

const std::vector<std::set<uint64_t>>& ZOVSysGraphAnalyzer::GetAdjacencyList() {
    Analyze();
    return mAdjacency;
}

const std::unordered_map<uint64_t, std::vector<uint64_t>>&
ZOVSysGraphAnalyzer::GetLinkIdToInputsMap() {
    Analyze();
    return mLinkToInputs;
}

const std::unordered_map<uint64_t, uint64_t>&
ZOVSysGraphAnalyzer::GetTensorIdToCompiledResultMap() {
    Analyze();
    return mTensorToResult;
}

uint64_t ZOVSysGraphAnalyzer::TensorIdToCompiledResult(uint64_t tensorId) {
    Analyze();
    const auto found = mTensorToResult.find(tensorId);
    QAVREN_CHECK(found != mTensorToResult.end()) << "no result holds tensor " << tensorId;
    return found->second;
}

std::unordered_set<uint64_t> ZOVSysGraphAnalyzer::LinkIdToUserCompiledResults(uint64_t linkId) {
    Analyze();
    const auto found = mLinkToUsers.find(linkId);
    if (found == mLinkToUsers.end()) {
        return {};
    }
    return {found->second.begin(), found->second.end()};
}

bool ZOVSysGraphAnalyzer::IsFrontendTensor(uint64_t tensorId) {
    Analyze();
    return mFrontendTensors.contains(tensorId);
}

}  // namespace qavren::platforms::zovsys
