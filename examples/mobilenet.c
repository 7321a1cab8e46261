/*
 * Builds a float32 network of MobileNet v1's shape through the C interface, asks which device
 * takes each operation, compiles it for those that take all, stores the compilation as bytes,
 * runs it, restores the stored one, runs that and checks that both give the same answer. Then
 * does the same with a quantised UInt8 network of MobileNet v2's shape, which the accelerator
 * takes. Prints how long each step took. The library's log is hidden unless ANDROID_LOG_TAGS
 * is set.
 *
 * The weights are seeded pseudo-random numbers: the answers mean nothing, but they are the same
 * on every run and machine.
 */

/* For clock_gettime and setenv. */
#define _POSIX_C_SOURCE 200112L

#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "MobileNetModel.h"
#include "QuantisedNetworks.h"
#include "qavren/Qavren.h"

enum { kMaxDevices = 8 };

static double NowMs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec * 1e3 + (double)now.tv_nsec / 1e6;
}

/*
 * Prints, for each device, how many of the model's operations it can take, and writes the devices
 * that take them all. Returns their number.
 */
static uint32_t ChooseDevices(const QavrenModel* model, uint32_t operationCount,
                              const QavrenDevice** chosen) {
    uint32_t deviceCount = 0;
    uint32_t chosenCount = 0;
    Check(Qavren_getDeviceCount(&deviceCount), "Qavren_getDeviceCount");
    bool* supported = calloc(operationCount, sizeof(bool));
    for (uint32_t d = 0; d < deviceCount && d < kMaxDevices; ++d) {
        QavrenDevice* device = NULL;
        const char* name = NULL;
        const char* description = NULL;
        Check(Qavren_getDevice(d, &device), "Qavren_getDevice");
        Check(QavrenDevice_getName(device, &name), "QavrenDevice_getName");
        Check(QavrenDevice_getDescription(device, &description), "QavrenDevice_getDescription");
        const QavrenDevice* devices[1] = {device};
        Check(QavrenModel_getSupportedOperationsForDevices(model, devices, 1, supported),
              "QavrenModel_getSupportedOperationsForDevices");
        uint32_t count = 0;
        for (uint32_t i = 0; i < operationCount; ++i) {
            count += supported[i];
        }
        printf("Device %s (%s) takes %u of the %u operations\n", name, description, count,
               operationCount);
        if (count == operationCount) {
            chosen[chosenCount++] = device;
        }
    }
    free(supported);
    return chosenCount;
}

static void Run(QavrenCompilation* compilation, const void* input, size_t inputBytes, void* output,
                size_t outputBytes) {
    QavrenExecution* execution = NULL;
    Check(QavrenExecution_create(compilation, &execution), "QavrenExecution_create");
    Check(QavrenExecution_setInput(execution, 0, NULL, input, inputBytes),
          "QavrenExecution_setInput");
    Check(QavrenExecution_setOutput(execution, 0, NULL, output, outputBytes),
          "QavrenExecution_setOutput");
    Check(QavrenExecution_compute(execution), "QavrenExecution_compute");
    QavrenExecution_free(execution);
}

/*
 * Compiles the model for the devices that take all of it, stores the compilation, runs it on
 * `input` into `output`, restores the stored one and runs that into `restoredOutput`, timing each
 * step. Returns whether the two outputs are the same; stops the program when a step fails.
 */
static bool Demonstrate(QavrenModel* model, uint32_t operationCount, const void* input,
                        size_t inputBytes, void* output, void* restoredOutput, size_t outputBytes) {
    const QavrenDevice* devices[kMaxDevices];
    const uint32_t deviceCount = ChooseDevices(model, operationCount, devices);
    if (deviceCount == 0) {
        fprintf(stderr, "no device takes every operation\n");
        exit(EXIT_FAILURE);
    }

    double start = NowMs();
    QavrenCompilation* compilation = NULL;
    Check(QavrenCompilation_createForDevices(model, devices, deviceCount, &compilation),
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
        exit(EXIT_FAILURE);
    }
    Check(QavrenCompilation_storeCompiledNetwork(compilation, blob, size),
          "QavrenCompilation_storeCompiledNetwork");
    printf("Stored the compilation as %zu bytes in %.1f ms\n", size, NowMs() - start);

    start = NowMs();
    Run(compilation, input, inputBytes, output, outputBytes);
    printf("Ran it in %.1f ms\n", NowMs() - start);

    start = NowMs();
    QavrenModel* restoredModel = NULL;
    QavrenCompilation* restored = NULL;
    Check(QavrenModel_restoreFromCompiledNetwork(&restoredModel, &restored, blob, size),
          "QavrenModel_restoreFromCompiledNetwork");
    free(blob);
    printf("Restored it in %.1f ms\n", NowMs() - start);

    start = NowMs();
    Run(restored, input, inputBytes, restoredOutput, outputBytes);
    printf("Ran the restored compilation in %.1f ms\n", NowMs() - start);

    const bool same = memcmp(output, restoredOutput, outputBytes) == 0;
    printf("The restored compilation's scores %s the original's\n", same ? "equal" : "DIFFER FROM");
    QavrenCompilation_free(restored);
    QavrenModel_free(restoredModel);
    QavrenCompilation_free(compilation);
    return same;
}

/* The float network: its highest score and the sum of its scores. */
static bool DemonstrateFloat(void) {
    static float image[kImageSize * kImageSize * 3];
    static float scores[kClasses];
    static float restoredScores[kClasses];
    uint32_t seed = 7;
    for (size_t i = 0; i < sizeof(image) / sizeof(image[0]); ++i) {
        image[i] = NextRandom(&seed);
    }

    const double start = NowMs();
    MobileNet network;
    BuildMobileNet(&network);
    printf("Built the model (%u operations, %u operands) in %.1f ms\n", network.operationCount,
           network.operandCount, NowMs() - start);
    const bool same = Demonstrate(network.model, network.operationCount, image, sizeof(image),
                                  scores, restoredScores, sizeof(scores));

    uint32_t best = 0;
    double sum = 0.0;
    for (uint32_t i = 0; i < kClasses; ++i) {
        sum += scores[i];
        if (scores[i] > scores[best]) {
            best = i;
        }
    }
    printf("Class %u scores highest, %.4f; the scores sum to %.4f\n", best, scores[best], sum);
    FreeMobileNet(&network);
    return same;
}

/* The quantised network: probabilities in steps of 1/256. */
static bool DemonstrateQuantised(void) {
    const double start = NowMs();
    QuantisedNetwork network;
    if (!BuildQuantisedMobileNetV2(&network)) {
        fprintf(stderr, "the quantised model could not be built\n");
        exit(EXIT_FAILURE);
    }
    printf("Built the quantised model (%u operations, %u operands) in %.1f ms\n",
           network.operationCount, network.operandCount, NowMs() - start);
    uint8_t* image = malloc(network.inputBytes);
    uint8_t* scores = malloc(network.outputBytes);
    uint8_t* restoredScores = malloc(network.outputBytes);
    if (image == NULL || scores == NULL || restoredScores == NULL) {
        fprintf(stderr, "out of memory for the quantised tensors\n");
        exit(EXIT_FAILURE);
    }
    uint32_t seed = 7;
    for (size_t i = 0; i < network.inputBytes; ++i) {
        image[i] = (uint8_t)(128.0f + 127.0f * NextRandom(&seed));
    }
    const bool same = Demonstrate(network.model, network.operationCount, image, network.inputBytes,
                                  scores, restoredScores, network.outputBytes);

    uint32_t best = 0;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < network.outputBytes; ++i) {
        sum += scores[i];
        if (scores[i] > scores[best]) {
            best = i;
        }
    }
    printf("Class %u scores highest, %.4f; the scores sum to %.4f\n", best,
           (double)scores[best] / 256.0, (double)sum / 256.0);
    free(image);
    free(scores);
    free(restoredScores);
    FreeQuantisedNetwork(&network);
    return same;
}

/*
 * The library logs through the Android log, here standard error filtered by ANDROID_LOG_TAGS.
 * Its reports, such as the GPU's refusal of every layer of the quantised network, are no failure
 * of the program: unless the caller chose a filter, the log stays silent. A failing call is
 * printed by Check all the same.
 */
static void QuietenTheLibrary(void) {
    if (getenv("ANDROID_LOG_TAGS") == NULL) {
        setenv("ANDROID_LOG_TAGS", "*:s", 1);
        printf("The library's log is hidden; ANDROID_LOG_TAGS='*:e' shows its errors.\n\n");
    }
}

int main(void) {
    QuietenTheLibrary();
    const bool floatSame = DemonstrateFloat();
    printf("\n");
    const bool quantisedSame = DemonstrateQuantised();
    return floatSame && quantisedSame ? EXIT_SUCCESS : EXIT_FAILURE;
}
