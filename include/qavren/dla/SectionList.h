#pragma once

#include <memory>

#include "qavren/dla/GraphInfo.h"
#include "qavren/target/DebugInfo.h"

namespace qavren::dla {

/// The decoded sections of a network, graph or result. Devices derive richer lists from it.
class SectionList {
public:
    virtual ~SectionList() = default;
};

/// The sections that every device decodes: debug information and the IR graph of a result.
/// Either may be absent.
class CompiledResultSectionList : public SectionList {
public:
    const DebugInfo* GetDebugInfo() const { return mDebugInfo.get(); }
    void SetDebugInfo(std::unique_ptr<DebugInfo> debugInfo) { mDebugInfo = std::move(debugInfo); }

    const GraphInfo* GetGraphInfo() const { return mGraphInfo.get(); }
    GraphInfo* GetGraphInfo() { return mGraphInfo.get(); }
    void SetGraphInfo(std::unique_ptr<GraphInfo> graphInfo) { mGraphInfo = std::move(graphInfo); }

private:
    std::unique_ptr<DebugInfo> mDebugInfo;
    std::unique_ptr<GraphInfo> mGraphInfo;
};

}  // namespace qavren::dla
