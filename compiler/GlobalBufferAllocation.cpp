/*
 * Decides for all compilation steps together which tensors go to L1 and which to DRAM. Tensors
 * that steps exchange over one link form a group, other non-static tensors get a group each, and
 * the group's index serves as tensor id in a merged tensor record, access record and hint table.
 * IntervalColoringMapper places the groups with the help of a cost function, and the placement is
 * written back as memory hints of the steps. Precondition must first bring the steps to where
 * their records exist, and CollectObjects must fill the groups before anything is merged.
 */
#include "qavren/compiler/GlobalBufferAllocation.h"

#include <algorithm>
#include <memory>

#include "qavren/common/Logging.h"
#include "qavren/compiler/GraphBridging.h"
#include "qavren/compiler/IntervalColoringMapper.h"

namespace qavren::compiler {
namespace {

using MemoryType = dla::MemoryMap::MemoryType;

/// The bytes the entry's step moves for it.
double TransferredBytes(const GlobalBufferAllocation::OldTensorEntry& entry) {
    const qir::TransferSizeMap* const sizes = entry.step->GetState()->transferSizes.get();
    // Without recorded transfer sizes the full size of the tensor is used.
    const uint64_t bytes =
        sizes != nullptr ? sizes->GetAccessSize(entry.id) : entry.activation->size;
    return static_cast<double>(bytes);
}

bool IsLinkKey(uint64_t key) {
    return !dla::IsFrontendKey(key);
}

}  // namespace

GlobalBufferAllocation::GlobalBufferAllocation(GlobalOptimization& owner,
                                               const CostFunction& costFunction,
                                               unsigned long mapperParameter)
    : GlobalOptimizationPass(owner),
      mCostFunction(costFunction),
      mMapperParameter(mapperParameter) {}

// A byte costs 1/40 when kept and 1/8 when dropped, five times as much. With 400 bytes on each
// side and a count of 3 the result is 3 * (10 + 50) = 180. The division is done on doubles, so
// small tensors do not round to zero.
double GlobalBufferAllocation::TransferCost(const Entries& kept, const Entries& dropped,
                                            unsigned long count) {
    double cost = 0;
    for (const OldTensorEntry* entry : kept) {
        cost += TransferredBytes(*entry) / 40;
    }
    for (const OldTensorEntry* entry : dropped) {
        cost += TransferredBytes(*entry) / 8;
    }
    return static_cast<double>(count) * cost;
}

bool GlobalBufferAllocation::Precondition() {
    if (!GetGlobalOpt().GetPass<GraphBridging>().IsDone()) {
        return false;
    }
    if (GetOptions().count("disable-gba") != 0) {
        return false;
    }
    CompilationProgressList& progresses = GetProgresses();
    for (CompilationProgress& progress : progresses) {
        // Resumes each step until its stage is past TensorRecord or it finishes. The steps stay
        // advanced even if the check below then fails.
        while (!progress.IsFinished() && progress.GetState()->stage <= Stage::TensorRecord) {
            progress.Resume();
        }
    }
    return std::all_of(progresses.begin(), progresses.end(), [](const CompilationProgress& step) {
        // The finished test comes before the state is dereferenced. A finished step, one already
        // beyond AccessRecord or one lacking any of the three records makes the whole pass be
        // skipped, not fail.
        if (step.IsFinished()) {
            return false;
        }
        const CompilationState& state = *step.GetState();
        return state.stage <= Stage::AccessRecord && state.ioMap != nullptr &&
               state.tensorRecord != nullptr && state.accessRecord != nullptr;
    });
}

bool GlobalBufferAllocation::Run() {
    // Group numbers restart at zero and AddGroup does not overwrite known ids, so leftovers of an
    // earlier run would map tensors to the wrong groups.
    Clear();
    CollectObjects();
    const TensorRecord tensors = UnifyTensorRecord();
    const AccessRecord accesses = UnifyAccessRecord();
    const MemoryHintTable hints = UnifyMemoryHintTable();

    const auto cost = [this](const std::unordered_map<uint64_t, bool>& inL1, uint64_t count) {
        std::vector<uint64_t> groups;
        for (const auto& [group, flag] : inL1) {
            groups.push_back(group);
        }
        // The hash map's order is arbitrary. Sorting fixes the order in which the cost function
        // sees the entries, which matters because floating-point sums depend on it.
        std::sort(groups.begin(), groups.end());
        Entries kept;
        Entries dropped;
        for (const uint64_t group : groups) {
            Entries& side = inL1.at(group) ? kept : dropped;
            for (const OldTensorEntry& entry : mGroups[group]) {
                // These pointers reach into mGroups, so the groups must not change until Map has
                // returned.
                side.push_back(&entry);
            }
        }
        return mCostFunction(std::move(kept), std::move(dropped), count);
    };
    const IntervalColoringMapper mapper(GetOptions(), tensors, accesses, cost, 0, mMapperParameter,
                                        &hints, true);
    const std::unique_ptr<dla::MemoryMap> map = mapper.Map();
    // A null map fails the pass, and thereby the whole optimization, before any hint is written.
    if (map == nullptr) {
        return false;
    }
    WriteBackMemoryHintTables(*map);
    return true;
}

bool GlobalBufferAllocation::Postcondition() {
    const CompilationProgressList& progresses = GetProgresses();
    return std::all_of(progresses.begin(), progresses.end(), [](const CompilationProgress& step) {
        return step.GetState() != nullptr && step.GetState()->memoryHints != nullptr;
    });
}

void GlobalBufferAllocation::Clear() {
    mGroups.clear();
    mNewIdOf.clear();
    mFrontendInputGroups.clear();
    mFrontendOutputGroups.clear();
    mStepGraph = StepGraph();
}

// The group's number is its index in mGroups, so it is taken before the push. A link written as
// tensor 7 by one step and read as tensor 3 by another becomes one group, with both step and id
// pairs mapped to its number. A pair that is already mapped keeps its first group.
void GlobalBufferAllocation::AddGroup(std::vector<OldTensorEntry> entries) {
    const uint64_t group = mGroups.size();
    for (const OldTensorEntry& entry : entries) {
        mNewIdOf.emplace(EntryKey{entry.step, entry.id}, group);
    }
    mGroups.push_back(std::move(entries));
}

// Works in three rounds: gather the tensors, producer and consumers of each link, turn the links
// into groups, then add step graph edges from producer to consumer.
void GlobalBufferAllocation::CollectLinks() {
    std::unordered_map<uint64_t, std::vector<OldTensorEntry>> entriesOfLink;
    std::unordered_map<uint64_t, CompilationProgress*> producerOfLink;
    std::unordered_map<uint64_t, std::vector<CompilationProgress*>> consumersOfLink;
    for (CompilationProgress& step : GetProgresses()) {
        mStepGraph.AddNode(&step);
        const CompilationState& state = *step.GetState();
        const auto add = [&](uint64_t key, uint64_t id) {
            const Activation* const activation = state.tensorRecord->Get(id);
            if (activation != nullptr) {
                entriesOfLink[key].push_back({&step, id, activation});
            }
        };
        for (const auto& [key, infos] : state.ioMap->GetInputMap()) {
            if (!IsLinkKey(key)) {
                continue;
            }
            consumersOfLink[key].push_back(&step);
            for (const dla::IOTensorInfo& info : infos) {
                if (!info.IsUnused()) {
                    add(key, info.mId);
                }
            }
        }
        for (const auto& [key, infos] : state.ioMap->GetOutputMap()) {
            if (!IsLinkKey(key)) {
                continue;
            }
            producerOfLink[key] = &step;
            for (const dla::IOTensorInfo& info : infos) {
                add(key, info.mId);
            }
        }
    }

    // A link is numbered by the first step, and within it the first tensor, that mentions it.
    std::vector<uint64_t> linksInGroupOrder;
    for (CompilationProgress& step : GetProgresses()) {
        const CompilationState& state = *step.GetState();
        std::unordered_map<uint64_t, uint64_t> keyOfTensor;
        for (const auto* side : {&state.ioMap->GetInputMap(), &state.ioMap->GetOutputMap()}) {
            for (const auto& [key, infos] : *side) {
                for (const dla::IOTensorInfo& info : infos) {
                    // For a tensor listed under several keys the first one stays, with inputs
                    // looked at before outputs.
                    keyOfTensor.emplace(info.mId, key);
                }
            }
        }
        for (const auto& [id, activation] : *state.tensorRecord) {
            const auto key = keyOfTensor.find(id);
            if (key == keyOfTensor.end()) {
                continue;
            }
            const auto entries = entriesOfLink.find(key->second);
            if (entries == entriesOfLink.end()) {
                continue;
            }
            AddGroup(std::move(entries->second));
            // Erasing the link makes later tensors that mention it miss the lookup above, so it
            // gets one group.
            entriesOfLink.erase(entries);
            linksInGroupOrder.push_back(key->second);
        }
    }

    algorithm::AdjacentSetEdges<CompilationProgress*> edges = mStepGraph.MutateEdges();
    for (const uint64_t key : linksInGroupOrder) {
        const auto producer = producerOfLink.find(key);
        // A link that no step produces puts no order between steps.
        if (producer == producerOfLink.end()) {
            continue;
        }
        for (CompilationProgress* consumer : consumersOfLink[key]) {
            edges.SetEdge(producer->second, consumer);
        }
    }
    mStepGraph.AssignEdges(std::move(edges));
}

void GlobalBufferAllocation::CollectObjects() {
    // Links go first, so that FindGroup below finds their tensors and they do not get a second
    // group of their own.
    CollectLinks();
    for (CompilationProgress& step : GetProgresses()) {
        for (const auto& [id, activation] : *step.GetState()->tensorRecord) {
            // Static tensors outside links get no group, so they are left out of the merged
            // records and receive no hint from this pass.
            if (activation->category == TensorCategory::Static || FindGroup(&step, id) != nullptr) {
                continue;
            }
            AddGroup({{&step, id, activation.get()}});
        }
    }
    for (CompilationProgress& step : GetProgresses()) {
        const dla::IOOpndToTensorMap& map = *step.GetState()->ioMap;
        for (const auto& [key, infos] : map.GetInputMap()) {
            if (IsLinkKey(key) || infos.empty()) {
                continue;
            }
            // An input key is represented by its first tensor, while for output keys below each
            // tensor is looked up.
            if (const uint64_t* group = FindGroup(&step, infos.front().mId)) {
                mFrontendInputGroups.insert(*group);
            }
        }
        for (const auto& [key, infos] : map.GetOutputMap()) {
            if (IsLinkKey(key)) {
                continue;
            }
            for (const dla::IOTensorInfo& info : infos) {
                if (const uint64_t* group = FindGroup(&step, info.mId)) {
                    mFrontendOutputGroups.insert(*group);
                }
            }
        }
    }
}

TensorRecord GlobalBufferAllocation::UnifyTensorRecord() const {
    TensorRecord record;
    for (uint64_t group = 0; group < mGroups.size(); ++group) {
        // The first entry speaks for the whole group, so tensors sharing a link are taken to agree
        // in size and layout.
        const Activation& first = *mGroups[group].front().activation;
        TensorCategory category = TensorCategory::Temporary;
        // Input is tested first and wins for a group that is in both sets. A link between steps
        // that is in neither set becomes Temporary, even though the steps themselves treat it as
        // input or output.
        if (mFrontendInputGroups.contains(group)) {
            category = TensorCategory::Input;
        } else if (mFrontendOutputGroups.contains(group)) {
            category = TensorCategory::Output;
        }
        auto activation = std::make_unique<Activation>(
            category, first.size, first.dims, first.dataType, first.rawDataType, first.pitch);
        record.Add(group, activation);
    }
    return record;
}

// Gives the sequences of each step new numbers in the merged record. If the first step has two
// sequences and the second has one, that one becomes sequence 2, and its key with 0 in the upper
// and 4 in the lower 32 bits turns into sequence 2, command 4.
AccessRecord GlobalBufferAllocation::UnifyAccessRecord() const {
    AccessRecord unified;
    std::unordered_map<const CompilationProgress*, std::vector<uint32_t>> sequencesOf;
    const auto commandOf = [](uint64_t key) { return static_cast<uint32_t>(key); };
    const auto sequenceOf = [](uint64_t key) { return static_cast<uint32_t>(key >> 32); };

    for (const CompilationProgress& step : GetProgresses()) {
        const AccessRecord& record = *step.GetState()->accessRecord;
        std::vector<uint32_t>& sequences = sequencesOf[&step];
        for (const std::vector<AccessRecord::CommandAccess>& commands : record.GetSequences()) {
            const uint32_t sequence = unified.AddSequence();
            sequences.push_back(sequence);
            for (const AccessRecord::CommandAccess& command : commands) {
                // The command is added even when none of its tensors has a group, so command
                // indexes stay those of the step's own record and the orders copied below still
                // fit.
                AccessRecord::CommandAccess& copy = unified.AddCommand(sequence);
                for (const uint64_t id : command.reads) {
                    if (const uint64_t* group = FindGroup(&step, id)) {
                        copy.reads.push_back(*group);
                    }
                }
                for (const uint64_t id : command.writes) {
                    if (const uint64_t* group = FindGroup(&step, id)) {
                        copy.writes.push_back(*group);
                    }
                }
            }
        }
        // Orders within a sequence follow from the sequence itself.
        record.GetOrder().ForEachFirstReach([&](uint64_t before, uint64_t after) {
            unified.Order(sequences.at(sequenceOf(before)), commandOf(before),
                          sequences.at(sequenceOf(after)), commandOf(after));
        });
    }

    const auto& unifiedSequences = unified.GetSequences();
    // Orders the last command of each producer sequence before the first of each consumer
    // sequence. If the producer's sequence 0 has three commands and the consumer owns sequence 2,
    // command 2 of sequence 0 goes before command 0 of sequence 2.
    for (const auto& [producer, consumer] : mStepGraph.EdgeList()) {
        for (const uint32_t last : sequencesOf[producer]) {
            // An empty sequence has no command to order, and size() - 1 would wrap around.
            if (unifiedSequences[last].empty()) {
                continue;
            }
            const auto lastCommand = static_cast<uint32_t>(unifiedSequences[last].size() - 1);
            for (const uint32_t first : sequencesOf[consumer]) {
                if (!unifiedSequences[first].empty()) {
                    unified.Order(last, lastCommand, first, 0);
                }
            }
        }
    }
    return unified;
}

MemoryHintTable GlobalBufferAllocation::UnifyMemoryHintTable() const {
    MemoryHintTable unified;
    for (const CompilationProgress& step : GetProgresses()) {
        const CompilationState& state = *step.GetState();
        if (state.memoryHints == nullptr) {
            continue;
        }
        for (const auto& [id, activation] : *state.tensorRecord) {
            const auto hint = state.memoryHints->find(id);
            const uint64_t* const group = FindGroup(&step, id);
            if (hint != state.memoryHints->end() && group != nullptr) {
                // The first step with a hint for the group wins; hints of later steps for it are
                // ignored.
                unified.try_emplace(*group, hint->second);
            }
        }
    }
    return unified;
}

void GlobalBufferAllocation::WriteBackMemoryHintTables(const dla::MemoryMap& map) const {
    const dla::AddressSpaceGroupId universal{dla::AddressSpaceGroupId::UNIVERSAL};
    std::unordered_map<CompilationProgress*, MemoryHintTable> tables;
    for (const dla::MemoryObject& object : map.GetObjects()) {
        // An object numbered past the groups stands for no tensor of a step, so there is nothing
        // to write back.
        if (object.objId >= mGroups.size()) {
            continue;
        }
        const dla::MemoryMap::BufferInfo& buffer = *map.QueryBufferInfo(object.objId);
        MemoryHint hint{.addrGroup = universal, .memType = buffer.memoryAffinity};
        // Offset and size are filled in for L1 alone; a DRAM hint carries just the address group
        // and memory type.
        if (buffer.memoryAffinity == MemoryType::L1) {
            hint.offset = object.offsetInBuffer;
            hint.size = object.objSize;
        } else if (buffer.memoryAffinity != MemoryType::DRAM) {
            QAVREN_LOG(FATAL) << "Unsupported memory type after interval coloring.";
        }
        // All tensors of a group get the same hint, so steps sharing a link agree on its place:
        // with L1 offset 4096, producer and consumer both get 4096.
        for (const OldTensorEntry& entry : mGroups[object.objId]) {
            tables[entry.step].try_emplace(entry.id, hint);
        }
    }
    for (auto& [step, table] : tables) {
        step->GetState()->SetMemoryHintTable(std::move(table));
    }
}

uint64_t GlobalBufferAllocation::ToNewId(const CompilationProgress* step, uint64_t id) const {
    const uint64_t* const group = FindGroup(step, id);
    QAVREN_CHECK(group != nullptr) << "Tensor " << id << " has no group";
    return *group;
}

// The step is part of the key because the same id can mean different tensors in different steps.
// The pointer refers into mNewIdOf, so do not keep it across Clear.
const uint64_t* GlobalBufferAllocation::FindGroup(const CompilationProgress* step,
                                                  uint64_t id) const {
    const auto found = mNewIdOf.find(EntryKey{step, id});
    return found != mNewIdOf.end() ? &found->second : nullptr;
}

}  // namespace qavren::compiler
