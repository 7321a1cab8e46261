/*
 * The bytes that one inference of the quantised MobileNet v2 moves between device memory and the
 * on-chip block on the accelerator's functional model, with the global allocation's on-chip
 * placement and without it ("--disable-gba"). Both compile with "--suppress-input", so that every
 * step of the plan is the accelerator's and the placement takes effect. The model appends the
 * traffic of each program it runs to the file that QAVREN_ZOVSYS_TRAFFIC names.
 */

#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "examples/QuantisedNetworks.h"

typedef struct {
    unsigned long long dramRead;
    unsigned long long dramWritten;
    unsigned long long importRead;
    unsigned long long importWritten;
    unsigned long long onChipRead;
    unsigned long long onChipWritten;
    unsigned programs;
} Traffic;

/* Sums the lines of the traffic file; false when it holds a line of another form. */
static int ReadTraffic(const char* path, Traffic* total) {
    memset(total, 0, sizeof(*total));
    FILE* file = fopen(path, "r");
    if (file == NULL) {
        return 1;
    }
    Traffic line;
    int matched;
    while ((matched = fscanf(file,
                             " dram-read=%llu dram-written=%llu import-read=%llu "
                             "import-written=%llu onchip-read=%llu onchip-written=%llu",
                             &line.dramRead, &line.dramWritten, &line.importRead,
                             &line.importWritten, &line.onChipRead, &line.onChipWritten)) == 6) {
        total->dramRead += line.dramRead;
        total->dramWritten += line.dramWritten;
        total->importRead += line.importRead;
        total->importWritten += line.importWritten;
        total->onChipRead += line.onChipRead;
        total->onChipWritten += line.onChipWritten;
        ++total->programs;
    }
    fclose(file);
    return matched == EOF;
}

/* Compiles with `options`, runs one inference on a zero input and tallies its traffic. */
static int Measure(const QuantisedNetwork* network, const QavrenDevice* device, const char* options,
                   const char* path, Traffic* traffic) {
    QavrenCompilation* compilation = NULL;
    if (QavrenCompilation_createForDevices(network->model, &device, 1, &compilation) !=
            QAVREN_SUCCESS ||
        QavrenCompilation_setOptimizationString(compilation, options) != QAVREN_SUCCESS ||
        QavrenCompilation_finish(compilation) != QAVREN_SUCCESS) {
        fprintf(stderr, "the compilation with \"%s\" failed\n", options);
        QavrenCompilation_free(compilation);
        return 0;
    }
    /* The input stays in the device's padded layout. */
    size_t inputBytes = 0;
    if (QavrenCompilation_getInputPaddedSize(compilation, 0, &inputBytes) != QAVREN_SUCCESS) {
        QavrenCompilation_free(compilation);
        return 0;
    }
    void* input = calloc(1, inputBytes);
    void* output = malloc(network->outputBytes);
    QavrenExecution* execution = NULL;
    remove(path);
    int ran = input != NULL && output != NULL &&
              QavrenExecution_create(compilation, &execution) == QAVREN_SUCCESS &&
              QavrenExecution_setInput(execution, 0, NULL, input, inputBytes) == QAVREN_SUCCESS &&
              QavrenExecution_setOutput(execution, 0, NULL, output, network->outputBytes) ==
                  QAVREN_SUCCESS &&
              QavrenExecution_compute(execution) == QAVREN_SUCCESS;
    if (!ran) {
        fprintf(stderr, "the inference with \"%s\" failed\n", options);
    } else if (!ReadTraffic(path, traffic) || traffic->programs == 0) {
        fprintf(stderr, "the inference with \"%s\" left no traffic in %s\n", options, path);
        ran = 0;
    }
    QavrenExecution_free(execution);
    QavrenCompilation_free(compilation);
    free(input);
    free(output);
    return ran;
}

static void Print(const char* name, const Traffic* traffic) {
    const double mb = 1024.0 * 1024.0;
    printf("%s (%u programs)\n", name, traffic->programs);
    printf("  DRAM      read %10llu B (%7.2f MB), written %10llu B (%7.2f MB)\n", traffic->dramRead,
           traffic->dramRead / mb, traffic->dramWritten, traffic->dramWritten / mb);
    printf("  imports   read %10llu B (%7.2f MB), written %10llu B (%7.2f MB)\n",
           traffic->importRead, traffic->importRead / mb, traffic->importWritten,
           traffic->importWritten / mb);
    printf("  on chip   read %10llu B (%7.2f MB), written %10llu B (%7.2f MB)\n",
           traffic->onChipRead, traffic->onChipRead / mb, traffic->onChipWritten,
           traffic->onChipWritten / mb);
}

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "krix-traffic.txt";
    if (setenv("QAVREN_ZOVSYS_TRAFFIC", path, 1) != 0) {
        return 1;
    }
    const QavrenDevice* device = FindKrixDevice();
    if (device == NULL) {
        fprintf(stderr, "no KRIX device\n");
        return 1;
    }
    QuantisedNetwork network;
    if (!BuildQuantisedMobileNetV2(&network)) {
        fprintf(stderr, "the model could not be built\n");
        return 1;
    }
    Traffic placed;
    Traffic unplaced;
    const int measured =
        Measure(&network, device, "--suppress-input", path, &placed) &&
        Measure(&network, device, "--suppress-input --disable-gba", path, &unplaced);
    remove(path);
    if (!measured) {
        FreeQuantisedNetwork(&network);
        return 1;
    }
    printf("KRIX, quantised MobileNet v2 shape, one inference; weights and biases %zu B\n",
           QuantisedNetworkWeightBytes(&network));
    Print("global allocation's on-chip placement (--suppress-input)", &placed);
    Print("without it (--suppress-input --disable-gba)", &unplaced);
    FreeQuantisedNetwork(&network);
    return 0;
}
