#pragma once

#include <cstdint>
#include <iosfwd>

#include "qavren/target/TargetId.h"

namespace qavren::qir {
class DataType;
class Layer;
}  // namespace qavren::qir

namespace qavren::compiler {

/// The element data types that each layer kind accepts on one target, as one mask of type bits
/// per kind. The table is static data of the target and is not owned.
struct TargetCapability {
    const char* name = "Empty Table";
    TargetId target;
    /// One mask per layer kind, indexed by kind; null for a target without a table.
    const uint64_t* opTable = nullptr;

    /// Whether the table lets the layer's kind take the data type: false without a table, for a
    /// kind beyond the table and for a type that has no bit (qavren/compiler/plan/OpCapability.h).
    bool CanSupportedQirType(const qir::Layer& layer, const qir::DataType& type) const;
};

/// The table as a boxed text: its name, then every kind with a mask and the types of its bits.
std::ostream& operator<<(std::ostream& out, const TargetCapability& capability);

}  // namespace qavren::compiler
