/*
 * Quantised UInt8 networks built through the C interface, with seeded weights: the same model on
 * every run and machine. Shared by the example program and the benchmarks.
 *
 * - MobileNet v2's shape at 224 x 224: a convolution, 17 inverted-residual blocks with their
 *   ReLU6 activations and residual additions, a 1x1 convolution to 1280 channels, the average
 *   pool, the flattening reshape, the classifier and the softmax.
 * - The stem of MobileNet v2 at 32 x 32: its convolution and first two stages, whose second
 *   block adds its residual, then the average pool and a classifier of 16 classes: a network
 *   that compiles and runs in moments.
 * - DeepLab v3's shape over that backbone at output stride 16: the last two stages keep the 14 x
 *   14 plane and dilate their depthwise convolutions by 2; the spatial pyramid pools with a 1x1
 *   convolution, two 3x3 convolutions dilated by 2 and 4 (in place of 6, 12 and 18 over a 33 x
 *   33 plane: the accelerator dilates by 1, 2, 4 or 8, and a window dilated by 8 reaches past
 *   the 14 x 14 plane and fits no buffer) and the image-level branch (the average pool and a
 *   1x1 convolution, broadcast over the plane); the branches are summed, their
 *   concatenation followed by a 1x1 projection with the projection distributed over the
 *   branches, then projected again to 21 classes at 14 x 14, without the final upsampling.
 */
#ifndef QAVREN_EXAMPLES_QUANTISED_NETWORKS_H
#define QAVREN_EXAMPLES_QUANTISED_NETWORKS_H

#include <stddef.h>
#include <stdint.h>

#include "qavren/Qavren.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { kQuantisedMaxConstants = 256 };

typedef struct {
    QavrenModel* model;
    uint32_t operandCount;
    uint32_t operationCount;
    uint32_t seed;
    void* constants[kQuantisedMaxConstants];
    size_t constantBytes[kQuantisedMaxConstants];
    uint32_t constantCount;
    /* The bytes of its one input and of its one output. */
    size_t inputBytes;
    size_t outputBytes;
} QuantisedNetwork;

/* Builds and finishes the model; false when a call of the C interface fails. */
int BuildQuantisedMobileNetV2(QuantisedNetwork* network);
int BuildQuantisedDeepLabV3(QuantisedNetwork* network);
int BuildQuantisedMobileNetV2Stem(QuantisedNetwork* network);

/* The bytes of its weights and biases. */
size_t QuantisedNetworkWeightBytes(const QuantisedNetwork* network);

void FreeQuantisedNetwork(QuantisedNetwork* network);

/* The accelerator's device, or null. */
const QavrenDevice* FindKrixDevice(void);

#ifdef __cplusplus
}
#endif

#endif
