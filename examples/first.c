/* Adds two vectors of four floats: build a model, compile it, run it. */

#include <stdio.h>

#include "qavren/Qavren.h"

/* From QavrenModel_finish on, `result` decides whether the next stage runs, so a failure skips the
   remaining stages and falls through to the message and the frees. Success prints 1.5 2.25 3.125
   4.0625. */
int main(void) {
    const uint32_t dims[1] = {4};
    const QavrenOperandType vector = {QAVREN_TENSOR_FLOAT32, 1, dims, 0.0f, 0};
    const QavrenOperandType scalar = {QAVREN_INT32, 0, NULL, 0.0f, 0};
    const int32_t noActivation = QAVREN_FUSED_NONE;
    const uint32_t inputs[3] = {0, 1, 2};
    const uint32_t outputs[1] = {3};

    /* out = a + b, with operands 0 and 1 the inputs, 2 the activation and 3 the output. */
    QavrenModel* model = NULL;
    QavrenModel_create(&model);
    /* Operands are numbered in the order they are added, so these four calls must match the
       indices in `inputs` and `outputs`. */
    QavrenModel_addOperand(model, &vector);
    QavrenModel_addOperand(model, &vector);
    QavrenModel_addOperand(model, &scalar);
    QavrenModel_addOperand(model, &vector);
    QavrenModel_setOperandValue(model, 2, &noActivation, sizeof(noActivation));
    QavrenModel_addOperation(model, QAVREN_ADD, 3, inputs, 1, outputs);
    /* A count of 2 takes just operands 0 and 1 from `inputs`; the activation already has its value
       and is not supplied at run time. */
    QavrenModel_identifyInputsAndOutputs(model, 2, inputs, 1, outputs);
    int result = QavrenModel_finish(model);

    /* Compile for the first device that can take the addition. */
    uint32_t deviceCount = 0;
    const QavrenDevice* device = NULL;
    Qavren_getDeviceCount(&deviceCount);
    for (uint32_t i = 0; i < deviceCount && device == NULL && result == QAVREN_SUCCESS; ++i) {
        QavrenDevice* candidate = NULL;
        bool supported = false;
        Qavren_getDevice(i, &candidate);
        const QavrenDevice* candidates[1] = {candidate};
        /* One flag is enough because the model has one operation; a larger model needs an array
           with a flag for each. */
        result = QavrenModel_getSupportedOperationsForDevices(model, candidates, 1, &supported);
        device = supported ? candidate : NULL;
    }
    QavrenCompilation* compilation = NULL;
    if (result == QAVREN_SUCCESS) {
        result = QavrenCompilation_createForDevices(model, &device, 1, &compilation);
    }
    if (result == QAVREN_SUCCESS) {
        result = QavrenCompilation_finish(compilation);
    }

    const float a[4] = {1.0f, 2.0f, 3.0f, 4.0f};
    const float b[4] = {0.5f, 0.25f, 0.125f, 0.0625f};
    float sum[4] = {0};
    QavrenExecution* execution = NULL;
    if (result == QAVREN_SUCCESS) {
        result = QavrenExecution_create(compilation, &execution);
    }
    if (result == QAVREN_SUCCESS) {
        /* These indices count the identified inputs and outputs, not the operands: the sum is
           output 0 although it is operand 3. */
        QavrenExecution_setInput(execution, 0, NULL, a, sizeof(a));
        QavrenExecution_setInput(execution, 1, NULL, b, sizeof(b));
        QavrenExecution_setOutput(execution, 0, NULL, sum, sizeof(sum));
        result = QavrenExecution_compute(execution);
    }
    if (result == QAVREN_SUCCESS) {
        printf("%g %g %g %g\n", sum[0], sum[1], sum[2], sum[3]);
    } else {
        fprintf(stderr, "failed with code %d\n", result);
    }

    /* Freed in reverse order of creation, as the execution was made from the compilation and that
       from the model. */
    QavrenExecution_free(execution);
    QavrenCompilation_free(compilation);
    QavrenModel_free(model);
    return result == QAVREN_SUCCESS ? 0 : 1;
}
