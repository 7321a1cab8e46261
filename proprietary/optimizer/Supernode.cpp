/*
 * Builds a supernode from a stretch of neighbouring layers in one layer list and tells which
 * tensors cross its edge. Create checks the range, gathers the members in list order and calls
 * Initialize. FindOperandsAndResults derives mInputs and mOutputs from membership alone, so the
 * members must be in place before it runs, and HasProducer and IsSISO read what it stored.
 */
#include "qavren/proprietary/optimizer/Supernode.h"

#include <algorithm>
#include <iterator>

#include "qavren/qir/LayerList.h"

namespace qavren::qir::pass::graphite {

TSupernode* TSupernode::Create(const Context& context, Layer* front, Layer* back) {
    if (front == nullptr || back == nullptr || front->GetParent() == nullptr ||
        front->GetParent() != back->GetParent()) {
        return nullptr;
    }
    const LayerList::iterator end = front->GetParent()->end();
    LayerList::iterator last(back);
    LayerList::iterator position(front);
    // Walking forward from front proves that back does not come before it: a reversed pair runs
    // into the end of the list and yields null. When both are the same layer the loop takes no
    // step and the range is that one layer.
    while (position != end && position != last) {
        ++position;
    }
    if (position == end) {
        return nullptr;
    }
    // A range of output layers alone has nothing to tile.
    const auto isMember = [](const Layer& layer) {
        return layer.GetKind() != Layer::Kind::OutputLayer;
    };
    if (std::none_of(LayerList::iterator(front), std::next(last), isMember)) {
        return nullptr;
    }

    TSupernode* const supernode = context.GetAllocator().create<TSupernode>(context);
    for (position = LayerList::iterator(front); position != std::next(last); ++position) {
        if (isMember(*position)) {
            supernode->mLayers.push_back(&*position);
            supernode->mMembers.insert(&*position);
        }
    }
    supernode->Initialize();
    return supernode;
}

void TSupernode::Destroy(TSupernode* supernode) {
    if (supernode != nullptr) {
        supernode->mArena->GetAllocator().runDestructorFor(supernode);
    }
}

void TSupernode::FindOperandsAndResults() {
    mInputs.clear();
    mOutputs.clear();
    for (Layer* layer : mLayers) {
        for (Use& use : layer->GetOperands()) {
            if (!IsInnerDefined(use)) {
                mInputs.push_back(&use);
            }
        }
        for (OpResult& result : layer->GetResults()) {
            if (IsOuterUsed(result)) {
                mOutputs.push_back(&result);
            }
        }
    }
}

bool TSupernode::IsInnerDefined(const Use& use) const {
    // Constants and graph inputs are not an OpResult, so they count as defined outside.
    const auto* const result = dyn_cast<OpResult>(use.GetDefTensor());
    return result != nullptr && HasLayer(*result->GetOwner());
}

bool TSupernode::IsOuterUsed(const Tensor& tensor) const {
    const ConstUseRange uses = tensor.GetUses();
    // A result used both inside and outside still counts, while one without uses does not. Create
    // never makes an output layer a member, so a use by one is an outer use.
    return std::any_of(uses.begin(), uses.end(),
                       [this](const Use& use) { return !HasLayer(*use.GetUser()); });
}

bool TSupernode::IsInnerUsed(const Tensor& tensor) const {
    const ConstUseRange uses = tensor.GetUses();
    return std::any_of(uses.begin(), uses.end(),
                       [this](const Use& use) { return HasLayer(*use.GetUser()); });
}

bool TSupernode::HasProducer(const Layer& layer) const {
    return std::any_of(mOutputs.begin(), mOutputs.end(),
                       [&layer](const OpResult* result) { return result->GetOwner() == &layer; });
}

bool TSupernode::IsSISO() const {
    const BoundaryRange<InputTraits> inputs = Inputs();
    return std::distance(inputs.begin(), inputs.end()) == 1 && mOutputs.size() == 1;
}

}  // namespace qavren::qir::pass::graphite
