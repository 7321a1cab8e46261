#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <vector>

#include "qavren/dla/CompiledGraph.h"
#include "qavren/dla/RawSection.h"
#include "qavren/dla/SectionList.h"

namespace freezer {
template <typename T>
struct Reflection;
}

namespace qavren::dla {

/// What the compiler hands to the runtime: the compiled graphs, entry graph first. Built on one
/// thread; once installed, only the results being run change.
class CompiledNetwork {
public:
    /// Bits 0-11: magic; 12-31: container version; 32: suppress input; 33: suppress output;
    /// 34-49: on-chip L1 memory in KiB.
    struct Header {
        static constexpr uint64_t kMagic = 0xD1A;
        static constexpr uint64_t kVersion = 212802;

        uint32_t GetMagic() const { return mValue & 0xFFF; }
        uint32_t GetVersion() const { return (mValue >> 12) & 0xFFFFF; }
        bool IsInputSuppressed() const { return ((mValue >> 32) & 1) != 0; }
        bool IsOutputSuppressed() const { return ((mValue >> 33) & 1) != 0; }
        uint32_t GetL1SizeInKiB() const { return (mValue >> 34) & 0xFFFF; }

        void SetInputSuppressed(bool suppressed) { SetBits(32, 1, suppressed); }
        void SetOutputSuppressed(bool suppressed) { SetBits(33, 1, suppressed); }
        /// Keeps the low 16 bits of the size in KiB.
        void SetL1Size(uint64_t bytes) { SetBits(34, 0xFFFF, bytes >> 10); }

        uint64_t mValue = kVersion << 12 | kMagic;

    private:
        void SetBits(unsigned position, uint64_t mask, uint64_t value) {
            mValue = (mValue & ~(mask << position)) | (value & mask) << position;
        }
    };

    CompiledNetwork() = default;
    CompiledNetwork(CompiledNetwork&&) noexcept = default;
    CompiledNetwork& operator=(CompiledNetwork&&) noexcept = default;

    Header& GetHeader() { return mHeader; }
    const Header& GetHeader() const { return mHeader; }

    void AddGraph(std::unique_ptr<CompiledGraph> graph) { mGraphs.push_back(std::move(graph)); }
    const std::vector<std::unique_ptr<CompiledGraph>>& GetGraphs() const { return mGraphs; }

    /// Graph 0, which must exist.
    CompiledGraph& GetEntryGraph() { return GetGraphById(0); }
    const CompiledGraph& GetEntryGraph() const { return GetGraphById(0); }
    /// The graph at that index, which must exist.
    CompiledGraph& GetGraphById(uint64_t id);
    const CompiledGraph& GetGraphById(uint64_t id) const;

    std::vector<RawSection>& GetRawSections() { return mRawSections; }
    const std::vector<RawSection>& GetRawSections() const { return mRawSections; }
    SectionList* GetSectionList() const { return mSectionList.get(); }
    void SetSectionList(std::unique_ptr<SectionList> sectionList) {
        mSectionList = std::move(sectionList);
    }

    /// The header's fields, then DumpFrontendLinks and DumpGraphs.
    void DumpHeader(std::ostream& out) const;
    /// The inputs and outputs of the entry graph; nothing without graphs.
    void DumpFrontendLinks(std::ostream& out) const;
    /// The header of each graph.
    void DumpGraphs(std::ostream& out) const;

    bool IsMutable() const { return mMutable; }
    /// Makes the network and every graph immutable, as installing it does.
    void SetImmutable();

private:
    friend struct freezer::Reflection<CompiledNetwork>;

    Header mHeader;
    std::vector<std::unique_ptr<CompiledGraph>> mGraphs;
    std::vector<RawSection> mRawSections;
    std::unique_ptr<SectionList> mSectionList;
    bool mMutable = true;
};

}  // namespace qavren::dla
