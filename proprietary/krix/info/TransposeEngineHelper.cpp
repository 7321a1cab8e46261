#include "qavren/proprietary/krix/info/TransposeEngineHelper.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "qavren/common/Logging.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix {
namespace {

constexpr uint8_t kStore = TransposeEngineHelper::TransOnStore;
constexpr uint8_t kTnps = TransposeEngineHelper::TransOnTnps;
constexpr uint8_t kLoad = TransposeEngineHelper::TransOnLoad;

struct Entry {
    uint32_t index;
    uint8_t flags;
};

// Loading and storing exchange the two outer moving axes, the engine the two inner ones; a
// four-axis permutation keeps the batch in place.
constexpr Entry kEntries[] = {
    {0, 0},                         // (0)
    {1, 0},                         // (0, 1)
    {10, kTnps},                    // (1, 0)
    {12, 0},                        // (0, 1, 2)
    {21, kTnps},                    // (0, 2, 1)
    {102, kLoad},                   // (1, 0, 2)
    {120, kTnps | kLoad},           // (1, 2, 0)
    {201, kStore | kTnps},          // (2, 0, 1)
    {210, kStore | kTnps | kLoad},  // (2, 1, 0)
    {123, 0},                       // (0, 1, 2, 3)
    {132, kTnps},                   // (0, 1, 3, 2)
    {213, kLoad},                   // (0, 2, 1, 3)
    {231, kTnps | kLoad},           // (0, 2, 3, 1)
    {312, kStore | kTnps},          // (0, 3, 1, 2)
    {321, kStore | kTnps | kLoad},  // (0, 3, 2, 1)
};

/// The permutation of a Transpose layer: its constant second operand.
ArrayRef<uint32_t> PermutationOf(const qir::TransposeLayer& transpose) {
    return qir::cast<qir::Constant>(transpose.GetOperand(1))->GetData<uint32_t>();
}

bool IsRearrangement(ArrayRef<uint32_t> permutation) {
    std::array<bool, 4> seen{};
    for (const uint32_t axis : permutation) {
        if (axis >= permutation.size() || seen[axis]) {
            return false;
        }
        seen[axis] = true;
    }
    return true;
}

}  // namespace

TransposeEngineHelper::Table TransposeEngineHelper::Build() {
    static Table table = [] {
        Table entries;
        entries.max_load_factor(1.0f);
        for (const Entry& entry : kEntries) {
            entries.emplace(entry.index, entry.flags);
        }
        return entries;
    }();
    return table;
}

const TransposeEngineHelper::Table& TransposeEngineHelper::Get() {
    static std::once_flag once;
    static const Table* table = nullptr;
    std::call_once(once, [] { table = new Table(Build()); });
    return *table;
}

uint32_t TransposeEngineHelper::GetPermIndex(ArrayRef<uint32_t> permutation) {
    uint32_t index = 0;
    for (const uint32_t axis : permutation) {
        index = index * 10 + axis;
    }
    return index;
}

bool TransposeEngineHelper::IsValid(ArrayRef<uint32_t> permutation) {
    return Get().contains(GetPermIndex(permutation));
}

uint8_t TransposeEngineHelper::Query(ArrayRef<uint32_t> permutation) {
    const auto entry = Get().find(GetPermIndex(permutation));
    QAVREN_CHECK(entry != Get().end())
        << ": no transposition takes the permutation " << GetPermIndex(permutation);
    return entry->second;
}

bool TransposeEngineHelper::HasTransOnStore(ArrayRef<uint32_t> permutation) {
    return (Query(permutation) & TransOnStore) != 0;
}

bool TransposeEngineHelper::HasTransOnTnps(ArrayRef<uint32_t> permutation) {
    return (Query(permutation) & TransOnTnps) != 0;
}

bool TransposeEngineHelper::HasTransOnLoad(ArrayRef<uint32_t> permutation) {
    return (Query(permutation) & TransOnLoad) != 0;
}

bool TransposeEngineHelper::HasTransOnStore(const qir::TransposeLayer& transpose) {
    return HasTransOnStore(PermutationOf(transpose));
}

bool TransposeEngineHelper::HasTransOnTnps(const qir::TransposeLayer& transpose) {
    return HasTransOnTnps(PermutationOf(transpose));
}

bool TransposeEngineHelper::HasTransOnLoad(const qir::TransposeLayer& transpose) {
    return HasTransOnLoad(PermutationOf(transpose));
}

bool TransposeEngineHelper::CanSupport(ArrayRef<uint32_t> permutation) {
    if (permutation.empty() || permutation.size() > 4) {
        return false;
    }
    // Every rearrangement outside the table moves the batch of four axes, which the legalizer
    // moves into the plane first; what is no rearrangement is no permutation, whatever its
    // index.
    return IsRearrangement(permutation);
}

bool TransposeEngineHelper::CanSupport(const qir::TransposeLayer& transpose) {
    return CanSupport(PermutationOf(transpose));
}

uint8_t TransposeEngineHelper::Permutable(uint8_t flags) {
    if (flags == TransOnStore) {
        return TransOnLoad;
    }
    if (flags == TransOnLoad) {
        return TransOnStore;
    }
    return None;
}

}  // namespace qavren::krix
