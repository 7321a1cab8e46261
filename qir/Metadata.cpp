#include "qavren/qir/Metadata.h"

#include <algorithm>

namespace qavren::qir {

const Attribute* MetadataList::Get(Identifier id) const {
    const auto found = std::find_if(mEntries.begin(), mEntries.end(),
                                    [id](const Entry& entry) { return entry.first == id; });
    return found != mEntries.end() ? found->second : nullptr;
}

bool MetadataList::Set(Identifier id, const Attribute* attribute) {
    const auto found = std::find_if(mEntries.begin(), mEntries.end(),
                                    [id](const Entry& entry) { return entry.first == id; });
    if (found == mEntries.end()) {
        if (attribute != nullptr) {
            mEntries.emplace_back(id, attribute);
        }
        return true;
    }
    if (attribute != nullptr) {
        found->second = attribute;
    } else {
        mEntries.erase(found);
    }
    return false;
}

std::unique_ptr<MetadataList> MetadataList::Clone() const {
    auto clone = std::make_unique<MetadataList>();
    clone->mEntries = mEntries;
    return clone;
}

}  // namespace qavren::qir
