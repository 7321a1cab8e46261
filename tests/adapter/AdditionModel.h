#pragma once

// The model that the C interface's tests compile: out = a + b over float32 tensors.

#include <cstdint>
#include <vector>

#include "qavren/Qavren.h"

namespace qavren::test {

/// An unfinished model out = a + b over float32 tensors of the given extents, operands a, b, the
/// fused activation and out; the caller finishes and frees it.
inline QavrenModel* BuildAdditionModel(const std::vector<uint32_t>& dims) {
    QavrenModel* model = nullptr;
    QavrenModel_create(&model);
    const QavrenOperandType tensor = {QAVREN_TENSOR_FLOAT32, static_cast<uint32_t>(dims.size()),
                                      dims.data(), 0.0F, 0};
    const QavrenOperandType scalar = {QAVREN_INT32, 0, nullptr, 0.0F, 0};
    QavrenModel_addOperand(model, &tensor);
    QavrenModel_addOperand(model, &tensor);
    QavrenModel_addOperand(model, &scalar);
    QavrenModel_addOperand(model, &tensor);
    const int32_t none = QAVREN_FUSED_NONE;
    QavrenModel_setOperandValue(model, 2, &none, sizeof(none));
    const uint32_t inputs[] = {0, 1, 2};
    const uint32_t outputs[] = {3};
    QavrenModel_addOperation(model, QAVREN_ADD, 3, inputs, 1, outputs);
    QavrenModel_identifyInputsAndOutputs(model, 2, inputs, 1, outputs);
    return model;
}

/// The same over [batch, 1, 1, elements].
inline QavrenModel* BuildAdditionModel(uint32_t batch, uint32_t elements) {
    return BuildAdditionModel({batch, 1, 1, elements});
}

}  // namespace qavren::test
