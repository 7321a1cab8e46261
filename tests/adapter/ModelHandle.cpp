/*
 * Replays a RandomModel through the C API, then leaves the outcome in mResult. Operands go in
 * first and in list order, since constants are then set by that position, and finish comes last.
 */
#include "tests/adapter/ModelHandle.h"

namespace qavren::test {

ModelHandle::ModelHandle(const RandomModel& model) {
    // Keeps the first failure only: later calls still run, but their codes no longer replace it.
    const auto check = [&](int result) {
        if (mResult == QAVREN_SUCCESS) {
            mResult = result;
        }
    };
    check(QavrenModel_create(&mModel));
    if (mModel == nullptr) {
        return;
    }
    for (const RandomModel::Operand& operand : model.GetOperands()) {
        const QavrenOperandType type = {operand.type, static_cast<uint32_t>(operand.dims.size()),
                                        operand.dims.data(), 0.0f, 0};
        check(QavrenModel_addOperand(mModel, &type));
    }
    for (size_t index = 0; index < model.GetOperands().size(); ++index) {
        const std::vector<uint8_t>& value = model.GetOperands()[index].value;
        if (!value.empty()) {
            // Growing mValues moves the inner vectors, and a moved vector keeps its heap buffer,
            // so pointers already given to the model stay valid.
            mValues.push_back(value);
            check(QavrenModel_setOperandValue(mModel, static_cast<int32_t>(index),
                                              mValues.back().data(), value.size()));
        }
    }
    for (const RandomModel::Operation& operation : model.GetOperations()) {
        check(QavrenModel_addOperation(
            mModel, operation.code, static_cast<uint32_t>(operation.inputs.size()),
            operation.inputs.data(), static_cast<uint32_t>(operation.outputs.size()),
            operation.outputs.data()));
    }
    const std::vector<uint32_t>& inputs = model.GetInputs();
    const std::vector<uint32_t>& outputs = model.GetOutputs();
    check(QavrenModel_identifyInputsAndOutputs(mModel, static_cast<uint32_t>(inputs.size()),
                                               inputs.data(), static_cast<uint32_t>(outputs.size()),
                                               outputs.data()));
    if (model.GetPrecision() == Precision::kRelaxed) {
        check(QavrenModel_relaxComputationFloat32toFloat16(mModel, true));
    }
    check(QavrenModel_finish(mModel));
}

ModelHandle::~ModelHandle() {
    // The body runs before mValues is destroyed, so the constants outlive the model that reads
    // them.
    QavrenModel_free(mModel);
}

}  // namespace qavren::test
