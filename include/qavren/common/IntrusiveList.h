#pragma once

#include <cstddef>
#include <iterator>
#include <type_traits>

namespace qavren {

template <typename T, typename Traits>
class iplist;

template <typename T>
class ilist_iterator;

/// The links of an element of an iplist; T derives from it. A copy starts outside any list.
template <typename T>
class ilist_node {
public:
    ilist_iterator<T> getIterator() { return ilist_iterator<T>(this); }
    ilist_iterator<const T> getIterator() const { return ilist_iterator<const T>(this); }

    /// Null for the first element and for one outside any list.
    T* getPrevNode() { return static_cast<T*>(mPrevious); }
    const T* getPrevNode() const { return static_cast<const T*>(mPrevious); }

protected:
    ilist_node() = default;
    ilist_node(const ilist_node&) {}
    ilist_node& operator=(const ilist_node&) { return *this; }
    ~ilist_node() = default;

private:
    template <typename, typename>
    friend class iplist;
    template <typename>
    friend class ilist_iterator;

    ilist_node* mPrevious = nullptr;
    ilist_node* mNext = nullptr;
};

/// A position in an iplist. It stays valid until its element is removed, also across a splice.
template <typename T>
class ilist_iterator {
    using MutableNode = ilist_node<std::remove_const_t<T>>;
    using Node = std::conditional_t<std::is_const_v<T>, const MutableNode, MutableNode>;

public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = std::remove_const_t<T>;
    using difference_type = ptrdiff_t;
    using pointer = T*;
    using reference = T&;

    ilist_iterator() = default;
    explicit ilist_iterator(Node* node) : mNode(node) {}

    operator ilist_iterator<const T>() const { return ilist_iterator<const T>(mNode); }

    T& operator*() const { return static_cast<T&>(*mNode); }
    T* operator->() const { return &**this; }

    ilist_iterator& operator++() {
        mNode = mNode->mNext;
        return *this;
    }

    ilist_iterator& operator--() {
        mNode = mNode->mPrevious;
        return *this;
    }

    ilist_iterator operator++(int) {
        const ilist_iterator before = *this;
        ++*this;
        return before;
    }

    ilist_iterator operator--(int) {
        const ilist_iterator before = *this;
        --*this;
        return before;
    }

    bool operator==(const ilist_iterator&) const = default;

private:
    template <typename, typename>
    friend class iplist;

    Node* mNode = nullptr;
};

/// The hooks of an iplist, for elements made with `new` that keep no owner. Other traits derive
/// from this and hide what they need. Traits that count the elements offer `GetNodeCount()`.
template <typename T>
struct ilist_traits {
    void OnAdd(T&) {}
    void OnRemove(T&) {}

    /// [first, last) has just come in from the list with the `source` traits, perhaps this one.
    void transferNodesFromList(ilist_traits& /*source*/, ilist_iterator<T> /*first*/,
                               ilist_iterator<T> /*last*/) {}

    /// Ends the life of an element that was erased.
    void Delete(T& node) { delete &node; }
};

/// A doubly linked list that owns its elements and keeps the links inside them.
///
/// The first element's previous link is null; the last one's next link is the list's sentinel,
/// which is why a list can be neither copied nor moved.
template <typename T, typename Traits = ilist_traits<T>>
class iplist : public Traits {
    using Node = ilist_node<T>;

public:
    using value_type = T;
    using iterator = ilist_iterator<T>;
    using const_iterator = ilist_iterator<const T>;

    using Traits::Traits;
    iplist() = default;
    iplist(const iplist&) = delete;
    iplist& operator=(const iplist&) = delete;
    ~iplist() { clear(); }

    iterator begin() { return iterator(mHead); }
    const_iterator begin() const { return const_iterator(mHead); }
    iterator end() { return iterator(&mSentinel); }
    const_iterator end() const { return const_iterator(&mSentinel); }
    auto rbegin() { return std::reverse_iterator(end()); }
    auto rbegin() const { return std::reverse_iterator(end()); }
    auto rend() { return std::reverse_iterator(begin()); }
    auto rend() const { return std::reverse_iterator(begin()); }

    T& front() { return *begin(); }
    const T& front() const { return *begin(); }
    T& back() { return *--end(); }
    const T& back() const { return *--end(); }

    bool empty() const { return mHead == &mSentinel; }

    /// Takes constant time when the traits count, else linear time.
    size_t size() const {
        if constexpr (requires(const Traits& traits) { traits.GetNodeCount(); }) {
            return this->GetNodeCount();
        } else {
            return std::distance(begin(), end());
        }
    }

    /// Null for the last element.
    T* getNextNode(const T& node) const {
        Node* const next = static_cast<const Node&>(node).mNext;
        return next == &mSentinel ? nullptr : static_cast<T*>(next);
    }

    /// Takes over `node` and links it before `position`.
    iterator insert(iterator position, T* node) {
        Link(position.mNode, node, node);
        this->OnAdd(*node);
        return iterator(node);
    }

    /// An empty list ignores `position`.
    iterator insertAfter(iterator position, T* node) {
        return insert(empty() ? end() : std::next(position), node);
    }

    void push_back(T* node) { insert(end(), node); }

    /// Unlinks the element, advances `position` past it and hands it to the caller.
    T* remove(iterator& position) {
        T& element = *position;
        Node& node = element;
        ++position;

        Unlink(&node, node.mNext);
        this->OnRemove(element);
        node.mPrevious = nullptr;
        node.mNext = nullptr;
        return &element;
    }

    T* remove(T& element) {
        iterator position(&element);
        return remove(position);
    }

    /// Destroys the element and returns the position after it.
    iterator erase(iterator position) {
        this->Delete(*remove(position));
        return position;
    }

    iterator erase(iterator first, iterator last) {
        while (first != last) {
            first = erase(first);
        }
        return last;
    }

    void clear() { erase(begin(), end()); }

    /// Moves all of `other` before `position`.
    void splice(iterator position, iplist& other) {
        splice(position, other, other.begin(), other.end());
    }

    /// Moves one element of `other`, which may be this list, before `position`.
    void splice(iterator position, iplist& other, iterator element) {
        if (position != element) {
            transfer(position, other, element, std::next(element));
        }
    }

    /// Moves [first, last) of `other` before `position`, which must not lie in that range.
    void splice(iterator position, iplist& other, iterator first, iterator last) {
        if (first != last) {
            transfer(position, other, first, last);
        }
    }

    /// The splice of a range that is not empty.
    void transfer(iterator position, iplist& other, iterator first, iterator last) {
        if (position == last) {
            return;
        }
        Node* const lastMoved = last.mNode->mPrevious;
        other.Unlink(first.mNode, last.mNode);
        Link(position.mNode, first.mNode, lastMoved);
        this->transferNodesFromList(other, first, position);
    }

private:
    /// The link that leads to `node`.
    Node*& LinkTo(Node* node) {
        return node->mPrevious != nullptr ? node->mPrevious->mNext : mHead;
    }

    /// Puts the chain from `first` to `last`, both included, before `position`.
    void Link(Node* position, Node* first, Node* last) {
        LinkTo(position) = first;
        first->mPrevious = position->mPrevious;
        last->mNext = position;
        position->mPrevious = last;
    }

    /// Closes the list over [first, end).
    void Unlink(Node* first, Node* end) {
        LinkTo(first) = end;
        end->mPrevious = first->mPrevious;
    }

    Node mSentinel;
    Node* mHead = &mSentinel;
};

}  // namespace qavren
