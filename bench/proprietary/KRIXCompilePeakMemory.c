/*
 * The peak memory of compiling a quantised network of MobileNet v2's shape for the accelerator:
 * the process's high-water mark of resident memory before the model is built, once it is built
 * and once it is compiled, against the bytes of its weights.
 */

#include <stdio.h>

#include "bench/proprietary/QuantisedMobileNetV2.h"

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

int main(void) {
    const QavrenDevice* device = FindKrixDevice();
    if (device == NULL) {
        fprintf(stderr, "no KRIX device\n");
        return 1;
    }
    const long start = PeakResidentKb();
    QuantisedMobileNetV2 network;
    if (!BuildQuantisedMobileNetV2(&network)) {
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

    const double weightsMb = (double)QuantisedMobileNetV2WeightBytes(&network) / (1024.0 * 1024.0);
    printf("KRIX, quantised MobileNet v2 shape, %u commands\n", network.convolutions);
    printf("Weights:                         %8.1f MB\n", weightsMb);
    printf("Peak resident memory, at start:  %8.1f MB\n", (double)start / 1024.0);
    printf("                   model built:  %8.1f MB\n", (double)built / 1024.0);
    printf("                   compiled:     %8.1f MB (%.2f times the weights)\n",
           (double)compiled / 1024.0, (double)compiled / 1024.0 / weightsMb);

    QavrenCompilation_free(compilation);
    FreeQuantisedMobileNetV2(&network);
    return 0;
}
