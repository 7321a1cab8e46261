/*
 * Keeps the contents of a graph, its inputs, outputs and layers, and the chain of references that
 * layers hold to it. mOutputs only points at output layers; their place among the other layers is
 * in mLayers. CreateOutput fills mOutputs alone, so LayerBuilder::SetOutput appends the layer to
 * mLayers, while CollectOutputs goes the other way, from mLayers to mOutputs.
 */
#include "qavren/qir/Graph.h"

#include <algorithm>

#include "qavren/common/Logging.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::qir {

// Pushes itself at the head of the graph's list. mBackLink holds the address of the pointer that
// leads here: after references A and B are made, mReferences is B and A.mBackLink is &B.mNext. A
// linked reference must therefore stay at its address.
GraphRef::GraphRef(Layer* user, Graph* graph) : mUser(user), mGraph(graph) {
    mBackLink = &graph->mReferences;
    mNext = graph->mReferences;
    if (mNext != nullptr) {
        mNext->mBackLink = &mNext;
    }
    graph->mReferences = this;
}

void GraphRef::Unlink() {
    // A null back link marks a reference that is already unlinked, so a second call does nothing.
    if (mBackLink == nullptr) {
        return;
    }
    *mBackLink = mNext;
    if (mNext != nullptr) {
        mNext->mBackLink = mBackLink;
    }
    mBackLink = nullptr;
    mNext = nullptr;
}

Graph::Graph(Module& module) : mModule(&module) {}

Graph::~Graph() {
    mMetadata.reset();
    mOutputs.clear();
    // Layers let go of their operands first, because the inputs those operands may refer to go
    // away before the layers do.
    mLayers.DropReferences();
    mInputs.clear();
    mLayers.clear();
}

Graph& Graph::operator=(Graph&& other) {
    // The old layers go before the old inputs they may use are replaced.
    mLayers.clear();
    mLayers.splice(mLayers.end(), other.mLayers);
    mInputs = std::move(other.mInputs);
    mOutputs = std::move(other.mOutputs);
    return *this;
}

const Context& Graph::GetContext() const {
    return mModule->GetContext();
}

bool Graph::IsEntryGraph() const {
    return mModule->GetEntryGraph() == this;
}

Input* Graph::CreateInput(const Shape& shape, uint64_t index, bool isFrontend) {
    return CreateInputImpl(shape, IOLink::SanityCheck(index, isFrontend));
}

Input* Graph::CreateInputImpl(const Shape& shape, IOLink link) {
    // With two inputs present, the entry graph accepts only link id 2 next; RestoreInput has no
    // such check.
    if (IsEntryGraph() && link.mLinkId != mInputs.size()) {
        QAVREN_LOG(ERROR) << "Frontend inputs should be created in order";
        return nullptr;
    }
    return RestoreInput(shape, link, StoredImageKey());
}

std::pair<Input*, bool> Graph::GetOrCreateInput(const Shape& shape, IOLink link) {
    for (const auto& input : mInputs) {
        if (input->GetLink() == link) {
            return {input.get(), false};
        }
    }
    return {CreateInputImpl(shape, link), true};
}

Input* Graph::RestoreInput(const Shape& shape, IOLink link, StoredImageKey) {
    Input* const input = new (GetContext().GetAllocator().allocate<Input>()) Input(shape, link);
    mInputs.emplace_back(input);
    return input;
}

void Graph::RestoreInput(Input* input, StoredImageKey) {
    mInputs.emplace_back(input);
}

OutputLayer* Graph::CreateOutput(Tensor* tensor, uint64_t index, bool isFrontend) {
    const IOLink link = IOLink::SanityCheck(index, isFrontend);
    if (IsEntryGraph() && link.mLinkId != mOutputs.size()) {
        QAVREN_LOG(ERROR) << "Frontend outputs should be created in order";
        return nullptr;
    }
    auto* const output =
        new (GetContext().GetAllocator().allocate<OutputLayer>()) OutputLayer(tensor);
    output->mLink = link;
    mOutputs.push_back(output);
    return output;
}

// Appends without clearing, so mOutputs must be empty beforehand or outputs are listed twice.
void Graph::CollectOutputs() {
    for (Layer& layer : mLayers) {
        if (auto* const output = dyn_cast<OutputLayer>(&layer)) {
            mOutputs.push_back(output);
        }
    }
}

std::vector<Input*> Graph::GetInputs() const {
    std::vector<Input*> inputs;
    for (const auto& input : mInputs) {
        inputs.push_back(input.get());
    }
    return inputs;
}

bool Graph::ResetInputDimensions(IOLink link, const Dimensions& dims) {
    for (const auto& input : mInputs) {
        if (input->GetLink() == link) {
            input->GetMutableShape().GetDimensions() = dims;
            return true;
        }
    }
    return false;
}

bool Graph::HasUpdateInputLayer() const {
    return std::any_of(mLayers.begin(), mLayers.end(),
                       [](const Layer& layer) { return isa<UpdateInputLayer>(layer); });
}

LayerList::iterator Graph::InsertAt(LayerList::iterator position, Layer* layer) {
    if (position != mLayers.end()) {
        layer->SetLocation(position->GetLocation());
    }
    return mLayers.insert(position, layer);
}

LayerList::iterator Graph::InsertAfter(LayerList::iterator position, Layer* layer) {
    // Reads the location at position, which must not be end(); InsertAt accepts end() and then
    // leaves the layer's location alone.
    layer->SetLocation(position->GetLocation());
    return mLayers.insertAfter(position, layer);
}

}  // namespace qavren::qir
