#pragma once

#include <optional>
#include <string>

namespace qavren::test {

/// Sets a system property, or makes it absent when given no value, until the end of the scope.
class ScopedProperty {
public:
    ScopedProperty(std::string name, const std::optional<std::string>& value);
    ScopedProperty(const ScopedProperty&) = delete;
    ScopedProperty& operator=(const ScopedProperty&) = delete;
    ~ScopedProperty();

private:
    void Set(const std::optional<std::string>& value) const;

    std::string mName;
    std::optional<std::string> mOldValue;
};

}  // namespace qavren::test
