// Restoring a stored compilation from arbitrary bytes, and running what restores: the restored
// compilation as it stands, then a fresh compilation of the restored model.

#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qavren::fuzz::QuietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QavrenModel* model = nullptr;
    QavrenCompilation* restored = nullptr;
    if (QavrenModel_restoreFromCompiledNetwork(&model, &restored, data, size) != QAVREN_SUCCESS) {
        return 0;
    }
    qavren::fuzz::Run(restored, size == 0 ? 0 : data[0]);
    QavrenCompilation_free(restored);

    QavrenCompilation* compilation = nullptr;
    if (QavrenCompilation_create(model, &compilation) == QAVREN_SUCCESS &&
        QavrenCompilation_finish(compilation) == QAVREN_SUCCESS) {
        qavren::fuzz::Run(compilation, size == 0 ? 0 : data[size - 1]);
    }
    QavrenCompilation_free(compilation);
    QavrenModel_free(model);
    return 0;
}
