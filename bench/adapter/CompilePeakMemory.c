/*
 * The peak memory of compiling a network of MobileNet's shape: the process's high-water mark of
 * resident memory before the model is built, once it is built and once it is compiled, against
 * the bytes of its weights.
 */

#include <stdio.h>
#include <string.h>

#include "examples/MobileNetModel.h"
#include "qavren/Qavren.h"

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

static const QavrenDevice* GpuDevice(void) {
    uint32_t count = 0;
    Check(Qavren_getDeviceCount(&count), "Qavren_getDeviceCount");
    for (uint32_t index = 0; index < count; ++index) {
        QavrenDevice* device = NULL;
        const char* name = NULL;
        Check(Qavren_getDevice(index, &device), "Qavren_getDevice");
        Check(QavrenDevice_getName(device, &name), "QavrenDevice_getName");
        if (strcmp(name, "tvx-gpu") == 0) {
            return device;
        }
    }
    return NULL;
}

int main(void) {
    const QavrenDevice* device = GpuDevice();
    if (device == NULL) {
        fprintf(stderr, "no GPU device\n");
        return 1;
    }
    const long start = PeakResidentKb();
    MobileNet network;
    BuildMobileNet(&network);
    const long built = PeakResidentKb();
    QavrenCompilation* compilation = NULL;
    Check(QavrenCompilation_createForDevices(network.model, &device, 1, &compilation),
          "QavrenCompilation_createForDevices");
    Check(QavrenCompilation_finish(compilation), "QavrenCompilation_finish");
    const long compiled = PeakResidentKb();

    const double weightsMb = (double)MobileNetWeightBytes(&network) / (1024.0 * 1024.0);
    printf("Weights:                         %8.1f MB\n", weightsMb);
    printf("Peak resident memory, at start:  %8.1f MB\n", (double)start / 1024.0);
    printf("                   model built:  %8.1f MB\n", (double)built / 1024.0);
    printf("                   compiled:     %8.1f MB (%.2f times the weights)\n",
           (double)compiled / 1024.0, (double)compiled / 1024.0 / weightsMb);
    printf("Bound, 6 times the weights + 30: %8.1f MB\n", 6.0 * weightsMb + 30.0);

    QavrenCompilation_free(compilation);
    FreeMobileNet(&network);
    return 0;
}
