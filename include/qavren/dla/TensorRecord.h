#pragma once

// What a backend says about the memory its code touches, before any address is chosen: the
// tensors it needs memory for, the commands that read and write them with the order between the
// commands, and per-tensor placement hints. A buffer-mapping strategy turns them into a memory map.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qavren/dla/MemoryMap.h"
#include "qavren/qir/Dimensions.h"
#include "qavren/qir/Shape.h"

namespace qavren::qir {
class Tensor;
}

namespace qavren::compiler {

enum class TensorCategory : uint8_t {
    Input = 0,
    Output = 1,
    /// Constant data that the compiler supplies; always a Static record.
    Static = 2,
    Temporary = 3,
};

/// One tensor that needs memory.
class Activation {
public:
    /// A raw data type of Invalid means the data type.
    Activation(TensorCategory category, uint64_t size, const qir::Dimensions& dims,
               qir::DataType dataType, qir::DataType rawDataType,
               const dla::TensorInfoPitch& pitch);
    Activation(TensorCategory category, uint64_t size, const qir::BasicShape& shape,
               qir::DataType rawDataType, const dla::TensorInfoPitch& pitch);
    virtual ~Activation() = default;

    TensorCategory category;
    qir::DataType dataType;
    /// The type the bytes are held in.
    qir::DataType rawDataType;
    /// Bytes of storage; 0 for a dynamically shaped tensor.
    uint64_t size;
    qir::Dimensions dims;
    dla::TensorInfoPitch pitch;
};

/// Constant data, written later by its filler into a destination of `size` bytes.
class Static : public Activation {
public:
    using Filler = std::function<void(uint8_t* destination, uint64_t size, const void* context)>;

    Static(uint64_t size, const qir::BasicShape& shape, const void* context, Filler filler);

    /// What the filler reads, usually the layer that owns the constant; may be null.
    const void* context;
    Filler filler;
};

/// The filler that calls `filler` with the context as the layer type it takes.
template <typename Layer, typename F>
Static::Filler wrapAnyContextFiller(F filler) {
    return [filler = std::move(filler)](uint8_t* destination, uint64_t size, const void* context) {
        if constexpr (std::is_invocable_v<F, uint8_t*, uint64_t, const void*>) {
            filler(destination, size, context);
        } else {
            filler(destination, size, static_cast<const Layer*>(context));
        }
    };
}

/// The filler that calls `filler(destination, size)` and ignores the context.
template <typename F>
Static::Filler wrapNullContextFiller(F filler) {
    return [filler = std::move(filler)](uint8_t* destination, uint64_t size, const void*) {
        filler(destination, size);
    };
}

/// The tensors of one compiled result, in the order they were added; an id occurs once and the
/// first entry added for it stays. Movable, not copyable; nothing is ever removed.
class TensorRecord {
public:
    /// What a record needs of an IR tensor; the shape is not owned.
    struct TensorTrait {
        /// Input for an input tensor, Output for an output of its graph, else Temporary.
        explicit TensorTrait(const qir::Tensor& tensor);
        TensorTrait(uint64_t id, const qir::BasicShape* shape, TensorCategory category)
            : id(id), shape(shape), category(category) {}

        uint64_t id;
        const qir::BasicShape* shape;
        TensorCategory category;
    };

    using Map = std::unordered_map<uint64_t, std::unique_ptr<Activation>>;

    /// Walks the entries in insertion order.
    class Iterator {
    public:
        Iterator(const Map& map, std::vector<uint64_t>::const_iterator position)
            : mMap(&map), mPosition(position) {}

        const Map::value_type& operator*() const { return *mMap->find(*mPosition); }
        const Map::value_type* operator->() const { return &**this; }
        Iterator& operator++() {
            ++mPosition;
            return *this;
        }
        bool operator==(const Iterator& other) const { return mPosition == other.mPosition; }

    private:
        const Map* mMap;
        std::vector<uint64_t>::const_iterator mPosition;
    };

    TensorRecord() = default;
    TensorRecord(TensorRecord&&) = default;
    TensorRecord& operator=(TensorRecord&&) = default;

    /// A tensor with a dynamic extent is recorded with size 0.
    void Add(const TensorTrait& trait, uint64_t size, qir::DataType rawDataType,
             const dla::TensorInfoPitch& pitch);
    /// Takes the activation unless the id is present; then the caller keeps it.
    void Add(uint64_t id, std::unique_ptr<Activation>& activation);

    template <typename Layer, typename F>
    void AddStatic(const TensorTrait& trait, const Layer* layer, F filler, uint64_t size) {
        AddStaticImpl(trait, layer, wrapAnyContextFiller<Layer>(std::move(filler)), size);
    }
    /// The size is the physical size of the trait's shape.
    template <typename Layer, typename F>
    void AddStatic(const TensorTrait& trait, const Layer* layer, F filler) {
        AddStatic(trait, layer, std::move(filler), trait.shape->GetPhysicalSize());
    }
    /// A constant that needs no context.
    template <typename F>
    requires std::is_invocable_v<F, uint8_t*, uint64_t>
    void AddStatic(const TensorTrait& trait, F filler, uint64_t size) {
        AddStaticImpl(trait, nullptr, wrapNullContextFiller(std::move(filler)), size);
    }

    /// The activation of the id, or null.
    const Activation* Get(uint64_t id) const;
    std::unordered_map<uint64_t, const Static*> GetStaticTensors() const;

    /// Float16 inputs and outputs become Float32; raw types stay.
    void RewriteFp16To32();

    Iterator begin() const { return {mActivations, mOrder.begin()}; }
    Iterator end() const { return {mActivations, mOrder.end()}; }
    size_t size() const { return mOrder.size(); }

private:
    void AddStaticImpl(const TensorTrait& trait, const void* context, Static::Filler filler,
                       uint64_t size);

    Map mActivations;
    std::vector<uint64_t> mOrder;
};

/// The order between the commands of an access record. The commands of one sequence follow each
/// other, so what a command comes before is, in each other sequence, every command from the
/// first one it reaches on: a command keeps that first index for each sequence it reaches, and
/// the record stays linear in its commands for a few sequences however long they are.
class CommandOrder {
public:
    void AddSequence();
    /// Adds the command, after the commands before it in its sequence, unless it is known. The
    /// sequence must exist.
    void Add(uint64_t key);

    /// Whether command a comes before command b, or is b.
    bool IsReachable(uint64_t a, uint64_t b) const;

    /// Puts a before b, adding either when new. Ordering a pair against the order is fatal.
    bool Order(uint64_t a, uint64_t b);

    /// Calls `visit(a, b)` for each command a and the first command b that it reaches in each
    /// other sequence, by sequence and index. Ordering the same pairs in another order gives the
    /// same reachability across sequences.
    template <typename Visit>
    void ForEachFirstReach(Visit&& visit) const {
        for (uint32_t sequence = 0; sequence < mReach.size(); ++sequence) {
            for (uint32_t index = 0; index < mReach[sequence].size(); ++index) {
                for (const Reach& reach : mReach[sequence][index]) {
                    visit(KeyOf(sequence, index), KeyOf(reach.sequence, reach.index));
                }
            }
        }
    }

private:
    /// The first command that a command reaches in another sequence.
    struct Reach {
        uint32_t sequence;
        uint32_t index;
    };
    /// Ascending by sequence.
    using ReachList = std::vector<Reach>;

    static uint64_t KeyOf(uint32_t sequence, uint32_t index) {
        return (uint64_t{sequence} << 32) | index;
    }
    bool Exists(uint64_t key) const;
    const ReachList& ReachOf(uint64_t key) const;
    /// Lowers the command's first indices to those of `reach`; false when none was lower.
    static bool Lower(ReachList& own, uint32_t ownSequence, const ReachList& reach);

    /// Per sequence, per command.
    std::vector<std::vector<ReachList>> mReach;
};

/// The commands of a compiled result in sequences, what each reads and writes, and the partial
/// order between them. Ordering a command against the order is fatal.
class AccessRecord {
public:
    struct CommandAccess {
        std::vector<uint64_t> reads;
        std::vector<uint64_t> writes;
        /// Sequence index in the high 32 bits, index within the sequence in the low.
        uint64_t key = 0;
    };

    static constexpr uint64_t MakeKey(uint32_t sequence, uint32_t command) {
        return uint64_t{sequence} << 32 | command;
    }

    /// The index of the new, empty sequence.
    uint32_t AddSequence();
    /// Appends a command to the sequence, after its previous command. The sequence must exist.
    CommandAccess& AddCommand(uint32_t sequence);
    CommandAccess& AddFirstSequenceCommand() { return AddCommand(0); }
    /// Either command may be one the sequence does not hold yet.
    bool Order(uint32_t sequence1, uint32_t command1, uint32_t sequence2, uint32_t command2);

    const std::vector<std::vector<CommandAccess>>& GetSequences() const { return mSequences; }
    const CommandOrder& GetOrder() const { return mOrder; }

private:
    std::vector<std::vector<CommandAccess>> mSequences;
    CommandOrder mOrder;
};

/// Where a tensor must be placed; every field is optional.
struct MemoryHint {
    bool operator==(const MemoryHint&) const = default;

    std::optional<dla::AddressSpaceGroupId> addrGroup;
    std::optional<dla::MemoryMap::MemoryType> memType;
    /// A fixed offset inside the buffer.
    std::optional<uint64_t> offset;
    std::optional<uint64_t> size;
};

using MemoryHintTable = std::unordered_map<uint64_t, MemoryHint>;
using MemoryAffinityTable = std::unordered_map<uint64_t, dla::MemoryMap::MemoryType>;

/// One line per entry, in the table's order.
std::ostream& operator<<(std::ostream& out, const MemoryHintTable& hints);

/// The base of the strategies that place the tensors of a record in buffers. None of the records
/// is owned; the hint table may be null.
class BufferMappingStrategy {
public:
    using ObjectMap = std::map<uint64_t, dla::MemoryMap::ObjectInfo>;
    using BufferList = std::vector<dla::MemoryMap::BufferInfo>;
    using Predicate = std::function<bool(uint64_t id, const Activation& activation)>;

    BufferMappingStrategy(const TensorRecord* tensors, const AccessRecord* accesses,
                          const MemoryHintTable* hints)
        : tensors(tensors), accesses(accesses), hints(hints) {}
    virtual ~BufferMappingStrategy() = default;

    /// The memory map of MapImpl's placement.
    std::unique_ptr<dla::MemoryMap> Map() const;

    /// Gives every accepted tensor that the object map lacks a DRAM buffer of its own, numbered
    /// on from the buffer list's length, in record order.
    void MapASingleDRAMBufferFor(const Predicate& accept, ObjectMap& objects,
                                 BufferList& buffers) const;

    static MemoryAffinityTable ToMemoryAffinityTable(const MemoryHintTable* hints);
    static MemoryHintTable ToMemoryHintTable(const MemoryAffinityTable* affinities);

protected:
    virtual std::pair<ObjectMap, BufferList> MapImpl() const = 0;

    const TensorRecord* tensors;
    const AccessRecord* accesses;
    const MemoryHintTable* hints;
};

}  // namespace qavren::compiler
