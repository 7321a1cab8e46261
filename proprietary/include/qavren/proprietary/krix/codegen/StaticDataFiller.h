#pragma once

// How the static tables of a command are filled when static data is placed: a filler writes a
// table's bytes from the command's layer, and a command that does not start at channel 0 of its
// input leaves room in front of the table for the channels it skips.

#include <cstdint>
#include <functional>

namespace qavren::qir {
class Layer;
}

namespace qavren::krix::V1_X {

namespace ci {
class CommandInfo;
}

/// Writes `size` bytes of a table at `destination` from the values of `layer`, the command's.
using StaticDataFiller =
    std::function<void(uint8_t* destination, uint64_t size, const qir::Layer& layer)>;

using TableFunction = void (*)(uint8_t* destination, uint64_t size, const qir::Layer& layer);

/// Bytes an entry of a table of `Entry`.
template <typename Entry>
struct StaticEntryTrait {
    static constexpr uint64_t kEntryWidth = sizeof(Entry);
};

/// Whether the command's tables keep entries for the invalid leading channels of its first
/// input: it has some, and holds no convolution, which drops them itself.
bool NeedToSkipInvalidC(const ci::CommandInfo& info);

/// The number of leading entries that the command's tables skip.
uint64_t GetSkippedEntryCount(const ci::CommandInfo& info);

/// The filler that writes `function`'s table past the skipped leading entries, of the width that
/// `Trait` gives, and leaves them as they are.
template <typename Trait>
StaticDataFiller MakeStaticDataFiller(const ci::CommandInfo& info, TableFunction function) {
    const uint64_t skipped = GetSkippedEntryCount(info) * Trait::kEntryWidth;
    if (skipped == 0) {
        return function;
    }
    return [skipped, function](uint8_t* destination, uint64_t size, const qir::Layer& layer) {
        if (size > skipped) {
            function(destination + skipped, size - skipped, layer);
        }
    };
}

}  // namespace qavren::krix::V1_X
