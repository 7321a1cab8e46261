/*
 * Reads the property's old value before changing it and writes it back in the destructor, both
 * through Set, which passes null for an absent value.
 */
#include "tests/support/ScopedProperty.h"

#include <utility>

#include "host/Properties.h"
#include "qavren/platform/SystemProperties.h"

namespace qavren::test {

ScopedProperty::ScopedProperty(std::string name, const std::optional<std::string>& value)
    : mName(std::move(name)) {
    if (const prop_info* info = __system_property_find(mName.c_str())) {
        // The callback runs during this call and copies the text into mOldValue through the
        // cookie. A property that does not exist skips it, so mOldValue stays empty and the
        // destructor makes the property absent again.
        __system_property_read_callback(
            info,
            [](void* cookie, const char*, const char* oldValue, uint32_t) {
                *static_cast<std::optional<std::string>*>(cookie) = oldValue;
            },
            &mOldValue);
    }
    Set(value);
}

ScopedProperty::~ScopedProperty() {
    Set(mOldValue);
}

void ScopedProperty::Set(const std::optional<std::string>& value) const {
    HostProperties_set(mName.c_str(), value ? value->c_str() : nullptr);
}

}  // namespace qavren::test
