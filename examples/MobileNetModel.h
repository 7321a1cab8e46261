/*
 * A float32 network of MobileNet v1's shape built through the C interface, with seeded
 * pseudo-random weights: the same model on every run and machine. Shared by the example program
 * and the benchmarks.
 */
#ifndef QAVREN_EXAMPLES_MOBILENET_MODEL_H
#define QAVREN_EXAMPLES_MOBILENET_MODEL_H

#include <stddef.h>
#include <stdint.h>

#include "qavren/Qavren.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { kImageSize = 224, kClasses = 1000, kMaxConstants = 128 };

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
    size_t constantBytes[kMaxConstants];
    uint32_t constantCount;
    uint32_t input;
    uint32_t output;
} MobileNet;

/* Stops the program with the call's name when it did not succeed. */
void Check(int result, const char* call);

/* A uniform number in [-1, 1) from a fixed sequence. */
float NextRandom(uint32_t* state);

/*
 * Creates the model: 224x224x3 -> convolution -> 13 depthwise-separable blocks -> average pool
 * -> fully connected 1000 -> softmax, with its input and output identified, and finishes it.
 * Stops the program when a call fails.
 */
void BuildMobileNet(MobileNet* network);

/* The bytes of all its weights. */
size_t MobileNetWeightBytes(const MobileNet* network);

/* Frees the model and its weights. */
void FreeMobileNet(MobileNet* network);

#ifdef __cplusplus
}
#endif

#endif
