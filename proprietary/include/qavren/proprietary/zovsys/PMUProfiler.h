#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qavren::platforms::krix_linux::V1_X {

/// The accelerator's performance counters, read per command from the buffers that a program's
/// metas reserve for each core. Off unless enabled.
class KRIXPMUProfiler {
public:
    /// One counter: its name and the two bytes that select it.
    struct Counter {
        std::string name;
        uint8_t event = 0;
        uint8_t unit = 0;
    };

    static constexpr uint64_t kRecordCapacity = 500;
    static constexpr uint32_t kMaxCounters = 15;

    /// 1 for "PERCOMMAND", else 0.
    static uint32_t ExtractDefaultModeValue(const std::string& mode);

    bool IsEnabled() const { return mEnabled; }
    void Enable(std::vector<Counter> counters);
    uint32_t GetMode() const { return mMode; }
    const std::vector<Counter>& GetCounters() const { return mCounters; }
    uint64_t GetBufferSize() const { return mBufferSize; }
    /// The bytes of each core's buffer: a record count, a byte, and the records.
    uint64_t ReserveBuffers() {
        mBufferSize = kRecordCapacity * 66 + 2;
        return mBufferSize;
    }

    /// Logs the records of both cores' buffers at INFO; a buffer without records is left out.
    void ShowReport(const uint8_t* core0, const uint8_t* core1, uint32_t subgraphIndex) const;
    /// One core's records as text.
    template <uint32_t kCore>
    void GenOneKRIXReport(const uint8_t* buffer, std::string& out) const;

private:
    bool mEnabled = false;
    uint32_t mMode = ExtractDefaultModeValue("NORMAL");
    uint64_t mBufferSize = 0;
    std::vector<Counter> mCounters;
};

}  // namespace qavren::platforms::krix_linux::V1_X
