#pragma once

#include "host/zovsys/model/Memory.h"
#include "host/zovsys/model/Weights.h"

#include <cstdint>
#include <vector>

namespace host::zovsys {

/// The plain packed filter of a command whose weights are stored compressed, from the words at
/// `InputWtAddr`, the header at `CblWdecHdAddr` and the fill word `CblWdecFillDat`.
/// `zeroPointPair` is the weight zero point of channel 0 in both bytes of a word.
std::vector<uint8_t> Decompress(const Access& access, const FilterShape& shape,
                                uint16_t zeroPointPair);

}  // namespace host::zovsys
