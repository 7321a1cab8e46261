// The fixed answers, devices, memory objects and events of the C interface.

#include <cstring>

#include "adapter/InterfaceFrame.h"
#include "qavren/Qavren.h"
#include "qavren/adapter/DeviceManager.h"
#include "qavren/adapter/Extensions.h"
#include "qavren/adapter/Memory.h"
#include "qavren/adapter/SyncFence.h"

using qavren::adapter::CallInterface;
using qavren::adapter::Device;
using qavren::adapter::DeviceManager;
using qavren::adapter::ExtensionResolver;
using qavren::adapter::MemoryAHWB;
using qavren::adapter::MemoryFd;
using qavren::adapter::NullArgument;
using qavren::adapter::SyncFenceEvent;

namespace {

constexpr QavrenRuntimeVersion kVersion = {5, 1, 1};
constexpr uint32_t kL1MemorySizeKb = 256;
constexpr uint64_t kDefaultLoopTimeoutNs = 2'000'000'000;
// Fifteen seconds in nanoseconds exceed what 32 bits hold, so this limit needs the 64-bit type.
constexpr uint64_t kMaximumLoopTimeoutNs = 15'000'000'000;

// A handle is a Device pointer under another type, as Qavren_getDevice makes it, so no lookup or
// check takes place here.
const Device* DeviceOf(const QavrenDevice* device) {
    return reinterpret_cast<const Device*>(device);
}

// Undoes the cast made in QavrenEvent_createFromSyncFenceFd; the handle must point to a
// SyncFenceEvent itself for this to hold.
const SyncFenceEvent* EventOf(const QavrenEvent* event) {
    return reinterpret_cast<const SyncFenceEvent*>(event);
}

}  // namespace

// A null pointer is refused here without the ERROR record that NullArgument writes.
int Qavren_getVersion(QavrenRuntimeVersion* version) {
    return CallInterface("Qavren_getVersion", [&]() -> int {
        if (version == nullptr) {
            return QAVREN_NULL_ARGUMENT;
        }
        *version = kVersion;
        return QAVREN_SUCCESS;
    });
}

int Qavren_getL1MemorySizeKb(uint32_t* sizeKb) {
    return CallInterface("Qavren_getL1MemorySizeKb", [&]() -> int {
        if (sizeKb == nullptr) {
            return QAVREN_NULL_ARGUMENT;
        }
        *sizeKb = kL1MemorySizeKb;
        return QAVREN_SUCCESS;
    });
}

// Runs outside CallInterface: returning a constant cannot throw, and the call opens no trace
// section.
uint64_t Qavren_getDefaultLoopTimeout(void) {
    return kDefaultLoopTimeoutNs;
}

uint64_t Qavren_getMaximumLoopTimeout(void) {
    return kMaximumLoopTimeoutNs;
}

int Qavren_getDeviceCount(uint32_t* count) {
    return CallInterface("Qavren_getDeviceCount", [&]() -> int {
        if (count == nullptr) {
            return NullArgument("Qavren_getDeviceCount passed a nullptr");
        }
        *count = static_cast<uint32_t>(DeviceManager::Get().size());
        return QAVREN_SUCCESS;
    });
}

// Valid indexes run from 0 to the count less one: with two devices, index 2 is refused. On refusal
// the caller's pointer is left as it was.
int Qavren_getDevice(uint32_t index, QavrenDevice** device) {
    return CallInterface("Qavren_getDevice", [&]() -> int {
        if (device == nullptr) {
            return NullArgument("Qavren_getDevice passed a nullptr");
        }
        const auto& devices = DeviceManager::Get();
        if (index >= devices.size()) {
            QAVREN_LOG(ERROR) << "Qavren_getDevice passed an invalid device index";
            return QAVREN_INVALID_ARGUMENT;
        }
        // The list never changes, so handles may point into it; callers get them as const.
        *device = reinterpret_cast<QavrenDevice*>(const_cast<Device*>(&devices[index]));
        return QAVREN_SUCCESS;
    });
}

// The name stays owned by the device: the caller gets a pointer into its string and must not free
// it.
int QavrenDevice_getName(const QavrenDevice* device, const char** name) {
    return CallInterface("QavrenDevice_getName", [&]() -> int {
        if (device == nullptr || name == nullptr) {
            return NullArgument("QavrenDevice_getName passed a nullptr");
        }
        *name = DeviceOf(device)->name.c_str();
        return QAVREN_SUCCESS;
    });
}

// As with the name, the text belongs to the device and is not copied.
int QavrenDevice_getDescription(const QavrenDevice* device, const char** description) {
    return CallInterface("QavrenDevice_getDescription", [&]() -> int {
        if (device == nullptr || description == nullptr) {
            return NullArgument("QavrenDevice_getDescription passed a nullptr");
        }
        *description = DeviceOf(device)->description.c_str();
        return QAVREN_SUCCESS;
    });
}

// Asks a resolver made for this one call. No device takes part, so the answer does not differ
// between them, and an unknown name gives false with a success code.
int QavrenDevice_getExtensionSupport(const char* extensionName, bool* isSupported) {
    return CallInterface("QavrenDevice_getExtensionSupport", [&]() -> int {
        if (extensionName == nullptr || isSupported == nullptr) {
            return NullArgument("QavrenDevice_getExtensionSupport passed a nullptr");
        }
        *isSupported = ExtensionResolver().FindExtension(extensionName) != nullptr;
        return QAVREN_SUCCESS;
    });
}

// Creates, fills and only then hands out the object. The caller's pointer is set to null first, so
// after a refusal by Set it holds no stale handle.
int QavrenMemory_createFromFd(size_t size, int protect, int fd, size_t offset,
                              QavrenMemory** memory) {
    return CallInterface("QavrenMemory_createFromFd", [&]() -> int {
        if (memory == nullptr) {
            return NullArgument("QavrenMemory_createFromFd passed a nullptr");
        }
        *memory = nullptr;
        // A failed allocation of the object gives null here; an exception from its constructor is
        // still caught by CallInterface.
        auto* created = new (std::nothrow) MemoryFd(MemoryFd::kName);
        if (created == nullptr) {
            return QAVREN_ALLOCATION_FAILED;
        }
        // Set refuses a zero size or a negative descriptor, and the object must then be deleted
        // here because nobody else has its address.
        if (const int result = created->Set(size, protect, fd, offset); result != QAVREN_SUCCESS) {
            delete created;
            return result;
        }
        *memory = reinterpret_cast<QavrenMemory*>(static_cast<qavren::adapter::Memory*>(created));
        return QAVREN_SUCCESS;
    });
}

// The buffer is checked together with the output pointer, so a null buffer leaves the caller's
// memory pointer untouched.
int QavrenMemory_createFromAHardwareBuffer(const AHardwareBuffer* buffer, QavrenMemory** memory) {
    return CallInterface("QavrenMemory_createFromAHardwareBuffer", [&]() -> int {
        if (buffer == nullptr || memory == nullptr) {
            return NullArgument("QavrenMemory_createFromAHardwareBuffer passed a nullptr");
        }
        *memory = nullptr;
        auto* created = new (std::nothrow) MemoryAHWB(buffer, MemoryAHWB::kName);
        if (created == nullptr) {
            return QAVREN_ALLOCATION_FAILED;
        }
        *memory = reinterpret_cast<QavrenMemory*>(static_cast<qavren::adapter::Memory*>(created));
        return QAVREN_SUCCESS;
    });
}

// The create functions convert to the Memory base before they hide the type, so this cast gets
// back the same address whichever kind it was. Deleting through the base needs its destructor to
// be virtual. A null handle does nothing.
void QavrenMemory_free(QavrenMemory* memory) {
    CallInterface("QavrenMemory_free",
                  [&] { delete reinterpret_cast<qavren::adapter::Memory*>(memory); });
}

int QavrenEvent_createFromSyncFenceFd(int syncFenceFd, QavrenEvent** event) {
    return CallInterface("QavrenEvent_createFromSyncFenceFd", [&]() -> int {
        if (event == nullptr) {
            return NullArgument("QavrenEvent_createFromSyncFenceFd passed a nullptr");
        }
        *event = nullptr;
        // Descriptor 0 is refused along with the negative ones.
        if (syncFenceFd <= 0) {
            QAVREN_LOG(ERROR) << "QavrenEvent_createFromSyncFenceFd passed an invalid fd: "
                              << syncFenceFd;
            return QAVREN_INVALID_ARGUMENT;
        }
        auto* created = new (std::nothrow) SyncFenceEvent(syncFenceFd, nullptr);
        if (created == nullptr) {
            return QAVREN_ALLOCATION_FAILED;
        }
        // Without its own duplicate the event would wait for nothing and report success.
        if (!created->HasFence()) {
            QAVREN_LOG(ERROR) << "QavrenEvent_createFromSyncFenceFd cannot duplicate fd: "
                              << syncFenceFd;
            delete created;
            return QAVREN_INVALID_ARGUMENT;
        }
        *event = reinterpret_cast<QavrenEvent*>(created);
        return QAVREN_SUCCESS;
    });
}

// On success the caller gets a descriptor above 0. On a failure after the first check it gets -1,
// which is stored before the event is looked at.
int QavrenEvent_getSyncFenceFd(const QavrenEvent* event, int* syncFenceFd) {
    return CallInterface("QavrenEvent_getSyncFenceFd", [&]() -> int {
        constexpr char kNull[] = "QavrenEvent_getSyncFenceFd passed a nullptr";
        if (syncFenceFd == nullptr) {
            return NullArgument(kNull);
        }
        *syncFenceFd = -1;
        if (event == nullptr) {
            return NullArgument(kNull);
        }
        const int duplicate = EventOf(event)->getSyncFenceFd(true);
        if (duplicate <= 0) {
            QAVREN_LOG(ERROR) << "QavrenEvent_getSyncFenceFd unable to get valid sync_fence fd";
            return QAVREN_OPERATION_FAILED;
        }
        *syncFenceFd = duplicate;
        return QAVREN_SUCCESS;
    });
}

// The event's own result code is passed through unchanged.
int QavrenEvent_wait(QavrenEvent* event) {
    return CallInterface("QavrenEvent_wait", [&]() -> int {
        if (event == nullptr) {
            return NullArgument("QavrenEvent_wait passed a nullptr");
        }
        return EventOf(event)->WaitForResult();
    });
}

// Can take as long as QavrenEvent_wait, because it waits for the result before it deletes the
// event. The result code is dropped, as this function returns nothing, and a null event is
// ignored.
void QavrenEvent_free(QavrenEvent* event) {
    CallInterface("QavrenEvent_free", [&] {
        if (event == nullptr) {
            return;
        }
        // Reading the result completes the execution behind the event: its outputs reach the
        // caller even when nobody waited.
        const SyncFenceEvent* owned = EventOf(event);
        owned->WaitForResult();
        delete owned;
    });
}
