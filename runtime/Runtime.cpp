/*
 * Wraps an Environment that the Runtime owns, and forwards loading, buffer binding, inference and
 * QoS calls to it or to its executor. Creation turns the legacy flags into command-line words and
 * passes them to the new environment, while the multicore mode is set on the environment once it
 * exists. A network has to be loaded before inputs and outputs can be bound, because slot indices
 * are checked against the entry graph's IO map.
 */
#include "qavren/runtime/Runtime.h"

#include <cstdlib>

#include "qavren/common/Logging.h"

namespace qavren {
namespace {

/// Ends the process unless the side has exactly one slot.
void RequireOneSlot(const dla::GraphIOMap::MapType& slots, const char* side) {
    // An empty side fails as well: 0 slots and 2 slots both end the process, so callers get no
    // return value to handle.
    if (slots.mData.size() != 1) {
        QAVREN_LOG(ERROR) << "The network " << side << " number is not exactly 1. "
                          << "User should specify tensor index with -k explicitly.";
        std::exit(1);
    }
}

}  // namespace

// Takes ownership of the environment. A null one is logged and gives a null Runtime, which is why
// the other overload and Clone() pass their result on unchecked.
std::unique_ptr<Runtime> Runtime::Create(std::unique_ptr<Environment> environment) {
    if (environment == nullptr) {
        QAVREN_LOG(ERROR) << "Runtime creation fails. The given env is a nullptr.";
        return nullptr;
    }
    return std::make_unique<Runtime>(std::move(environment));
}

std::unique_ptr<Runtime> Runtime::Create(std::vector<std::string> args,
                                         const EnvOptionsToBeDeprecated& legacy) {
    std::vector<std::string> argv = {"Runtime"};
    if ((legacy.flags & EnvOptionsToBeDeprecated::kCModel) != 0) {
        argv.emplace_back("--cmodel");
    }
    if ((legacy.flags & EnvOptionsToBeDeprecated::kPredictor) != 0) {
        argv.emplace_back("--predictor");
    }
    // The caller's words follow the legacy ones: kCModel with the arguments "--opt 3" gives
    // "Runtime --cmodel --opt 3".
    argv.insert(argv.end(), args.begin(), args.end());
    std::unique_ptr<Environment> environment =
        Environment::Create(ArrayRef<std::string>(argv), false);
    if (environment != nullptr) {
        // 0 stays 0 and 2 selects dual core; every other value, such as 1 or 3, selects single
        // core.
        const uint8_t mode = legacy.multicore == 0   ? 0
                             : legacy.multicore == 2 ? DeviceOptions::kDualCore
                                                     : DeviceOptions::kSingleCore;
        environment->GetDeviceOptions().SetMulticoreMode(mode);
    }
    return Create(std::move(environment));
}

std::unique_ptr<Runtime> Runtime::Clone() {
    return Create(mEnvironment->Clone());
}

bool Runtime::LoadNetworkFromFile(const char* path) {
    // Building a std::string from a null pointer is undefined, so a null path reaches the loader
    // as an empty one.
    return mEnvironment->LoadCompiledNetwork(std::string(path != nullptr ? path : ""));
}

bool Runtime::LoadNetworkFromMemoryBuffer(const void* data, uint64_t size) {
    return mEnvironment->LoadCompiledNetwork(data, size);
}

const dla::GraphIOMap& Runtime::GetIOMap() const {
    return mEnvironment->GetEntryGraph().GetIOMap();
}

bool Runtime::SetInferenceInput(uint64_t index, const void* data, uint64_t size, const void* handle,
                                uint64_t handleSize) {
    // The network test must come first: it keeps GetIOMap() from being reached without a network.
    // With two inputs, indices 0 and 1 pass and 2 is refused.
    if (!mEnvironment->HasCompiledNetwork() || index >= GetIOMap().GetInputMap().mData.size()) {
        QAVREN_LOG(ERROR) << "There is no input handle " << index;
        return false;
    }
    return mEnvironment->GetExecutor().SetInferenceInput(index, data, size, handle, handleSize);
}

bool Runtime::SetInferenceOutput(uint64_t index, void* data, uint64_t size, const void* handle,
                                 uint64_t handleSize) {
    if (!mEnvironment->HasCompiledNetwork() || index >= GetIOMap().GetOutputMap().mData.size()) {
        QAVREN_LOG(ERROR) << "There is no output handle " << index;
        return false;
    }
    return mEnvironment->GetExecutor().SetInferenceOutput(index, data, size, handle, handleSize);
}

bool Runtime::SetInferenceInput(const void* data, uint64_t size, const void* handle,
                                uint64_t handleSize) {
    // Without a network there are no slots to count. The indexed overload then logs and returns
    // false, where RequireOneSlot would end the process.
    if (!mEnvironment->HasCompiledNetwork()) {
        return SetInferenceInput(0, data, size, handle, handleSize);
    }
    RequireOneSlot(GetIOMap().GetInputMap(), "input");
    return SetInferenceInput(0, data, size, handle, handleSize);
}

bool Runtime::SetInferenceOutput(void* data, uint64_t size, const void* handle,
                                 uint64_t handleSize) {
    if (!mEnvironment->HasCompiledNetwork()) {
        return SetInferenceOutput(0, data, size, handle, handleSize);
    }
    RequireOneSlot(GetIOMap().GetOutputMap(), "output");
    return SetInferenceOutput(0, data, size, handle, handleSize);
}

bool Runtime::Inference() {
    return mEnvironment->Inference({});
}

bool Runtime::IsFenceSupported() const {
    return mEnvironment->IsFenceSupported();
}

bool Runtime::InferenceFenced(FenceInfo* fence) {
    return mEnvironment->InferenceFenced({.fence = fence});
}

QoSInfo* Runtime::GetQoSInfo() {
    return mEnvironment->GetExecutor().GetQoSInfo();
}

bool Runtime::SetProfiledQoSInfo(const std::vector<std::vector<QoSInfoBase>>& profiled) {
    return mEnvironment->GetExecutor().SetProfiledQoSInfo(profiled);
}

bool Runtime::GetProfiledQoSData(ProfiledQoSData** data) {
    return mEnvironment->GetExecutor().GetProfiledQoSData(data);
}

std::vector<compiler::TargetId::Kind> Runtime::GetQoSDevices() const {
    return mEnvironment->GetExecutor().GetQoSDevices();
}

}  // namespace qavren
