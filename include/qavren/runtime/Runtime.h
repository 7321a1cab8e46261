#pragma once

// A facade over one environment for programs that load a stored compiled network and run it.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qavren/runtime/Environment.h"

namespace qavren {

/// The settings of an older interface: flag bit 1 runs on the C model, bit 3 on the performance
/// model; the multicore word 0 or 2 sets that mode, anything else single core.
struct EnvOptionsToBeDeprecated {
    static constexpr uint32_t kCModel = 1 << 1;
    static constexpr uint32_t kPredictor = 1 << 3;

    uint32_t flags = 0;
    uint32_t multicore = 1;
};

class Runtime {
public:
    /// Null, with an ERROR, for a null environment.
    static std::unique_ptr<Runtime> Create(std::unique_ptr<Environment> environment);
    static std::unique_ptr<Runtime> Create(std::vector<std::string> args,
                                           const EnvOptionsToBeDeprecated& legacy);

    explicit Runtime(std::unique_ptr<Environment> environment)
        : mEnvironment(std::move(environment)) {}

    std::unique_ptr<Runtime> Clone();

    bool LoadNetworkFromFile(const char* path);
    bool LoadNetworkFromMemoryBuffer(const void* data, uint64_t size);
    /// Of the entry graph; there must be a network.
    const dla::GraphIOMap& GetIOMap() const;

    bool SetInferenceInput(uint64_t index, const void* data, uint64_t size, const void* handle,
                           uint64_t handleSize);
    bool SetInferenceOutput(uint64_t index, void* data, uint64_t size, const void* handle,
                            uint64_t handleSize);
    /// For a network of exactly one input; with another number the process ends with status 1.
    /// Without a network, as for index 0.
    bool SetInferenceInput(const void* data, uint64_t size, const void* handle,
                           uint64_t handleSize);
    /// For a network of exactly one output; with another number the process ends with status 1.
    /// Without a network, as for index 0.
    bool SetInferenceOutput(void* data, uint64_t size, const void* handle, uint64_t handleSize);

    bool Inference();
    bool IsFenceSupported() const;
    bool InferenceFenced(FenceInfo* fence);

    QoSInfo* GetQoSInfo();
    template <typename... Arguments>
    bool SetQoSInfo(Arguments&&... arguments) {
        return mEnvironment->SetQoSInfo(std::forward<Arguments>(arguments)...);
    }
    bool SetProfiledQoSInfo(const std::vector<std::vector<QoSInfoBase>>& profiled);
    bool GetProfiledQoSData(ProfiledQoSData** data);
    std::vector<compiler::TargetId::Kind> GetQoSDevices() const;

    Environment& GetEnvironment() { return *mEnvironment; }

private:
    std::unique_ptr<Environment> mEnvironment;
};

}  // namespace qavren
