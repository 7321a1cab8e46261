#pragma once

// The records of a program that describe its grouped results: which hardware runs each, where
// its copy of the result's commands lies, and the fields through which each run exchanges QoS,
// times and counters with the micro-processor.

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

#include "qavren/dla/BindingTable.h"
#include "qavren/dla/CompiledResult.h"
#include "qavren/dla/DeviceMemoryManager.h"
#include "qavren/proprietary/zovsys/GraphAnalyzer.h"
#include "qavren/proprietary/zovsys/NodeBuilder.h"
#include "qavren/proprietary/zovsys/PMUProfiler.h"

namespace qavren::platforms::zovsys {

/// Command bytes, the places in them that receive addresses, and the node that holds them in
/// the program.
struct CodeObject {
    std::vector<uint8_t> bytes;
    dla::BindingTable bindings;
    V1_0::DataNode* node = nullptr;
};

}  // namespace qavren::platforms::zovsys

namespace qavren::platforms::zovsys::V1_0 {

/// The hardware that runs a meta's commands.
enum class RizizESupportedHWType : uint8_t {
    kAccelerator = 2,
    kDma = 4,
};

/// The meta of one grouped result. Fields 0 to 10 of its section are common; the kinds append
/// their own when BuildMetaData runs, once, right after construction.
class CommandMeta {
public:
    static constexpr uint8_t kInitialBoost = 100;

    CommandMeta(const dla::CompiledResult& result, DeviceMemoryManager& memoryManager,
                RizizESupportedHWType hardware, NodeBuilder& builder, ZOVSysGraphAnalyzer& analyzer,
                uint32_t index, uint64_t graphIndex, uint32_t tcmUsage);
    CommandMeta(const CommandMeta&) = delete;
    CommandMeta& operator=(const CommandMeta&) = delete;
    virtual ~CommandMeta() = default;

    /// The sum of the target sizes of the L1 buffers.
    static uint32_t GetTcmUsage(const dla::MemoryMap& map);

    virtual void BuildMetaData() = 0;
    /// Adds the bindings of frontend tensors, at their offsets in the program.
    virtual void CollectBindings(dla::BindingTable& table) const = 0;
    virtual const DataNode* GetMainCodeBufferNode() const = 0;
    virtual bool IsDualCoreCancelled() const { return false; }

    /// Appends the meta's data nodes to a section, in order.
    void CollectDataNodes(Section* section) const;

    Section* GetSection() const { return mSection; }
    const dla::CompiledResult& GetCompiledResult() const { return mResult; }
    DeviceMemoryManager& GetMemoryManager() const { return mMemoryManager; }
    uint64_t GetGraphIndex() const { return mGraphIndex; }

protected:
    /// Copies the target size of the buffer of code object 0 from its host memory.
    void AcquireOriginalCodeBuffer(std::vector<uint8_t>& bytes) const;
    /// Adds the frontend bindings of a code object whose bytes lie at `node`.
    void CollectBindingsOf(const dla::BindingTable& bindings, const DataNode& node,
                           dla::BindingTable& table) const;
    void AddField(uint32_t width, uint64_t value);

    const dla::CompiledResult& mResult;
    DeviceMemoryManager& mMemoryManager;
    RizizESupportedHWType mHardware;
    NodeBuilder& mBuilder;
    ZOVSysGraphAnalyzer& mAnalyzer;
    Section* mSection;
    std::deque<Node*> mDataNodes;
    uint64_t mGraphIndex;
};

/// An accelerator result: the commands of one core, and of two cores once they are split.
class Krix15CommandMeta final : public CommandMeta {
public:
    static constexpr uint16_t kCommandAlignment = 64;

    /// With a multicore mode other than single core, the commands are split over the two cores
    /// and the buffers that the split streams need are added to the result's memory map.
    Krix15CommandMeta(NodeBuilder& builder, dla::CompiledResult& result,
                      DeviceMemoryManager& memoryManager, ZOVSysGraphAnalyzer& analyzer,
                      uint32_t index, uint64_t graphIndex,
                      krix_linux::V1_X::KRIXPMUProfiler& profiler, uint32_t tcmUsage,
                      uint8_t multicoreMode);

    void BuildMetaData() override;
    void CollectBindings(dla::BindingTable& table) const override;
    const DataNode* GetMainCodeBufferNode() const override { return mCodeObjects[0].node; }
    /// The commands were not split over two cores.
    bool IsDualCoreCancelled() const override;

private:
    /// The commands and bindings of every code object.
    void BuildCommandAndIOBindingTable();
    /// The result's commands and bindings as they stand, as the single core's code object.
    void BuildSingleCodeObj();
    /// Code objects 1 and 2 from the split over two cores; empty when the split fails.
    void BuildMultiCodeObjs();
    void BuildPMUSection();

    /// The single core's commands, then those of cores 0 and 1.
    std::array<CodeObject, 3> mCodeObjects;
    krix_linux::V1_X::KRIXPMUProfiler& mProfiler;
    dla::MemoryMap& mMemoryMap;
    uint8_t mMulticoreMode;
};

/// A DMA result: its descriptors.
class Edma20CommandMeta final : public CommandMeta {
public:
    static constexpr uint16_t kCommandAlignment = 16;
    static constexpr uint32_t kDescriptorBytes = 96;

    Edma20CommandMeta(NodeBuilder& builder, const dla::CompiledResult& result,
                      DeviceMemoryManager& memoryManager, ZOVSysGraphAnalyzer& analyzer,
                      uint32_t index, uint64_t graphIndex, uint32_t tcmUsage);

    void BuildMetaData() override;
    void CollectBindings(dla::BindingTable& table) const override;
    const DataNode* GetMainCodeBufferNode() const override { return mCode.node; }

private:
    CodeObject mCode;
};

}  // namespace qavren::platforms::zovsys::V1_0
