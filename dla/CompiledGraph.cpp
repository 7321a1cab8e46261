#include "qavren/dla/CompiledGraph.h"

#include "qavren/common/Logging.h"
#include "qavren/dla/Workflow.h"

namespace qavren::dla {

CompiledGraph::CompiledGraph() = default;
CompiledGraph::CompiledGraph(CompiledGraph&&) noexcept = default;
CompiledGraph& CompiledGraph::operator=(CompiledGraph&&) noexcept = default;
CompiledGraph::~CompiledGraph() = default;

void CompiledGraph::AddCompiledResult(std::unique_ptr<CompiledResult> result) {
    mIOMap.CollectFrontendIOTensors(result->GetIOMap());
    mCompiledResults.push_back(std::move(result));
}

void CompiledGraph::InsertCompiledResult(uint64_t position,
                                         std::unique_ptr<CompiledResult> result) {
    QAVREN_CHECK_LE(position, mCompiledResults.size());
    mCompiledResults.insert(mCompiledResults.begin() + static_cast<ptrdiff_t>(position),
                            std::move(result));
}

std::pair<CompiledGraph::Producers, CompiledGraph::Consumers> CompiledGraph::GetInterSubgraphEdges()
    const {
    Producers producers;
    Consumers consumers;
    for (const std::unique_ptr<CompiledResult>& result : mCompiledResults) {
        for (const auto& [key, records] : result->GetIOMap().GetOutputMap()) {
            if (!IsFrontendKey(key) && !records.empty()) {
                producers[key] = &records.front();
            }
        }
        for (const auto& [key, records] : result->GetIOMap().GetInputMap()) {
            if (!IsFrontendKey(key)) {
                std::vector<const IOTensorInfo*>& keyConsumers = consumers[key];
                for (const IOTensorInfo& record : records) {
                    keyConsumers.push_back(&record);
                }
            }
        }
    }
    return {std::move(producers), std::move(consumers)};
}

void CompiledGraph::BuildWorkflow() {
    mWorkflow = std::make_unique<Workflow>(*this);
    const auto [producers, consumers] = GetInterSubgraphEdges();
    for (const auto& [key, producer] : producers) {
        const auto keyConsumers = consumers.find(key);
        if (keyConsumers == consumers.end()) {
            continue;
        }
        for (const IOTensorInfo* consumer : keyConsumers->second) {
            mWorkflow->AddEdge(static_cast<int16_t>(producer->mCompiledResultIdx),
                               static_cast<int16_t>(consumer->mCompiledResultIdx));
        }
    }
    mWorkflow->Finish();
}

}  // namespace qavren::dla
