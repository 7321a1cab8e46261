#include "qavren/compiler/Target.h"

namespace qavren::compiler {

TargetCapability Target::GetTargetCapability() const {
    return TargetCapability{.name = "Empty Table", .target = id, .opTable = nullptr};
}

void Target::DumpCompiledResult(const dla::CompiledResult&, const Device&) const {}

void Target::ShareMemos(TargetMemos&) {}

}  // namespace qavren::compiler
