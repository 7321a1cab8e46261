#pragma once

// Two facilities of the tiling for tools and later passes: the ring configuration, which lays
// the convolution buffer out as four reuse rings when consecutive input tiles overlap, and the
// output configuration, a small text that says where and how a compiled result's output lies in
// device memory.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "qavren/proprietary/krix/command/HexDump.h"
#include "qavren/proprietary/krix/tiling/TileEncodeConfig.h"
#include "qavren/target/TargetId.h"

namespace qavren {
class DeviceMemoryManager;
}

namespace qavren::dla {
class CompiledResult;
}

namespace qavren::krix::V1_X {

struct CommandShape;

struct RingConfigGenerator {
    /// The rings of a finished configuration of a command whose input has `shape`, or nothing
    /// when its tiles do not allow them.
    static std::optional<RingConfig> Generate(const CommandShape& shape,
                                              const TileEncodeConfig& config, uint64_t elementSize,
                                              compiler::TargetId::Kind kind);
};

/// Per ring, "Ring Config for A" and its row counts, extents and extension word, one a line.
std::ostream& operator<<(std::ostream& out, const RingConfig& rings);
/// "\tH: " and the packing height, "\tW: " and the packing width, one a line.
std::ostream& operator<<(std::ostream& out, const RingConfig::SramPackingUnit& unit);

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
