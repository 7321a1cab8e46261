/*
 * Saves the variable's old value before changing it and puts it back in the destructor, both
 * through Set.
 */
#include "tests/support/ScopedEnv.h"

#include <cstdlib>
#include <utility>

namespace qavren::test {

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : mName(std::move(name)) {
    // An unset variable gives null and leaves mOldValue empty, so the destructor unsets it again;
    // one set to "" is restored as "".
    if (const char* oldValue = std::getenv(mName.c_str())) {
        mOldValue = oldValue;
    }
    Set(value);
}

ScopedEnv::~ScopedEnv() {
    Set(mOldValue);
}

void ScopedEnv::Set(const std::optional<std::string>& value) const {
    if (value) {
        ::setenv(mName.c_str(), value->c_str(), /*overwrite=*/1);
    } else {
        ::unsetenv(mName.c_str());
    }
}

}  // namespace qavren::test
