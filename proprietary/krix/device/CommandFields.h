#pragma once

// The fields of one loaded KRIX command as the load checks read them: the tensors it walks from
// its address registers, and the rules that its fields keep among themselves and with the
// command fused before it. Each rule names the command and the field it finds at fault.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qavren/proprietary/krix/command/Command.h"

namespace qavren::platforms::krix_device::V1_X::command_fields {

using krix::V1_X::Command;
using krix::V1_X::RegId;
using F = krix::V1_X::RegFieldId;

/// "command <index>, <register or field>: <fault>".
std::string At(uint64_t command, RegId reg, std::string_view fault);
std::string At(uint64_t command, F field, std::string_view fault);

/// What the convolution unit's function field asks of it.
enum class Convolution : uint32_t {
    None = 0,
    Plain = 1,
    Depthwise = 2,
    FullyConnected = 3,
    /// A plain convolution whose filter is dilated.
    Dilated = 4,
    Transposed = 5,
    /// A depthwise convolution of more than one output channel for each input channel.
    DepthwiseMultiplying = 6,
};

/// The command's convolution; the command's field ranges admit no other value.
Convolution ConvolutionOf(const Command& command);

/// The data class of what the command stores: the last unit that computes it decides.
uint32_t OutputDataClass(const Command& command);

/// A tensor that a command walks from one address register: element (n, y, x, k) lies at the
/// address + n * batch pitch bytes + (y * row pitch + x * column pitch + k) elements. Pitches are
/// signed: a command may walk a tensor backwards from its last row or column.
struct Access {
    RegId address;
    uint32_t batches;
    uint32_t rows;
    uint32_t columns;
    uint32_t channels;
    int32_t rowPitch;
    int32_t columnPitch;
    int32_t batchPitch;
    uint32_t elementBytes;

    /// Whether two elements of the walk fall on one place. Channels lie one after another;
    /// rows and columns, from the finer pitch to the coarser, each step past what the finer
    /// ones span: a stored row holds its columns, a transposed store's column its rows. An
    /// input read so would take one element for another while it stays inside its object; an
    /// output stored so, a column or row of the tensor would replace part of another.
    bool Overlaps() const;

    /// The bytes from the address to the first and past the last element.
    std::pair<int64_t, int64_t> Span() const;
};

/// The field read as a signed 32-bit number: pitches may walk backwards.
int32_t Signed(const Command& command, F field);

/// Whether the pooling unit resamples: it reads a window that its own fields place, not the
/// input's extents from its address.
bool Resamples(const Command& command);

/// The activations that the command reads and writes through its address registers. A command
/// of no rows or channels reaches nothing; the verifier has refused those before. The first
/// command of a fused pair leaves its output on chip, to the second.
std::vector<Access> ActivationAccesses(const Command& command);

/// The rows and columns of output that a convolution's input gives: the padded input holds the
/// dilated filter that many times, a stride apart. An output of more would be computed from
/// bytes past its input's. Fully connected and transposed convolutions compute otherwise, and a
/// command without a convolution computes none.
std::optional<std::string> CheckConvolutionExtents(const Command& command, uint64_t index);

/// A plain, depthwise or dilated convolution reads its input in tiles that hold the filter's
/// span over the tile it computes from each: that tile's rows or columns, a stride apart, and the
/// dilated filter over the last. The computed tile is the output's, or, where pooling follows,
/// the larger one that pooling reduces to it. Another input tile would compute the tile from other
/// elements of the input.
std::optional<std::string> CheckInputTile(const Command& command, uint64_t index);

/// An input tile's modifiers are the paddings that it takes at the input's edges, less what the
/// computed tile's own modifiers leave out there: before the input, the layer's padding; after
/// it, as much as the last tile, a step further than the one before it from the padding's start,
/// reaches past the input's end. Other modifiers would compute the edge tiles from elements of
/// the input shifted against their padding.
std::optional<std::string> CheckInputTileModifiers(const Command& command, uint64_t index);

/// A command without a convolution computes each output element from the input element of its
/// place; a transposing one, from the input element of its column and channel exchanged. Other
/// extents would read channels or columns that the input does not hold, or leave some of the
/// output's unwritten. Other commands of the second type lay out their input anew.
std::optional<std::string> CheckCarriedExtents(const Command& command, uint64_t index);

/// The convolution buffer can hold consecutive input tiles of a walk in four rings, A to D, each
/// holding the input tile with its extents rounded up to the ring's packing: its width to a
/// multiple of the column stride, its height to eight rows each a row stride apart. Rings exist
/// only as a whole, where the walk takes more than one tile along its first axis, and the rings
/// A and C hold rows only where it takes more than one across it. Other rows or extents would
/// keep input that no tile reads again, or drop input that the next tile reads from the ring.
std::optional<std::string> CheckConvolutionBufferRings(const Command& command, uint64_t index);

/// A compressed filter keeps, at the front of each block of 256 16-bit words, the words that
/// differ from its fill, as many as the block's bits in the header set; the fill stands for each
/// word of a clear bit. A fill that equals a kept word was never this filter's: the decoder would
/// put another word in each place that the compression left out. `filter` and `header` are the
/// constants' bytes, either empty where the result holds none.
std::optional<std::string> CheckCompressedFilter(const Command& command, uint64_t index,
                                                 std::string_view filter, std::string_view header);

/// The device walks the output in tiles of the shapes the command gives, as many along each axis
/// as its counts say, the last one cut short by its modifier. Counts and shapes that do not meet
/// the output's extents would compute rows and columns of a neighbour's tensor, or leave some of
/// its own unwritten; a fully connected command takes its batch as one tile.
std::optional<std::string> CheckOutputTiles(const Command& command, uint64_t index);

/// A filter holds a kernel for each output channel, over each valid input channel but for a
/// depthwise convolution, which takes one channel of each and has as many input channels as
/// output ones. Other kernels or channels would read the weights in another layout than they are
/// stored in, or channels of a depthwise convolution's input that are not there. Plain, dilated,
/// transposed and fully connected convolutions alike take every valid input channel; of a
/// multiplying depthwise convolution's filter only the extents are bound.
std::optional<std::string> CheckFilterShape(const Command& command, uint64_t index);

/// A resampling pool places its window by its scale factors: the resize sets its function as
/// the whole register of the pooling function, and the window, stride and zero point of a pool
/// that reads a window stay clear. Beside a resampling function they would belong to a pool of
/// another function than the one stored.
std::optional<std::string> CheckResampling(const Command& command, uint64_t index);

/// The second command of a fused pair takes the first one's result on chip as its input: in its
/// channels and in the data class that the first stores.
std::optional<std::string> CheckFusedInput(const Command& first, const Command& second,
                                           uint64_t index);

}  // namespace qavren::platforms::krix_device::V1_X::command_fields
