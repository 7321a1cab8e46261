// The compilation functions of the C interface and the model's support queries: checks of the
// caller's pointers, then the compilation object.

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "adapter/InterfaceFrame.h"
#include "qavren/Qavren.h"
#include "qavren/adapter/DeviceManager.h"
#include "qavren/adapter/ModelBuilder.h"
#include "qavren/adapter/PreparedModel.h"
#include "qavren/common/DynamicOptions.h"
#include "qavren/runtime/Environment.h"

using qavren::DynamicOptions;
using qavren::Environment;
using qavren::adapter::CallInterface;
using qavren::adapter::Device;
using qavren::adapter::DeviceManager;
using qavren::adapter::Model;
using qavren::adapter::ModelBuilder;
using qavren::adapter::NullArgument;
using qavren::adapter::PreparedModel;

namespace {

using DeviceList = std::vector<Device>;

PreparedModel* CompilationOf(QavrenCompilation* compilation) {
    return reinterpret_cast<PreparedModel*>(compilation);
}

Model* ModelOf(const QavrenModel* model) {
    // Support queries take the model as const but build a compilation, which refers to it
    // mutably without changing it.
    return reinterpret_cast<Model*>(const_cast<QavrenModel*>(model));
}

/// The records of the chosen devices: each once, none null, all from the device list.
int GetSelectedDevices(const QavrenDevice* const* devices, uint32_t count, DeviceList& selected) {
    if (devices == nullptr) {
        return NullArgument("GetSelectedDevices passed a nullptr");
    }
    if (count == 0) {
        QAVREN_LOG(ERROR) << "GetSelectedDevices passed an empty device list";
        return QAVREN_INVALID_ARGUMENT;
    }
    const std::vector<Device>& known = DeviceManager::Get();
    for (uint32_t i = 0; i < count; ++i) {
        if (devices[i] == nullptr) {
            return NullArgument("GetSelectedDevices passed a nullptr as a device");
        }
        if (std::find(devices + i + 1, devices + count, devices[i]) != devices + count) {
            QAVREN_LOG(ERROR) << "GetSelectedDevices passed duplicate devices";
            return QAVREN_INVALID_ARGUMENT;
        }
        const auto* device = reinterpret_cast<const Device*>(devices[i]);
        const auto found = std::ranges::find_if(
            known, [&](const Device& candidate) { return &candidate == device; });
        if (found != known.end()) {
            selected.push_back(*found);
        }
    }
    if (selected.size() != count) {
        QAVREN_LOG(ERROR) << "GetSelectedDevices passed an invalid device set";
        return QAVREN_INVALID_ARGUMENT;
    }
    return QAVREN_SUCCESS;
}

/// A new environment, in dual-core mode when the multi-core switch is on; null when none can be
/// made.
std::unique_ptr<Environment> CreateEnvironment() {
    std::unique_ptr<Environment> environment = Environment::Create(false);
    if (environment != nullptr && DynamicOptions().EnableMultiKRIX()) {
        environment->GetDeviceOptions().SetMulticoreMode(qavren::DeviceOptions::kDualCore);
    }
    return environment;
}

/// A plain compilation, or a debug one when asked or when the debugger switch is on. Restored
/// compilations never come here: they have no module to keep.
int CreateCompilation(QavrenModel* model, std::optional<DeviceList> devices,
                      QavrenCompilation** compilation, bool debug = false) {
    std::unique_ptr<Environment> environment = CreateEnvironment();
    if (environment == nullptr) {
        return QAVREN_NULL_ARGUMENT;
    }
    PreparedModel* created = nullptr;
    ModelBuilder builder(ModelOf(model));
    const int result =
        debug || DynamicOptions().EnableDebugger()
            ? builder.CreateDebugCompilation(std::move(environment), &created, std::move(devices))
            : builder.CreateCompilation(std::move(environment), &created, std::move(devices));
    *compilation = reinterpret_cast<QavrenCompilation*>(created);
    return result;
}

/// The support flags of a temporary compilation of the model.
int GetSupportedOperations(const QavrenModel* model, std::optional<DeviceList> devices,
                           std::vector<bool>& flags) {
    std::unique_ptr<Environment> environment = CreateEnvironment();
    if (environment == nullptr) {
        return QAVREN_NULL_ARGUMENT;
    }
    PreparedModel* created = nullptr;
    const int result = ModelBuilder(ModelOf(model))
                           .CreateCompilation(std::move(environment), &created, std::move(devices));
    if (result != QAVREN_SUCCESS) {
        return result;
    }
    const std::unique_ptr<PreparedModel> compilation(created);
    flags = compilation->GetSupportedOperations();
    return QAVREN_SUCCESS;
}

}  // namespace

int QavrenModel_getSupportedOperations(QavrenModel* model, bool* supportedOps,
                                       uint32_t operationCount) {
    return CallInterface("QavrenModel_getSupportedOperations", [&]() -> int {
        if (model == nullptr || supportedOps == nullptr) {
            return NullArgument("QavrenModel_getSupportedOperations passed a nullptr.");
        }
        std::vector<bool> flags;
        if (const int result = GetSupportedOperations(model, std::nullopt, flags);
            result != QAVREN_SUCCESS) {
            return result;
        }
        std::copy_n(flags.begin(), std::min<size_t>(operationCount, flags.size()), supportedOps);
        return QAVREN_SUCCESS;
    });
}

int QavrenModel_getSupportedOperationsForDevices(const QavrenModel* model,
                                                 const QavrenDevice* const* devices,
                                                 uint32_t deviceCount, bool* supportedOps) {
    return CallInterface("QavrenModel_getSupportedOperationsForDevices", [&]() -> int {
        if (model == nullptr || supportedOps == nullptr) {
            return NullArgument("QavrenModel_getSupportedOperationsForDevices passed a nullptr");
        }
        DeviceList selected;
        if (const int result = GetSelectedDevices(devices, deviceCount, selected);
            result != QAVREN_SUCCESS) {
            QAVREN_LOG(ERROR)
                << "QavrenModel_getSupportedOperationsForDevices failed with incorrect arguments";
            return result;
        }
        std::vector<bool> flags;
        if (const int result = GetSupportedOperations(model, std::move(selected), flags);
            result != QAVREN_SUCCESS) {
            return result;
        }
        std::ranges::copy(flags, supportedOps);
        return QAVREN_SUCCESS;
    });
}

int QavrenCompilation_create(QavrenModel* model, QavrenCompilation** compilation) {
    return CallInterface("QavrenCompilation_create", [&]() -> int {
        if (model == nullptr || compilation == nullptr) {
            return NullArgument("QavrenCompilation_create passed a nullptr.");
        }
        return CreateCompilation(model, std::nullopt, compilation);
    });
}

int QavrenCompilation_createForDevices(QavrenModel* model, const QavrenDevice* const* devices,
                                       uint32_t deviceCount, QavrenCompilation** compilation) {
    return CallInterface("QavrenCompilation_createForDevices", [&]() -> int {
        if (model == nullptr || compilation == nullptr) {
            return NullArgument("QavrenCompilation_createForDevices passed a nullptr");
        }
        DeviceList selected;
        if (const int result = GetSelectedDevices(devices, deviceCount, selected);
            result != QAVREN_SUCCESS) {
            QAVREN_LOG(ERROR) << "QavrenCompilation_createForDevices failed with incorrect "
                                 "arguments";
            return result;
        }
        return CreateCompilation(model, std::move(selected), compilation);
    });
}

int QavrenCompilation_createForDebug(QavrenModel* model, QavrenCompilation** compilation) {
    return CallInterface("QavrenCompilation_createForDebug", [&]() -> int {
        if (model == nullptr || compilation == nullptr) {
            return NullArgument("QavrenCompilation_createForDebug passed a nullptr");
        }
        return CreateCompilation(model, std::nullopt, compilation, true);
    });
}

void QavrenCompilation_free(QavrenCompilation* compilation) {
    CallInterface("QavrenCompilation_free", [&] { delete CompilationOf(compilation); });
}

int QavrenCompilation_setCaching(QavrenCompilation* compilation, const char* cacheDir,
                                 const uint8_t* token) {
    return CallInterface("QavrenCompilation_setCaching", [&]() -> int {
        if (compilation == nullptr || cacheDir == nullptr || token == nullptr) {
            return NullArgument("QavrenCompilation_setCaching passed a nullptr");
        }
        return CompilationOf(compilation)->SetCaching(cacheDir, token);
    });
}

int QavrenCompilation_setPreference(QavrenCompilation* compilation, int32_t preference) {
    return CallInterface("QavrenCompilation_setPreference", [&]() -> int {
        if (compilation == nullptr) {
            return NullArgument("QavrenCompilation_setPreference passed a nullptr");
        }
        return CompilationOf(compilation)->SetPreference(preference);
    });
}

int QavrenCompilation_setPriority(QavrenCompilation* compilation, int priority) {
    return CallInterface("QavrenCompilation_setPriority", [&]() -> int {
        if (compilation == nullptr) {
            return NullArgument("QavrenCompilation_setPriority passed a nullptr");
        }
        return CompilationOf(compilation)->SetPriority(priority);
    });
}

namespace {

int InputOutputDimensions(QavrenCompilation* compilation, bool isInput, int32_t index,
                          uint32_t* dimensions) {
    if (compilation == nullptr || dimensions == nullptr) {
        return NullArgument("QavrenCompilation_getInputOutputDimensions passed a nullptr");
    }
    std::vector<uint32_t> extents;
    const int result = CompilationOf(compilation)->GetDimensions(isInput, index, extents);
    if (result == QAVREN_SUCCESS) {
        std::ranges::copy(extents, dimensions);
    }
    return result;
}

int InputOutputSize(QavrenCompilation* compilation, bool isInput, int32_t index, size_t* size) {
    if (compilation == nullptr || size == nullptr) {
        return NullArgument("QavrenCompilation_getInputOutputSize passed a nullptr");
    }
    uint64_t bytes = 0;
    const int result = CompilationOf(compilation)->GetSize(isInput, index, &bytes);
    if (result == QAVREN_SUCCESS) {
        *size = bytes;
    }
    return result;
}

}  // namespace

int QavrenCompilation_getInputOutputDimensions(QavrenCompilation* compilation, bool isInput,
                                               int32_t index, uint32_t* dimensions) {
    return CallInterface("QavrenCompilation_getInputOutputDimensions", [&]() -> int {
        return InputOutputDimensions(compilation, isInput, index, dimensions);
    });
}

int QavrenCompilation_getInputOutputSize(QavrenCompilation* compilation, bool isInput,
                                         int32_t index, size_t* size) {
    return CallInterface("QavrenCompilation_getInputOutputSize", [&]() -> int {
        return InputOutputSize(compilation, isInput, index, size);
    });
}

int QavrenCompilation_getInputPaddedDimensions(QavrenCompilation* compilation, int32_t index,
                                               uint32_t* dimensions) {
    return CallInterface("QavrenCompilation_getInputPaddedDimensions", [&]() -> int {
        return InputOutputDimensions(compilation, true, index, dimensions);
    });
}

int QavrenCompilation_getOutputPaddedDimensions(QavrenCompilation* compilation, int32_t index,
                                                uint32_t* dimensions) {
    return CallInterface("QavrenCompilation_getOutputPaddedDimensions", [&]() -> int {
        return InputOutputDimensions(compilation, false, index, dimensions);
    });
}

int QavrenCompilation_getInputPaddedSize(QavrenCompilation* compilation, int32_t index,
                                         size_t* size) {
    return CallInterface("QavrenCompilation_getInputPaddedSize",
                         [&]() -> int { return InputOutputSize(compilation, true, index, size); });
}

int QavrenCompilation_getOutputPaddedSize(QavrenCompilation* compilation, int32_t index,
                                          size_t* size) {
    return CallInterface("QavrenCompilation_getOutputPaddedSize",
                         [&]() -> int { return InputOutputSize(compilation, false, index, size); });
}

int QavrenCompilation_setL1MemorySizeKb(QavrenCompilation* compilation, uint32_t sizeKb) {
    return CallInterface("QavrenCompilation_setL1MemorySizeKb", [&]() -> int {
        if (compilation == nullptr) {
            return NullArgument("QavrenCompilation_setL1MemorySizeKb passed a nullptr");
        }
        return CompilationOf(compilation)->SetL1MemorySizeKb(sizeKb);
    });
}

int QavrenCompilation_setOptimizationHint(QavrenCompilation* compilation, uint32_t hint) {
    return CallInterface("QavrenCompilation_setOptimizationHint", [&]() -> int {
        if (compilation == nullptr) {
            return NullArgument("QavrenCompilation_setOptimizationHint passed a nullptr");
        }
        return CompilationOf(compilation)->SetOptimizationHint(hint);
    });
}

int QavrenCompilation_setOptimizationString(QavrenCompilation* compilation, const char* options) {
    return CallInterface("QavrenCompilation_setOptimizationString", [&]() -> int {
        if (compilation == nullptr || options == nullptr) {
            return NullArgument("QavrenCompilation_setOptimizationString passed a nullptr");
        }
        return CompilationOf(compilation)->AddOptimizationHintString(options);
    });
}

int QavrenCompilation_setTrimIOAlignment(QavrenCompilation* compilation, bool enable) {
    return CallInterface("QavrenCompilation_setTrimIOAlignment", [&]() -> int {
        if (compilation == nullptr) {
            return NullArgument("QavrenCompilation_setTrimIOAlignment passed a nullptr");
        }
        CompilationOf(compilation)->GetData().mTrimIOAlignment = enable;
        return QAVREN_SUCCESS;
    });
}

int QavrenCompilation_setSWDilatedConv(QavrenCompilation* compilation, bool enable) {
    return CallInterface("QavrenCompilation_setSWDilatedConv", [&]() -> int {
        if (compilation == nullptr) {
            return NullArgument("QavrenCompilation_setSWDilatedConv passed a nullptr");
        }
        CompilationOf(compilation)->GetData().mSWDilatedConv = enable;
        return QAVREN_SUCCESS;
    });
}

int QavrenCompilation_finish(QavrenCompilation* compilation) {
    return CallInterface("QavrenCompilation_finish", [&]() -> int {
        if (compilation == nullptr) {
            return NullArgument("QavrenCompilation_finish passed a nullptr.");
        }
        return CompilationOf(compilation)->Finish();
    });
}

int QavrenCompilation_getCompiledNetworkSize(QavrenCompilation* compilation, size_t* size) {
    return CallInterface("QavrenCompilation_getCompiledNetworkSize", [&]() -> int {
        if (compilation == nullptr || size == nullptr) {
            return NullArgument("QavrenCompilation_getCompiledNetworkSize passed a nullptr.");
        }
        return CompilationOf(compilation)->GetCompiledNetworkSize(size);
    });
}

int QavrenCompilation_storeCompiledNetwork(QavrenCompilation* compilation, void* buffer,
                                           size_t size) {
    return CallInterface("QavrenCompilation_storeCompiledNetwork", [&]() -> int {
        if (compilation == nullptr || buffer == nullptr) {
            return NullArgument("QavrenCompilation_getCompiledNetwork passed a nullptr.");
        }
        return CompilationOf(compilation)->GetCompiledNetwork(buffer, size);
    });
}

int QavrenModel_restoreFromCompiledNetwork(QavrenModel** model, QavrenCompilation** compilation,
                                           const void* buffer, size_t size) {
    return CallInterface("QavrenModel_restoreFromCompiledNetwork", [&]() -> int {
        if (model == nullptr || compilation == nullptr || buffer == nullptr) {
            return NullArgument("QavrenCompilation_restoreFromCompiledNetwork passed a nullptr.");
        }
        std::unique_ptr<Model> restored(new (std::nothrow) Model());
        if (restored == nullptr) {
            *model = nullptr;
            return QAVREN_ALLOCATION_FAILED;
        }
        const qavren::ArrayRef<uint8_t> blob(static_cast<const uint8_t*>(buffer), size);
        const size_t modelEnd = ModelBuilder(restored.get()).Deserialize(blob, 0);
        if (modelEnd >= size) {
            QAVREN_LOG(ERROR) << "QavrenCompilation_restoreFromCompiledNetwork incorrect size "
                                 "after model is deserialized";
            return QAVREN_INVALID_ARGUMENT;
        }
        std::unique_ptr<Environment> environment = CreateEnvironment();
        if (environment == nullptr) {
            return QAVREN_NULL_ARGUMENT;
        }
        PreparedModel* created = nullptr;
        const int result =
            ModelBuilder(restored.get()).CreateCompilation(std::move(environment), &created);
        if (result != QAVREN_SUCCESS) {
            return result;
        }
        // Declared after the model, which it refers to, so that it is destroyed first.
        std::unique_ptr<PreparedModel> prepared(created);
        const size_t settingsEnd = prepared->Deserialize(buffer, size, modelEnd);
        if (settingsEnd >= size) {
            QAVREN_LOG(ERROR) << "QavrenCompilation_restoreFromCompiledNetwork incorrect size "
                                 "after compilation is deserialized";
            return QAVREN_INVALID_ARGUMENT;
        }
        const auto* container = static_cast<const uint8_t*>(buffer) + settingsEnd;
        if (const int loaded = prepared->LoadCompilation(container, size - settingsEnd);
            loaded != QAVREN_SUCCESS) {
            return loaded;
        }
        *compilation = reinterpret_cast<QavrenCompilation*>(prepared.release());
        *model = reinterpret_cast<QavrenModel*>(restored.release());
        return QAVREN_SUCCESS;
    });
}
