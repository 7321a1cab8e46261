/*
 * Builds a float image classifier piece by piece through the Qavren C interface. The small helpers
 * each add one operand; the layer helpers combine them, adding weights and scalars, then an output
 * tensor, then the operation, and return the output's index as the next layer's input. The
 * MobileNet struct carries the shared state: the model, the running counts, the random seed and
 * the weight arrays. A failing call during the build ends the process through Check, so the
 * helpers report no errors.
 */
#include "MobileNetModel.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

void Check(int result, const char* call) {
    if (result != QAVREN_SUCCESS) {
        fprintf(stderr, "%s failed with code %d\n", call, result);
        exit(EXIT_FAILURE);
    }
}

/* A linear congruential step modulo 2^32. The upper 24 bits fit a float exactly; dividing them by
   2^23 gives [0, 2), and subtracting 1 gives [-1, 1). From a state of 1 the next state is
   1015568748, its upper bits are 3967065 and the result is about -0.527. */
float NextRandom(uint32_t* state) {
    *state = *state * 1664525u + 1013904223u;
    return (float)(*state >> 8) / (float)(1u << 23) - 1.0f;
}

/* Returns the count before it is raised, which is the new operand's index because the model
   numbers operands in the order they are added. An operand added past this helper would shift
   every later index. */
static uint32_t AddOperand(MobileNet* network, int32_t type, uint32_t rank, const uint32_t* dims) {
    QavrenOperandType operand = {type, rank, dims, 0.0f, 0};
    Check(QavrenModel_addOperand(network->model, &operand), "QavrenModel_addOperand");
    return network->operandCount++;
}

static uint32_t Tensor(MobileNet* network, uint32_t n, uint32_t h, uint32_t w, uint32_t c) {
    const uint32_t dims[4] = {n, h, w, c};
    return AddOperand(network, QAVREN_TENSOR_FLOAT32, 4, dims);
}

static uint32_t Int(MobileNet* network, int32_t value) {
    uint32_t index = AddOperand(network, QAVREN_INT32, 0, NULL);
    Check(QavrenModel_setOperandValue(network->model, (int32_t)index, &value, sizeof(value)),
          "QavrenModel_setOperandValue");
    return index;
}

static uint32_t Float(MobileNet* network, float value) {
    uint32_t index = AddOperand(network, QAVREN_FLOAT32, 0, NULL);
    Check(QavrenModel_setOperandValue(network->model, (int32_t)index, &value, sizeof(value)),
          "QavrenModel_setOperandValue");
    return index;
}

/* A constant tensor of uniform values in [-scale, scale), or zeros for a scale of 0. */
static uint32_t Constant(MobileNet* network, uint32_t rank, const uint32_t* dims, float scale) {
    size_t count = 1;
    for (uint32_t i = 0; i < rank; ++i) {
        count *= dims[i];
    }
    float* values = malloc(count * sizeof(float));
    /* The 28 weighted layers take two arrays each, 56 in all, so kMaxConstants leaves room. */
    if (values == NULL || network->constantCount == kMaxConstants) {
        fprintf(stderr, "out of memory for the weights\n");
        exit(EXIT_FAILURE);
    }
    /* Each element advances the seed even when the scale is 0, so skipping the draws for zero
       biases would change the weights drawn after them. */
    for (size_t i = 0; i < count; ++i) {
        values[i] = scale * NextRandom(&network->seed);
    }
    network->constants[network->constantCount] = values;
    network->constantBytes[network->constantCount] = count * sizeof(float);
    network->constantCount++;
    uint32_t index = AddOperand(network, QAVREN_TENSOR_FLOAT32, rank, dims);
    Check(
        QavrenModel_setOperandValue(network->model, (int32_t)index, values, count * sizeof(float)),
        "QavrenModel_setOperandValue");
    return index;
}

static void Operation(MobileNet* network, QavrenOperationType type, uint32_t inputCount,
                      const uint32_t* inputs, uint32_t output) {
    Check(QavrenModel_addOperation(network->model, type, inputCount, inputs, 1, &output),
          "QavrenModel_addOperation");
    network->operationCount++;
}

/* A convolution with SAME padding and ReLU6; weights scaled for their fan-in. */
static uint32_t Convolution(MobileNet* network, uint32_t input, uint32_t size, uint32_t inChannels,
                            uint32_t outChannels, uint32_t filter, uint32_t stride) {
    const uint32_t weightDims[4] = {outChannels, filter, filter, inChannels};
    const uint32_t biasDims[1] = {outChannels};
    /* Uniform values in [-s, s) have a variance of s * s / 3, so this gives 2 / fan-in, suited to
       layers followed by ReLU. A 3x3 filter over 3 channels has a fan-in of 27 and a scale of
       about 0.471. */
    const float scale = sqrtf(6.0f / (float)(filter * filter * inChannels));
    const uint32_t inputs[7] = {
        input,
        Constant(network, 4, weightDims, scale),
        Constant(network, 1, biasDims, 0.0f),
        Int(network, QAVREN_PADDING_SAME),
        Int(network, (int32_t)stride),
        Int(network, (int32_t)stride),
        Int(network, QAVREN_FUSED_RELU6),
    };
    /* SAME padding yields ceil(size / stride); the plain division agrees because each stride here
       divides its size evenly. */
    const uint32_t output = Tensor(network, 1, size / stride, size / stride, outChannels);
    Operation(network, QAVREN_CONV_2D, 7, inputs, output);
    return output;
}

/* A 3x3 depthwise convolution with SAME padding and ReLU6. */
static uint32_t Depthwise(MobileNet* network, uint32_t input, uint32_t size, uint32_t channels,
                          uint32_t stride) {
    /* Each channel has a 3x3 filter of its own, so the fan-in is 9 whatever the number of
       channels. */
    const uint32_t weightDims[4] = {1, 3, 3, channels};
    const uint32_t biasDims[1] = {channels};
    const uint32_t inputs[8] = {
        input,
        Constant(network, 4, weightDims, sqrtf(6.0f / 9.0f)),
        Constant(network, 1, biasDims, 0.0f),
        Int(network, QAVREN_PADDING_SAME),
        Int(network, (int32_t)stride),
        Int(network, (int32_t)stride),
        Int(network, 1),
        Int(network, QAVREN_FUSED_RELU6),
    };
    const uint32_t output = Tensor(network, 1, size / stride, size / stride, channels);
    Operation(network, QAVREN_DEPTHWISE_CONV_2D, 8, inputs, output);
    return output;
}

/* Adds the operations and writes the input and output operands. */
static void AddLayers(MobileNet* network) {
    static const struct {
        uint32_t channels;
        uint32_t stride;
    } kBlocks[13] = {{64, 1},  {128, 2}, {128, 1}, {256, 2}, {256, 1},  {512, 2}, {512, 1},
                     {512, 1}, {512, 1}, {512, 1}, {512, 1}, {1024, 2}, {1024, 1}};
    uint32_t size = kImageSize;
    uint32_t channels = 32;
    network->input = Tensor(network, 1, size, size, 3);
    uint32_t x = Convolution(network, network->input, size, 3, channels, 3, 2);
    size /= 2;
    for (int i = 0; i < 13; ++i) {
        /* The depthwise step may halve the plane and the 1x1 convolution then mixes channels at
           the new size, so size is divided between the two calls. The fourth block takes 56x56x128
           to 28x28x256. */
        x = Depthwise(network, x, size, channels, kBlocks[i].stride);
        size /= kBlocks[i].stride;
        x = Convolution(network, x, size, channels, kBlocks[i].channels, 1, 1);
        channels = kBlocks[i].channels;
    }

    /* The first convolution and four blocks of stride 2 have brought size from 224 to 7, so one
       unpadded 7x7 window covers the plane. */
    const uint32_t pool[7] = {x,
                              Int(network, QAVREN_PADDING_VALID),
                              Int(network, 1),
                              Int(network, 1),
                              Int(network, (int32_t)size),
                              Int(network, (int32_t)size),
                              Int(network, QAVREN_FUSED_NONE)};
    x = Tensor(network, 1, 1, 1, channels);
    Operation(network, QAVREN_AVERAGE_POOL_2D, 7, pool, x);

    const uint32_t flatDims[2] = {1, channels};
    const int32_t flatShape[2] = {1, (int32_t)channels};
    const uint32_t shapeDims[1] = {2};
    /* The shape takes 8 bytes, too short to be read in place, so a local array will do. */
    const uint32_t shape = AddOperand(network, QAVREN_TENSOR_INT32, 1, shapeDims);
    Check(QavrenModel_setOperandValue(network->model, (int32_t)shape, flatShape, sizeof(flatShape)),
          "QavrenModel_setOperandValue");
    const uint32_t reshape[2] = {x, shape};
    x = AddOperand(network, QAVREN_TENSOR_FLOAT32, 2, flatDims);
    Operation(network, QAVREN_RESHAPE, 2, reshape, x);

    const uint32_t weightDims[2] = {kClasses, channels};
    const uint32_t biasDims[1] = {kClasses};
    const uint32_t logitDims[2] = {1, kClasses};
    /* The inputs are gathered before x becomes this layer's output. No ReLU follows, so the scale
       aims at a variance of 1 / channels: sqrt(3 / 1024) is about 0.054. */
    const uint32_t connected[4] = {x, Constant(network, 2, weightDims, sqrtf(3.0f / channels)),
                                   Constant(network, 1, biasDims, 0.0f),
                                   Int(network, QAVREN_FUSED_NONE)};
    x = AddOperand(network, QAVREN_TENSOR_FLOAT32, 2, logitDims);
    Operation(network, QAVREN_FULLY_CONNECTED, 4, connected, x);

    const uint32_t softmax[2] = {x, Float(network, 1.0f)};
    network->output = AddOperand(network, QAVREN_TENSOR_FLOAT32, 2, logitDims);
    Operation(network, QAVREN_SOFTMAX, 2, softmax, network->output);
}

/* Overwrites the whole struct, so a network built earlier must be freed first. */
void BuildMobileNet(MobileNet* network) {
    *network = (MobileNet){.seed = 1};
    Check(QavrenModel_create(&network->model), "QavrenModel_create");
    AddLayers(network);
    Check(QavrenModel_identifyInputsAndOutputs(network->model, 1, &network->input, 1,
                                               &network->output),
          "QavrenModel_identifyInputsAndOutputs");
    Check(QavrenModel_finish(network->model), "QavrenModel_finish");
}

size_t MobileNetWeightBytes(const MobileNet* network) {
    size_t bytes = 0;
    for (uint32_t i = 0; i < network->constantCount; ++i) {
        bytes += network->constantBytes[i];
    }
    return bytes;
}

/* The model goes first because it reads the weight arrays in place. */
void FreeMobileNet(MobileNet* network) {
    QavrenModel_free(network->model);
    for (uint32_t i = 0; i < network->constantCount; ++i) {
        free(network->constants[i]);
    }
    *network = (MobileNet){0};
}
