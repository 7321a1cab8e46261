#pragma once

#include <memory>

#include "qavren/platform/Zovsys.h"

namespace qavren::platforms::zovsys {

struct DriverEngineDeleter {
    void operator()(IZovsysEngine* engine) const { IZovsysEngine::deleteInstance(engine); }
};

/// An engine of the driver library, deleted with its owner. Every memory object that it made
/// must be freed before.
using DriverEngine = std::unique_ptr<IZovsysEngine, DriverEngineDeleter>;

/// Null when the library makes no engine of that name; the callers then fail every allocation.
inline DriverEngine CreateDriverEngine(const char* name) {
    return DriverEngine(IZovsysEngine::createInstance(name));
}

}  // namespace qavren::platforms::zovsys
