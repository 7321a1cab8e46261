#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "qavren/common/SmallVector.h"
#include "qavren/qir/Attribute.h"
#include "qavren/qir/Context.h"

namespace qavren::qir {

/// Attributes by identifier, in the order they were first set; each identifier once. The list is
/// a heap object of its holder; the attributes are the context's.
class MetadataList {
public:
    using Entry = std::pair<Identifier, const Attribute*>;

    /// Null when `id` is absent.
    const Attribute* Get(Identifier id) const;

    /// Replaces the attribute under `id`, appends it when `id` is new, or erases the entry when
    /// `attribute` is null. True when `id` was absent before.
    bool Set(Identifier id, const Attribute* attribute);

    /// True when an entry was erased.
    bool Remove(Identifier id) { return !Set(id, nullptr); }

    /// The same entries, sharing the attributes.
    std::unique_ptr<MetadataList> Clone() const;

    /// Sets each entry of `other` here in its order; without `kOverwrite` only those whose
    /// identifier is absent here.
    template <bool kOverwrite>
    void CopyFrom(const MetadataList& other) {
        for (const auto& [id, attribute] : other.mEntries) {
            if (kOverwrite || Get(id) == nullptr) {
                Set(id, attribute);
            }
        }
    }

    size_t size() const { return mEntries.size(); }
    bool empty() const { return mEntries.empty(); }
    const Entry* begin() const { return mEntries.begin(); }
    const Entry* end() const { return mEntries.end(); }

private:
    SmallVector<Entry, 8> mEntries;
};

/// The attribute operations of a Holder, which keeps its list in a member
/// `std::unique_ptr<MetadataList> mMetadata`, null until the first attribute is set, and befriends
/// this class.
template <typename Holder>
class MetadataTrait {
public:
    /// Null when the holder has no list or no attribute under `id`.
    const Attribute* GetAttr(Identifier id) const {
        const MetadataList* const list = GetMetadata();
        return list != nullptr ? list->Get(id) : nullptr;
    }

    /// MetadataList::Set, on a list made when the holder has none.
    bool SetAttr(Identifier id, const Attribute* attribute) {
        std::unique_ptr<MetadataList>& list = List();
        if (list == nullptr) {
            list = std::make_unique<MetadataList>();
        }
        return list->Set(id, attribute);
    }

    /// True when an attribute was removed.
    bool RemoveAttr(Identifier id) {
        std::unique_ptr<MetadataList>& list = List();
        return list != nullptr && list->Remove(id);
    }

    /// Copies this holder's attributes to `target`, where only `kOverwrite` replaces one it has.
    /// False, and nothing done, when this holder has none.
    template <bool kOverwrite>
    bool PropagateMetadata(Holder& target) const {
        const MetadataList* const source = GetMetadata();
        if (source == nullptr || source->empty()) {
            return false;
        }
        std::unique_ptr<MetadataList>& targetList = target.mMetadata;
        if (targetList != nullptr && !targetList->empty()) {
            targetList->template CopyFrom<kOverwrite>(*source);
        } else {
            targetList = source->Clone();
        }
        return true;
    }

    /// Null until the first attribute is set.
    const MetadataList* GetMetadata() const {
        return static_cast<const Holder&>(*this).mMetadata.get();
    }

protected:
    MetadataTrait() = default;
    ~MetadataTrait() = default;

private:
    std::unique_ptr<MetadataList>& List() { return static_cast<Holder&>(*this).mMetadata; }
};

}  // namespace qavren::qir
