#pragma once

#include <cstdint>

#include "qavren/common/Logging.h"

namespace qavren::qir {

/// The link of a graph input or output. Below kSeparator it is a frontend link, the index of an
/// input or output of the caller's model; with bit 63 set it is internal, its index in the low 63
/// bits. Links compare as whole words.
struct IOLink {
    static constexpr uint64_t kSeparator = 0x8000000000000000;

    constexpr IOLink() = default;
    constexpr explicit IOLink(uint64_t linkId) : mLinkId(linkId) {}

    /// The link of `linkId`, a frontend one or an internal one. An index with bit 63 set is fatal.
    static IOLink SanityCheck(uint64_t linkId, bool isFrontend) {
        QAVREN_CHECK_LT(linkId, kSeparator);
        return IOLink(isFrontend ? linkId : linkId | kSeparator);
    }

    constexpr bool IsFrontend() const { return mLinkId < kSeparator; }
    constexpr uint64_t GetIndex() const { return mLinkId & ~kSeparator; }

    constexpr bool operator==(const IOLink&) const = default;

    uint64_t mLinkId = 0;
};

}  // namespace qavren::qir
