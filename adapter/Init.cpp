// What runs when the library is loaded.

#include "qavren/adapter/Utils.h"
#include "qavren/compiler/TargetRegistry.h"
#include "qavren/interpreter/Interpreter.h"
#include "qavren/runtime/Initialize.h"

namespace {

/// Registers the compile targets and the run-time devices, makes the interpreter constant
/// folding's evaluator, then reads the debug mask.
[[gnu::constructor]] void __Init__() {
    qavren::compiler::Initialize();
    qavren::interpreter::Initialize();
    qavren::runtime::Initialize();
    qavren::adapter::InitDebugMask();
}

}  // namespace
