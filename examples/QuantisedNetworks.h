/*
 * A quantised network of MobileNet v2's shape, as far as the accelerator encodes it: the
 * convolutions of its 17 inverted-residual blocks in UInt8, without their activations and
 * residual additions, a 7x7 depthwise convolution in place of the average pool, and the fully
 * connected classifier. Seeded weights: the same model on every run and machine.
 */
#ifndef QAVREN_BENCH_QUANTISED_MOBILENET_V2_H
#define QAVREN_BENCH_QUANTISED_MOBILENET_V2_H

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
    uint32_t seed;
    void* constants[kQuantisedMaxConstants];
    size_t constantBytes[kQuantisedMaxConstants];
    uint32_t constantCount;
    uint32_t convolutions;
} QuantisedMobileNetV2;

/* Builds and finishes the model; false when a call of the C interface fails. */
int BuildQuantisedMobileNetV2(QuantisedMobileNetV2* network);

/* The bytes of its weights and biases. */
size_t QuantisedMobileNetV2WeightBytes(const QuantisedMobileNetV2* network);

void FreeQuantisedMobileNetV2(QuantisedMobileNetV2* network);

/* The accelerator's device, or null. */
const QavrenDevice* FindKrixDevice(void);

#ifdef __cplusplus
}
#endif

#endif
