#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qavren/common/ArrayRef.h"
#include "qavren/dla/BindingTable.h"
#include "qavren/dla/IOMap.h"
#include "qavren/dla/MemoryMap.h"
#include "qavren/dla/RawSection.h"
#include "qavren/dla/SectionList.h"
#include "qavren/qir/Dimensions.h"
#include "qavren/target/TargetId.h"

namespace qavren {
class DeviceMemoryManager;
}

namespace freezer {
template <typename T>
struct Reflection;
}

namespace qavren::dla {

/// A code object of a compiled result and the places in it that receive object addresses.
struct CodeInfo {
    uint64_t mCodeObjId = 0;
    BindingTable mBindings;
};

/// The code and data of one execution step for one target. Movable, not copyable. Only the
/// result being run changes during execution, and only its objects' runtime dimensions.
class CompiledResult {
public:
    /// Called first thing when the result is destroyed, so that a runtime type that extends the
    /// result can release what it added.
    using ReleaseHook = void (*)(CompiledResult&);
    /// Object id to the bytes of a static or code object; the bytes are not owned.
    using StaticData = std::unordered_map<uint64_t, std::string_view>;

    /// Header bit 62: set by the compiler on a dynamic-shape result whose step graph holds a
    /// box-NMS-limit or generate-proposals layer.
    static constexpr uint64_t kDataDependentShape = uint64_t{1} << 62;
    /// Header bit 63: an object's graph dimensions hold a dynamic extent.
    static constexpr uint64_t kDynamicShape = uint64_t{1} << 63;

    CompiledResult() = default;
    CompiledResult(compiler::TargetId::Kind kind, MemoryMap memoryMap, IOOpndToTensorMap ioMap);
    CompiledResult(compiler::TargetId::Kind kind, BindingTable bindings, MemoryMap memoryMap,
                   IOOpndToTensorMap ioMap, uint64_t codeObjectId);
    /// The release hook goes along, so that it runs once.
    CompiledResult(CompiledResult&& other) noexcept;
    CompiledResult& operator=(CompiledResult&& other) noexcept;
    ~CompiledResult();

    uint64_t GetHeader() const { return mHeader; }
    void SetHeader(uint64_t header) { mHeader = header; }
    compiler::TargetId::Kind GetTargetKind() const {
        return static_cast<compiler::TargetId::Kind>(mHeader & 0xFF);
    }
    bool IsDynamicShape() const { return (mHeader & kDynamicShape) != 0; }

    uint64_t GetTargetAttrs() const { return mTargetAttrs; }
    void SetTargetAttrs(uint64_t attrs) { mTargetAttrs = attrs; }

    std::vector<CodeInfo>& GetCodeInfoTable() { return mCodeInfoTable; }
    const std::vector<CodeInfo>& GetCodeInfoTable() const { return mCodeInfoTable; }
    /// The id of code object i, which must exist.
    uint64_t GetCodeObjId(uint64_t index) const;
    /// The host address of the buffer that holds code object i; null when there is no such code
    /// object or the memory map lacks it.
    void* GetCodeBuffer(const DeviceMemoryManager& memoryManager, uint64_t index);
    const void* GetCodeBuffer(const DeviceMemoryManager& memoryManager, uint64_t index) const;
    /// The target size of that buffer; 0 when there is none.
    uint64_t GetCodeBufferSize(uint64_t index) const;

    MemoryMap& GetMemoryMap() { return mMemoryMap; }
    const MemoryMap& GetMemoryMap() const { return mMemoryMap; }
    IOOpndToTensorMap& GetIOMap() { return mIOOpndToTensorMap; }
    const IOOpndToTensorMap& GetIOMap() const { return mIOOpndToTensorMap; }

    const StaticData& GetStaticData() const { return mStaticData; }
    void SetStaticData(StaticData staticData) { mStaticData = std::move(staticData); }
    /// Views of the whole buffers of the Static and Code objects, in object order; an id keeps
    /// its first view.
    StaticData BuildStaticDataFromDMM(const DeviceMemoryManager& memoryManager) const;

    std::vector<RawSection>& GetRawSections() { return mRawSections; }
    const std::vector<RawSection>& GetRawSections() const { return mRawSections; }

    /// A raw section of the result has that kind.
    bool HasSection(SectionKind kind) const;

    /// Appends the section of `Section`'s kind (a SectionBase) made from `source`, unless the
    /// result holds one already: a kind is present at most once, and the first one added stays.
    /// False when nothing was added.
    template <typename Section>
    bool AddSection(const typename Section::Source& source) {
        if (HasSection(Section::kKind)) {
            return false;
        }
        std::optional<RawSection> section = Section::Serialize(source);
        if (!section) {
            return false;
        }
        mRawSections.push_back(std::move(*section));
        return true;
    }

    /// The decoded sections that a device attached; may be null.
    SectionList* GetSectionList() const { return mSectionList.get(); }
    void SetSectionList(std::unique_ptr<SectionList> sectionList) {
        mSectionList = std::move(sectionList);
    }

    void SetReleaseHook(ReleaseHook hook) { mReleaseHook = hook; }

    /// The result's row of its graph's memory-usage table: the sizes of its buffers by type and
    /// of the buffer of code object 0 (0 without code).
    void DumpMemoryUsage(std::ostream& out, uint32_t index) const;
    /// The layouts of the objects of the result's IO keys.
    void DumpIOLayout(std::ostream& out, uint32_t index) const;

    /// Derives the runtime dimensions of every object that the step graph's layers produce from
    /// the runtime dimensions of the input objects. False when an input is still dynamic, when a
    /// layer's dimensions cannot be derived (also for want of the constant bytes they depend on)
    /// or when a layer derives another number of results than it has; objects updated before
    /// that keep their new dimensions. Fatal without decoded graph information.
    bool FitDynamicShape();

    /// Sets the runtime dimensions of an object; false when the map lacks it.
    bool ConcretizeShape(uint64_t objectId, const qir::Dimensions& dims);
    /// The runtime dimensions of an object; none when the map lacks it.
    std::optional<qir::Dimensions> GetConcreteShape(uint64_t objectId) const;
    /// In a dynamic-shape result with decoded graph information, the IR tensor of that id; null
    /// otherwise.
    const qir::Tensor* GetDynamicTensor(uint64_t objectId) const;
    /// The graph of the decoded graph information; fatal without one.
    const qir::Graph& GetQIRGraph() const;

private:
    friend struct freezer::Reflection<CompiledResult>;

    void Release();
    const GraphInfo* GetGraphInfo() const;

    uint64_t mHeader = 0;
    uint64_t mTargetAttrs = 0;
    std::vector<CodeInfo> mCodeInfoTable;
    MemoryMap mMemoryMap;
    IOOpndToTensorMap mIOOpndToTensorMap;
    StaticData mStaticData;
    std::vector<RawSection> mRawSections;
    std::unique_ptr<SectionList> mSectionList;
    ReleaseHook mReleaseHook = nullptr;
};

}  // namespace qavren::dla
