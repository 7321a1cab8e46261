#include "qavren/dla/GraphInfo.h"

#include "qavren/common/Logging.h"
#include "qavren/dla/RawSection.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerList.h"
#include "qavren/qir/layers/CompositeLayer.h"

namespace qavren::dla {

GraphInfo::GraphInfo() : mModule(qir::Module::Create(mContext)) {}

// The module and its graph go before the context that holds them.
GraphInfo::~GraphInfo() = default;

std::unique_ptr<GraphInfo> GraphInfo::Create(const RawSection& section) {
    auto graphInfo = std::make_unique<GraphInfo>();
    qir::Graph* const graph = graphInfo->CreateGraph();
    if (!graph->Deserialize(section.mData)) {
        return nullptr;
    }
    graphInfo->CollectTensor(graph->GetLayers());
    return graphInfo;
}

qir::Graph* GraphInfo::CreateGraph() {
    QAVREN_CHECK(mModule->GetGraphs().empty());
    return mModule->CreateGraph();
}

const qir::Graph* GraphInfo::GetGraph() const {
    return mModule->GetGraphs().empty() ? nullptr : &mModule->GetGraphs().front();
}

void GraphInfo::AddTensor(const qir::Tensor* tensor) {
    if (tensor != nullptr) {
        mTensors.try_emplace(tensor->GetId(), tensor);
    }
}

void GraphInfo::CollectTensor(const qir::LayerList& layers) {
    for (const qir::Layer& layer : layers) {
        if (const auto* composite = qir::dyn_cast<qir::CompositeLayer>(&layer)) {
            CollectTensor(composite->GetSubLayers());
            continue;
        }
        for (const qir::Use& use : layer.GetOperands()) {
            AddTensor(use.GetDefTensor());
        }
        for (const qir::OpResult& result : layer.GetResults()) {
            AddTensor(&result);
        }
    }
}

const qir::Tensor* GraphInfo::GetTensor(uint64_t id) const {
    const auto found = mTensors.find(id);
    return found == mTensors.end() ? nullptr : found->second;
}

}  // namespace qavren::dla
