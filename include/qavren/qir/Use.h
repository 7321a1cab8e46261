#pragma once

#include <cstddef>
#include <iterator>
#include <type_traits>

namespace qavren::qir {

class Layer;
class Tensor;

/// One operand slot of a layer: the layer that reads a value and the tensor that is read. A use is
/// in exactly the use list of its definition while it is linked, and has a fixed address: it is
/// neither copied nor moved. Destroying a use unlinks it.
class Use {
public:
    /// Links the new use in at the head of the definition's list.
    Use(Layer* user, Tensor* definition) : mUser(user), mDefinition(definition) {
        InsertIntoUseList();
    }

    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use() { RemoveFromUseList(); }

    Layer* GetUser() const { return mUser; }
    Tensor* GetDefTensor() const { return mDefinition; }

    /// The next use of the same definition, an older one; null after the last.
    Use* GetNext() const { return mNext; }

    bool IsInUseList() const { return mBackLink != nullptr; }

    /// Links the use in at the head of its definition's list. It must be in no list.
    void InsertIntoUseList();

    /// Unlinks the use, if it is linked; user and definition stay.
    void RemoveFromUseList();

    /// Moves the use to the head of `definition`'s list.
    void SetDefTensor(Tensor* definition);

    /// Makes the composite layer that took in the user the use's user; the lists stay.
    void SetUser(Layer* composite) { mUser = composite; }

private:
    Layer* mUser;
    Tensor* mDefinition;
    Use* mNext = nullptr;
    /// The pointer that points at this use: the definition's head or the previous use's next.
    Use** mBackLink = nullptr;
};

/// Walks a use list. The next use is read before the current one is visited, so the visit may
/// move the current use to another list; it must not touch the next one.
template <typename UseType>
class BasicUseIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::remove_const_t<UseType>;
    using difference_type = ptrdiff_t;
    using pointer = UseType*;
    using reference = UseType&;

    BasicUseIterator() = default;
    explicit BasicUseIterator(UseType* first) : mCurrent(first), mNext(NextOf(first)) {}

    UseType& operator*() const { return *mCurrent; }
    UseType* operator->() const { return mCurrent; }

    BasicUseIterator& operator++() {
        mCurrent = mNext;
        mNext = NextOf(mCurrent);
        return *this;
    }

    BasicUseIterator operator++(int) {
        const BasicUseIterator before = *this;
        ++*this;
        return before;
    }

    bool operator==(const BasicUseIterator& other) const { return mCurrent == other.mCurrent; }

private:
    static UseType* NextOf(UseType* use) { return use != nullptr ? use->GetNext() : nullptr; }

    UseType* mCurrent = nullptr;
    UseType* mNext = nullptr;
};

using UseIterator = BasicUseIterator<Use>;
using ConstUseIterator = BasicUseIterator<const Use>;

/// The uses of one tensor, newest first.
template <typename UseType>
class BasicUseRange {
public:
    explicit BasicUseRange(UseType* first) : mFirst(first) {}

    BasicUseIterator<UseType> begin() const { return BasicUseIterator<UseType>(mFirst); }
    BasicUseIterator<UseType> end() const { return {}; }
    bool empty() const { return mFirst == nullptr; }

private:
    UseType* mFirst;
};

using UseRange = BasicUseRange<Use>;
using ConstUseRange = BasicUseRange<const Use>;

}  // namespace qavren::qir
