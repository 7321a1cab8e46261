#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "qavren/common/SmallVector.h"

namespace qavren::dla {

/// What the code at each offset (or, in a TFLite export, each operator) was made from.
struct DebugInfo {
    /// An IR layer by its location index and the operation's name.
    struct SourceInfo {
        bool operator==(const SourceInfo&) const = default;

        uint32_t index = 0;
        std::string name;
    };

    struct DataFlow {
        bool operator==(const DataFlow&) const = default;

        uint64_t uniqueID = 0;
        std::string name;
    };

    struct InstInfos {
        SmallVector<SourceInfo, 4> sourceInfos;
        SmallVector<DataFlow, 1> defines;
        SmallVector<DataFlow, 4> uses;
    };

    /// Appends to the source infos at the offset, creating an empty entry first.
    void AddSourceInfoAt(uint64_t offset, uint32_t layerIndex, std::string_view opName);
    void AddSourceInfoAt(uint64_t offset, SourceInfo sourceInfo);
    /// Replaces the source infos at the offset.
    void AddSourceInfoAt(uint64_t offset, SmallVector<SourceInfo, 4> sourceInfos);

    std::map<uint64_t, InstInfos> mOffsetToInstInfosMap;
};

}  // namespace qavren::dla
