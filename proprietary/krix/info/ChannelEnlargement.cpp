#include "qavren/proprietary/krix/info/ChannelEnlargement.h"

#include "qavren/common/Arithmetic.h"

namespace qavren::krix::V1_X::ci {

uint32_t KRIXEnlargeChannel::GetDesiredChannelWithSmallInput(uint32_t channels, bool convolution,
                                                             bool rearrangement) {
    if (channels == 1 && rearrangement) {
        return 1;
    }
    if (channels <= 4 && (convolution || rearrangement)) {
        return AlignUp<uint32_t>(channels, 4);
    }
    return AlignUp<uint32_t>(channels, 16);
}

bool KRIXEnlargeChannel::IsDataContiguousInNHWC(uint32_t channels, bool convolution,
                                                bool rearrangement) {
    return channels == GetDesiredChannelWithSmallInput(channels, convolution, rearrangement);
}

}  // namespace qavren::krix::V1_X::ci
