/*
 * Builds three quantised networks through the Qavren C interface and finds the accelerator's
 * device by name. A Feature, holding an operand index and its shape, is threaded through the layer
 * helpers: each one adds its constants, output and operation, then replaces the Feature with its
 * own output. Begin resets the network and adds the image, the layers follow, and Finish
 * identifies the input and output and closes the build. The helpers return 0 at the first failure,
 * and the callers chain them with && and || so that nothing more is added after it.
 */
#include "QuantisedNetworks.h"

#include <stdlib.h>
#include <string.h>

enum {
    kSide = 224,
    kStemSide = 32,
    kStemStages = 2,
    kStemClasses = 16,
    kClassCount = 1000,
    kSegmentClasses = 21,
    kPyramidChannels = 256
};

/* With a zero point of 128, activations span (0 - 128) * 0.05 = -6.4 to (255 - 128) * 0.05 = 6.35,
   which covers the range 0 to 6 of ReLU6. Weights span -2.56 to 2.54. */
static const float kActivationScale = 0.05f;
static const float kWeightScale = 0.02f;
static const int32_t kZeroPoint = 128;

/* A [1, side, side, channels] activation of the network under construction. */
typedef struct {
    /* The index of the operand in the model, not a pointer to data. */
    uint32_t tensor;
    uint32_t side;
    uint32_t channels;
} Feature;

/* How a convolution runs over its input. */
typedef struct {
    /* Windows are filled by position, so the order of these fields matters: {3, 2, 1, 0, 0, 1} is
       a 3x3 window of stride 2, undilated, not depthwise, padded and followed by ReLU6. */
    uint32_t kernel;
    uint32_t stride;
    uint32_t dilation;
    int depthwise;
    /* No padding, else the padding that keeps ceil(side / stride). */
    int valid;
    int relu6;
} Window;

/* Returns the top 8 bits of the new state, 0 to 255. From the seed 2 the state becomes 1017233273
   and the code 60, which as a weight stands for (60 - 128) * 0.02 = -1.36. */
static uint32_t NextCode(uint32_t* state) {
    *state = *state * 1664525u + 1013904223u;
    return *state >> 24;
}

/* The index is written and the count raised before the call, so indices follow the order of the
   additions. A failed addition leaves the count one too high, which is harmless only because
   building stops there. */
static int AddOperand(QuantisedNetwork* network, int32_t type, uint32_t rank, const uint32_t* dims,
                      float scale, int32_t zeroPoint, uint32_t* index) {
    const QavrenOperandType operand = {type, rank, dims, scale, zeroPoint};
    *index = network->operandCount++;
    return QavrenModel_addOperand(network->model, &operand) == QAVREN_SUCCESS;
}

static int AddValue(QuantisedNetwork* network, int32_t type, const void* value, size_t bytes,
                    uint32_t* index) {
    /* The && matters: it makes sure that *index has been written before it is read for the second
       call. */
    return AddOperand(network, type, 0, NULL, 0.0f, 0, index) &&
           QavrenModel_setOperandValue(network->model, (int32_t)*index, value, bytes) ==
               QAVREN_SUCCESS;
}

static int AddScalar(QuantisedNetwork* network, int32_t value, uint32_t* index) {
    return AddValue(network, QAVREN_INT32, &value, sizeof(value), index);
}

/* A constant that the model reads in place, kept until the network is freed: seeded codes, or
 * the 32-bit integers given. */
static int AddConstant(QuantisedNetwork* network, int32_t type, uint32_t rank, const uint32_t* dims,
                       float scale, int32_t zeroPoint, size_t bytes, const int32_t* integers,
                       uint32_t* index) {
    /* The largest network here, the segmentation one, needs 114 constants. A new one with more
       than kQuantisedMaxConstants would fail at this point. */
    if (network->constantCount == kQuantisedMaxConstants) {
        return 0;
    }
    uint8_t* data = malloc(bytes);
    if (data == NULL) {
        return 0;
    }
    /* The array is recorded before the model calls that may fail, so FreeQuantisedNetwork finds it
       on that path too. */
    network->constants[network->constantCount] = data;
    network->constantBytes[network->constantCount++] = bytes;
    if (integers != NULL) {
        memcpy(data, integers, bytes);
    } else if (type == QAVREN_TENSOR_INT32) {
        int32_t* biases = (int32_t*)data;
        for (size_t i = 0; i < bytes / 4; ++i) {
            /* Biases run from -128 to 127 and their scale is 0.05 * 0.02 = 0.001, so they stay
               within about 0.13 of zero. */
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

static int AddOperation(QuantisedNetwork* network, int32_t type, uint32_t count,
                        const uint32_t* inputs, uint32_t output) {
    ++network->operationCount;
    return QavrenModel_addOperation(network->model, type, count, inputs, 1, &output) ==
           QAVREN_SUCCESS;
}

/* A [1, side, side, channels] activation in the network's quantisation. */
static int AddActivation(QuantisedNetwork* network, uint32_t side, uint32_t channels,
                         uint32_t* index) {
    const uint32_t dims[4] = {1, side, side, channels};
    return AddOperand(network, QAVREN_TENSOR_QUANT8_ASYMM, 4, dims, kActivationScale, kZeroPoint,
                      index);
}

/* The convolution of `x` to `out` channels, depthwise when the window says so. */
static int Convolve(QuantisedNetwork* network, Feature* x, uint32_t out, Window window) {
    const uint32_t kernel = window.kernel;
    /* An ordinary filter is [out, kernel, kernel, in]; a depthwise one is [1, kernel, kernel,
       out], with one plane for each channel. */
    const uint32_t filterDims[4] = {window.depthwise ? 1 : out, kernel, kernel,
                                    window.depthwise ? out : x->channels};
    const uint32_t biasDims[1] = {out};
    /* A dilated depthwise convolution fills all 14: three tensors, four paddings, two strides, the
       multiplier, the activation, the layout flag and two dilations. */
    uint32_t inputs[14];
    uint32_t count = 0;
    inputs[count++] = x->tensor;
    const size_t filterBytes = (size_t)filterDims[0] * kernel * kernel * filterDims[3];
    if (!AddConstant(network, QAVREN_TENSOR_QUANT8_ASYMM, 4, filterDims, kWeightScale, kZeroPoint,
                     filterBytes, NULL, &inputs[count++]) ||
        !AddConstant(network, QAVREN_TENSOR_INT32, 1, biasDims, kActivationScale * kWeightScale, 0,
                     (size_t)out * 4, NULL, &inputs[count++])) {
        return 0;
    }
    /* A dilated kernel covers more than its own size: 3 elements with a dilation of 4 span 2 * 4 +
       1 = 9. */
    const uint32_t extent = (kernel - 1) * window.dilation + 1;
    const uint32_t stride = window.stride;
    const uint32_t sameSide = (x->side + stride - 1) / stride;
    /* The last window starts at (sameSide - 1) * stride, and its end decides how much padding is
       missing. For a side of 224, a stride of 2 and a 3x3 kernel, sameSide is 112 and reach is
       225, so the total is 1. */
    const uint32_t reach = (sameSide - 1) * stride + extent;
    /* The comparison comes before the subtraction because these are unsigned: a 1x1 window of
       stride 2 over a side of 4 reaches 3, and 3 - 4 would wrap. */
    const uint32_t total = window.valid || reach < x->side ? 0 : reach - x->side;
    /* An odd total puts the extra element after the plane: a total of 1 becomes 0 before and 1
       after. Both axes share the values because the plane is square. */
    const uint32_t padding[4] = {total / 2, total - total / 2, total / 2, total - total / 2};
    for (int i = 0; i < 4; ++i) {
        if (!AddScalar(network, (int32_t)padding[i], &inputs[count++])) {
            return 0;
        }
    }
    const int32_t activation = window.relu6 ? QAVREN_FUSED_RELU6 : QAVREN_FUSED_NONE;
    if (!AddScalar(network, (int32_t)stride, &inputs[count++]) ||
        !AddScalar(network, (int32_t)stride, &inputs[count++]) ||
        (window.depthwise && !AddScalar(network, 1, &inputs[count++])) ||
        !AddScalar(network, activation, &inputs[count++])) {
        return 0;
    }
    /* The dilations come last, so the layout flag ahead of them has to be given as well. Its 0
       fits activations with the channels last. */
    if (window.dilation != 1) {
        const uint8_t nchw = 0;
        if (!AddValue(network, QAVREN_BOOL, &nchw, sizeof(nchw), &inputs[count++]) ||
            !AddScalar(network, (int32_t)window.dilation, &inputs[count++]) ||
            !AddScalar(network, (int32_t)window.dilation, &inputs[count++])) {
            return 0;
        }
    }
    /* Recomputed from the padding, so it holds with or without any. In the example of side 224
       this is (224 + 0 + 1 - 3) / 2 + 1 = 112. */
    const uint32_t side = (x->side + padding[0] + padding[1] - extent) / stride + 1;
    uint32_t output = 0;
    const int32_t operation = window.depthwise ? QAVREN_DEPTHWISE_CONV_2D : QAVREN_CONV_2D;
    if (!AddActivation(network, side, out, &output) ||
        !AddOperation(network, operation, count, inputs, output)) {
        return 0;
    }
    *x = (Feature){output, side, out};
    return 1;
}

static int Pointwise(QuantisedNetwork* network, Feature* x, uint32_t out, int relu6) {
    return Convolve(network, x, out, (Window){1, 1, 1, 0, 0, relu6});
}

/* The sum of `x` and `y`, whose plane may be a single element broadcast over x's. */
static int Add(QuantisedNetwork* network, Feature* x, Feature y) {
    uint32_t inputs[3] = {x->tensor, y.tensor, 0};
    uint32_t output = 0;
    if (!AddScalar(network, QAVREN_FUSED_NONE, &inputs[2]) ||
        !AddActivation(network, x->side, x->channels, &output) ||
        !AddOperation(network, QAVREN_ADD, 3, inputs, output)) {
        return 0;
    }
    x->tensor = output;
    return 1;
}

/* The average of the whole plane, to [1, 1, 1, channels]. */
static int PoolPlane(QuantisedNetwork* network, Feature* x) {
    uint32_t inputs[10] = {x->tensor};
    /* Four zero paddings, two strides, the window's two sides and the activation, in the order the
       operation reads them. A window as large as the plane has one position, so the strides have
       no effect. */
    const int32_t scalars[9] = {
        0, 0, 0, 0, 1, 1, (int32_t)x->side, (int32_t)x->side, QAVREN_FUSED_NONE};
    for (int i = 0; i < 9; ++i) {
        if (!AddScalar(network, scalars[i], &inputs[1 + i])) {
            return 0;
        }
    }
    uint32_t output = 0;
    if (!AddActivation(network, 1, x->channels, &output) ||
        !AddOperation(network, QAVREN_AVERAGE_POOL_2D, 10, inputs, output)) {
        return 0;
    }
    *x = (Feature){output, 1, x->channels};
    return 1;
}

/* Flattens the pooled features, weighs them into classes and gives their probabilities. */
static int Classify(QuantisedNetwork* network, Feature x, uint32_t classes,
                    uint32_t* probabilities) {
    const uint32_t shapeDims[1] = {2};
    const int32_t flat[2] = {1, (int32_t)x.channels};
    const uint32_t flatDims[2] = {1, x.channels};
    uint32_t reshape[2] = {x.tensor, 0};
    uint32_t flattened = 0;
    /* Passing `flat` as the integers copies it and draws nothing from the seed, so the
       classifier's weights follow on from the last convolution's. */
    if (!AddConstant(network, QAVREN_TENSOR_INT32, 1, shapeDims, 0.0f, 0, sizeof(flat), flat,
                     &reshape[1]) ||
        !AddOperand(network, QAVREN_TENSOR_QUANT8_ASYMM, 2, flatDims, kActivationScale, kZeroPoint,
                    &flattened) ||
        !AddOperation(network, QAVREN_RESHAPE, 2, reshape, flattened)) {
        return 0;
    }
    const uint32_t weightDims[2] = {classes, x.channels};
    const uint32_t biasDims[1] = {classes};
    const uint32_t scoreDims[2] = {1, classes};
    uint32_t fc[4] = {flattened, 0, 0, 0};
    uint32_t scores = 0;
    if (!AddConstant(network, QAVREN_TENSOR_QUANT8_ASYMM, 2, weightDims, kWeightScale, kZeroPoint,
                     (size_t)classes * x.channels, NULL, &fc[1]) ||
        !AddConstant(network, QAVREN_TENSOR_INT32, 1, biasDims, kActivationScale * kWeightScale, 0,
                     (size_t)classes * 4, NULL, &fc[2]) ||
        !AddScalar(network, QAVREN_FUSED_NONE, &fc[3]) ||
        !AddOperand(network, QAVREN_TENSOR_QUANT8_ASYMM, 2, scoreDims, kActivationScale, kZeroPoint,
                    &scores) ||
        !AddOperation(network, QAVREN_FULLY_CONNECTED, 4, fc, scores)) {
        return 0;
    }
    const float beta = 1.0f;
    uint32_t softmax[2] = {scores, 0};
    /* One byte for each class. A scale of 1/256 with a zero point of 0 lets the codes 0 to 255
       stand for 0 to 0.996. */
    network->outputBytes = classes;
    return AddValue(network, QAVREN_FLOAT32, &beta, sizeof(beta), &softmax[1]) &&
           AddOperand(network, QAVREN_TENSOR_QUANT8_ASYMM, 2, scoreDims, 1.0f / 256, 0,
                      probabilities) &&
           AddOperation(network, QAVREN_SOFTMAX, 2, softmax, *probabilities);
}

/* Clears the struct without freeing what it held, so an earlier network must be freed first. The
   image becomes operand 0. */
static int Begin(QuantisedNetwork* network, uint32_t seed, uint32_t side, Feature* image) {
    memset(network, 0, sizeof(*network));
    network->seed = seed;
    network->inputBytes = (size_t)side * side * 3;
    *image = (Feature){0, side, 3};
    return QavrenModel_create(&network->model) == QAVREN_SUCCESS &&
           AddActivation(network, side, 3, &image->tensor);
}

static int Finish(QuantisedNetwork* network, uint32_t input, uint32_t output) {
    return QavrenModel_identifyInputsAndOutputs(network->model, 1, &input, 1, &output) ==
               QAVREN_SUCCESS &&
           QavrenModel_finish(network->model) == QAVREN_SUCCESS;
}

/*
 * MobileNet v2's convolution and the inverted-residual blocks of its first `stages` stages: the
 * plane halves at each stride of 2 until `lastHalving`, after which strides become dilations of
 * the depthwise convolutions.
 */
static int AddBackbone(QuantisedNetwork* network, Feature* x, int lastHalving, int stages) {
    if (!Convolve(network, x, 32, (Window){3, 2, 1, 0, 0, 1})) {
        return 0;
    }
    /* Expansion, output channels, repeats and first stride of each stage. */
    static const uint32_t kStages[7][4] = {{1, 16, 1, 1}, {6, 24, 2, 2}, {6, 32, 3, 2},
                                           {6, 64, 4, 2}, {6, 96, 3, 1}, {6, 160, 3, 2},
                                           {6, 320, 1, 1}};
    uint32_t dilation = 1;
    for (int stage = 0; stage < stages; ++stage) {
        uint32_t first = kStages[stage][3];
        /* The doubling happens before the stage's blocks and lasts through later stages. With
           lastHalving at 4, stage 5 trades its stride of 2 for a dilation of 2, and stage 6 keeps
           that dilation. */
        if (stage > lastHalving && first == 2) {
            dilation *= 2;
            first = 1;
        }
        for (uint32_t repeat = 0; repeat < kStages[stage][2]; ++repeat) {
            const uint32_t stride = repeat == 0 ? first : 1;
            /* Both the width and the copy must be taken before the calls below replace x. In stage
               1 the first block widens 16 channels to 96 and the second widens 24 to 144. */
            const uint32_t expanded = x->channels * kStages[stage][0];
            const Feature block = *x;
            /* An expansion of 1 would add a 1x1 convolution that widens nothing, so the first
               stage goes straight to the depthwise step. The closing 1x1 convolution has no ReLU6. */
            if ((kStages[stage][0] != 1 && !Pointwise(network, x, expanded, 1)) ||
                !Convolve(network, x, expanded, (Window){3, stride, dilation, 1, 0, 1}) ||
                !Pointwise(network, x, kStages[stage][1], 0)) {
                return 0;
            }
            /* The residual needs equal shapes, so a block that changes the plane or the channels
               goes without. Over all seven stages 10 of the 17 blocks add one. */
            if (block.side == x->side && block.channels == x->channels && !Add(network, x, block)) {
                return 0;
            }
        }
    }
    return 1;
}

int BuildQuantisedMobileNetV2(QuantisedNetwork* network) {
    Feature x;
    uint32_t output = 0;
    if (!Begin(network, 2, kSide, &x)) {
        return 0;
    }
    /* Kept now because each layer overwrites x, while Finish needs the image's index. */
    const uint32_t input = x.tensor;
    /* No stage index exceeds 7, so every stride stays and the plane shrinks from 224 to 7 before
       pooling. */
    return AddBackbone(network, &x, 7, 7) && Pointwise(network, &x, 1280, 1) &&
           PoolPlane(network, &x) && Classify(network, x, kClassCount, &output) &&
           Finish(network, input, output);
}

int BuildQuantisedMobileNetV2Stem(QuantisedNetwork* network) {
    Feature x;
    uint32_t output = 0;
    if (!Begin(network, 4, kStemSide, &x)) {
        return 0;
    }
    const uint32_t input = x.tensor;
    /* The two stages take the plane from 32 to 8 with 24 channels. */
    return AddBackbone(network, &x, kStemStages, kStemStages) && PoolPlane(network, &x) &&
           Classify(network, x, kStemClasses, &output) && Finish(network, input, output);
}

/* The atrous spatial pyramid over the backbone's features, summed into x. */
static int AddPyramid(QuantisedNetwork* network, Feature* x) {
    /* Each branch starts from this copy, since x turns into the running sum. All branches end with
       kPyramidChannels channels, as Add requires. */
    const Feature features = *x;
    Feature branch = features;
    if (!Pointwise(network, x, kPyramidChannels, 1)) {
        return 0;
    }
    static const uint32_t kRates[2] = {2, 4};
    for (int i = 0; i < 2; ++i) {
        branch = features;
        if (!Convolve(network, &branch, kPyramidChannels, (Window){3, 1, kRates[i], 0, 0, 1}) ||
            !Add(network, x, branch)) {
            return 0;
        }
    }
    branch = features;
    /* This branch has a side of 1 after pooling, so it goes in as the second operand and is
       broadcast over x's plane. */
    return PoolPlane(network, &branch) && Pointwise(network, &branch, kPyramidChannels, 1) &&
           Add(network, x, branch);
}

int BuildQuantisedDeepLabV3(QuantisedNetwork* network) {
    Feature x;
    if (!Begin(network, 3, kSide, &x)) {
        return 0;
    }
    const uint32_t input = x.tensor;
    /* Output stride 16: the stage of 160 channels keeps the plane of the one before. */
    if (!AddBackbone(network, &x, 4, 7) || !AddPyramid(network, &x) ||
        !Pointwise(network, &x, kPyramidChannels, 1) ||
        !Pointwise(network, &x, kSegmentClasses, 0)) {
        return 0;
    }
    /* No classifier sets this here: 14 * 14 * 21 = 4116 bytes, a score for each class at each
       position. */
    network->outputBytes = (size_t)x.side * x.side * x.channels;
    return Finish(network, input, x.tensor);
}

/* Counts each array made by AddConstant, including the 8 bytes of a classifier's reshape shape. */
size_t QuantisedNetworkWeightBytes(const QuantisedNetwork* network) {
    size_t bytes = 0;
    for (uint32_t i = 0; i < network->constantCount; ++i) {
        bytes += network->constantBytes[i];
    }
    return bytes;
}

void FreeQuantisedNetwork(QuantisedNetwork* network) {
    /* The model reads the constants in place, so it is freed before them. */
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
        /* The order of the tests keeps strcmp from seeing a name that was not obtained. A device
           that fails a query is passed over. */
        if (Qavren_getDevice(index, &device) == QAVREN_SUCCESS &&
            QavrenDevice_getName(device, &name) == QAVREN_SUCCESS &&
            strcmp(name, "tvx-krix") == 0) {
            return device;
        }
    }
    return NULL;
}
