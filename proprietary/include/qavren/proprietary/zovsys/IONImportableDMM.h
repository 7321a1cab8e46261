#pragma once

#include <cstdint>

#include "qavren/dla/DeviceMemoryManager.h"
#include "qavren/runtime/DeviceOptions.h"

namespace qavren::platforms::zovsys {

/// A manager whose buffers may be memory that it imported: the runtime then neither copies into
/// nor out of them.
class IONImportableDMM : public DeviceMemoryManager {
public:
    IONImportableDMM(StaticString name, const DeviceOptions& options)
        : DeviceMemoryManager(name), mOptions(options) {}

    virtual bool IsION(uint64_t bufferId) const = 0;

protected:
    const DeviceOptions& GetOptions() const { return mOptions; }

private:
    const DeviceOptions& mOptions;
};

}  // namespace qavren::platforms::zovsys
