/*
 * Checks that the ids, indexes and ranges stored in a compiled network agree with one another, and
 * logs the first fault found. Validate runs one GraphValidator per graph; its Run goes through
 * each result, then the graph's input and output slots, then the links between results. The order
 * matters, because later checks index with values that earlier ones have proved to be in range.
 * The current result's index is shared state: it prefixes the log messages, and CheckIOMap
 * compares records with it.
 */
#include "qavren/dla/Validate.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qavren/common/Logging.h"
#include "qavren/dla/CompiledNetwork.h"

namespace qavren::dla {
namespace {

using BufferType = MemoryMap::BufferType;
using MemoryType = MemoryMap::MemoryType;

/// Work ids are 16-bit, and the two largest name the sink and the dominators' source.
constexpr uint64_t kMaxResultsPerGraph = 0x7FFE;

/// The checks of one graph. Each names its fault and stops at the first.
class GraphValidator {
public:
    // Keeps references to the graph and its result list, so the graph must outlive the validator
    // and stay unchanged while it runs.
    GraphValidator(const CompiledGraph& graph, uint64_t graphIndex)
        : mGraph(graph), mGraphIndex(graphIndex), mResults(graph.GetCompiledResults()) {}

    // Returns true only if each check passes. The count is tested first, since it bounds the
    // indexes used from then on.
    bool Run() {
        if (!Require(mResults.size() <= kMaxResultsPerGraph, "holds too many compiled results")) {
            return false;
        }
        for (uint64_t index = 0; index < mResults.size(); ++index) {
            // Must be set before CheckResult, because CheckIOMap dereferences it.
            mResultIndex = index;
            if (!CheckResult(*mResults[index])) {
                return false;
            }
        }
        // From here on a fault belongs to the graph, so the log must no longer name the last
        // result checked.
        mResultIndex.reset();
        return CheckGraphIOMap(mGraph.GetIOMap().GetInputMap(), "input") &&
               CheckGraphIOMap(mGraph.GetIOMap().GetOutputMap(), "output") && CheckLinks();
    }

private:
    // Returns the condition, so calls can be chained with || and stop at the first fault. The
    // fault text is built before the call even when the condition holds, so its arguments must be
    // valid in both cases.
    bool Require(bool condition, const std::string& fault) {
        if (!condition) {
            std::string where = fmt::format("Graph {}", mGraphIndex);
            if (mResultIndex) {
                where += fmt::format(", compiled result {}", *mResultIndex);
            }
            QAVREN_LOG(ERROR) << where << ": " << fault;
        }
        return condition;
    }

    // The && chain runs from left to right: buffers and objects are proved consistent before the
    // code, the maps and the static data are checked against them.
    bool CheckResult(const CompiledResult& result) {
        const MemoryMap& map = result.GetMemoryMap();
        return CheckBuffers(map) && CheckObjects(map) && CheckCode(result) &&
               CheckIOMap(result, result.GetIOMap().GetInputMap(), "input",
                          mGraph.GetIOMap().GetInputMap()) &&
               CheckIOMap(result, result.GetIOMap().GetOutputMap(), "output",
                          mGraph.GetIOMap().GetOutputMap()) &&
               CheckStaticData(result) &&
               Require(!result.IsDynamicShape() || result.HasSection(SectionKind::QIRGraph),
                       "has dynamic shapes but no graph section");
    }

    // Ids must rise strictly, which rules out disorder and duplicates in one comparison of
    // neighbours: 1, 2, 2 fails at the third buffer. An empty map passes.
    bool CheckBuffers(const MemoryMap& map) {
        const std::vector<MemoryMap::BufferInfo>& buffers = map.GetBuffers();
        for (size_t index = 0; index < buffers.size(); ++index) {
            // The enum fields may hold a number that no enumerator has, so they are compared with
            // Code and DRAM as upper limits. An enumerator added after either one would be
            // rejected until the limit is moved.
            const MemoryMap::BufferInfo& buffer = buffers[index];
            if (!Require(index == 0 || buffers[index - 1].id < buffer.id,
                         fmt::format("buffer 0x{:x} is out of order or repeated", buffer.id)) ||
                !Require(buffer.bufferType != BufferType::Unknown &&
                             buffer.bufferType <= BufferType::Code,
                         fmt::format("buffer 0x{:x} has no buffer type", buffer.id)) ||
                !Require(buffer.memoryAffinity <= MemoryType::DRAM,
                         fmt::format("buffer 0x{:x} has no memory type", buffer.id))) {
                return false;
            }
        }
        return true;
    }

    // Object ids must rise strictly, as buffer ids do. The buffer index is proved valid here,
    // before it is used to fetch the size.
    bool CheckObjects(const MemoryMap& map) {
        const std::vector<MemoryObject>& objects = map.GetObjects();
        for (size_t index = 0; index < objects.size(); ++index) {
            const MemoryObject& object = objects[index];
            const std::string name = fmt::format("object 0x{:x}", object.objId);
            if (!Require(index == 0 || objects[index - 1].objId < object.objId,
                         name + " is out of order or repeated") ||
                !Require(object.bufferIdx < map.GetBuffers().size(), name + " has no buffer")) {
                return false;
            }
            const uint64_t bufferSize = map.GetBuffers()[object.bufferIdx].targetSize;
            // Subtracting instead of adding offset and size keeps a huge value from wrapping round
            // to a small sum. The offset test comes first so that the subtraction cannot wrap
            // either. In a buffer of 100 bytes, an object at offset 60 may have at most 40.
            if (!Require(object.offsetInBuffer <= bufferSize &&
                             object.objSize <= bufferSize - object.offsetInBuffer,
                         name + " lies outside its buffer") ||
                !Require(object.pitch.mStrides.GetRank() == 3,
                         name + " does not have three strides")) {
                return false;
            }
        }
        return true;
    }

    // Each code object must exist, and each place in the code that a binding refers to must lie
    // within that code.
    bool CheckCode(const CompiledResult& result) {
        const MemoryMap& map = result.GetMemoryMap();
        const std::vector<CodeInfo>& table = result.GetCodeInfoTable();
        for (uint64_t index = 0; index < table.size(); ++index) {
            const std::string name = fmt::format("code object 0x{:x}", table[index].mCodeObjId);
            if (!Require(map.QueryObject(table[index].mCodeObjId) != nullptr,
                         name + " is not in the memory map")) {
                return false;
            }
            // The size is asked for by position in the code table, not by object id.
            const uint64_t codeSize = result.GetCodeBufferSize(index);
            for (const Binding& binding : table[index].mBindings.GetBindings()) {
                // The length type is the power of two of the byte count: 3 means 1 << 3 = 8 bytes,
                // so a binding at offset 24 needs at least 32 bytes of code. It is bounded before
                // the shift, and the sum is taken in 64 bits so that it does not wrap.
                const uint8_t lengthType = binding.mAttrs.GetLengthType();
                if (!Require(map.QueryObject(binding.mObjId) != nullptr,
                             fmt::format("a binding of {} names no object", name)) ||
                    !Require(lengthType <= static_cast<uint8_t>(Binding::LengthType::k64Bit),
                             fmt::format("a binding of {} has no length type", name)) ||
                    !Require(uint64_t{binding.mOffset} + (uint64_t{1} << lengthType) <= codeSize,
                             fmt::format("a binding of {} lies outside the code", name))) {
                    return false;
                }
            }
        }
        return true;
    }

    /// Whether a record of the graph's slots names one of its results; an unused one may name none.
    bool NamesResult(const IOTensorInfo& record) const {
        // The marker for no result is accepted only on an unused record. A used record that passes
        // therefore has an index that can be looked up in mResults.
        return record.mCompiledResultIdx < mResults.size() ||
               (record.IsUnused() && record.mCompiledResultIdx == IOTensorInfo::kNoCompiledResult);
    }

    /// Whether the graph's slot `key` binds the object of a used record: the caller's buffer
    /// reaches a result's input or output only through the slot.
    static bool IsBoundThrough(const GraphIOMap::MapType& slots, uint64_t key,
                               const IOTensorInfo& record) {
        // The key indexes the slots directly, so the caller must have checked it against their
        // number, as CheckIOMap does.
        if (slots.IsUnused(key)) {
            return false;
        }
        const std::vector<IOTensorInfo>& bound = slots.mData[key];
        // Both the id and the result index must match, because an id has a meaning only within its
        // own result's memory map.
        return std::any_of(bound.begin(), bound.end(), [&](const IOTensorInfo& slotRecord) {
            return !slotRecord.IsUnused() && slotRecord.mId == record.mId &&
                   slotRecord.mCompiledResultIdx == record.mCompiledResultIdx;
        });
    }

    /// Whether the object lies in a buffer of the type: the caller's memory is bound to a
    /// frontend tensor's buffer, which no other use may share or fill.
    static bool InBufferOf(const MemoryMap& map, uint64_t id, BufferType type) {
        // The id is an object's; an object that is not in the map counts as lying in no buffer of
        // the type.
        const MemoryMap::BufferInfo* buffer = map.QueryBufferInfo(id);
        return buffer != nullptr && buffer->bufferType == type;
    }

    /// The records of a result name that result, which the runtime finds them in by index. Its
    /// unused inputs are never read; the producer of a link is read whether it is used or not.
    bool CheckIOMap(const CompiledResult& result, const IOOpndToTensorMap::MapType& side,
                    const char* sideName, const GraphIOMap::MapType& slots) {
        // The side is recognised by its address, so callers must pass the result's own map and not
        // a copy of it. An output map passed as a copy would still work, but a copied input map
        // would be treated as outputs.
        const bool isInput = &side == &result.GetIOMap().GetInputMap();
        for (const auto& [key, records] : side) {
            const bool frontend = IsFrontendKey(key);
            const std::string name = fmt::format("{} key 0x{:x}", sideName, key);
            // Only a frontend key is also a slot number. The check must come before the record
            // loop, where IsBoundThrough indexes the slots with it.
            if (!Require(!frontend || key < slots.mData.size(),
                         name + " is beyond the graph's slots")) {
                return false;
            }
            for (const IOTensorInfo& record : records) {
                // A used record is always read. An unused one is read only as an output under a
                // link key; unused inputs and unused frontend outputs may name an object that does
                // not exist.
                const bool read = !record.IsUnused() || (!isInput && !frontend);
                if (!Require(record.mCompiledResultIdx == *mResultIndex,
                             fmt::format("{} names compiled result {}, not the one that holds it",
                                         name, record.mCompiledResultIdx)) ||
                    !Require(!read || result.GetMemoryMap().QueryObject(record.mId) != nullptr,
                             fmt::format("{} names object 0x{:x}, which is not in the memory map",
                                         name, record.mId)) ||
                    !Require(!frontend || record.IsUnused() || IsBoundThrough(slots, key, record),
                             fmt::format("{} names object 0x{:x}, which the graph's slot does "
                                         "not bind",
                                         name, record.mId)) ||
                    !Require(!frontend || record.IsUnused() ||
                                 InBufferOf(result.GetMemoryMap(), record.mId,
                                            isInput ? BufferType::Input : BufferType::Output),
                             fmt::format("{} names object 0x{:x}, which lies in no {} buffer", name,
                                         record.mId, sideName))) {
                    return false;
                }
            }
        }
        return true;
    }

    bool CheckStaticData(const CompiledResult& result) {
        for (const auto& [id, bytes] : result.GetStaticData()) {
            // The lookup goes from the object's id to the buffer that holds it, so the data is
            // measured against the buffer's size. The null test comes first in the chain below
            // because the later conditions dereference the pointer.
            const MemoryMap::BufferInfo* buffer = result.GetMemoryMap().QueryBufferInfo(id);
            const std::string name = fmt::format("static data of object 0x{:x}", id);
            // Only static and code buffers are filled when the result is prepared: input and
            // output buffers are the caller's memory, bound only at inference, and a temporary
            // one may have no memory that the host reaches.
            if (!Require(buffer != nullptr, name + " has no object") ||
                !Require(bytes.size() <= buffer->targetSize, name + " is larger than its buffer") ||
                !Require(buffer->bufferType == BufferType::Static ||
                             buffer->bufferType == BufferType::Code,
                         name + " lies in neither a static nor a code buffer")) {
                return false;
            }
        }
        return true;
    }

    bool CheckGraphIOMap(const GraphIOMap::MapType& slots, const char* sideName) {
        for (uint64_t slot = 0; slot < slots.mData.size(); ++slot) {
            for (const IOTensorInfo& record : slots.mData[slot]) {
                const std::string name = fmt::format("{} slot {}", sideName, slot);
                // This must pass before the next condition, which uses the record's index to reach
                // the result's memory map.
                if (!Require(NamesResult(record),
                             name + " names a compiled result that does not exist") ||
                    !Require(record.IsUnused() ||
                                 mResults[record.mCompiledResultIdx]->GetMemoryMap().QueryObject(
                                     record.mId) != nullptr,
                             fmt::format("{} names object 0x{:x}, which its result lacks", name,
                                         record.mId))) {
                    return false;
                }
            }
        }
        return true;
    }

    /// Every consumed link has a producer, and the results wait for each other in no cycle.
    bool CheckLinks() {
        const auto [producers, consumers] = mGraph.GetInterSubgraphEdges();
        // A set per result, so that several links between the same two results count as one
        // dependency.
        std::vector<std::set<uint64_t>> successors(mResults.size());
        std::vector<uint64_t> pendingCounts(mResults.size(), 0);
        // By key, so that the first fault reported is the same on every run.
        const std::map<uint64_t, std::vector<const IOTensorInfo*>> ordered(consumers.begin(),
                                                                           consumers.end());
        for (const auto& [key, keyConsumers] : ordered) {
            const auto producer = producers.find(key);
            if (!Require(producer != producers.end(),
                         fmt::format("link 0x{:x} is consumed but never produced", key))) {
                return false;
            }
            for (const IOTensorInfo* consumer : keyConsumers) {
                const uint64_t to = consumer->mCompiledResultIdx;
                // The count rises only when the pair is new, because each successor is decremented
                // only once below. Counting two links from 0 to 1 twice would leave 1 pending for
                // ever and report a cycle that is not there.
                if (successors[producer->second->mCompiledResultIdx].insert(to).second) {
                    ++pendingCounts[to];
                }
            }
        }

        // Results that wait for nothing start the queue. Each one taken off releases its
        // successors, and those that reach zero join the queue.
        std::deque<uint64_t> ready;
        for (uint64_t index = 0; index < mResults.size(); ++index) {
            if (pendingCounts[index] == 0) {
                ready.push_back(index);
            }
        }
        uint64_t finished = 0;
        for (; !ready.empty(); ready.pop_front(), ++finished) {
            // The loop walks a set in successors, not the queue, so adding to the queue meanwhile
            // does not disturb it.
            for (const uint64_t successor : successors[ready.front()]) {
                if (--pendingCounts[successor] == 0) {
                    ready.push_back(successor);
                }
            }
        }
        // Results on a cycle, or behind one, never reach zero. With 0 to 1 and 1 to 0 both counts
        // stay 1 and finished is 0, not 2; a result that consumes its own link fails in the same
        // way. A graph without results passes.
        return Require(finished == mResults.size(), "its links form a cycle");
    }

    const CompiledGraph& mGraph;
    const uint64_t mGraphIndex;
    const std::vector<std::unique_ptr<CompiledResult>>& mResults;
    // Holds a value while a single result is being checked, and is empty for checks of the graph
    // as a whole.
    std::optional<uint64_t> mResultIndex;
};

}  // namespace

// Stops at the first graph with a fault, so one call logs at most one. A network without graphs is
// valid.
bool Validate(const CompiledNetwork& network) {
    const std::vector<std::unique_ptr<CompiledGraph>>& graphs = network.GetGraphs();
    for (uint64_t index = 0; index < graphs.size(); ++index) {
        if (!GraphValidator(*graphs[index], index).Run()) {
            return false;
        }
    }
    return true;
}

}  // namespace qavren::dla
