#pragma once

namespace qavren::runtime {

/// Registers the devices of every kind that has one. Called once, when the library loads.
void Initialize();

}  // namespace qavren::runtime
