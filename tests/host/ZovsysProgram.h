/*
 * Turns a list of metas into the bytes of a runnable program, and reads single fields back from a
 * program that has run. The constructor works out the places of all parts first, allocates zeroed
 * bytes once, then fills in the header, metas, code-object sections and lists. Tests copy the
 * result into a buffer and execute it there, so later reads go to that buffer and not to this
 * object. Put can overwrite a field before the copy to make a malformed program.
 */
#pragma once

// Programs of the micro-processor written byte by byte: the header, one 64-byte meta per entry
// and the dependency lists, as the driver library reads them.

#include <cstdint>
#include <cstring>
#include <vector>

namespace qavren::test {

// The defaults describe a meta without commands or successors, so a test names just the fields it
// cares about.
struct ProgramMeta {
    uint32_t type = 2;
    /// Commands of the single-core code object, at `address`.
    uint32_t address = 0;
    uint32_t count = 0;
    // Indices into the same list of metas; each must be below its length, as the constructor
    // counts predecessors by them unchecked.
    std::vector<uint32_t> successors;
    /// The code objects of cores 0 and 1.
    uint32_t core0Address = 0;
    uint32_t core0Count = 0;
    uint32_t core1Address = 0;
    uint32_t core1Count = 0;
};

class ProgramBytes {
public:
    static constexpr uint64_t kMagic = 0x3d2070ece309c231;

    /// Metas at 64 apart after the header, then three code-object sections of 28 bytes per meta.
    explicit ProgramBytes(const std::vector<ProgramMeta>& metas, uint64_t coreMode = 1) {
        const auto n = static_cast<uint32_t>(metas.size());
        // For one meta this gives metas at 60, sections at 124, successors at 208, predecessor
        // counts at 212 and 216 bytes in all.
        const uint32_t metaBase = 56 + 4 * n;
        const uint32_t sectionBase = metaBase + 64 * n;
        const uint32_t successorBase = sectionBase + 3 * 28 * n;
        uint32_t listBytes = 0;
        for (const ProgramMeta& meta : metas) {
            listBytes += 4 + 4 * static_cast<uint32_t>(meta.successors.size());
        }
        const uint32_t predecessorBase = successorBase + listBytes;
        mBytes.assign(predecessorBase + 4 * n, 0);
        Put<uint64_t>(0, kMagic);
        // The mode sits in the top two bits, so it ranges from 0 to 3; mode 2 sets bit 63 alone.
        Put<uint64_t>(24, coreMode << 62);
        Put<uint32_t>(32, n);
        Put<uint32_t>(36, successorBase);
        Put<uint32_t>(40, predecessorBase);
        std::vector<uint32_t> predecessors(n, 0);
        uint32_t list = successorBase;
        for (uint32_t i = 0; i < n; ++i) {
            const ProgramMeta& meta = metas[i];
            const uint32_t at = metaBase + 64 * i;
            Put<uint32_t>(44 + 4 * i, at);
            Put<uint32_t>(at, meta.type);
            Put<uint32_t>(at + 28, i);
            const uint32_t objects[3][2] = {{meta.address, meta.count},
                                            {meta.core0Address, meta.core0Count},
                                            {meta.core1Address, meta.core1Count}};
            for (uint32_t object = 0; object < 3; ++object) {
                const uint32_t section = sectionBase + 28 * (3 * i + object);
                Put<uint32_t>(at + 36 + 4 * object, section);
                // The size has to agree with the count: two commands give 896 bytes.
                Put<uint32_t>(section + 8, objects[object][1] * 448);
                Put<uint32_t>(section + 12, objects[object][0]);
                Put<uint32_t>(section + 20, objects[object][1]);
            }
            // A list is its length followed by its entries, so a meta without successors still
            // takes 4 bytes.
            Put<uint32_t>(list, static_cast<uint32_t>(meta.successors.size()));
            list += 4;
            for (const uint32_t successor : meta.successors) {
                Put<uint32_t>(list, successor);
                list += 4;
                // Derived from the successor lists, so the two can never disagree.
                ++predecessors[successor];
            }
        }
        for (uint32_t i = 0; i < n; ++i) {
            Put<uint32_t>(predecessorBase + 4 * i, predecessors[i]);
        }
    }

    const std::vector<uint8_t>& Bytes() const { return mBytes; }

    // The offset is not checked; it must leave room for the whole value within the bytes.
    template <typename T>
    void Put(uint64_t offset, T value) {
        std::memcpy(mBytes.data() + offset, &value, sizeof(T));
    }

    template <typename T>
    static T Get(const uint8_t* bytes, uint64_t offset) {
        T value;
        std::memcpy(&value, bytes + offset, sizeof(T));
        return value;
    }

    /// Bits 2 to 5 of the flags.
    static uint32_t Status(const uint8_t* bytes) {
        // The tests expect 0 for success, 1 for an abort by time and 2 for failure.
        return static_cast<uint32_t>((Get<uint64_t>(bytes, 24) >> 2) & 0xF);
    }

private:
    std::vector<uint8_t> mBytes;
};

}  // namespace qavren::test
