// Compile option words over a fixed model: each line of the input goes to one call of
// QavrenCompilation_setOptimizationString, then the compilation is finished, which parses the
// words, and run when it finishes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzSupport.h"

namespace {

QavrenModel* gModel = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qavren::fuzz::QuietLog();
    gModel = qavren::fuzz::BuildAdditionModel();
    return gModel == nullptr ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QavrenCompilation* compilation = nullptr;
    if (QavrenCompilation_create(gModel, &compilation) != QAVREN_SUCCESS) {
        return 0;
    }
    std::string_view text(reinterpret_cast<const char*>(data), size);
    while (!text.empty()) {
        const size_t end = text.find('\n');
        // The interface takes C strings: a NUL ends the line early, as it would for a caller.
        const std::string line(text.substr(0, end));
        QavrenCompilation_setOptimizationString(compilation, line.c_str());
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    if (QavrenCompilation_finish(compilation) == QAVREN_SUCCESS) {
        qavren::fuzz::Run(compilation, 1);
    }
    QavrenCompilation_free(compilation);
    return 0;
}
