/*
 * Passes address lookups on to the process's AddressSpace and sorts the reported bytes by the kind
 * of buffer they touch. Moved fills the tallies while a program runs, and Append writes them out
 * as one line.
 */
#include "host/zovsys/Traffic.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace host::zovsys {

uint8_t* Traffic::Translate(uint32_t address, uint64_t size) {
    return AddressSpace::Get().Translate(address, size);
}

void Traffic::Moved(uint32_t address, uint64_t read, uint64_t written) {
    // The first address decides the kind for the whole amount. Bytes reported at an address that
    // no buffer holds are not counted.
    const std::optional<Buffer::Kind> kind = AddressSpace::Get().KindAt(address);
    if (!kind) {
        return;
    }
    Bytes& bytes = mBytes[static_cast<size_t>(*kind)];
    bytes.read += read;
    bytes.written += written;
}

void Traffic::Append() const {
    const char* path = std::getenv("QAVREN_ZOVSYS_TRAFFIC");
    if (path == nullptr || *path == '\0') {
        return;
    }
    // Opened for appending, so successive runs add lines. A file that cannot be opened is passed
    // over and leaves the run's result alone.
    std::FILE* file = std::fopen(path, "a");
    if (file == nullptr) {
        return;
    }
    const Bytes& dram = mBytes[static_cast<size_t>(Buffer::Kind::kDram)];
    const Bytes& onChip = mBytes[static_cast<size_t>(Buffer::Kind::kOnChip)];
    const Bytes& import = mBytes[static_cast<size_t>(Buffer::Kind::kImport)];
    std::fprintf(file,
                 "dram-read=%llu dram-written=%llu import-read=%llu import-written=%llu "
                 "onchip-read=%llu onchip-written=%llu\n",
                 static_cast<unsigned long long>(dram.read),
                 static_cast<unsigned long long>(dram.written),
                 static_cast<unsigned long long>(import.read),
                 static_cast<unsigned long long>(import.written),
                 static_cast<unsigned long long>(onChip.read),
                 static_cast<unsigned long long>(onChip.written));
    std::fclose(file);
}

}  // namespace host::zovsys
