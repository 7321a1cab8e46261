#pragma once

// The output configuration, for tools: a small text that says where and how a compiled result's
// output lies in device memory.

#include <cstddef>
#include <iosfwd>
#include <string>

#include "qavren/proprietary/krix/command/HexDump.h"

namespace qavren {
class DeviceMemoryManager;
}

namespace qavren::dla {
class CompiledResult;
}

namespace qavren::krix::V1_X {

/// Where one output of a compiled result lies: its data type, its device address, its extents
/// and its pitches.
class OutputConfigSerializer : public Serializer {
public:
    OutputConfigSerializer(const dla::CompiledResult& result,
                           const DeviceMemoryManager& memoryManager, size_t outputIndex)
        : mResult(result), mMemoryManager(memoryManager), mOutputIndex(outputIndex) {}

    void WriteTo(std::ostream& out) const override;

    /// "output.log" for a result of one output, else "output_<index>.log" for each, in `folder`.
    static void GenOutputConfigFile(const std::string& folder, const dla::CompiledResult& result,
                                    const DeviceMemoryManager& memoryManager);

private:
    const dla::CompiledResult& mResult;
    const DeviceMemoryManager& mMemoryManager;
    size_t mOutputIndex;
};

}  // namespace qavren::krix::V1_X
