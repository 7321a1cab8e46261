#pragma once

// A repair of split command streams that plans every temporary tensor again with the compiler's
// interval-colouring mapper, over a timeline of both cores and their syncs: first into the
// on-chip block, then into the result's DRAM buffers, largest first, then into one new buffer.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qavren/compiler/IntervalColoringMapper.h"
#include "qavren/dla/DeviceMemoryManager.h"
#include "qavren/dla/KRIXSections.h"
#include "qavren/dla/MemoryMap.h"
#include "qavren/dla/TensorRecord.h"
#include "qavren/proprietary/krix/device/RemapperMaps.h"
#include "qavren/proprietary/krix/device/Splitter.h"
#include "qavren/target/CompilerOptions.h"

namespace qavren::platforms::krix_device::V1_X::remapper::ic {

/// One stop of a scanner: the group's first position and its length.
struct PositionInfo {
    size_t position = 0;
    size_t length = 0;

    bool operator==(const PositionInfo&) const = default;
};

/// Walks one core stream group by group, stopping at the groups whose first command satisfies
/// the predicate. The stream is not owned.
class KRIXCommandScanner {
public:
    using Predicate = std::function<bool(const Command&)>;

    KRIXCommandScanner(const CodeObject& stream, Predicate predicate);

    /// The length of the group that starts at `position`.
    size_t NbCmdFused(size_t position) const;
    std::pair<const Command*, size_t> GetCommand(size_t position) const;
    /// The first matching group at or after `position`, and the number of groups passed before
    /// it; none at the end of the stream.
    std::optional<std::pair<PositionInfo, size_t>> Next(size_t position) const;

    /// The matching groups in stream order.
    class Iterator {
    public:
        Iterator(const KRIXCommandScanner& scanner, std::optional<PositionInfo> stop)
            : mScanner(&scanner), mStop(stop) {}
        const PositionInfo& operator*() const { return *mStop; }
        Iterator& operator++();
        bool operator==(const Iterator& other) const { return mStop == other.mStop; }

    private:
        const KRIXCommandScanner* mScanner;
        std::optional<PositionInfo> mStop;
    };
    Iterator begin() const;
    Iterator end() const { return {*this, std::nullopt}; }

private:
    const CodeObject& mStream;
    Predicate mPredicate;
    size_t mCount;
};

/// Replans the temporaries of two split streams and patches their registers; nothing is owned.
class IntervalColoringRemapper {
public:
    using CostFunction = compiler::IntervalColoringMapper::CostFunction;
    /// Pairs of a signalling stop on one core and the paired waiting stop on the other.
    using SignalPairs = std::vector<std::pair<PositionInfo, PositionInfo>>;

    IntervalColoringRemapper(const Splitter& splitter, const CodeObject& source,
                             std::span<CodeObject> outputs, dla::MemoryMap& memoryMap,
                             DeviceMemoryManager& dmm, const krix::MulticoreHint& hint);

    /// The source command at a position of a core stream, and the reverse.
    uint32_t ijtok(uint32_t core, size_t position) const;
    std::pair<uint32_t, size_t> ktoij(uint32_t source) const;

    /// The k-th signal of core a for core b with the k-th wait of core b for core a.
    static SignalPairs FindSignal(std::span<const CodeObject> outputs, uint32_t a, uint32_t b);
    /// The source bindings of the command at the position whose objects are Temporary: inputs,
    /// then outputs, in table order.
    std::pair<std::vector<dla::Binding>, std::vector<dla::Binding>> GetTemporaries(
        uint32_t core, size_t position) const;

    /// Adds a two-way barrier in the middle of one stretch of more than 100 commands per core
    /// without syncs; false when there is none.
    bool BreakOneLongParallelism();

    /// Plans and patches the streams, adding buffers to the memory map as needed.
    void Remap();
    /// The plan alone, with the options' L1 size and bandwidths; nothing is patched.
    std::unique_ptr<dla::MemoryMap> RemapInCompilation(const compiler::CompilerOptions& options);

private:
    /// An allocated buffer of the result that the plan may fill: its size and that size rounded
    /// up to whole pages.
    struct VariableBuffer {
        uint64_t handle;
        uint64_t size;
        uint64_t rounded;
    };

    void Prepare();
    /// The result's allocated Temporary buffers in DRAM, largest first (in map order on ties).
    std::vector<VariableBuffer> GetVariableBuffers() const;
    void BuildTensorRecord();
    void BuildAccessRecord();
    std::unique_ptr<dla::MemoryMap> MapIn(uint64_t capacity, const CostFunction& cost,
                                          const std::set<uint64_t>& dramHints,
                                          const std::set<uint64_t>& onChipHints, bool spill) const;
    std::unique_ptr<dla::MemoryMap> MapInImpl(uint64_t capacity, const CostFunction& cost,
                                              const compiler::MemoryHintTable& hints,
                                              bool spill) const;
    /// n times the bytes of the tensors over their bandwidths.
    CostFunction EstimateMemoryLatency(uint32_t onChipBandwidth, uint32_t bandwidth) const;
    /// Writes base + the object's offset in `offsets` + offset in object into every register
    /// that names an object placed there; those objects count as patched.
    void Apply(const std::unordered_map<uint64_t, uint64_t>& offsets, uint64_t base);
    /// The offsets of the objects of the mapping's buffers of that memory type.
    static std::unordered_map<uint64_t, uint64_t> OffsetsIn(const dla::MemoryMap& mapping,
                                                            dla::MemoryMap::MemoryType type);
    bool IsTemporary(uint64_t object) const;

    const Splitter& mSplitter;
    const CodeObject& mSource;
    std::span<CodeObject> mOutputs;
    dla::MemoryMap& mMemoryMap;
    DeviceMemoryManager& mManager;
    const krix::MulticoreHint& mHint;
    std::vector<std::vector<uint32_t>> mReverseSplitMap;
    compiler::AccessRecord mAccessRecord;
    compiler::TensorRecord mTensorRecord;
    /// The source bindings of each source command.
    std::vector<std::vector<dla::Binding>> mBindingsOf;
    /// The shapes the tensor record refers to.
    std::deque<qir::BasicShape> mShapes;
    /// Every register of the split streams that names each object.
    TensorPatchPlaces mPlaces;
    /// The Temporary objects that the streams name and whose registers are not patched yet.
    std::set<uint64_t> mUnpatched;
    uint64_t mOnChipAddress = 0;
    uint64_t mOnChipSize = 0;
};

}  // namespace qavren::platforms::krix_device::V1_X::remapper::ic
