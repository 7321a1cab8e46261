// System properties on a host: a process-wide table, filled from a file when the library loads.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/Properties.h"
#include "qavren/platform/SystemProperties.h"

struct prop_info {
    std::string name;
    std::optional<std::string> value;  ///< Absent once removed; the record itself stays.
    uint32_t serial = 0;
};

namespace {

constexpr char kFileVariable[] = "QAVREN_HOST_PROPERTIES";

class PropertyTable {
public:
    static PropertyTable& Get() {
        static PropertyTable table;
        return table;
    }

    const prop_info* Find(const std::string& name) {
        const std::lock_guard lock(mMutex);
        const auto found = mProperties.find(name);
        return found != mProperties.end() && found->second->value ? found->second.get() : nullptr;
    }

    void Set(const std::string& name, const char* value) {
        const std::lock_guard lock(mMutex);
        std::unique_ptr<prop_info>& info = mProperties[name];
        if (info == nullptr) {
            info = std::make_unique<prop_info>(prop_info{.name = name});
        }
        info->value = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
        ++info->serial;
    }

    /// A copy, taken under the lock, so that the caller reads a value that no one changes.
    prop_info Read(const prop_info& info) {
        const std::lock_guard lock(mMutex);
        return info;
    }

private:
    PropertyTable() {
        if (const char* path = std::getenv(kFileVariable)) {
            Load(path);
        }
    }

    void Load(const char* path) {
        std::ifstream file(path);
        if (!file) {
            std::fprintf(stderr, "%s: cannot read %s\n", kFileVariable, path);
            return;
        }
        for (std::string line; std::getline(file, line);) {
            if (line.empty() || line.front() == '#') {
                continue;
            }
            const size_t equals = line.find('=');
            if (equals == std::string::npos || equals == 0) {
                std::fprintf(stderr, "%s: %s: no name=value line: %s\n", kFileVariable, path,
                             line.c_str());
                continue;
            }
            mProperties[line.substr(0, equals)] = std::make_unique<prop_info>(
                prop_info{.name = line.substr(0, equals), .value = line.substr(equals + 1)});
        }
    }

    std::mutex mMutex;
    std::map<std::string, std::unique_ptr<prop_info>> mProperties;
};

// Fill the table before the library that links this one runs its own initialisers.
[[gnu::constructor]] void LoadAtStart() {
    PropertyTable::Get();
}

}  // namespace

const prop_info* __system_property_find(const char* name) {
    return name != nullptr ? PropertyTable::Get().Find(name) : nullptr;
}

void __system_property_read_callback(const prop_info* info,
                                     void (*callback)(void* cookie, const char* name,
                                                      const char* value, uint32_t serial),
                                     void* cookie) {
    if (info == nullptr || callback == nullptr) {
        return;
    }
    const prop_info copy = PropertyTable::Get().Read(*info);
    callback(cookie, copy.name.c_str(), copy.value.value_or("").c_str(), copy.serial);
}

void HostProperties_set(const char* name, const char* value) {
    if (name != nullptr) {
        PropertyTable::Get().Set(name, value);
    }
}
