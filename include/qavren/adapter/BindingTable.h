#pragma once

// The inputs and outputs that one execution has bound. The runtime forgets its bindings after
// every inference, and several executions of one compilation share one runtime executor, so each
// execution keeps its own table and hands it to the runtime before every run.

#include <cstdint>
#include <optional>
#include <vector>

namespace qavren {
class Environment;
class Executor;
}  // namespace qavren

namespace qavren::adapter {

class BindingTable {
public:
    enum class Side { kInput, kOutput };

    /// One bound slot: caller memory, or memory of a pool that the execution mapped.
    struct Binding {
        void* data = nullptr;
        uint64_t length = 0;
        bool fromPool = false;
        /// Set when the pool was released: the slot must be bound again before a run.
        bool released = false;
        /// NeededBytes of an output, taken when it was bound: the network does not change.
        std::optional<uint64_t> needed;
    };

    /// The bytes that a caller's buffer must hold for the slot: the tensor's size, or its padded
    /// size when that side's conversion is suppressed. None for a slot of dynamic shape, which
    /// the runtime checks once the shape is known, and for a slot that is not in the entry graph.
    static std::optional<uint64_t> NeededBytes(const Environment& environment, Side side,
                                               uint32_t index);

    /// Whether the entry graph has the slot at all.
    static bool HasSlot(const Environment& environment, Side side, uint32_t index);

    /// Replaces the slot's binding to memory for the environment's network.
    void Bind(const Environment& environment, Side side, uint32_t index, void* data,
              uint64_t length, bool fromPool);

    /// Marks every binding into a pool as released.
    void ReleasePoolBindings();

    /// Whether a run may start: every slot that the entry graph uses is bound, to memory that is
    /// still mapped (QAVREN_INVALID_ARGUMENT otherwise), and every output of static shape is long
    /// enough (QAVREN_OUTPUT_BUFFER_TOO_SMALL otherwise). Writes an ERROR record on refusal.
    int CheckComplete(const Environment& environment) const;

    /// Binds every slot in the runtime executor's fresh entry frame; false when the runtime
    /// refuses one, with its frame dropped again.
    bool HandTo(Executor& executor) const;

private:
    std::vector<std::optional<Binding>>& SideOf(Side side) {
        return side == Side::kInput ? mInputs : mOutputs;
    }

    std::vector<std::optional<Binding>> mInputs;
    std::vector<std::optional<Binding>> mOutputs;
};

}  // namespace qavren::adapter
