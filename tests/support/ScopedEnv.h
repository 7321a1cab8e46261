#pragma once

#include <optional>
#include <string>

namespace qavren::test {

/// Sets an environment variable, or unsets it when given no value, until the end of the scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();

private:
    void Set(const std::optional<std::string>& value) const;

    std::string mName;
    std::optional<std::string> mOldValue;
};

}  // namespace qavren::test
