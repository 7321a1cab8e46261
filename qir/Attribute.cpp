/*
 * Builds an attribute array in one arena block, with the element pointers stored directly behind
 * the header.
 */
#include "qavren/qir/Attribute.h"

#include <algorithm>

namespace qavren::qir {

const AttrArray* AttrArray::Create(const Context& context, ArrayRef<const Attribute*> elements) {
    // Guarantees that the first pointer after the header is correctly aligned.
    static_assert(sizeof(AttrArray) % alignof(const Attribute*) == 0);
    auto* const storage = context.GetAllocator().allocImpl(
        memory::ArrayBytes(elements.size(), sizeof(const Attribute*)) + sizeof(AttrArray));
    auto* const array = new (storage) AttrArray(elements.size());
    std::copy(elements.begin(), elements.end(), reinterpret_cast<const Attribute**>(array + 1));
    return array;
}

}  // namespace qavren::qir
