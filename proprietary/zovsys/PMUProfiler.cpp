#include "qavren/proprietary/zovsys/PMUProfiler.h"

#include <fmt/format.h>

#include <cstring>

#include "qavren/common/Logging.h"

namespace qavren::platforms::krix_linux::V1_X {

uint32_t KRIXPMUProfiler::ExtractDefaultModeValue(const std::string& mode) {
    return mode == "PERCOMMAND" ? 1 : 0;
}

void KRIXPMUProfiler::Enable(std::vector<Counter> counters) {
    if (counters.size() > kMaxCounters) {
        counters.resize(kMaxCounters);
    }
    mCounters = std::move(counters);
    mEnabled = true;
}

template <uint32_t kCore>
void KRIXPMUProfiler::GenOneKRIXReport(const uint8_t* buffer, std::string& out) const {
    // Each column name is followed by a comma.
    out += fmt::format("================ KRIX{} PMU Report ================\ncmdId{} TotalCycle{}",
                       kCore, ",", ",");
    for (const Counter& counter : mCounters) {
        out += fmt::format("{:>12}",
                           fmt::format("{}:{}{}", counter.name, counter.event, counter.unit));
    }
    out += '\n';
    const uint64_t recordBytes = 6 + 4 * uint64_t{mCounters.size()};
    const uint64_t count = buffer[0];
    for (uint64_t record = 0; record < count; ++record) {
        const uint64_t offset = 2 + record * recordBytes;
        if (offset + recordBytes > mBufferSize) {
            break;
        }
        const uint8_t command = buffer[offset];
        // A later record of command 0 ends the list.
        if (record != 0 && command == 0) {
            break;
        }
        uint32_t cycles = 0;
        std::memcpy(&cycles, buffer + offset + 2, sizeof(cycles));
        out += fmt::format("#{:>6}{:>12}", command, cycles);
        for (size_t counter = 0; counter < mCounters.size(); ++counter) {
            uint32_t value = 0;
            std::memcpy(&value, buffer + offset + 6 + 4 * counter, sizeof(value));
            out += fmt::format("{:>12}", value);
        }
        out += '\n';
    }
    out += std::string(50, '=');
    out += '\n';
}

template void KRIXPMUProfiler::GenOneKRIXReport<0>(const uint8_t*, std::string&) const;
template void KRIXPMUProfiler::GenOneKRIXReport<1>(const uint8_t*, std::string&) const;

void KRIXPMUProfiler::ShowReport(const uint8_t* core0, const uint8_t* core1,
                                 uint32_t subgraphIndex) const {
    if (!mEnabled) {
        return;
    }
    std::string text =
        fmt::format("================ {:>{}}-th Subgraph  ================\n", subgraphIndex, 3);
    if (core0 != nullptr && core0[0] != 0) {
        GenOneKRIXReport<0>(core0, text);
    }
    if (core1 != nullptr && core1[0] != 0) {
        GenOneKRIXReport<1>(core1, text);
    }
    QAVREN_LOG(INFO) << text;
}

}  // namespace qavren::platforms::krix_linux::V1_X
