#pragma once

// The units of one command, in the order the data passes them. Each takes the whole tensor that
// the unit before it produced and computes the whole tensor of its own result.

#include "host/zovsys/model/Memory.h"
#include "host/zovsys/model/Tensor.h"

namespace host::zovsys {

/// A tensor of the given extents, refused when it is empty or larger than the model computes.
Tensor MakeTensor(const Command& command, RegFieldId field, uint32_t n, uint32_t h, uint32_t w,
                  uint32_t c, Element element);

/// The element type the command's data starts with.
Element InputElement(const Command& command);

/// Channels in front of channel 0 in the first input, as tables indexed by channel see them.
uint32_t TableChannelOffset(const Command& command);

/// Reads the first input through its address, extents and pitches.
Tensor Load(const Access& access);
/// Writes the result through the output address and pitches, with reshape and depth-to-space.
void Store(const Access& access, const Tensor& result);

/// Convolution and its requantisation, in every convolution mode.
Tensor Convolve(const Access& access, const Tensor& input);
/// The requantisation of exact accumulators (`sums`, before the add table) into the output type.
Tensor Requantise(const Access& access, const Tensor& sums, const std::vector<double>& add,
                  int accumulatorShift);

Tensor ElementWise(const Access& access, const Tensor& input, Element output);
Tensor Activate(const Access& access, const Tensor& input, Element output);
/// Whether a pooling code names a resize: bilinear, or nearest neighbour rounded or floored.
inline bool IsResize(uint32_t poolCode) {
    return poolCode >= 5 && poolCode <= 7;
}

/// Pooling, or resize when the pooling code names one.
Tensor Pool(const Access& access, const Tensor& input);
Tensor Resize(const Access& access, const Tensor& input);
/// Exchanges width and channels.
Tensor Transpose(const Access& access, const Tensor& input);

/// The rules every command must keep before it runs, whatever its units.
void CheckCommand(const Access& access, bool firstOfPair);

}  // namespace host::zovsys
