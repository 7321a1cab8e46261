/*
 * Builds a float32 network of MobileNet v1's shape through the C interface, asks which device
 * takes each operation, compiles it for those that take all, stores the compilation as bytes,
 * runs it, restores the stored one, runs that and checks that both give the same answer. Prints
 * how long each step took.
 *
 * The weights are seeded pseudo-random numbers: the answer means nothing, but it is the same on
 * every run and machine.
 */

/* For clock_gettime. */
#define _POSIX_C_SOURCE 199309L

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "qavren/Qavren.h"

enum { kImageSize = 224, kClasses = 1000, kMaxConstants = 128 };

/* Stops the program with the call's name when it did not succeed. */
static void Check(int result, const char* call) {
    if (result != QAVREN_SUCCESS) {
        fprintf(stderr, "%s failed with code %d\n", call, result);
        exit(EXIT_FAILURE);
    }
}

static double NowMs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec * 1e3 + (double)now.tv_nsec / 1e6;
}

/* A uniform number in [-1, 1) from a fixed sequence. */
static float NextRandom(uint32_t* state) {
    *state = *state * 1664525u + 1013904223u;
    return (float)(*state >> 8) / (float)(1u << 23) - 1.0f;
}

/*
 * The model under construction. Constants longer than 128 bytes are read in place, so the
 * weights stay allocated here until the model is freed.
 */
typedef struct {
    QavrenModel* model;
    uint32_t operandCount;
    uint32_t operationCount;
    uint32_t seed;
    float* constants[kMaxConstants];
    uint32_t constantCount;
} Builder;

static uint32_t AddOperand(Builder* builder, int32_t type, uint32_t rank, const uint32_t* dims) {
    QavrenOperandType operand = {type, rank, dims, 0.0f, 0};
    Check(QavrenModel_addOperand(builder->model, &operand), "QavrenModel_addOperand");
    return builder->operandCount++;
}

static uint32_t Tensor(Builder* builder, uint32_t n, uint32_t h, uint32_t w, uint32_t c) {
    const uint32_t dims[4] = {n, h, w, c};
    return AddOperand(builder, QAVREN_TENSOR_FLOAT32, 4, dims);
}

static uint32_t Int(Builder* builder, int32_t value) {
    uint32_t index = AddOperand(builder, QAVREN_INT32, 0, NULL);
    Check(QavrenModel_setOperandValue(builder->model, (int32_t)index, &value, sizeof(value)),
          "QavrenModel_setOperandValue");
    return index;
}

static uint32_t Float(Builder* builder, float value) {
    uint32_t index = AddOperand(builder, QAVREN_FLOAT32, 0, NULL);
    Check(QavrenModel_setOperandValue(builder->model, (int32_t)index, &value, sizeof(value)),
          "QavrenModel_setOperandValue");
    return index;
}

/* A constant tensor of uniform values in [-scale, scale), or zeros for a scale of 0. */
static uint32_t Constant(Builder* builder, uint32_t rank, const uint32_t* dims, float scale) {
    size_t count = 1;
    for (uint32_t i = 0; i < rank; ++i) {
        count *= dims[i];
    }
    float* values = malloc(count * sizeof(float));
    if (values == NULL || builder->constantCount == kMaxConstants) {
        fprintf(stderr, "out of memory for the weights\n");
        exit(EXIT_FAILURE);
    }
    for (size_t i = 0; i < count; ++i) {
        values[i] = scale * NextRandom(&builder->seed);
    }
    builder->constants[builder->constantCount++] = values;
    uint32_t index = AddOperand(builder, QAVREN_TENSOR_FLOAT32, rank, dims);
    Check(
        QavrenModel_setOperandValue(builder->model, (int32_t)index, values, count * sizeof(float)),
        "QavrenModel_setOperandValue");
    return index;
}

static void Operation(Builder* builder, QavrenOperationType type, uint32_t inputCount,
                      const uint32_t* inputs, uint32_t output) {
    Check(QavrenModel_addOperation(builder->model, type, inputCount, inputs, 1, &output),
          "QavrenModel_addOperation");
    builder->operationCount++;
}

/* A convolution with SAME padding and ReLU6; weights scaled for their fan-in. */
static uint32_t Convolution(Builder* builder, uint32_t input, uint32_t size, uint32_t inChannels,
                            uint32_t outChannels, uint32_t filter, uint32_t stride) {
    const uint32_t weightDims[4] = {outChannels, filter, filter, inChannels};
    const uint32_t biasDims[1] = {outChannels};
    const float scale = sqrtf(6.0f / (float)(filter * filter * inChannels));
    const uint32_t inputs[7] = {
        input,
        Constant(builder, 4, weightDims, scale),
        Constant(builder, 1, biasDims, 0.0f),
        Int(builder, QAVREN_PADDING_SAME),
        Int(builder, (int32_t)stride),
        Int(builder, (int32_t)stride),
        Int(builder, QAVREN_FUSED_RELU6),
    };
    const uint32_t output = Tensor(builder, 1, size / stride, size / stride, outChannels);
    Operation(builder, QAVREN_CONV_2D, 7, inputs, output);
    return output;
}

/* A 3x3 depthwise convolution with SAME padding and ReLU6. */
static uint32_t Depthwise(Builder* builder, uint32_t input, uint32_t size, uint32_t channels,
                          uint32_t stride) {
    const uint32_t weightDims[4] = {1, 3, 3, channels};
    const uint32_t biasDims[1] = {channels};
    const uint32_t inputs[8] = {
        input,
        Constant(builder, 4, weightDims, sqrtf(6.0f / 9.0f)),
        Constant(builder, 1, biasDims, 0.0f),
        Int(builder, QAVREN_PADDING_SAME),
        Int(builder, (int32_t)stride),
        Int(builder, (int32_t)stride),
        Int(builder, 1),
        Int(builder, QAVREN_FUSED_RELU6),
    };
    const uint32_t output = Tensor(builder, 1, size / stride, size / stride, channels);
    Operation(builder, QAVREN_DEPTHWISE_CONV_2D, 8, inputs, output);
    return output;
}

/*
 * 224x224x3 -> convolution -> 13 depthwise-separable blocks -> average pool -> fully connected
 * 1000 -> softmax. Writes the input and output operands.
 */
static void BuildMobileNet(Builder* builder, uint32_t* input, uint32_t* output) {
    static const struct {
        uint32_t channels;
        uint32_t stride;
    } kBlocks[13] = {{64, 1},  {128, 2}, {128, 1}, {256, 2}, {256, 1},  {512, 2}, {512, 1},
                     {512, 1}, {512, 1}, {512, 1}, {512, 1}, {1024, 2}, {1024, 1}};
    uint32_t size = kImageSize;
    uint32_t channels = 32;
    *input = Tensor(builder, 1, size, size, 3);
    uint32_t x = Convolution(builder, *input, size, 3, channels, 3, 2);
    size /= 2;
    for (int i = 0; i < 13; ++i) {
        x = Depthwise(builder, x, size, channels, kBlocks[i].stride);
        size /= kBlocks[i].stride;
        x = Convolution(builder, x, size, channels, kBlocks[i].channels, 1, 1);
        channels = kBlocks[i].channels;
    }

    const uint32_t pool[7] = {x,
                              Int(builder, QAVREN_PADDING_VALID),
                              Int(builder, 1),
                              Int(builder, 1),
                              Int(builder, (int32_t)size),
                              Int(builder, (int32_t)size),
                              Int(builder, QAVREN_FUSED_NONE)};
    x = Tensor(builder, 1, 1, 1, channels);
    Operation(builder, QAVREN_AVERAGE_POOL_2D, 7, pool, x);

    const uint32_t flatDims[2] = {1, channels};
    const int32_t flatShape[2] = {1, (int32_t)channels};
    const uint32_t shapeDims[1] = {2};
    const uint32_t shape = AddOperand(builder, QAVREN_TENSOR_INT32, 1, shapeDims);
    Check(QavrenModel_setOperandValue(builder->model, (int32_t)shape, flatShape, sizeof(flatShape)),
          "QavrenModel_setOperandValue");
    const uint32_t reshape[2] = {x, shape};
    x = AddOperand(builder, QAVREN_TENSOR_FLOAT32, 2, flatDims);
    Operation(builder, QAVREN_RESHAPE, 2, reshape, x);

    const uint32_t weightDims[2] = {kClasses, channels};
    const uint32_t biasDims[1] = {kClasses};
    const uint32_t logitDims[2] = {1, kClasses};
    const uint32_t connected[4] = {x, Constant(builder, 2, weightDims, sqrtf(3.0f / channels)),
                                   Constant(builder, 1, biasDims, 0.0f),
                                   Int(builder, QAVREN_FUSED_NONE)};
    x = AddOperand(builder, QAVREN_TENSOR_FLOAT32, 2, logitDims);
    Operation(builder, QAVREN_FULLY_CONNECTED, 4, connected, x);

    const uint32_t softmax[2] = {x, Float(builder, 1.0f)};
    *output = AddOperand(builder, QAVREN_TENSOR_FLOAT32, 2, logitDims);
    Operation(builder, QAVREN_SOFTMAX, 2, softmax, *output);
}

enum { kMaxDevices = 8 };

/*
 * Prints, for each device, how many of the operations it can take, and writes the devices that
 * take them all. Returns their number.
 */
static uint32_t ChooseDevices(const Builder* builder, const QavrenDevice** chosen) {
    uint32_t deviceCount = 0;
    uint32_t chosenCount = 0;
    Check(Qavren_getDeviceCount(&deviceCount), "Qavren_getDeviceCount");
    bool* supported = calloc(builder->operationCount, sizeof(bool));
    for (uint32_t d = 0; d < deviceCount && d < kMaxDevices; ++d) {
        QavrenDevice* device = NULL;
        const char* name = NULL;
        const char* description = NULL;
        Check(Qavren_getDevice(d, &device), "Qavren_getDevice");
        Check(QavrenDevice_getName(device, &name), "QavrenDevice_getName");
        Check(QavrenDevice_getDescription(device, &description), "QavrenDevice_getDescription");
        const QavrenDevice* devices[1] = {device};
        Check(QavrenModel_getSupportedOperationsForDevices(builder->model, devices, 1, supported),
              "QavrenModel_getSupportedOperationsForDevices");
        uint32_t count = 0;
        for (uint32_t i = 0; i < builder->operationCount; ++i) {
            count += supported[i];
        }
        printf("Device %s (%s) takes %u of the %u operations\n", name, description, count,
               builder->operationCount);
        if (count == builder->operationCount) {
            chosen[chosenCount++] = device;
        }
    }
    free(supported);
    return chosenCount;
}

static void Run(QavrenCompilation* compilation, const float* image, float* scores) {
    QavrenExecution* execution = NULL;
    Check(QavrenExecution_create(compilation, &execution), "QavrenExecution_create");
    Check(QavrenExecution_setInput(execution, 0, NULL, image,
                                   sizeof(float) * kImageSize * kImageSize * 3),
          "QavrenExecution_setInput");
    Check(QavrenExecution_setOutput(execution, 0, NULL, scores, sizeof(float) * kClasses),
          "QavrenExecution_setOutput");
    Check(QavrenExecution_compute(execution), "QavrenExecution_compute");
    QavrenExecution_free(execution);
}

int main(void) {
    static float image[kImageSize * kImageSize * 3];
    static float scores[kClasses];
    static float restoredScores[kClasses];
    uint32_t seed = 7;
    for (size_t i = 0; i < sizeof(image) / sizeof(image[0]); ++i) {
        image[i] = NextRandom(&seed);
    }

    double start = NowMs();
    Builder builder = {.seed = 1};
    uint32_t input = 0;
    uint32_t output = 0;
    Check(QavrenModel_create(&builder.model), "QavrenModel_create");
    BuildMobileNet(&builder, &input, &output);
    Check(QavrenModel_identifyInputsAndOutputs(builder.model, 1, &input, 1, &output),
          "QavrenModel_identifyInputsAndOutputs");
    Check(QavrenModel_finish(builder.model), "QavrenModel_finish");
    printf("Built the model (%u operations, %u operands) in %.1f ms\n", builder.operationCount,
           builder.operandCount, NowMs() - start);

    const QavrenDevice* devices[kMaxDevices];
    const uint32_t deviceCount = ChooseDevices(&builder, devices);
    if (deviceCount == 0) {
        fprintf(stderr, "no device takes every operation\n");
        return EXIT_FAILURE;
    }

    start = NowMs();
    QavrenCompilation* compilation = NULL;
    Check(QavrenCompilation_createForDevices(builder.model, devices, deviceCount, &compilation),
          "QavrenCompilation_createForDevices");
    Check(QavrenCompilation_finish(compilation), "QavrenCompilation_finish");
    printf("Compiled it in %.1f ms\n", NowMs() - start);

    /* A compilation is stored before its first execution is created. */
    start = NowMs();
    size_t size = 0;
    Check(QavrenCompilation_getCompiledNetworkSize(compilation, &size),
          "QavrenCompilation_getCompiledNetworkSize");
    void* blob = malloc(size);
    if (blob == NULL) {
        fprintf(stderr, "out of memory for the stored compilation\n");
        return EXIT_FAILURE;
    }
    Check(QavrenCompilation_storeCompiledNetwork(compilation, blob, size),
          "QavrenCompilation_storeCompiledNetwork");
    printf("Stored the compilation as %zu bytes in %.1f ms\n", size, NowMs() - start);

    start = NowMs();
    Run(compilation, image, scores);
    printf("Ran it in %.1f ms\n", NowMs() - start);

    start = NowMs();
    QavrenModel* restoredModel = NULL;
    QavrenCompilation* restored = NULL;
    Check(QavrenModel_restoreFromCompiledNetwork(&restoredModel, &restored, blob, size),
          "QavrenModel_restoreFromCompiledNetwork");
    free(blob);
    printf("Restored it in %.1f ms\n", NowMs() - start);

    start = NowMs();
    Run(restored, image, restoredScores);
    printf("Ran the restored compilation in %.1f ms\n", NowMs() - start);

    uint32_t best = 0;
    double sum = 0.0;
    for (uint32_t i = 0; i < kClasses; ++i) {
        sum += scores[i];
        if (scores[i] > scores[best]) {
            best = i;
        }
    }
    const int same = memcmp(scores, restoredScores, sizeof(scores)) == 0;
    printf("Class %u scores highest, %.4f; the scores sum to %.4f\n", best, scores[best], sum);
    printf("The restored compilation's scores %s the original's\n", same ? "equal" : "DIFFER FROM");

    QavrenCompilation_free(restored);
    QavrenModel_free(restoredModel);
    QavrenCompilation_free(compilation);
    QavrenModel_free(builder.model);
    for (uint32_t i = 0; i < builder.constantCount; ++i) {
        free(builder.constants[i]);
    }
    return same ? EXIT_SUCCESS : EXIT_FAILURE;
}
