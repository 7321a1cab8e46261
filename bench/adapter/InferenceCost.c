/*
 * The instructions of one small inference through the C interface: a four-element float ADD,
 * compiled once for the first device that takes it, as examples/first.c does. Counted by callgrind
 * with collection limited to one of the two measured functions below (scripts/inference-cost.sh):
 *
 *   compute    MeasuredCompute: QavrenExecution_compute of an execution whose bindings were made
 *              once; they stay with the execution, so this is what a caller repeats.
 *   execution  MeasuredExecution: create, bind both inputs and the output, compute and free.
 *
 * One unmeasured inference runs first, so that the counts are those of the steady state. Every
 * inference's sum is checked.
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "examples/MobileNetModel.h"
#include "qavren/Qavren.h"

enum { kLength = 4 };

static const float kA[kLength] = {1.0f, 2.0f, 3.0f, 4.0f};
static const float kB[kLength] = {0.5f, 0.25f, 0.125f, 0.0625f};

/* The first device that supports every operation of the model; stops the program when none. */
static const QavrenDevice* SupportingDevice(const QavrenModel* model, const char** name) {
    uint32_t count = 0;
    Check(Qavren_getDeviceCount(&count), "Qavren_getDeviceCount");
    for (uint32_t index = 0; index < count; ++index) {
        QavrenDevice* device = NULL;
        bool supported = false;
        Check(Qavren_getDevice(index, &device), "Qavren_getDevice");
        const QavrenDevice* candidates[1] = {device};
        Check(QavrenModel_getSupportedOperationsForDevices(model, candidates, 1, &supported),
              "QavrenModel_getSupportedOperationsForDevices");
        if (supported) {
            Check(QavrenDevice_getName(device, name), "QavrenDevice_getName");
            return device;
        }
    }
    fprintf(stderr, "no device takes the addition\n");
    exit(EXIT_FAILURE);
}

/* out = a + b over vectors of four floats, finished. */
static QavrenModel* BuildAddition(void) {
    const uint32_t dims[1] = {kLength};
    const QavrenOperandType vector = {QAVREN_TENSOR_FLOAT32, 1, dims, 0.0f, 0};
    const QavrenOperandType scalar = {QAVREN_INT32, 0, NULL, 0.0f, 0};
    const int32_t noActivation = QAVREN_FUSED_NONE;
    const uint32_t operationInputs[3] = {0, 1, 2};
    const uint32_t modelInputs[2] = {0, 1};
    const uint32_t outputs[1] = {3};
    QavrenModel* model = NULL;
    Check(QavrenModel_create(&model), "QavrenModel_create");
    Check(QavrenModel_addOperand(model, &vector), "QavrenModel_addOperand");
    Check(QavrenModel_addOperand(model, &vector), "QavrenModel_addOperand");
    Check(QavrenModel_addOperand(model, &scalar), "QavrenModel_addOperand");
    Check(QavrenModel_addOperand(model, &vector), "QavrenModel_addOperand");
    Check(QavrenModel_setOperandValue(model, 2, &noActivation, sizeof(noActivation)),
          "QavrenModel_setOperandValue");
    Check(QavrenModel_addOperation(model, QAVREN_ADD, 3, operationInputs, 1, outputs),
          "QavrenModel_addOperation");
    Check(QavrenModel_identifyInputsAndOutputs(model, 2, modelInputs, 1, outputs),
          "QavrenModel_identifyInputsAndOutputs");
    Check(QavrenModel_finish(model), "QavrenModel_finish");
    return model;
}

static QavrenExecution* BoundExecution(QavrenCompilation* compilation, float* sum) {
    QavrenExecution* execution = NULL;
    Check(QavrenExecution_create(compilation, &execution), "QavrenExecution_create");
    Check(QavrenExecution_setInput(execution, 0, NULL, kA, sizeof(kA)), "QavrenExecution_setInput");
    Check(QavrenExecution_setInput(execution, 1, NULL, kB, sizeof(kB)), "QavrenExecution_setInput");
    Check(QavrenExecution_setOutput(execution, 0, NULL, sum, kLength * sizeof(float)),
          "QavrenExecution_setOutput");
    return execution;
}

/* Kept out of line: callgrind collects inside these calls alone. */
__attribute__((noinline)) int MeasuredCompute(QavrenExecution* execution) {
    return QavrenExecution_compute(execution);
}

__attribute__((noinline)) int MeasuredExecution(QavrenCompilation* compilation, float* sum) {
    QavrenExecution* execution = BoundExecution(compilation, sum);
    const int result = QavrenExecution_compute(execution);
    QavrenExecution_free(execution);
    return result;
}

static void CheckSum(const float* sum) {
    for (int index = 0; index < kLength; ++index) {
        if (sum[index] != kA[index] + kB[index]) {
            fprintf(stderr, "element %d is %g, not %g\n", index, sum[index], kA[index] + kB[index]);
            exit(EXIT_FAILURE);
        }
    }
}

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "compute";
    const int runs = argc > 2 ? atoi(argv[2]) : 1;
    if ((strcmp(mode, "compute") != 0 && strcmp(mode, "execution") != 0) || runs < 1) {
        fprintf(stderr, "usage: %s [compute|execution] [runs]\n", argv[0]);
        return EXIT_FAILURE;
    }
    QavrenModel* model = BuildAddition();
    const char* name = NULL;
    const QavrenDevice* device = SupportingDevice(model, &name);
    printf("Device: %s\n", name);
    QavrenCompilation* compilation = NULL;
    Check(QavrenCompilation_createForDevices(model, &device, 1, &compilation),
          "QavrenCompilation_createForDevices");
    Check(QavrenCompilation_finish(compilation), "QavrenCompilation_finish");

    float sum[kLength] = {0};
    QavrenExecution* execution = BoundExecution(compilation, sum);
    Check(QavrenExecution_compute(execution), "QavrenExecution_compute");
    CheckSum(sum);
    for (int run = 0; run < runs; ++run) {
        memset(sum, 0, sizeof(sum));
        if (strcmp(mode, "compute") == 0) {
            Check(MeasuredCompute(execution), "QavrenExecution_compute");
        } else {
            Check(MeasuredExecution(compilation, sum), "QavrenExecution_compute");
        }
        CheckSum(sum);
    }
    QavrenExecution_free(execution);
    QavrenCompilation_free(compilation);
    QavrenModel_free(model);
    return EXIT_SUCCESS;
}
