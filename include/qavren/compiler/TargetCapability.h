#pragma once

#include <cstdint>

#include "qavren/target/TargetId.h"

namespace qavren::compiler {

/// The element data types that each layer kind accepts on one target, as one mask of type bits
/// per kind. The table is static data of the target and is not owned.
struct TargetCapability {
    const char* name = "Empty Table";
    TargetId target;
    /// One mask per layer kind, indexed by kind; null for a target without a table.
    const uint64_t* opTable = nullptr;
};

}  // namespace qavren::compiler
