#include "qavren/dla/TensorRecord.h"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "qavren/common/Logging.h"
#include "qavren/qir/Tensor.h"

namespace qavren::compiler {
namespace {

using BufferType = dla::MemoryMap::BufferType;
using MemoryType = dla::MemoryMap::MemoryType;

qir::DataType OrSame(qir::DataType rawDataType, qir::DataType dataType) {
    return rawDataType == qir::DataType::Invalid ? dataType : rawDataType;
}

BufferType BufferTypeOf(TensorCategory category) {
    switch (category) {
        case TensorCategory::Input:
            return BufferType::Input;
        case TensorCategory::Output:
            return BufferType::Output;
        case TensorCategory::Static:
            return BufferType::Static;
        case TensorCategory::Temporary:
            break;
    }
    return BufferType::Temporary;
}

}  // namespace

Activation::Activation(TensorCategory category, uint64_t size, const qir::Dimensions& dims,
                       qir::DataType dataType, qir::DataType rawDataType,
                       const dla::TensorInfoPitch& pitch)
    : category(category),
      dataType(dataType),
      rawDataType(OrSame(rawDataType, dataType)),
      size(size),
      dims(dims),
      pitch(pitch) {}

Activation::Activation(TensorCategory category, uint64_t size, const qir::BasicShape& shape,
                       qir::DataType rawDataType, const dla::TensorInfoPitch& pitch)
    : Activation(category, size, shape.GetDimensions(), shape.GetDataType(), rawDataType, pitch) {}

Static::Static(uint64_t size, const qir::BasicShape& shape, const void* context, Filler filler)
    : Activation(TensorCategory::Static, size, shape, shape.GetDataType(), {}),
      context(context),
      filler(std::move(filler)) {}

TensorRecord::TensorTrait::TensorTrait(const qir::Tensor& tensor)
    : id(tensor.GetId()),
      shape(&tensor.GetShape()),
      category(tensor.GetKind() == qir::Tensor::Kind::Input ? TensorCategory::Input
               : tensor.IsOutput()                          ? TensorCategory::Output
                                                            : TensorCategory::Temporary) {}

void TensorRecord::Add(const TensorTrait& trait, uint64_t size, qir::DataType rawDataType,
                       const dla::TensorInfoPitch& pitch) {
    if (mActivations.contains(trait.id)) {
        return;
    }
    if (trait.shape->GetDimensions().IsDynamic()) {
        size = 0;
    }
    mOrder.push_back(trait.id);
    mActivations.emplace(trait.id, std::make_unique<Activation>(trait.category, size, *trait.shape,
                                                                rawDataType, pitch));
}

void TensorRecord::Add(uint64_t id, std::unique_ptr<Activation>& activation) {
    if (mActivations.try_emplace(id, std::move(activation)).second) {
        mOrder.push_back(id);
    }
}

void TensorRecord::AddStaticImpl(const TensorTrait& trait, const void* context,
                                 Static::Filler filler, uint64_t size) {
    if (mActivations.contains(trait.id)) {
        return;
    }
    mOrder.push_back(trait.id);
    mActivations.emplace(trait.id,
                         std::make_unique<Static>(size, *trait.shape, context, std::move(filler)));
}

const Activation* TensorRecord::Get(uint64_t id) const {
    const auto found = mActivations.find(id);
    return found == mActivations.end() ? nullptr : found->second.get();
}

std::unordered_map<uint64_t, const Static*> TensorRecord::GetStaticTensors() const {
    std::unordered_map<uint64_t, const Static*> statics;
    for (const auto& [id, activation] : mActivations) {
        if (activation->category == TensorCategory::Static) {
            statics.emplace(id, static_cast<const Static*>(activation.get()));
        }
    }
    return statics;
}

void TensorRecord::RewriteFp16To32() {
    for (auto& [id, activation] : mActivations) {
        const bool frontend = activation->category == TensorCategory::Input ||
                              activation->category == TensorCategory::Output;
        if (frontend && activation->dataType == qir::DataType::Float16) {
            activation->dataType = qir::DataType::Float32;
        }
    }
}

namespace {

uint32_t SequenceOf(uint64_t key) {
    return static_cast<uint32_t>(key >> 32);
}

uint32_t IndexOf(uint64_t key) {
    return static_cast<uint32_t>(key);
}

}  // namespace

void CommandOrder::AddSequence() {
    mReach.emplace_back();
}

void CommandOrder::Add(uint64_t key) {
    QAVREN_CHECK_LT(SequenceOf(key), mReach.size());
    // A new command reaches nothing yet, and whatever reaches the commands before it in its
    // sequence reaches it.
    std::vector<ReachList>& commands = mReach[SequenceOf(key)];
    if (commands.size() <= IndexOf(key)) {
        commands.resize(size_t{IndexOf(key)} + 1);
    }
}

bool CommandOrder::Exists(uint64_t key) const {
    return SequenceOf(key) < mReach.size() && IndexOf(key) < mReach[SequenceOf(key)].size();
}

const CommandOrder::ReachList& CommandOrder::ReachOf(uint64_t key) const {
    return mReach[SequenceOf(key)][IndexOf(key)];
}

bool CommandOrder::IsReachable(uint64_t a, uint64_t b) const {
    if (a == b) {
        return true;
    }
    if (!Exists(a) || !Exists(b)) {
        return false;
    }
    if (SequenceOf(a) == SequenceOf(b)) {
        return IndexOf(a) < IndexOf(b);
    }
    const ReachList& reach = ReachOf(a);
    const auto found = std::lower_bound(
        reach.begin(), reach.end(), SequenceOf(b),
        [](const Reach& entry, uint32_t sequence) { return entry.sequence < sequence; });
    return found != reach.end() && found->sequence == SequenceOf(b) && found->index <= IndexOf(b);
}

bool CommandOrder::Lower(ReachList& own, uint32_t ownSequence, const ReachList& reach) {
    bool lowered = false;
    ReachList merged;
    merged.reserve(own.size() + reach.size());
    auto mine = own.begin();
    for (const Reach& entry : reach) {
        while (mine != own.end() && mine->sequence < entry.sequence) {
            merged.push_back(*mine++);
        }
        if (entry.sequence == ownSequence) {
            // The command's own sequence follows it anyway.
            continue;
        }
        if (mine != own.end() && mine->sequence == entry.sequence) {
            lowered = lowered || entry.index < mine->index;
            merged.push_back({entry.sequence, std::min(entry.index, mine->index)});
            ++mine;
        } else {
            lowered = true;
            merged.push_back(entry);
        }
    }
    merged.insert(merged.end(), mine, own.end());
    if (lowered) {
        own = std::move(merged);
    }
    return lowered;
}

bool CommandOrder::Order(uint64_t a, uint64_t b) {
    Add(a);
    Add(b);
    if (IsReachable(a, b)) {
        return true;
    }
    if (IsReachable(b, a)) {
        QAVREN_LOG(FATAL) << "Order() lead to cycle.";
    }
    // Everything that reaches a now reaches b and what b reaches. In each sequence the commands
    // that reach a are a prefix, and an earlier command reaches at least what a later one does,
    // so lowering walks back from the end of the prefix until a command already reaches it all.
    ReachList reach = ReachOf(b);
    const auto place = std::lower_bound(
        reach.begin(), reach.end(), SequenceOf(b),
        [](const Reach& entry, uint32_t sequence) { return entry.sequence < sequence; });
    reach.insert(place, {SequenceOf(b), IndexOf(b)});
    const auto lowerPrefix = [&](uint32_t sequence, uint32_t end) {
        for (uint32_t index = end; index-- > 0;) {
            if (!Lower(mReach[sequence][index], sequence, reach)) {
                break;
            }
        }
    };
    for (uint32_t sequence = 0; sequence < mReach.size(); ++sequence) {
        if (sequence == SequenceOf(a)) {
            lowerPrefix(sequence, IndexOf(a) + 1);
            continue;
        }
        // The commands of the sequence that reach a, found by bisection.
        uint32_t begin = 0;
        auto end = static_cast<uint32_t>(mReach[sequence].size());
        while (begin < end) {
            const uint32_t middle = begin + (end - begin) / 2;
            if (IsReachable(AccessRecord::MakeKey(sequence, middle), a)) {
                begin = middle + 1;
            } else {
                end = middle;
            }
        }
        lowerPrefix(sequence, begin);
    }
    return true;
}

uint32_t AccessRecord::AddSequence() {
    mSequences.emplace_back();
    mOrder.AddSequence();
    return static_cast<uint32_t>(mSequences.size() - 1);
}

AccessRecord::CommandAccess& AccessRecord::AddCommand(uint32_t sequence) {
    QAVREN_CHECK_LT(sequence, mSequences.size());
    std::vector<CommandAccess>& commands = mSequences[sequence];
    const auto index = static_cast<uint32_t>(commands.size());
    mOrder.Add(MakeKey(sequence, index));
    CommandAccess& command = commands.emplace_back();
    command.key = MakeKey(sequence, index);
    return command;
}

bool AccessRecord::Order(uint32_t sequence1, uint32_t command1, uint32_t sequence2,
                         uint32_t command2) {
    return mOrder.Order(MakeKey(sequence1, command1), MakeKey(sequence2, command2));
}

std::ostream& operator<<(std::ostream& out, const MemoryHintTable& hints) {
    for (const auto& [id, hint] : hints) {
        out << id << " : {AddrGroup : "
            << (hint.addrGroup ? hint.addrGroup->to_string() : std::string("None"))
            << ", MemType : ";
        if (!hint.memType) {
            out << "None";
        } else if (static_cast<size_t>(*hint.memType) < dla::MemoryMap::kMemoryTypeStrings.size()) {
            out << dla::MemoryMap::kMemoryTypeStrings[static_cast<size_t>(*hint.memType)];
        }
        out << ", Offset : " << (hint.offset ? fmt::format("{:x}", *hint.offset) : "None")
            << ", Size : " << (hint.size ? std::to_string(*hint.size) : "None") << '\n';
    }
    return out;
}

std::unique_ptr<dla::MemoryMap> BufferMappingStrategy::Map() const {
    auto [objects, buffers] = MapImpl();
    auto map = std::make_unique<dla::MemoryMap>();
    map->Organize(objects, buffers);
    return map;
}

void BufferMappingStrategy::MapASingleDRAMBufferFor(const Predicate& accept, ObjectMap& objects,
                                                    BufferList& buffers) const {
    for (const auto& [id, activation] : *tensors) {
        if (!accept(id, *activation)) {
            continue;
        }
        const auto bufferId = static_cast<uint32_t>(buffers.size());
        const bool added =
            objects
                .try_emplace(id, activation->size, activation->dims, activation->dataType,
                             activation->rawDataType, activation->pitch, bufferId, 0)
                .second;
        if (added) {
            buffers.emplace_back(bufferId, activation->size, BufferTypeOf(activation->category),
                                 MemoryType::DRAM,
                                 dla::AddressSpaceGroupId{dla::AddressSpaceGroupId::UNIVERSAL},
                                 true, dla::MemoryMap::kNoHandle);
        }
    }
}

MemoryAffinityTable BufferMappingStrategy::ToMemoryAffinityTable(const MemoryHintTable* hints) {
    MemoryAffinityTable affinities;
    if (hints != nullptr) {
        for (const auto& [id, hint] : *hints) {
            if (hint.memType) {
                affinities.emplace(id, *hint.memType);
            }
        }
    }
    return affinities;
}

MemoryHintTable BufferMappingStrategy::ToMemoryHintTable(const MemoryAffinityTable* affinities) {
    MemoryHintTable hints;
    if (affinities != nullptr) {
        for (const auto& [id, memoryType] : *affinities) {
            hints.emplace(id, MemoryHint{.memType = memoryType});
        }
    }
    return hints;
}

}  // namespace qavren::compiler
