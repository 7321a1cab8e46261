#pragma once

// Where the accelerator permutes axes: while loading an operand, in its transpose engine, or
// while storing a result. The table says which of the three places take part in each
// permutation that the hardware runs.

#include <cstdint>
#include <unordered_map>

#include "qavren/common/ArrayRef.h"

namespace qavren::qir {
class TransposeLayer;
}

namespace qavren::krix {

class TransposeEngineHelper {
public:
    /// The places of one permutation, as bits.
    enum Flags : uint8_t {
        None = 0,
        TransOnStore = 1 << 0,
        TransOnTnps = 1 << 1,
        TransOnLoad = 1 << 2,
    };

    /// Permutation index to places.
    using Table = std::unordered_map<uint32_t, uint8_t>;

    /// The process-wide table, built once on first use; thread-safe.
    static const Table& Get();

    /// The entries as decimal digits: (1, 2, 0) is 120, (0, 3, 1, 2) is 312. The permutation has
    /// one to four entries of one digit each.
    static uint32_t GetPermIndex(ArrayRef<uint32_t> permutation);

    /// Whether the table holds the permutation.
    static bool IsValid(ArrayRef<uint32_t> permutation);

    /// The places of a permutation that the table holds; fatal for any other.
    static uint8_t Query(ArrayRef<uint32_t> permutation);

    static bool HasTransOnStore(ArrayRef<uint32_t> permutation);
    static bool HasTransOnTnps(ArrayRef<uint32_t> permutation);
    static bool HasTransOnLoad(ArrayRef<uint32_t> permutation);
    static bool HasTransOnStore(const qir::TransposeLayer& transpose);
    static bool HasTransOnTnps(const qir::TransposeLayer& transpose);
    static bool HasTransOnLoad(const qir::TransposeLayer& transpose);

    /// Whether the hardware runs the layer's permutation: any rearrangement of one to four axes.
    /// The legalizer turns a four-axis one that moves the batch into ones that the table holds.
    static bool CanSupport(const qir::TransposeLayer& transpose);
    static bool CanSupport(ArrayRef<uint32_t> permutation);

    /// The other place that a transposition done in one place alone can take: store for load
    /// and load for store; None for anything else.
    static uint8_t Permutable(uint8_t flags);

private:
    static Table Build();
};

}  // namespace qavren::krix
