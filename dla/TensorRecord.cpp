#include "qavren/dla/TensorRecord.h"

#include <fmt/format.h>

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

uint32_t AccessRecord::AddSequence() {
    mSequences.emplace_back();
    return static_cast<uint32_t>(mSequences.size() - 1);
}

AccessRecord::CommandAccess& AccessRecord::AddCommand(uint32_t sequence) {
    QAVREN_CHECK_LT(sequence, mSequences.size());
    std::vector<CommandAccess>& commands = mSequences[sequence];
    const auto index = static_cast<uint32_t>(commands.size());
    mOrder.Add(MakeKey(sequence, index));
    if (index >= 1) {
        mOrder.Order(MakeKey(sequence, index - 1), MakeKey(sequence, index));
    }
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
