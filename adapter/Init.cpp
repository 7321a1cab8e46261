// What runs when the library is loaded.

#include "qavren/adapter/Utils.h"
#include "qavren/compiler/TargetRegistry.h"
#include "qavren/runtime/Initialize.h"

namespace {

/// Registers the compiler targets and the run-time devices, then reads the debug mask.
[[gnu::constructor]] void __Init__() {
    qavren::compiler::Initialize();
    qavren::runtime::Initialize();
    qavren::adapter::InitDebugMask();
}

}  // namespace
