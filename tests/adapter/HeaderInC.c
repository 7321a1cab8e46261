/* Builds a small model through the C interface, compiled as C99: the header must stay C. */

#include "qavren/Qavren.h"

int BuildModelInC(void) {
    QavrenModel* model = NULL;
    uint32_t dimensions[2] = {2, 3};
    QavrenOperandType tensor = {QAVREN_TENSOR_FLOAT32, 2, dimensions, 0.0f, 0};
    QavrenOperandType scalar = {QAVREN_INT32, 0, NULL, 0.0f, 0};
    uint32_t inputs[3] = {0, 1, 2};
    uint32_t outputs[1] = {3};
    int32_t fuse = QAVREN_FUSED_NONE;
    int result = QavrenModel_create(&model);
    if (result != QAVREN_SUCCESS) {
        return result;
    }
    /* Operands are numbered in the order they are added: 0 and 1 are the addends, 2 the fuse code,
       3 the sum. The index arrays above rely on it. */
    QavrenModel_addOperand(model, &tensor);
    QavrenModel_addOperand(model, &tensor);
    QavrenModel_addOperand(model, &scalar);
    QavrenModel_addOperand(model, &tensor);
    result = QavrenModel_setOperandValue(model, 2, &fuse, sizeof(fuse));
    if (result == QAVREN_SUCCESS) {
        result = QavrenModel_addOperation(model, QAVREN_ADD, 3, inputs, 1, outputs);
    }
    if (result == QAVREN_SUCCESS) {
        /* The count of 2 takes only operands 0 and 1 from the three-entry array; operand 2 already
           has a constant value. */
        result = QavrenModel_identifyInputsAndOutputs(model, 2, inputs, 1, outputs);
    }
    if (result == QAVREN_SUCCESS) {
        result = QavrenModel_finish(model);
    }
    /* Reached after a failed step too, so the model is freed and the first error returned. */
    QavrenModel_free(model);
    return result;
}
