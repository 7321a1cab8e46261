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

#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "MobileNetModel.h"
#include "qavren/Qavren.h"

enum { kMaxDevices = 8 };

static double NowMs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec * 1e3 + (double)now.tv_nsec / 1e6;
}

/*
 * Prints, for each device, how many of the operations it can take, and writes the devices that
 * take them all. Returns their number.
 */
static uint32_t ChooseDevices(const MobileNet* network, const QavrenDevice** chosen) {
    uint32_t deviceCount = 0;
    uint32_t chosenCount = 0;
    Check(Qavren_getDeviceCount(&deviceCount), "Qavren_getDeviceCount");
    bool* supported = calloc(network->operationCount, sizeof(bool));
    for (uint32_t d = 0; d < deviceCount && d < kMaxDevices; ++d) {
        QavrenDevice* device = NULL;
        const char* name = NULL;
        const char* description = NULL;
        Check(Qavren_getDevice(d, &device), "Qavren_getDevice");
        Check(QavrenDevice_getName(device, &name), "QavrenDevice_getName");
        Check(QavrenDevice_getDescription(device, &description), "QavrenDevice_getDescription");
        const QavrenDevice* devices[1] = {device};
        Check(QavrenModel_getSupportedOperationsForDevices(network->model, devices, 1, supported),
              "QavrenModel_getSupportedOperationsForDevices");
        uint32_t count = 0;
        for (uint32_t i = 0; i < network->operationCount; ++i) {
            count += supported[i];
        }
        printf("Device %s (%s) takes %u of the %u operations\n", name, description, count,
               network->operationCount);
        if (count == network->operationCount) {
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
    MobileNet network;
    BuildMobileNet(&network);
    printf("Built the model (%u operations, %u operands) in %.1f ms\n", network.operationCount,
           network.operandCount, NowMs() - start);

    const QavrenDevice* devices[kMaxDevices];
    const uint32_t deviceCount = ChooseDevices(&network, devices);
    if (deviceCount == 0) {
        fprintf(stderr, "no device takes every operation\n");
        return EXIT_FAILURE;
    }

    start = NowMs();
    QavrenCompilation* compilation = NULL;
    Check(QavrenCompilation_createForDevices(network.model, devices, deviceCount, &compilation),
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
    FreeMobileNet(&network);
    return same ? EXIT_SUCCESS : EXIT_FAILURE;
}
