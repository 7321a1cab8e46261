/*
 * Files source information by offset: single records are appended in call order, while a whole
 * list replaces what the offset held.
 */
#include "qavren/target/DebugInfo.h"

#include <utility>

namespace qavren::dla {

void DebugInfo::AddSourceInfoAt(uint64_t offset, uint32_t layerIndex, std::string_view opName) {
    AddSourceInfoAt(offset, SourceInfo{layerIndex, std::string(opName)});
}

void DebugInfo::AddSourceInfoAt(uint64_t offset, SourceInfo sourceInfo) {
    // Indexing creates the entry when the offset is new.
    mOffsetToInstInfosMap[offset].sourceInfos.push_back(std::move(sourceInfo));
}

void DebugInfo::AddSourceInfoAt(uint64_t offset, SmallVector<SourceInfo, 4> sourceInfos) {
    mOffsetToInstInfosMap[offset].sourceInfos = std::move(sourceInfos);
}

}  // namespace qavren::dla
