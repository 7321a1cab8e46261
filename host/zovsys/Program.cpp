/*
 * Runs a program that lies in a code buffer: it checks the header, works through the metas in
 * dependency order and leaves status and times in the same bytes. RunProgram drives it and hands
 * the validated header to a Runner. The Runner reads the dependency lists, turns each meta's code
 * objects into command streams and passes them to the accelerator, with its Traffic as the device
 * memory. A problem travels back as a Failure, which RunProgram turns into status bits and a log
 * line. All access to the program's bytes goes through ProgramBytes, whose bounds checks keep bad
 * offsets inside the buffer.
 */
#include "host/zovsys/Program.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "host/zovsys/Memory.h"
#include "host/zovsys/Traffic.h"
#include "qavren/platform/AndroidLog.h"

namespace host::zovsys {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kAbortTimeOffset = 18;
constexpr uint64_t kFlagsOffset = 24;
constexpr uint64_t kMetaCountOffset = 32;
constexpr uint64_t kSuccessorsOffset = 36;
constexpr uint64_t kPredecessorsOffset = 40;
// The table of meta offsets, 4 bytes per meta. What follows it has no fixed place and is computed
// from the meta count in ProgramHeader::Read.
constexpr uint64_t kMetaOffsets = 44;
constexpr uint32_t kStatusShift = 2;
// Four bits, 2 to 5, so the mask is 0x3C. The other flag bits must survive a status update.
constexpr uint64_t kStatusMask = uint64_t{0xF} << kStatusShift;
constexpr uint32_t kStatusTimeout = 1;
constexpr uint32_t kStatusFailed = 2;

// Checked once per meta, which covers every field read or written in it: the last one, the third
// code-object offset, ends at byte 48.
constexpr uint32_t kMetaBytes = 64;
constexpr uint32_t kTypeAccelerator = 2;
constexpr uint32_t kTypeDma = 4;
constexpr uint64_t kDriverTimeField = 4;
constexpr uint64_t kHardwareTimeField = 8;
/// The code-object sections of the single core and of cores 0 and 1.
constexpr uint64_t kCodeObjectFields[] = {36, 40, 44};
constexpr uint32_t kCodeObjectBytes = 28;
constexpr uint32_t kCommandBytes = 448;

/// Reads and writes the program's bytes at offsets that it checks.
class ProgramBytes {
public:
    ProgramBytes(uint8_t* bytes, uint64_t size) : mBytes(bytes), mSize(size) {}

    bool Holds(uint64_t offset, uint64_t size) const {
        // Written as a subtraction so that a huge offset or size cannot wrap round. The first test
        // keeps mSize - offset from going below zero.
        return offset <= mSize && size <= mSize - offset;
    }

    template <typename T>
    std::optional<T> Read(uint64_t offset) const {
        if (!Holds(offset, sizeof(T))) {
            return std::nullopt;
        }
        T value;
        // Copied rather than cast, since an offset from the program need not be aligned for T.
        std::memcpy(&value, mBytes + offset, sizeof(T));
        return value;
    }

    template <typename T>
    void Write(uint64_t offset, T value) {
        // A write that does not fit is dropped silently; callers that need to know must ask Holds
        // first.
        if (Holds(offset, sizeof(T))) {
            std::memcpy(mBytes + offset, &value, sizeof(T));
        }
    }

private:
    uint8_t* mBytes;
    uint64_t mSize;
};

/// The failure of one run: what the status says and why.
struct Failure {
    uint32_t status;
    std::string reason;
};

void LogFailure(const std::string& reason) {
    const std::string text = "ZOVSys program failed: " + reason;
    __android_log_write(static_cast<int>(qavren::platform::LogPriority::kError), "zovsys",
                        text.c_str());
}

// Clamped rather than truncated: a duration too long for 32 bits reads as the largest value
// instead of a small wrapped one.
uint32_t Microseconds(Clock::duration duration) {
    const auto count = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
    return static_cast<uint32_t>(
        std::clamp<int64_t>(count, 0, std::numeric_limits<uint32_t>::max()));
}

// The state of one run. It keeps references to the header and the schedule, so both must outlive
// it, and its copy of ProgramBytes points at the same bytes as the caller's.
class Runner {
public:
    Runner(ProgramBytes program, const ProgramHeader& header, const Schedule& schedule,
           Accelerator accelerator)
        : mProgram(program), mHeader(header), mSchedule(schedule), mAccelerator(accelerator) {}

    // Each round picks one meta that is not done and waits for nothing, runs it and lowers the
    // count of its successors. A program without metas succeeds at once.
    std::optional<Failure> Run() {
        mStart = Clock::now();
        std::vector<std::vector<uint32_t>> successors;
        std::vector<uint32_t> waiting;
        if (std::optional<Failure> failure = ReadDependencies(successors, waiting)) {
            return failure;
        }
        // Lowest ready index first: the order is the same at every run.
        std::vector<bool> done(mHeader.metaCount, false);
        for (uint32_t finished = 0; finished < mHeader.metaCount; ++finished) {
            uint32_t next = 0;
            while (next < mHeader.metaCount && (done[next] || waiting[next] != 0)) {
                ++next;
            }
            // No meta is ready although some are left. Two metas that name each other both keep a
            // count of 1, so neither can ever start.
            if (next == mHeader.metaCount) {
                return Failure{kStatusFailed, "the dependencies of the metas form a cycle"};
            }
            if (std::optional<Failure> failure = RunMeta(next)) {
                return failure;
            }
            done[next] = true;
            for (const uint32_t successor : successors[next]) {
                --waiting[successor];
            }
            // A program whose last meta has finished has done its work, however late.
            const bool more = finished + 1 < mHeader.metaCount;
            // The time is looked at between metas, so a running one is not interrupted, and a
            // program with a single meta never times out.
            if (more && TimedOut()) {
                return Failure{kStatusTimeout, "the abort time has passed"};
            }
        }
        return std::nullopt;
    }

    Clock::duration Elapsed() const { return Clock::now() - mStart; }

private:
    /// The successor lists and a copy of the predecessor counts, which the run uses up.
    std::optional<Failure> ReadDependencies(std::vector<std::vector<uint32_t>>& successors,
                                            std::vector<uint32_t>& waiting) const {
        const uint32_t count = mHeader.metaCount;
        // The fixed fields are dereferenced without a test, because ProgramHeader::Read has
        // already proved that the buffer reaches past them.
        const auto successorOffset = mProgram.Read<uint32_t>(kSuccessorsOffset);
        const auto predecessorOffset = mProgram.Read<uint32_t>(kPredecessorsOffset);
        if (!mProgram.Holds(*predecessorOffset, uint64_t{4} * count)) {
            return Failure{kStatusFailed, "the predecessor counts lie outside the program"};
        }
        for (uint32_t meta = 0; meta < count; ++meta) {
            waiting.push_back(*mProgram.Read<uint32_t>(*predecessorOffset + uint64_t{4} * meta));
        }
        std::vector<uint32_t> counted(count, 0);
        uint64_t offset = *successorOffset;
        successors.resize(count);
        // The lists lie back to back, each a count followed by that many indices. For two metas
        // where 0 leads to 1, the words are 1, 1, 0 and the predecessor counts are 0 and 1.
        for (uint32_t meta = 0; meta < count; ++meta) {
            const std::optional<uint32_t> listed = mProgram.Read<uint32_t>(offset);
            if (!listed || !mProgram.Holds(offset + 4, uint64_t{4} * *listed)) {
                return Failure{kStatusFailed, "the successor lists lie outside the program"};
            }
            for (uint32_t k = 0; k < *listed; ++k) {
                const uint32_t successor = *mProgram.Read<uint32_t>(offset + 4 + uint64_t{4} * k);
                if (successor >= count) {
                    return Failure{kStatusFailed, "meta " + std::to_string(meta) +
                                                      " names successor " +
                                                      std::to_string(successor)};
                }
                successors[meta].push_back(successor);
                ++counted[successor];
            }
            // The next list starts where this one ends, so one wrong count would shift all those
            // after it.
            offset += 4 + uint64_t{4} * *listed;
        }
        // Run lowers the waiting counts once per listed successor, so both sides must agree: a
        // count too low would wrap below zero, and one too high would keep its meta from ever
        // starting. A successor listed twice must be counted twice.
        if (counted != waiting) {
            return Failure{kStatusFailed, "the predecessor counts disagree with the successors"};
        }
        return std::nullopt;
    }

    std::optional<Failure> RunMeta(uint32_t index) {
        const uint32_t meta = *mProgram.Read<uint32_t>(kMetaOffsets + uint64_t{4} * index);
        const std::string name = "meta " + std::to_string(index);
        if (!mProgram.Holds(meta, kMetaBytes)) {
            return Failure{kStatusFailed, name + " lies outside the program"};
        }
        const uint32_t type = *mProgram.Read<uint32_t>(meta);
        if (type == kTypeDma) {
            return Failure{kStatusFailed, name + " is DMA work, which this device does not run"};
        }
        if (type != kTypeAccelerator) {
            return Failure{kStatusFailed, name + " has the unknown type " + std::to_string(type)};
        }
        std::vector<CommandStream> streams;
        if (std::optional<Failure> failure = ReadStreams(meta, name, streams)) {
            return failure;
        }
        const Clock::time_point start = Clock::now();
        std::string error;
        const bool ran = mAccelerator(mTraffic, streams, mSchedule, error);
        const uint32_t time = Microseconds(Clock::now() - start);
        // Both fields get the same measured time, and they get it before the result is looked at,
        // so a failed meta carries its time too.
        mProgram.Write<uint32_t>(meta + kDriverTimeField, time);
        mProgram.Write<uint32_t>(meta + kHardwareTimeField, time);
        if (!ran) {
            return Failure{kStatusFailed, name + ": " + error};
        }
        return std::nullopt;
    }

    /// Core mode 1 runs the single-core code object; 2, and 0, the two cores' objects when both
    /// hold commands, else the single-core one.
    std::optional<Failure> ReadStreams(uint32_t meta, const std::string& name,
                                       std::vector<CommandStream>& streams) const {
        // The mode is the top two bits of the flags, so it ranges from 0 to 3.
        const uint64_t coreMode = *mProgram.Read<uint64_t>(kFlagsOffset) >> 62;
        if (coreMode == 3) {
            return Failure{kStatusFailed, "the core mode 3 is unknown"};
        }
        CommandStream objects[3];
        // All three code objects are checked, even those that the mode then leaves out.
        for (uint32_t object = 0; object < 3; ++object) {
            const uint32_t section = *mProgram.Read<uint32_t>(meta + kCodeObjectFields[object]);
            if (!mProgram.Holds(section, kCodeObjectBytes)) {
                return Failure{kStatusFailed, name + " has a code object outside the program"};
            }
            const uint32_t bytes = *mProgram.Read<uint32_t>(section + 8);
            const uint32_t address = *mProgram.Read<uint32_t>(section + 12);
            const uint32_t start = *mProgram.Read<uint32_t>(section + 16);
            const uint32_t count = *mProgram.Read<uint32_t>(section + 20);
            // The first test keeps bytes - start from wrapping, and the product is formed in 64
            // bits. With 1344 bytes and a start of 448, 896 remain: 2 commands of 448 bytes fit, 3
            // do not.
            if (start > bytes || uint64_t{count} * kCommandBytes > bytes - start) {
                return Failure{kStatusFailed, name + " runs commands past its code object " +
                                                  std::to_string(object)};
            }
            // The stream begins at a device address, not at an offset into the program.
            objects[object] = {address + start, count};
        }
        if (coreMode != 1 && objects[1].count != 0 && objects[2].count != 0) {
            streams = {objects[1], objects[2]};
        } else {
            streams = {objects[0]};
        }
        return std::nullopt;
    }

public:
    const Traffic& GetTraffic() const { return mTraffic; }

private:
    bool TimedOut() const {
        // Milliseconds in 16 bits, so at most about 65 seconds; 0 means no limit.
        const uint16_t abortTime = *mProgram.Read<uint16_t>(kAbortTimeOffset);
        return abortTime != 0 && Elapsed() > std::chrono::milliseconds(abortTime);
    }

    ProgramBytes mProgram;
    const ProgramHeader& mHeader;
    const Schedule& mSchedule;
    Accelerator mAccelerator;
    Clock::time_point mStart;
    Traffic mTraffic;
};

}  // namespace

std::optional<ProgramHeader> ProgramHeader::Read(const uint8_t* bytes, uint64_t size) {
    // The cast drops const just to fit the constructor; nothing is written, as the object itself
    // is const and Write is not.
    const ProgramBytes program(const_cast<uint8_t*>(bytes), size);
    const std::optional<uint64_t> magic = program.Read<uint64_t>(0);
    const std::optional<uint32_t> count = program.Read<uint32_t>(kMetaCountOffset);
    if (!magic || *magic != kMagic || !count) {
        return std::nullopt;
    }
    // The fence follows the offset table and the time lies 8 bytes after it. With 3 metas the
    // table ends at 44 + 12 = 56, so the fence is at 56 and the time at 64.
    ProgramHeader header{*count, kMetaOffsets + uint64_t{4} * *count,
                         kMetaOffsets + uint64_t{4} * *count + 8};
    // The time is the furthest field, so this one check covers the fixed fields and the whole
    // offset table as well.
    if (!program.Holds(header.timeOffset, 4)) {
        return std::nullopt;
    }
    return header;
}

bool RunProgram(Buffer& code, const Schedule& schedule, Accelerator accelerator) {
    ProgramBytes program(code.Bytes(), code.size);
    const std::optional<ProgramHeader> header = ProgramHeader::Read(code.Bytes(), code.size);
    if (!header) {
        LogFailure("the code buffer holds no program");
        // Even a buffer without a valid header gets the failed status, provided that it is long
        // enough to have flags.
        if (const std::optional<uint64_t> flags = program.Read<uint64_t>(kFlagsOffset)) {
            program.Write<uint64_t>(
                kFlagsOffset, (*flags & ~kStatusMask) | (uint64_t{kStatusFailed} << kStatusShift));
        }
        return false;
    }
    Runner runner(program, *header, schedule, accelerator);
    const std::optional<Failure> failure = runner.Run();
    // Done for failed runs too, so their bytes are tallied up to the failure.
    runner.GetTraffic().Append();
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(runner.Elapsed()).count();
    // The program's time is in nanoseconds, unlike the microseconds of the metas, and stops at the
    // 32-bit maximum, about 4.29 seconds.
    program.Write<uint32_t>(header->timeOffset,
                            static_cast<uint32_t>(std::clamp<int64_t>(
                                nanoseconds, 0, std::numeric_limits<uint32_t>::max())));
    const uint64_t status = failure ? failure->status : 0;
    const uint64_t flags = *program.Read<uint64_t>(kFlagsOffset);
    // The old status is cleared first, so none of its bits mix with the new one. A time-out puts 1
    // << 2 = 4 there, a failure 8, and success leaves 0.
    program.Write<uint64_t>(kFlagsOffset, (flags & ~kStatusMask) | (status << kStatusShift));
    if (failure) {
        LogFailure(failure->reason);
    }
    return !failure;
}

}  // namespace host::zovsys
