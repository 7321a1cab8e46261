#include "qavren/qir/Use.h"

#include "qavren/qir/Tensor.h"

namespace qavren::qir {

void Use::InsertIntoUseList() {
    Use*& head = mDefinition->mFirstUse;
    mBackLink = &head;
    mNext = head;
    if (mNext != nullptr) {
        mNext->mBackLink = &mNext;
    }
    head = this;
}

void Use::RemoveFromUseList() {
    if (mBackLink == nullptr) {
        return;
    }
    *mBackLink = mNext;
    if (mNext != nullptr) {
        mNext->mBackLink = mBackLink;
    }
    mNext = nullptr;
    mBackLink = nullptr;
}

void Use::SetDefTensor(Tensor* definition) {
    RemoveFromUseList();
    mDefinition = definition;
    InsertIntoUseList();
}

}  // namespace qavren::qir
