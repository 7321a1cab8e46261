#pragma once

// What the fuzz targets share: a quiet log and the compile-and-run path of the C interface.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "qavren/Qavren.h"

namespace qavren::fuzz {

/// The largest buffer that a target binds to one input or output; a network that asks for more
/// is compiled but not run.
inline constexpr size_t kMaxBindingBytes = size_t{64} << 20;

/// Silences the library's log unless ANDROID_LOG_TAGS already chooses what to show: a finding's
/// cause is then read by running its input again with, say, ANDROID_LOG_TAGS=qavren:v.
inline void QuietLog() {
    setenv("ANDROID_LOG_TAGS", "*:s", 0);
}

/// Binds every input and output of a finished compilation to a buffer of the padded size that the
/// compilation answers, and computes; each call's result is only observed, never required.
inline void Run(QavrenCompilation* compilation, uint8_t fill) {
    QavrenExecution* execution = nullptr;
    if (QavrenExecution_create(compilation, &execution) != QAVREN_SUCCESS) {
        return;
    }
    std::vector<std::vector<uint8_t>> buffers;
    for (int32_t index = 0;; ++index) {
        size_t size = 0;
        if (QavrenCompilation_getInputPaddedSize(compilation, index, &size) != QAVREN_SUCCESS ||
            size > kMaxBindingBytes) {
            break;
        }
        std::vector<uint8_t>& buffer = buffers.emplace_back(size, fill);
        QavrenExecution_setInput(execution, index, nullptr, buffer.data(), buffer.size());
    }
    for (int32_t index = 0;; ++index) {
        size_t size = 0;
        if (QavrenCompilation_getOutputPaddedSize(compilation, index, &size) != QAVREN_SUCCESS ||
            size > kMaxBindingBytes) {
            break;
        }
        std::vector<uint8_t>& buffer = buffers.emplace_back(size);
        QavrenExecution_setOutput(execution, index, nullptr, buffer.data(), buffer.size());
    }
    if (QavrenExecution_compute(execution) == QAVREN_SUCCESS) {
        uint32_t rank = 0;
        if (QavrenExecution_getOutputOperandRank(execution, 0, &rank) == QAVREN_SUCCESS &&
            rank <= 16) {
            std::vector<uint32_t> dimensions(rank);
            QavrenExecution_getOutputOperandDimensions(execution, 0, dimensions.data());
        }
    }
    QavrenExecution_free(execution);
}

/// A finished model of out = a + b over vectors of four floats; null when a call fails. The
/// caller frees it.
inline QavrenModel* BuildAdditionModel() {
    static const uint32_t kExtents[] = {4};
    static const int32_t kNoActivation = QAVREN_FUSED_NONE;
    const QavrenOperandType vector{
        .type = QAVREN_TENSOR_FLOAT32, .dimensionCount = 1, .dimensions = kExtents};
    const QavrenOperandType scalar{.type = QAVREN_INT32};
    const uint32_t inputs[] = {0, 1, 2};
    const uint32_t outputs[] = {3};
    QavrenModel* model = nullptr;
    if (QavrenModel_create(&model) != QAVREN_SUCCESS) {
        return nullptr;
    }
    const bool built =
        QavrenModel_addOperand(model, &vector) == QAVREN_SUCCESS &&
        QavrenModel_addOperand(model, &vector) == QAVREN_SUCCESS &&
        QavrenModel_addOperand(model, &scalar) == QAVREN_SUCCESS &&
        QavrenModel_addOperand(model, &vector) == QAVREN_SUCCESS &&
        QavrenModel_setOperandValue(model, 2, &kNoActivation, sizeof(kNoActivation)) ==
            QAVREN_SUCCESS &&
        QavrenModel_addOperation(model, QAVREN_ADD, 3, inputs, 1, outputs) == QAVREN_SUCCESS &&
        QavrenModel_identifyInputsAndOutputs(model, 2, inputs, 1, outputs) == QAVREN_SUCCESS &&
        QavrenModel_finish(model) == QAVREN_SUCCESS;
    if (!built) {
        QavrenModel_free(model);
        return nullptr;
    }
    return model;
}

}  // namespace qavren::fuzz
