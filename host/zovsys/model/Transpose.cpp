// The transpose unit: width and channels change places.

#include "host/zovsys/model/Units.h"

namespace host::zovsys {

Tensor Transpose(const Access& access, const Tensor& input) {
    // The extents go in with c before w, so the swapped indexes below stay in range.
    Tensor output = MakeTensor(access.GetCommand(), RegFieldId::TnpsFunc, input.n, input.h, input.c,
                               input.w, input.element);
    for (uint32_t b = 0; b < input.n; ++b) {
        for (uint32_t y = 0; y < input.h; ++y) {
            for (uint32_t x = 0; x < input.w; ++x) {
                for (uint32_t c = 0; c < input.c; ++c) {
                    // With w = 3 and c = 4, the value at x 1, c 2 moves from index 6 to index 7.
                    output.At(b, y, c, x) = input.At(b, y, x, c);
                }
            }
        }
    }
    return output;
}

}  // namespace host::zovsys
