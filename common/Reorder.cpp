#include "qavren/common/Reorder.h"

#include "qavren/common/Logging.h"

namespace util::detail {

std::array<size_t, 4> DestinationStrides(std::string_view destinationLayout,
                                         std::string_view sourceLayout,
                                         const std::array<uint32_t, 4>& sourceExtents) {
    std::array<size_t, 4> strides{};
    QAVREN_CHECK_EQ(destinationLayout.size(), strides.size());
    // A letter that came twice would leave a source dimension without a place, and write past the
    // end of the destination.
    std::array<bool, 4> placed{};
    size_t stride = 1;
    for (auto letter = destinationLayout.rbegin(); letter != destinationLayout.rend(); ++letter) {
        const size_t sourceDimension = sourceLayout.find(*letter);
        QAVREN_CHECK_LT(sourceDimension, strides.size());
        QAVREN_CHECK(!placed[sourceDimension]) << "in " << destinationLayout;
        placed[sourceDimension] = true;
        strides[sourceDimension] = stride;
        stride *= sourceExtents[sourceDimension];
    }
    return strides;
}

}  // namespace util::detail
