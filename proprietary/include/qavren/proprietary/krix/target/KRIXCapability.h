#pragma once

// The data types that each layer kind takes on each KRIX version: what the hardware computes and
// the planner is offered. Which layers of a kind the accelerator cannot compute is for the
// verifier's rules of the kind to say.

#include <array>
#include <cstdint>

#include "qavren/compiler/TargetCapability.h"
#include "qavren/qir/Layer.h"
#include "qavren/target/TargetId.h"

namespace qavren::krix::V1_X {

/// One mask of capability type bits per layer kind, indexed by kind.
inline constexpr size_t kNumLayerKinds = 133;
using CapabilityTable = std::array<uint64_t, kNumLayerKinds>;

/// The masks of the architecture tables: the kinds' type sets on 1.5 and from 1.7 on, with and
/// without Float16.
inline constexpr uint64_t kMask15 = 0x80802080;  ///< SymInt8, SymInt16, AsymUInt8, Float16.
inline constexpr uint64_t kMask17 = 0x808020C0;  ///< kMask15 and AsymInt8.
inline constexpr uint64_t kQuantMask15 = 0x802080;
inline constexpr uint64_t kQuantMask17 = 0x8020C0;

/// What the hardware of a version computes, by kind. Fatal "unsupported target" for a kind
/// outside 201 to 204.
const CapabilityTable& GetArchitectureTable(compiler::TargetId::Kind kind);

namespace KRIXTargetCapability_1_5 {
extern const CapabilityTable kKRIX_1_5LayerAttrTable;
}
namespace KRIXTargetCapability_1_7 {
extern const CapabilityTable kKRIX_1_7LayerAttrTable;
}
namespace KRIXTargetCapability_2_0 {
extern const CapabilityTable kKRIX_2_0LayerAttrTable;
}
namespace KRIXTargetCapability_2_1 {
extern const CapabilityTable kKRIX_2_1LayerAttrTable;
}

/// Whether `kind` is one of the versions 201 to 204.
constexpr bool IsKRIX1xKind(compiler::TargetId::Kind kind) {
    return kind >= compiler::TargetId::KRIX_1_5 && kind <= compiler::TargetId::KRIX_2_1;
}

/// The capability record of a version: its title, its kind and the table the planner reads.
/// Fatal "unsupported target" for a kind outside 201 to 204.
compiler::TargetCapability GetKRIXTargetCapability(compiler::TargetId::Kind kind);

}  // namespace qavren::krix::V1_X
