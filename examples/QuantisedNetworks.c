#include "bench/proprietary/QuantisedMobileNetV2.h"

#include <stdlib.h>
#include <string.h>

enum { kSide = 224, kClassCount = 1000 };

static const float kActivationScale = 0.05f;
static const float kWeightScale = 0.02f;
static const int32_t kZeroPoint = 128;

static uint32_t NextCode(uint32_t* state) {
    *state = *state * 1664525u + 1013904223u;
    return *state >> 24;
}

static int AddOperand(QuantisedMobileNetV2* network, int32_t type, uint32_t rank,
                      const uint32_t* dims, float scale, int32_t zeroPoint, uint32_t* index) {
    const QavrenOperandType operand = {type, rank, dims, scale, zeroPoint};
    *index = network->operandCount++;
    return QavrenModel_addOperand(network->model, &operand) == QAVREN_SUCCESS;
}

static int AddScalar(QuantisedMobileNetV2* network, int32_t value, uint32_t* index) {
    return AddOperand(network, QAVREN_INT32, 0, NULL, 0.0f, 0, index) &&
           QavrenModel_setOperandValue(network->model, (int32_t)*index, &value, sizeof(value)) ==
               QAVREN_SUCCESS;
}

/* A constant that the model reads in place, kept until the network is freed. */
static int AddConstant(QuantisedMobileNetV2* network, int32_t type, uint32_t rank,
                       const uint32_t* dims, float scale, int32_t zeroPoint, size_t bytes,
                       uint32_t* index) {
    if (network->constantCount == kQuantisedMaxConstants) {
        return 0;
    }
    uint8_t* data = malloc(bytes);
    if (data == NULL) {
        return 0;
    }
    network->constants[network->constantCount] = data;
    network->constantBytes[network->constantCount++] = bytes;
    if (type == QAVREN_TENSOR_INT32) {
        int32_t* biases = (int32_t*)data;
        for (size_t i = 0; i < bytes / 4; ++i) {
            biases[i] = (int32_t)NextCode(&network->seed) - 128;
        }
    } else {
        for (size_t i = 0; i < bytes; ++i) {
            data[i] = (uint8_t)NextCode(&network->seed);
        }
    }
    return AddOperand(network, type, rank, dims, scale, zeroPoint, index) &&
           QavrenModel_setOperandValue(network->model, (int32_t)*index, data, bytes) ==
               QAVREN_SUCCESS;
}

/* A convolution, depthwise when `depthwise`, of a [1, side, side, in] tensor; same padding. */
static int Convolve(QuantisedMobileNetV2* network, uint32_t* tensor, uint32_t* side, uint32_t* in,
                    uint32_t out, uint32_t kernel, uint32_t stride, int depthwise, int valid) {
    const uint32_t filterDims[4] = {depthwise ? 1 : out, kernel, kernel, depthwise ? out : *in};
    const uint32_t biasDims[1] = {out};
    uint32_t inputs[11];
    uint32_t count = 0;
    inputs[count++] = *tensor;
    const size_t filterBytes = (size_t)filterDims[0] * kernel * kernel * filterDims[3];
    if (!AddConstant(network, QAVREN_TENSOR_QUANT8_ASYMM, 4, filterDims, kWeightScale, kZeroPoint,
                     filterBytes, &inputs[count++]) ||
        !AddConstant(network, QAVREN_TENSOR_INT32, 1, biasDims, kActivationScale * kWeightScale, 0,
                     (size_t)out * 4, &inputs[count++])) {
        return 0;
    }
    const uint32_t total = valid ? 0 : (*side % stride == 0 ? kernel - stride : kernel - 1);
    const uint32_t padding[4] = {total / 2, total - total / 2, total / 2, total - total / 2};
    for (int i = 0; i < 4; ++i) {
        if (!AddScalar(network, (int32_t)padding[i], &inputs[count++])) {
            return 0;
        }
    }
    if (!AddScalar(network, (int32_t)stride, &inputs[count++]) ||
        !AddScalar(network, (int32_t)stride, &inputs[count++]) ||
        (depthwise && !AddScalar(network, 1, &inputs[count++])) ||
        !AddScalar(network, QAVREN_FUSED_NONE, &inputs[count++])) {
        return 0;
    }
    *side = (*side + padding[0] + padding[1] - kernel) / stride + 1;
    const uint32_t outputDims[4] = {1, *side, *side, out};
    uint32_t output = 0;
    if (!AddOperand(network, QAVREN_TENSOR_QUANT8_ASYMM, 4, outputDims, kActivationScale,
                    kZeroPoint, &output)) {
        return 0;
    }
    const int32_t operation = depthwise ? QAVREN_DEPTHWISE_CONV_2D : QAVREN_CONV_2D;
    if (QavrenModel_addOperation(network->model, operation, count, inputs, 1, &output) !=
        QAVREN_SUCCESS) {
        return 0;
    }
    ++network->convolutions;
    *tensor = output;
    *in = out;
    return 1;
}

int BuildQuantisedMobileNetV2(QuantisedMobileNetV2* network) {
    memset(network, 0, sizeof(*network));
    network->seed = 2;
    if (QavrenModel_create(&network->model) != QAVREN_SUCCESS) {
        return 0;
    }
    const uint32_t imageDims[4] = {1, kSide, kSide, 3};
    uint32_t input = 0;
    if (!AddOperand(network, QAVREN_TENSOR_QUANT8_ASYMM, 4, imageDims, kActivationScale, kZeroPoint,
                    &input)) {
        return 0;
    }
    uint32_t tensor = input;
    uint32_t side = kSide;
    uint32_t channels = 3;
    if (!Convolve(network, &tensor, &side, &channels, 32, 3, 2, 0, 0)) {
        return 0;
    }
    /* Expansion, output channels, repeats and first stride of each stage. */
    static const uint32_t kStages[7][4] = {{1, 16, 1, 1}, {6, 24, 2, 2}, {6, 32, 3, 2},
                                           {6, 64, 4, 2}, {6, 96, 3, 1}, {6, 160, 3, 2},
                                           {6, 320, 1, 1}};
    for (int stage = 0; stage < 7; ++stage) {
        for (uint32_t repeat = 0; repeat < kStages[stage][2]; ++repeat) {
            const uint32_t stride = repeat == 0 ? kStages[stage][3] : 1;
            const uint32_t expanded = channels * kStages[stage][0];
            if ((kStages[stage][0] != 1 &&
                 !Convolve(network, &tensor, &side, &channels, expanded, 1, 1, 0, 0)) ||
                !Convolve(network, &tensor, &side, &channels, expanded, 3, stride, 1, 0) ||
                !Convolve(network, &tensor, &side, &channels, kStages[stage][1], 1, 1, 0, 0)) {
                return 0;
            }
        }
    }
    if (!Convolve(network, &tensor, &side, &channels, 1280, 1, 1, 0, 0) ||
        !Convolve(network, &tensor, &side, &channels, 1280, side, 1, 1, 1)) {
        return 0;
    }
    const uint32_t weightDims[2] = {kClassCount, 1280};
    const uint32_t biasDims[1] = {kClassCount};
    uint32_t fc[4] = {tensor, 0, 0, 0};
    const uint32_t outputDims[2] = {1, kClassCount};
    uint32_t output = 0;
    if (!AddConstant(network, QAVREN_TENSOR_QUANT8_ASYMM, 2, weightDims, kWeightScale, kZeroPoint,
                     (size_t)kClassCount * 1280, &fc[1]) ||
        !AddConstant(network, QAVREN_TENSOR_INT32, 1, biasDims, kActivationScale * kWeightScale, 0,
                     (size_t)kClassCount * 4, &fc[2]) ||
        !AddScalar(network, QAVREN_FUSED_NONE, &fc[3]) ||
        !AddOperand(network, QAVREN_TENSOR_QUANT8_ASYMM, 2, outputDims, kActivationScale,
                    kZeroPoint, &output) ||
        QavrenModel_addOperation(network->model, QAVREN_FULLY_CONNECTED, 4, fc, 1, &output) !=
            QAVREN_SUCCESS) {
        return 0;
    }
    ++network->convolutions;
    return QavrenModel_identifyInputsAndOutputs(network->model, 1, &input, 1, &output) ==
               QAVREN_SUCCESS &&
           QavrenModel_finish(network->model) == QAVREN_SUCCESS;
}

size_t QuantisedMobileNetV2WeightBytes(const QuantisedMobileNetV2* network) {
    size_t bytes = 0;
    for (uint32_t i = 0; i < network->constantCount; ++i) {
        bytes += network->constantBytes[i];
    }
    return bytes;
}

void FreeQuantisedMobileNetV2(QuantisedMobileNetV2* network) {
    QavrenModel_free(network->model);
    for (uint32_t i = 0; i < network->constantCount; ++i) {
        free(network->constants[i]);
    }
    memset(network, 0, sizeof(*network));
}

const QavrenDevice* FindKrixDevice(void) {
    uint32_t count = 0;
    if (Qavren_getDeviceCount(&count) != QAVREN_SUCCESS) {
        return NULL;
    }
    for (uint32_t index = 0; index < count; ++index) {
        QavrenDevice* device = NULL;
        const char* name = NULL;
        if (Qavren_getDevice(index, &device) == QAVREN_SUCCESS &&
            QavrenDevice_getName(device, &name) == QAVREN_SUCCESS &&
            strcmp(name, "tvx-krix") == 0) {
            return device;
        }
    }
    return NULL;
}
