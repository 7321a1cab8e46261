/*
 * The peak memory of compiling a quantised network for the accelerator, MobileNet v2's shape or,
 * with the argument "deeplab", DeepLab v3's: the process's high-water mark of resident memory
 * before the model is built, once it is built and once it is compiled, against the bytes of its
 * weights. One network a process, so that the marks are its own.
 */

#include <stdio.h>
#include <string.h>

#include "examples/QuantisedNetworks.h"

/* The process's peak resident memory in kB, from /proc/self/status; 0 when unreadable. */
static long PeakResidentKb(void) {
    FILE* status = fopen("/proc/self/status", "r");
    if (status == NULL) {
        return 0;
    }
    char line[256];
    long peak = 0;
    while (fgets(line, sizeof(line), status) != NULL) {
        if (sscanf(line, "VmHWM: %ld kB", &peak) == 1) {
            break;
        }
    }
    fclose(status);
    return peak;
}

int main(int argc, char** argv) {
    const int deepLab = argc > 1 && strcmp(argv[1], "deeplab") == 0;
    const QavrenDevice* device = FindKrixDevice();
    if (device == NULL) {
        fprintf(stderr, "no KRIX device\n");
        return 1;
    }
    const long start = PeakResidentKb();
    QuantisedNetwork network;
    if (!(deepLab ? BuildQuantisedDeepLabV3 : BuildQuantisedMobileNetV2)(&network)) {
        fprintf(stderr, "the model could not be built\n");
        return 1;
    }
    const long built = PeakResidentKb();
    QavrenCompilation* compilation = NULL;
    if (QavrenCompilation_createForDevices(network.model, &device, 1, &compilation) !=
            QAVREN_SUCCESS ||
        QavrenCompilation_finish(compilation) != QAVREN_SUCCESS) {
        fprintf(stderr, "the compilation failed\n");
        return 1;
    }
    const long compiled = PeakResidentKb();

    const double weightsMb = (double)QuantisedNetworkWeightBytes(&network) / (1024.0 * 1024.0);
    printf("KRIX, quantised %s shape, %u operations\n", deepLab ? "DeepLab v3" : "MobileNet v2",
           network.operationCount);
    printf("Weights:                         %8.1f MB\n", weightsMb);
    printf("Peak resident memory, at start:  %8.1f MB\n", (double)start / 1024.0);
    printf("                   model built:  %8.1f MB\n", (double)built / 1024.0);
    printf("                   compiled:     %8.1f MB (%.2f times the weights)\n",
           (double)compiled / 1024.0, (double)compiled / 1024.0 / weightsMb);

    QavrenCompilation_free(compilation);
    FreeQuantisedNetwork(&network);
    return 0;
}
