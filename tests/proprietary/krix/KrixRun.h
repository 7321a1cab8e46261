#pragma once

// Compiling C-interface models for the accelerator and running them on the functional model:
// what the end-to-end tests of the KRIX target share.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "qavren/Qavren.h"
#include "qavren/adapter/PreparedModel.h"
#include "qavren/dla/CompiledNetwork.h"
#include "qavren/qir/Shape.h"
#include "tests/support/ReferenceEvaluator.h"

namespace qavren::test {

/// The bytes of an array as its type stores them: codes of any width of a quantised type, or
/// half or single precision.
std::vector<uint8_t> BytesOf(const testing::Array& array, const qir::Shape& shape);

/// The real values of bytes of `shape`.
std::vector<double> ValuesOf(const std::vector<uint8_t>& bytes, const qir::Shape& shape);

/// The accelerator's device of the C interface.
const QavrenDevice* KrixDevice();

/// A finished compilation of a model, with the log of its compile.
struct Compilation {
    /// For every device, or for the accelerator's alone.
    explicit Compilation(QavrenModel* model, const char* options = "--show-exec-plan",
                         bool acceleratorOnly = false);
    explicit Compilation(QavrenCompilation* restored) : handle(restored), result(0) {}
    ~Compilation() { QavrenCompilation_free(handle); }
    Compilation(const Compilation&) = delete;
    Compilation& operator=(const Compilation&) = delete;

    adapter::PreparedModel& Prepared() const {
        return *reinterpret_cast<adapter::PreparedModel*>(handle);
    }

    std::string Blob() const;

    QavrenCompilation* handle = nullptr;
    int result = -1;
    std::string log;
};

/// The KRIX results of a compiled network, also those a ZOVSys group holds.
std::vector<dla::CompiledResult*> KrixResults(const dla::CompiledNetwork& network);

/// Every byte of the prepared network's device buffers but its constants and commands set to
/// 0xFF, a NaN in half precision, so that a read of what no command wrote shows. The buffers
/// filled.
std::vector<std::span<const uint8_t>> PoisonDeviceMemory(const Compilation& compilation);

/// Runs the compilation once on its inputs, in order, and checks that nothing outside the
/// output's bytes of the caller's buffer is written. With `poisoned`, the device memory is
/// filled with 0xFF once the run is prepared, and the number of buffers filled is left there.
/// Empty when the run fails.
std::vector<uint8_t> RunOnce(const Compilation& compilation,
                             const std::vector<std::vector<uint8_t>>& inputs, size_t outputSize,
                             size_t* poisoned = nullptr);

/// Whether every command of every KRIX step passes the command verifier and the cross-command
/// checks; the number of KRIX steps.
size_t VerifyCommands(const Compilation& compilation);

}  // namespace qavren::test
