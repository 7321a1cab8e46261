/*
 * Packs the statically shaped temporary tensors into one L1 buffer by colouring a conflict graph
 * with address intervals, and can spill those that do not fit to one DRAM buffer. The constructor
 * derives, from the access record, the commands that touch each tensor, the tensors held long
 * without use, and a dense numbering that serves as graph nodes. Mapping then creates the L1
 * buffers, places tensors with fully specified L1 hints, sends the other categories and dynamic
 * shapes to DRAM, and colours the rest. Tensors that are never alive together may receive
 * overlapping intervals.
 */
#include "qavren/compiler/IntervalColoringMapper.h"

#include <algorithm>

#include <cxxopts.hpp>

#include "qavren/algorithm/IntervalColoring.h"
#include "qavren/common/Arithmetic.h"
#include "qavren/common/Logging.h"
#include "qavren/common/OptionRegistry.h"

namespace qavren::compiler {
namespace {

using algorithm::DenseIntegerNodeUndirectedEdges;
using algorithm::UndirectedGraph;
using BufferType = dla::MemoryMap::BufferType;
using MemoryType = dla::MemoryMap::MemoryType;

using ConflictGraph = UndirectedGraph<uint32_t, DenseIntegerNodeUndirectedEdges<uint32_t>>;
using Coloring = algorithm::IntervalColoring<ConflictGraph, uint64_t>;

const OptionRegistry<OptionTraits> kIntervalColoringOptions{{
    {"intval-color-fast", "Disable exhaustive search in interval coloring", FlagValue()},
}};

/// Tensors that differ by this many commands between their only write and their only read are
/// better kept out of L1 than hold it for so long.
constexpr uint64_t kLongUnusedDistance = 16;
constexpr uint64_t kCombinationLimit = 100;

// A command key holds the sequence in its upper 32 bits and the index in its lower 32, so
// 0x0000000200000005 is command 5 of sequence 2. Sorting keys therefore orders by sequence first,
// then by index.
uint32_t SequenceOf(uint64_t key) {
    return static_cast<uint32_t>(key >> 32);
}
uint32_t IndexOf(uint64_t key) {
    return static_cast<uint32_t>(key);
}

/// Whether command a comes before command b, and is not b. A sequence orders its own commands
/// by index, which spares the lookup in the order.
bool IsStrictlyBefore(const CommandOrder& order, uint64_t a, uint64_t b) {
    if (SequenceOf(a) == SequenceOf(b)) {
        return IndexOf(a) < IndexOf(b);
    }
    return order.IsReachable(a, b);
}

/// A hint that fixes the tensor's place in L1.
bool IsPinned(const MemoryHint& hint) {
    return hint.memType == MemoryType::L1 && hint.offset && hint.size && hint.addrGroup;
}

/// The first index of [begin, end) where `holds` is false; it must hold on a prefix only.
template <typename Predicate>
uint32_t FirstFailing(uint32_t begin, uint32_t end, Predicate&& holds) {
    while (begin < end) {
        const uint32_t middle = begin + (end - begin) / 2;
        if (holds(middle)) {
            begin = middle + 1;
        } else {
            end = middle;
        }
    }
    return begin;
}

// The size is a separate argument because a pinned tensor takes it from its hint and not from its
// activation.
dla::MemoryMap::ObjectInfo ObjectOf(const Activation& activation, uint64_t size, uint32_t bufferId,
                                    uint64_t offset) {
    return {
        size,     activation.dims, activation.dataType, activation.rawDataType, activation.pitch,
        bufferId, offset};
}

}  // namespace

// The options, tensors and accesses are kept by pointer and must outlive the mapper.
IntervalColoringMapper::IntervalColoringMapper(const CompilerOptions& options,
                                               const TensorRecord& tensors,
                                               const AccessRecord& accesses,
                                               const CostFunction& costFunction,
                                               uint64_t baseOffset, uint64_t alignment,
                                               const MemoryHintTable* hints, bool spillToDram)
    : BufferMappingStrategy(&tensors, &accesses, hints),
      options(&options),
      baseOffset(baseOffset),
      alignment(alignment),
      spillToDram(spillToDram) {
    // Must run before CollectLongUnusedLifeSpan, which looks up every written tensor in the table
    // built here.
    BuildInverseAccessRecord();
    CollectLongUnusedLifeSpan();
    BuildFixedIdForTensors();
    // The colouring knows only node numbers, while the caller's cost function expects tensor ids,
    // so this wrapper translates the selection. It holds a copy of the caller's function but
    // captures `this`, so it is valid only while this mapper stays alive at the same address.
    this->costFunction = [this, costFunction](const std::unordered_map<uint32_t, bool>& selection,
                                              uint64_t extent) {
        std::unordered_map<uint64_t, bool> byTensor;
        for (const auto& [node, kept] : selection) {
            byTensor.emplace(ToTensor(node), kept);
        }
        return costFunction(byTensor, extent);
    };
}

void IntervalColoringMapper::BuildInverseAccessRecord() {
    for (const auto& sequence : accesses->GetSequences()) {
        for (const AccessRecord::CommandAccess& command : sequence) {
            for (const uint64_t id : command.reads) {
                inverseAccesses[id].push_back(command.key);
            }
            for (const uint64_t id : command.writes) {
                inverseAccesses[id].push_back(command.key);
            }
        }
    }
    // A command that both reads and writes a tensor has added its key twice. Without the removal,
    // the count of two in CollectLongUnusedLifeSpan would not mean two different commands.
    for (auto& [id, keys] : inverseAccesses) {
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    }
}

void IntervalColoringMapper::CollectLongUnusedLifeSpan() {
    for (const auto& sequence : accesses->GetSequences()) {
        for (const AccessRecord::CommandAccess& command : sequence) {
            for (const uint64_t id : command.writes) {
                const std::vector<uint64_t>& keys = inverseAccesses.at(id);
                // The keys are sorted, so the subtraction cannot wrap. A tensor written at index 3
                // and next touched at index 19 is 16 commands apart and is collected; at index 18
                // it is not. Accesses in different sequences have no index distance and are passed
                // over.
                if (keys.size() == 2 && SequenceOf(keys[0]) == SequenceOf(keys[1]) &&
                    IndexOf(keys[1]) - IndexOf(keys[0]) >= kLongUnusedDistance) {
                    longUnused.push_back(id);
                }
            }
        }
    }
}

// Numbers the tensors from zero in record order. `fixedIds` and `fixedOf` are inverses of each
// other and must be filled together.
void IntervalColoringMapper::BuildFixedIdForTensors() {
    for (const auto& [id, activation] : *tensors) {
        fixedOf.emplace(id, static_cast<uint32_t>(fixedIds.size()));
        fixedIds.push_back(id);
    }
}

uint64_t IntervalColoringMapper::ToTensor(uint64_t node) const {
    QAVREN_CHECK_LT(node, fixedIds.size());
    return fixedIds[node];
}

uint32_t IntervalColoringMapper::ToFixed(uint64_t tensor) const {
    const auto found = fixedOf.find(tensor);
    QAVREN_CHECK(found != fixedOf.end()) << "Tensor " << tensor << " is not recorded.";
    return found->second;
}

const Activation& IntervalColoringMapper::GetTensorByFixedID(uint32_t node) const {
    return *tensors->Get(ToTensor(node));
}

// Splits the tensors in two: MapImpl offers those that fail this test to a DRAM buffer, and the
// colouring takes only those that pass it.
bool IntervalColoringMapper::IsStaticallyShapedVariable(const Activation& activation) {
    return activation.category == TensorCategory::Temporary && !activation.dims.IsDynamic();
}

// The empty list is static so that the returned reference stays valid for a tensor that no command
// touches.
const std::vector<uint64_t>& IntervalColoringMapper::AccessesOf(uint64_t tensor) const {
    static const std::vector<uint64_t> kNone;
    const auto found = inverseAccesses.find(tensor);
    return found == inverseAccesses.end() ? kNone : found->second;
}

// True for an empty access list, as is IsAfterAll; a tensor without accesses thus lies before and
// after everything.
bool IntervalColoringMapper::IsBeforeAll(uint64_t command,
                                         const std::vector<uint64_t>& accesses) const {
    const CommandOrder& order = this->accesses->GetOrder();
    return std::all_of(accesses.begin(), accesses.end(),
                       [&](uint64_t access) { return IsStrictlyBefore(order, command, access); });
}

bool IntervalColoringMapper::IsAfterAll(uint64_t command,
                                        const std::vector<uint64_t>& accesses) const {
    const CommandOrder& order = this->accesses->GetOrder();
    return std::all_of(accesses.begin(), accesses.end(),
                       [&](uint64_t access) { return IsStrictlyBefore(order, access, command); });
}

// Two tensors may share memory only when every access of one is strictly before every access of
// the other. In one sequence, accesses {0, 2} and {2, 4} conflict because command 2 uses both,
// while {0, 2} and {3, 4} do not. A tensor without accesses conflicts only with itself.
bool IntervalColoringMapper::IsCoAlive(uint64_t a, uint64_t b) const {
    if (a == b) {
        return true;
    }
    const std::vector<uint64_t>& accessesOfA = AccessesOf(a);
    const std::vector<uint64_t>& accessesOfB = AccessesOf(b);
    const auto precedes = [this](const std::vector<uint64_t>& first,
                                 const std::vector<uint64_t>& second) {
        return std::all_of(first.begin(), first.end(),
                           [&](uint64_t command) { return IsBeforeAll(command, second); });
    };
    return !precedes(accessesOfA, accessesOfB) && !precedes(accessesOfB, accessesOfA);
}

// Testing every pair would cost the square of the tensors. Instead, for each tensor a, the
// commands of a sequence that are strictly before all of a's accesses form a prefix of it, and
// those strictly after them a suffix; the commands between, its window, are found by binary
// search. A tensor b is alive with a exactly when b has an access in a's window or a has one in
// b's: otherwise b's accesses all lie strictly before a's, or all strictly after them, or some
// on each side, and then a's accesses all lie in b's window. So every conflict is found from
// one of its two ends, at the cost of the windows' contents.
std::vector<std::vector<uint32_t>> IntervalColoringMapper::ConflictRows(
    const std::vector<uint32_t>& nodes) const {
    const auto& sequences = accesses->GetSequences();
    // Indexed by sequence and then by command index; each entry lists the nodes that the command
    // touches.
    std::vector<std::vector<std::vector<uint32_t>>> accessors(sequences.size());
    for (size_t s = 0; s < sequences.size(); ++s) {
        accessors[s].resize(sequences[s].size());
    }
    for (const uint32_t node : nodes) {
        for (const uint64_t key : AccessesOf(ToTensor(node))) {
            accessors[SequenceOf(key)][IndexOf(key)].push_back(node);
        }
    }

    std::vector<std::vector<uint32_t>> rows(fixedIds.size());
    for (const uint32_t node : nodes) {
        const std::vector<uint64_t>& own = AccessesOf(ToTensor(node));
        for (uint32_t s = 0; s < sequences.size(); ++s) {
            const auto length = static_cast<uint32_t>(sequences[s].size());
            // For accesses at 1 and 3 in a sequence of six commands, this gives 1 and the next
            // search gives 4, so the window is commands 1 to 3. A node without accesses gets
            // `length` here, hence an empty window.
            const uint32_t firstNotBefore = FirstFailing(0, length, [&](uint32_t index) {
                return IsBeforeAll(AccessRecord::MakeKey(s, index), own);
            });
            // The test is negated because FirstFailing needs a predicate that holds on a prefix,
            // while the commands after all accesses form a suffix.
            const uint32_t firstAfter = FirstFailing(firstNotBefore, length, [&](uint32_t index) {
                return !IsAfterAll(AccessRecord::MakeKey(s, index), own);
            });
            for (uint32_t index = firstNotBefore; index < firstAfter; ++index) {
                for (const uint32_t other : accessors[s][index]) {
                    if (other != node) {
                        // Both rows are filled because the conflict may be visible from only one
                        // of the two windows.
                        rows[node].push_back(other);
                        rows[other].push_back(node);
                    }
                }
            }
        }
    }
    // A pair can be found several times, from both ends or through several commands of one window,
    // so duplicates are removed.
    for (std::vector<uint32_t>& row : rows) {
        std::sort(row.begin(), row.end());
        row.erase(std::unique(row.begin(), row.end()), row.end());
    }
    return rows;
}

std::pair<BufferMappingStrategy::ObjectMap, BufferMappingStrategy::BufferList>
IntervalColoringMapper::MapImpl() const {
    ObjectMap objects;
    BufferList buffers;
    // Runs first so that pinned tensors already have an object when the colouring picks its nodes,
    // which skips mapped tensors.
    const uint32_t l1Buffer = MapSpecifiedL1Offset(objects, buffers);
    MapASingleDRAMBufferFor(
        [](uint64_t, const Activation& activation) {
            return !IsStaticallyShapedVariable(activation);
        },
        objects, buffers);
    MapVariableWithIntervalColoring(objects, buffers, l1Buffer);
    return {std::move(objects), std::move(buffers)};
}

// Creates one L1 buffer, of the full L1 size, for each address group named by a pinned tensor, and
// places those tensors at their hinted offsets. Without pinned tensors it still creates one buffer
// in the subgraph group, so there is always a buffer to return. The returned one, the first
// created, is where the colouring puts the tensors it keeps.
uint32_t IntervalColoringMapper::MapSpecifiedL1Offset(ObjectMap& objects,
                                                      BufferList& buffers) const {
    const auto appendL1 = [&](dla::AddressSpaceGroupId group) {
        // The id equals the buffer's position in the list, so it must be read before the append.
        const auto id = static_cast<uint32_t>(buffers.size());
        buffers.emplace_back(id, options->l1SizeBytes, BufferType::Temporary, MemoryType::L1, group,
                             true, dla::MemoryMap::kNoHandle);
        return id;
    };
    // The L1 buffer of each group, in the order the groups first appear in the record.
    std::vector<std::pair<dla::AddressSpaceGroupId, uint32_t>> groups;
    const auto bufferOf = [&](dla::AddressSpaceGroupId group) -> std::optional<uint32_t> {
        for (const auto& [known, id] : groups) {
            if (known == group) {
                return id;
            }
        }
        return std::nullopt;
    };
    const auto pinned = [&](uint64_t id) -> const MemoryHint* {
        const auto hint = hints->find(id);
        return hint != hints->end() && IsPinned(hint->second) ? &hint->second : nullptr;
    };

    if (hints != nullptr) {
        for (const auto& [id, activation] : *tensors) {
            if (const MemoryHint* hint = pinned(id); hint && !bufferOf(*hint->addrGroup)) {
                groups.emplace_back(*hint->addrGroup, appendL1(*hint->addrGroup));
            }
        }
    }
    // Also covers a null hint table: `groups` is then empty, and the loop below, whose `pinned`
    // dereferences the table, is not reached.
    if (groups.empty()) {
        return appendL1(dla::AddressSpaceGroupId{dla::AddressSpaceGroupId::SUBGRAPH});
    }
    for (const auto& [id, activation] : *tensors) {
        if (const MemoryHint* hint = pinned(id)) {
            objects.try_emplace(
                id, ObjectOf(*activation, *hint->size, *bufferOf(*hint->addrGroup), *hint->offset));
        }
    }
    if (groups.size() > 1) {
        QAVREN_LOG(WARNING) << "Different L1 address group ID are fed. Allocate for them anyway, "
                               "but the memory hint may be problematic.";
    }
    return groups.front().second;
}

void IntervalColoringMapper::MapVariableWithIntervalColoring(ObjectMap& objects,
                                                             BufferList& buffers,
                                                             uint32_t l1Buffer) const {
    std::vector<uint32_t> nodes;
    // Walking the nodes by fixed id gives them in ascending order, independent of any hash table's
    // order.
    for (uint32_t node = 0; node < fixedIds.size(); ++node) {
        const Activation& activation = GetTensorByFixedID(node);
        if (IsStaticallyShapedVariable(activation) && activation.size != 0 &&
            !objects.contains(ToTensor(node))) {
            nodes.push_back(node);
        }
    }
    ConflictGraph graph(nodes);
    {
        DenseIntegerNodeUndirectedEdges<uint32_t> edges;
        std::vector<std::vector<uint32_t>> rows = ConflictRows(nodes);
        for (const uint32_t node : nodes) {
            for (const uint32_t other : rows[node]) {
                edges.SetEdge(node, other);
            }
        }
        graph.AssignEdges(std::move(edges));
    }

    // Sizes are rounded up to the alignment so that neighbouring intervals leave room for it: 300
    // bytes at an alignment of 256 weigh 512. An alignment of zero turns rounding off. The objects
    // below still record the unrounded size.
    const auto weight = [this](const uint32_t& node) -> uint64_t {
        const uint64_t size = GetTensorByFixedID(node).size;
        return alignment == 0 ? size : AlignUp(size, alignment);
    };

    // Tensors to be kept out of L1: those held long without use, joined below by those hinted to
    // DRAM.
    Coloring::NodeSet mustDrop;
    for (const uint64_t id : longUnused) {
        if (const auto node = fixedOf.find(id); node != fixedOf.end()) {
            mustDrop.insert(node->second);
        }
    }
    Coloring::NodeSet mustKeep;
    if (hints != nullptr) {
        for (const auto& [id, hint] : *hints) {
            const auto node = fixedOf.find(id);
            // Hints may name tensors that are not in the record, and those are ignored.
            if (node == fixedOf.end() || !hint.memType) {
                continue;
            }
            if (*hint.memType == MemoryType::DRAM) {
                mustDrop.insert(node->second);
            } else if (*hint.memType == MemoryType::L1) {
                mustKeep.insert(node->second);
            }
        }
    }

    // The exhaustive search needs optimisation level 3 or above and can still be turned off by the
    // command-line flag.
    const bool exhaustive = options->optLevel >= 3 && options->count("intval-color-fast") == 0;
    const float coverage = std::clamp(options->intervalColoringCoverage, 0.0F, 1.0F);
    const Coloring coloring(graph, weight, exhaustive ? 1 : 0, coverage, kCombinationLimit,
                            baseOffset);
    const auto result =
        coloring.DropAndFitFast(options->l1SizeBytes, costFunction, mustDrop, mustKeep);

    for (const uint32_t node : nodes) {
        if (const auto interval = result.kept(node)) {
            const Activation& activation = GetTensorByFixedID(node);
            // Every kept tensor shares the one L1 buffer, and the start of its interval is its
            // offset there.
            objects.try_emplace(ToTensor(node),
                                ObjectOf(activation, activation.size, l1Buffer, interval->begin));
        }
    }
    // Without spilling, dropped tensors get no object here and remain absent from the result.
    if (!spillToDram || result.droppedEnd == 0) {
        return;
    }
    const auto spill = static_cast<uint32_t>(buffers.size());
    // One DRAM buffer holds all dropped tensors. Its size is the end of their intervals and not
    // the sum of their sizes, since tensors that are not alive together can overlap.
    buffers.emplace_back(spill, result.droppedEnd, BufferType::Temporary, MemoryType::DRAM,
                         dla::AddressSpaceGroupId{dla::AddressSpaceGroupId::UNIVERSAL}, true,
                         dla::MemoryMap::kNoHandle);
    for (const uint32_t node : nodes) {
        if (const auto interval = result.dropped(node)) {
            const Activation& activation = GetTensorByFixedID(node);
            objects.try_emplace(ToTensor(node),
                                ObjectOf(activation, activation.size, spill, interval->begin));
        }
    }
}

}  // namespace qavren::compiler
