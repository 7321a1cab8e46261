#include "proprietary/krix/device/CommandFields.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <limits>
#include <span>

#include "qavren/proprietary/krix/command/CommandVerifier.h"

namespace qavren::platforms::krix_device::V1_X::command_fields {
namespace {

using krix::V1_X::CommandVerifierBase;

/// Bytes of one element of a hardware data class: classes 0 and 2 are 8-bit, 1 and 3 16-bit.
uint32_t ElementBytes(uint32_t dataClass) {
    return dataClass == 0 || dataClass == 2 ? 1 : 2;
}

/// A fully connected command takes its batch as columns of one row.
Access InBatchColumns(Access access, bool fullyConnected) {
    if (fullyConnected) {
        access.columns = access.batches;
        access.batches = 1;
    }
    return access;
}

/// The columns and channels of a reshaping store that names no shape: it writes the elements of
/// each batch one after another, in the tensor's plain layout.
constexpr uint32_t kPlainLayout = 0x8000;

/// A reshaping store lays the elements of each batch out again in rows of the columns and
/// channels that the command names, as many rows as they fill.
void Reshape(Access& output, const Command& command) {
    const uint64_t elements = uint64_t{output.rows} * output.columns * output.channels;
    if (command.Get(F::OactiWReshape) == kPlainLayout &&
        command.Get(F::OactiCReshape) == kPlainLayout) {
        output.rows = 1;
        output.columns = 1;
        output.channels = static_cast<uint32_t>(
            std::min<uint64_t>(elements, std::numeric_limits<uint32_t>::max()));
        return;
    }
    output.columns = command.Get(F::OactiWReshape);
    output.channels = command.Get(F::OactiCReshape);
    const uint64_t row = uint64_t{output.columns} * output.channels;
    output.rows = row == 0 ? 0 : static_cast<uint32_t>((elements + row - 1) / row);
}

/// The extents at which the element-wise unit meets its second tensor: the output's, unless
/// pooling follows the unit, which then meets the input of a command without a convolution. After
/// a convolution the extents before pooling are in no field, and a resampling pool places its
/// window by fields of its own.
std::optional<std::array<uint32_t, 3>> ElementWiseExtents(const Command& command) {
    if (command.Get(F::PoolFunc) == 0 || command.Get(F::PoolEweOrder) != 0) {
        return std::array{command.Get(F::OutputActiNSize), command.Get(F::OutputActiOhSize),
                          command.Get(F::OutputActiOwSize)};
    }
    if (ConvolutionOf(command) != Convolution::None || Resamples(command)) {
        return std::nullopt;
    }
    return std::array{command.Get(F::InputActiNSize), command.Get(F::InputActiHSize),
                      command.Get(F::InputActiWSize)};
}

/// The second tensor of an element-wise unit, which meets the convolution's result element by
/// element: it spans the extents where the unit meets it, in its own pitches. A second tensor
/// that is padded or broadcast is read over a window that other fields place, and is not bound
/// so.
std::optional<Access> SecondInput(const Command& command) {
    const uint32_t elementWise = command.Get(F::ElwFunc);
    if (elementWise < 5 || elementWise > 10 || CommandVerifierBase(command).IsElwPadding() ||
        command.Get(F::EweXyBroadcastingMode) != 0) {
        return std::nullopt;
    }
    const std::optional<std::array<uint32_t, 3>> extents = ElementWiseExtents(command);
    if (!extents) {
        return std::nullopt;
    }
    // Without a convolution the second tensor takes the weights' address register, after one
    // the register of its own.
    const RegId address =
        ConvolutionOf(command) == Convolution::None ? RegId::InputWtAddr : RegId::InputActi2Addr;
    uint32_t channels = command.Get(F::OutputActiKSize);
    channels -= std::min(channels, command.Get(F::Input1StActiCFrontInvalidSize));
    const auto [batches, rows, columns] = *extents;
    return InBatchColumns(
        {address, batches, rows, columns, channels, Signed(command, F::Input1WeightPitchFwSize),
         Signed(command, F::Input2WeightPitchCSize), Signed(command, F::InputActi2BatchPitchSize),
         ElementBytes(command.Get(F::EweDataInType))},
        ConvolutionOf(command) == Convolution::FullyConnected);
}

/// One axis of a convolution: its input and output extents, the paddings before and after, the
/// filter's extent, the shift that dilates it, the stride, the extents of the input tile and of
/// the tile computed from it, and what the axis counts.
struct ConvolutionAxis {
    F input;
    F output;
    F head;
    F tail;
    F filter;
    F dilation;
    F stride;
    F inputTile;
    F computedTile;
    std::string_view name;
};

constexpr ConvolutionAxis kConvolutionAxes[] = {
    {F::InputActiHSize, F::OutputActiOhSize, F::ConvPadTop, F::ConvPadBottom, F::InputWtFhSize,
     F::ConvDrateY, F::ConvStrideH, F::ITileH, F::CTileShapeOh, "rows"},
    {F::InputActiWSize, F::OutputActiOwSize, F::ConvPadLeft, F::ConvPadRight, F::InputWtFwSize,
     F::ConvDrateX, F::ConvStrideW, F::ITileW, F::CTileShapeOw, "columns"},
};

/// The factors, along rows and columns, by which a convolution's strides are stored multiplied in
/// the blocks of few channels: the column stride by 2 in block 9, and in block 10, of one
/// channel, the column stride by 4 and the row stride by 2. Where a command stores its stride as
/// it is, or one that the factor does not divide, the smaller stride taken only bounds the output
/// less.
std::array<uint32_t, 2> StrideFactors(const Command& command) {
    switch (command.Get(F::Blk0Cfg)) {
        case 9:
            return {1, 2};
        case 10:
            return {2, 4};
        default:
            return {1, 1};
    }
}

/// Whether the convolution slides its filter over its input a stride apart: a plain, depthwise or
/// dilated one reads for each output element the filter's span from where its stride places it.
bool SlidesFilter(Convolution convolution) {
    return convolution == Convolution::Plain || convolution == Convolution::Depthwise ||
           convolution == Convolution::Dilated;
}

/// The layer's stride along the convolution's axis at `at`.
uint32_t LayerStride(const Command& command, size_t at) {
    return std::max(command.Get(kConvolutionAxes[at].stride) / StrideFactors(command)[at], 1u);
}

/// The elements of input, less one, that the dilated filter spans along the axis.
int64_t FilterSpan(const Command& command, const ConvolutionAxis& axis) {
    return (int64_t{command.Get(axis.filter)} - 1) << command.Get(axis.dilation);
}

/// The elements of input along the convolution's axis at `at` from which it computes `computed`
/// elements of output.
int64_t InputReach(const Command& command, size_t at, int64_t computed) {
    return (computed - 1) * LayerStride(command, at) + FilterSpan(command, kConvolutionAxes[at]) +
           1;
}

/// One axis of the input tile's edges: the modifiers of the input and computed tiles before and
/// after, the input tile's step and the count of tiles.
struct TileEdges {
    F inputHead;
    F inputTail;
    F computedHead;
    F computedTail;
    F step;
    F count;
};

constexpr TileEdges kTileEdges[] = {
    {F::ITileModifierT, F::ITileModifierB, F::CTileModifierT, F::CTileModifierB, F::ITileStepH,
     F::TileCntY},
    {F::ITileModifierL, F::ITileModifierR, F::CTileModifierL, F::CTileModifierR, F::ITileStepW,
     F::TileCntX},
};

/// One axis of the output's tiles: the count of tiles, the extent of each, the output's extent
/// they cover and the field that says by how much the last tile passes it; End where the unit
/// keeps no such field.
struct TileAxis {
    F count;
    F shape;
    F extent;
    F excess;
};

constexpr TileAxis kTileAxes[] = {
    {F::TileCntX, F::OTileShapeW, F::OutputActiOwSize, F::OTileModifierR},
    {F::TileCntY, F::OTileShapeH, F::OutputActiOhSize, F::OTileModifierB},
    {F::TileCntZ, F::OTileShapeC, F::OutputActiKSize, F::End},
};

/// An extent of the output that a command without a convolution takes from one of its input's.
struct CarriedExtent {
    F output;
    F input;
    std::string_view name;
};

/// Each output channel is the input channel of its place, through the element-wise and pooling
/// units alike.
constexpr CarriedExtent kCarriedExtents[] = {
    {F::OutputActiKSize, F::InputActiCSize, "channels"},
};

/// A transposing command exchanges its input's columns and channels.
constexpr CarriedExtent kTransposedExtents[] = {
    {F::OutputActiNSize, F::InputActiNSize, "batches"},
    {F::OutputActiOhSize, F::InputActiHSize, "rows"},
    {F::OutputActiOwSize, F::InputActiCSize, "channels"},
    {F::OutputActiKSize, F::InputActiWSize, "columns"},
};

/// The field that gives the data class of the command's input, as the verifier reads it.
F InputClassField(const Command& command) {
    if (command.Get(F::CommandType) == 1) {
        return F::DataType;
    }
    return ConvolutionOf(command) == Convolution::None ? F::EweDataInType : F::ConvRquDataInType;
}

}  // namespace

std::string At(uint64_t command, RegId reg, std::string_view fault) {
    return fmt::format("command {}, {}: {}", command, krix::V1_X::Name(reg), fault);
}

std::string At(uint64_t command, F field, std::string_view fault) {
    return fmt::format("command {}, {}: {}", command, krix::V1_X::Name(field), fault);
}

Convolution ConvolutionOf(const Command& command) {
    return static_cast<Convolution>(command.Get(F::ConvFunc));
}

uint32_t OutputDataClass(const Command& command) {
    if (command.Get(F::CommandType) == 1) {
        return command.Get(F::DataType);
    }
    if (command.Get(F::ElwFunc) == 0 && ConvolutionOf(command) != Convolution::None) {
        return command.Get(F::ConvRquDataOutType);
    }
    return command.Get(F::EweDataOutType);
}

bool Access::Overlaps() const {
    std::array<std::pair<int64_t, int64_t>, 2> steps = {
        {{std::abs(int64_t{rowPitch}), rows}, {std::abs(int64_t{columnPitch}), columns}}};
    std::ranges::sort(steps);
    int64_t spanned = channels;
    for (const auto& [pitch, extent] : steps) {
        if (extent > 1 && pitch < spanned) {
            return true;
        }
        spanned += (extent - 1) * pitch;
    }
    return false;
}

std::pair<int64_t, int64_t> Access::Span() const {
    if (batches == 0 || rows == 0 || columns == 0 || channels == 0) {
        return {0, 0};
    }
    int64_t low = 0;
    int64_t high = 0;
    const auto step = [&](uint32_t extent, int64_t pitch) {
        const int64_t reach = (int64_t{extent} - 1) * pitch;
        low += std::min<int64_t>(reach, 0);
        high += std::max<int64_t>(reach, 0);
    };
    step(batches, batchPitch);
    step(rows, int64_t{rowPitch} * elementBytes);
    step(columns, int64_t{columnPitch} * elementBytes);
    return {low, high + int64_t{channels} * elementBytes};
}

int32_t Signed(const Command& command, F field) {
    return static_cast<int32_t>(command.Get(field));
}

bool Resamples(const Command& command) {
    const uint32_t function = command.Get(F::PoolFunc);
    return function >= 5 && function <= 7;
}

std::vector<Access> ActivationAccesses(const Command& command) {
    const bool fullyConnected = ConvolutionOf(command) == Convolution::FullyConnected;
    const uint32_t inputBytes = ElementBytes(CommandVerifierBase(command).GetInputDataType());
    std::vector<Access> accesses;
    if (!Resamples(command)) {
        accesses.push_back(InBatchColumns(
            {RegId::InputActiAddr, command.Get(F::InputActiNSize), command.Get(F::InputActiHSize),
             command.Get(F::InputActiWSize), command.Get(F::InputActiCSize),
             Signed(command, F::InputActiPitchWSize), Signed(command, F::InputActiPitchCSize),
             Signed(command, F::InputActi1BatchPitchSize), inputBytes},
            fullyConnected));
    }
    if (std::optional<Access> second = SecondInput(command)) {
        accesses.push_back(*second);
    }
    if (command.Get(F::LayerEnd) != 0) {
        // The invalid channels in front of the input's are carried through and not stored.
        uint32_t channels = command.Get(F::OutputActiKSize);
        channels -= std::min(channels, command.Get(F::Input1StActiCFrontInvalidSize));
        accesses.push_back(InBatchColumns(
            {RegId::OutputActiAddr, command.Get(F::OutputActiNSize),
             command.Get(F::OutputActiOhSize), command.Get(F::OutputActiOwSize), channels,
             Signed(command, F::Output1ActiPitchOwSize), Signed(command, F::Output2ActiPitchOcSize),
             Signed(command, F::OutputActiBatchPitchSize), ElementBytes(OutputDataClass(command))},
            fullyConnected));
        if (command.Get(F::SteReshapeEn) != 0) {
            Reshape(accesses.back(), command);
        }
    }
    return accesses;
}

std::optional<std::string> CheckConvolutionExtents(const Command& command, uint64_t index) {
    const Convolution convolution = ConvolutionOf(command);
    if (!SlidesFilter(convolution) && convolution != Convolution::DepthwiseMultiplying) {
        return std::nullopt;
    }
    for (size_t at = 0; at < std::size(kConvolutionAxes); ++at) {
        const ConvolutionAxis& axis = kConvolutionAxes[at];
        const uint32_t stride = LayerStride(command, at);
        const int64_t span = FilterSpan(command, axis);
        const int64_t padded =
            int64_t{command.Get(axis.input)} + command.Get(axis.head) + command.Get(axis.tail);
        const int64_t given = padded <= span ? 0 : (padded - span - 1) / stride + 1;
        if (command.Get(axis.output) > given) {
            return At(index, axis.output,
                      fmt::format("is {}, but its input, padding, filter and stride give {} {}",
                                  command.Get(axis.output), given, axis.name));
        }
    }
    return std::nullopt;
}

std::optional<std::string> CheckInputTile(const Command& command, uint64_t index) {
    if (!SlidesFilter(ConvolutionOf(command))) {
        return std::nullopt;
    }
    for (size_t at = 0; at < std::size(kConvolutionAxes); ++at) {
        const ConvolutionAxis& axis = kConvolutionAxes[at];
        const uint32_t computed = command.Get(axis.computedTile);
        const int64_t read = InputReach(command, at, computed);
        if (computed != 0 && command.Get(axis.inputTile) != read) {
            return At(index, axis.inputTile,
                      fmt::format("is {}, but the filter over a computed tile of {} {} reads {}",
                                  command.Get(axis.inputTile), computed, axis.name, read));
        }
    }
    return std::nullopt;
}

std::optional<std::string> CheckInputTileModifiers(const Command& command, uint64_t index) {
    if (!SlidesFilter(ConvolutionOf(command))) {
        return std::nullopt;
    }
    for (size_t at = 0; at < std::size(kConvolutionAxes); ++at) {
        const ConvolutionAxis& axis = kConvolutionAxes[at];
        const TileEdges& edges = kTileEdges[at];
        const int64_t computed = command.Get(axis.computedTile);
        if (computed == 0) {
            continue;
        }
        const int64_t tile = command.Get(axis.inputTile);
        const int64_t head = command.Get(axis.head);
        const int64_t computedHead = command.Get(edges.computedHead);
        const int64_t computedTail = command.Get(edges.computedTail);
        const int64_t count = command.Get(edges.count);
        // A lone tile is both the first and the last: it is cut at both ends.
        const int64_t last = computed - computedTail - (count == 1 ? computedHead : 0);
        const int64_t passed = InputReach(command, at, last) +
                               int64_t{command.Get(edges.step)} * (count - 1) - head -
                               command.Get(axis.input);
        const int64_t expected[] = {
            tile + head - InputReach(command, at, computed - computedHead),
            tile + std::max<int64_t>(passed, 0) - InputReach(command, at, computed - computedTail)};
        const F fields[] = {edges.inputHead, edges.inputTail};
        for (size_t end = 0; end < 2; ++end) {
            if (command.Get(fields[end]) != expected[end]) {
                return At(index, fields[end],
                          fmt::format("is {}, but the input tile takes {} {} of padding at this "
                                      "edge",
                                      command.Get(fields[end]), expected[end], axis.name));
            }
        }
    }
    return std::nullopt;
}

namespace {

/// One ring of the convolution buffer: its full and partial rows, the extents of the input tile
/// that it holds and the modifier between consecutive input tiles. Rings A and C lie beside the
/// walk; B and D at its corners.
struct ConvolutionBufferRing {
    F fullRows;
    F partialRows;
    F width;
    F height;
    F consecutiveModifier;
    bool beside;
};

constexpr ConvolutionBufferRing kRings[] = {
    {F::CnvbufARowCntFul, F::CnvbufARowCntPar, F::CnvbufATileWExt, F::CnvbufATileHExt,
     F::Cbld1ARingConsecutiveITileModifierRb, true},
    {F::CnvbufBRowCntFul, F::CnvbufBRowCntPar, F::CnvbufBTileWExt, F::CnvbufBTileHExt,
     F::Cbld1BRingConsecutiveITileModifierRb, false},
    {F::CnvbufCRowCntFul, F::CnvbufCRowCntPar, F::CnvbufCTileWExt, F::CnvbufCTileHExt,
     F::Cbld1CRingConsecutiveITileModifierRb, true},
    {F::CnvbufDRowCntFul, F::CnvbufDRowCntPar, F::CnvbufDTileWExt, F::CnvbufDTileHExt,
     F::Cbld1DRingConsecutiveITileModifierRb, false},
};

/// Rows a ring packs together, at a row stride of one.
constexpr uint64_t kRingPackingRows = 8;

/// A ring's extents against the command's input tile: its height the tile's rounded up
/// to its packing, its width at least the tile's and a whole number of column strides.
std::optional<std::string> CheckRingExtents(const Command& command, uint64_t index,
                                            const ConvolutionBufferRing& ring) {
    const uint32_t width = command.Get(ring.width);
    const uint32_t height = command.Get(ring.height);
    if (width == 0 || height == 0) {
        return At(index, width == 0 ? ring.width : ring.height,
                  "is 0, but the convolution buffer holds rings: each holds the input tile");
    }
    const uint32_t tileHeight = command.Get(F::ITileH);
    const uint64_t packing = kRingPackingRows * command.Get(F::ConvStrideH);
    const uint64_t packed = (tileHeight + packing - 1) / packing * packing;
    if (height != packed) {
        return At(index, ring.height,
                  fmt::format("is {}, but an input tile of {} rows packs into {} rows of the ring",
                              height, tileHeight, packed));
    }
    const uint32_t tileWidth = command.Get(F::ITileW);
    const uint32_t stride = command.Get(F::ConvStrideW);
    if (width < tileWidth || width % stride != 0) {
        return At(index, ring.width,
                  fmt::format("is {}, but an input tile of {} columns packs into a multiple of {} "
                              "columns, at least as many",
                              width, tileWidth, stride));
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> CheckConvolutionBufferRings(const Command& command, uint64_t index) {
    const bool held = std::ranges::any_of(kRings, [&command](const ConvolutionBufferRing& ring) {
        return command.Get(ring.width) != 0 || command.Get(ring.height) != 0;
    });
    if (!held) {
        for (const ConvolutionBufferRing& ring : kRings) {
            for (const F field : {ring.fullRows, ring.partialRows, ring.consecutiveModifier}) {
                if (command.Get(field) != 0) {
                    return At(index, field,
                              fmt::format("is {}, but no ring of the convolution buffer holds an "
                                          "input tile",
                                          command.Get(field)));
                }
            }
        }
        return std::nullopt;
    }
    for (const F stride : {F::ConvStrideW, F::ConvStrideH}) {
        if (command.Get(stride) == 0) {
            return At(index, stride,
                      "is 0, but the rings of the convolution buffer pack its input "
                      "a stride apart");
        }
    }
    for (const ConvolutionBufferRing& ring : kRings) {
        if (std::optional<std::string> fault = CheckRingExtents(command, index, ring)) {
            return fault;
        }
    }
    const uint32_t walk = command.Get(F::TileWalkerMode);
    if (walk > 3) {
        return At(index, F::TileWalkerMode,
                  fmt::format("is {}, but the rings of the convolution buffer keep the tiles of a "
                              "walk along rows or columns first",
                              walk));
    }
    const bool columnsFirst = walk % 2 == 0;
    const F along = columnsFirst ? F::TileCntX : F::TileCntY;
    const F across = columnsFirst ? F::TileCntY : F::TileCntX;
    if (command.Get(across) == 1) {
        for (const ConvolutionBufferRing& ring : kRings) {
            for (const F rows : {ring.fullRows, ring.partialRows}) {
                if (ring.beside && command.Get(rows) != 0) {
                    return At(index, rows,
                              fmt::format("is {}, but a walk of one tile across its first axis "
                                          "keeps no rows beside it",
                                          command.Get(rows)));
                }
            }
        }
    }
    if (command.Get(along) < 2) {
        return At(index, along,
                  fmt::format("is {}, but the convolution buffer holds rings: a walk of one tile "
                              "along its first axis reads no input again",
                              command.Get(along)));
    }
    return std::nullopt;
}

std::optional<std::string> CheckCarriedExtents(const Command& command, uint64_t index) {
    std::span<const CarriedExtent> extents;
    if (command.Get(F::TnpsFunc) != 0) {
        extents = kTransposedExtents;
    } else if (command.Get(F::CommandType) == 0 && ConvolutionOf(command) == Convolution::None) {
        extents = kCarriedExtents;
    }
    for (const CarriedExtent& extent : extents) {
        if (command.Get(extent.output) != command.Get(extent.input)) {
            return At(
                index, extent.output,
                fmt::format("is {}, but the command takes them from its input's {} {}",
                            command.Get(extent.output), command.Get(extent.input), extent.name));
        }
    }
    return std::nullopt;
}

std::optional<std::string> CheckCompressedFilter(const Command& command, uint64_t index,
                                                 std::string_view filter, std::string_view header) {
    constexpr size_t kBlockWords = 256;
    constexpr size_t kHeaderBytes = kBlockWords / 8;
    const uint32_t fill = command.Get(F::CblWdecFillDat);
    for (size_t block = 0; (block + 1) * kHeaderBytes <= header.size(); ++block) {
        size_t stored = 0;
        for (const char bits : header.substr(block * kHeaderBytes, kHeaderBytes)) {
            stored += static_cast<size_t>(std::popcount(static_cast<uint8_t>(bits)));
        }
        for (size_t word = 0; word < stored; ++word) {
            const size_t at = (block * kBlockWords + word) * 2;
            if (at + 2 > filter.size()) {
                break;
            }
            const uint32_t value = static_cast<uint8_t>(filter[at]) |
                                   uint32_t{static_cast<uint8_t>(filter[at + 1])} << 8;
            if (value == fill) {
                return At(index, F::CblWdecFillDat,
                          fmt::format("is 0x{:x}, a word that block {} of the compressed filter "
                                      "stores",
                                      fill, block));
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> CheckOutputTiles(const Command& command, uint64_t index) {
    // A transposing command walks its tiles in its input's axes, not its output's.
    const bool transposes = command.Get(F::TnpsFunc) != 0;
    for (const TileAxis& axis : transposes ? std::span<const TileAxis>() : kTileAxes) {
        const uint32_t shape = command.Get(axis.shape);
        if (shape == 0) {
            return At(index, axis.shape, "is 0: a tile of no elements");
        }
        const uint32_t extent = command.Get(axis.extent);
        const uint64_t tiles = (uint64_t{extent} + shape - 1) / shape;
        if (command.Get(axis.count) != tiles) {
            return At(index, axis.count,
                      fmt::format("is {}, but {} elements in tiles of {} take {}",
                                  command.Get(axis.count), extent, shape, tiles));
        }
        const uint64_t excess = tiles * shape - extent;
        if (axis.excess != F::End && command.Get(axis.excess) != excess) {
            return At(index, axis.excess,
                      fmt::format("is {}, but the last of {} tiles of {} passes {} elements by {}",
                                  command.Get(axis.excess), tiles, shape, extent, excess));
        }
    }
    const uint32_t batch =
        ConvolutionOf(command) == Convolution::FullyConnected ? 1 : command.Get(F::InputActiNSize);
    if (command.Get(F::TileCntBatch) != batch) {
        return At(index, F::TileCntBatch,
                  fmt::format("is {}, but the command walks {} batches",
                              command.Get(F::TileCntBatch), batch));
    }
    const uint64_t product = uint64_t{command.Get(F::TileCntX)} * command.Get(F::TileCntY) *
                             command.Get(F::TileCntZ) * batch;
    if (command.Get(F::TileCntS) != product) {
        return At(index, F::TileCntS,
                  fmt::format("is {}, but the tile counts give {} tiles", command.Get(F::TileCntS),
                              product));
    }
    return std::nullopt;
}

std::optional<std::string> CheckFilterShape(const Command& command, uint64_t index) {
    const Convolution convolution = ConvolutionOf(command);
    // A filter of no rows or columns spans less than one element of input, which no extent or
    // tile rule bounds.
    for (const F extent : {F::InputWtFhSize, F::InputWtFwSize}) {
        if (convolution != Convolution::None && command.Get(extent) == 0) {
            return At(index, extent, "is 0: a filter of no elements");
        }
    }
    if (convolution == Convolution::None || convolution == Convolution::DepthwiseMultiplying) {
        return std::nullopt;
    }
    if (command.Get(F::InputWtKSize) != command.Get(F::OutputActiKSize)) {
        return At(index, F::InputWtKSize,
                  fmt::format("is {}, but the command computes {} channels",
                              command.Get(F::InputWtKSize), command.Get(F::OutputActiKSize)));
    }
    if (convolution == Convolution::Depthwise &&
        command.Get(F::InputActiCSize) != command.Get(F::OutputActiKSize)) {
        return At(index, F::InputActiCSize,
                  fmt::format("is {}, but a depthwise convolution computes each of its {} "
                              "channels from its own",
                              command.Get(F::InputActiCSize), command.Get(F::OutputActiKSize)));
    }
    uint32_t channels = command.Get(F::InputActiCSize);
    channels -= std::min(channels, command.Get(F::Input1StActiCFrontInvalidSize));
    channels = convolution == Convolution::Depthwise ? 1 : channels;
    if (command.Get(F::InputWtCSize) != channels) {
        return At(index, F::InputWtCSize,
                  fmt::format("is {}, but each kernel takes {} channels",
                              command.Get(F::InputWtCSize), channels));
    }
    return std::nullopt;
}

std::optional<std::string> CheckResampling(const Command& command, uint64_t index) {
    const uint32_t reg = command.GetRegister(RegId::PoolFunc0);
    if (!Resamples(command) || reg == command.Get(F::PoolFunc)) {
        return std::nullopt;
    }
    return At(index, RegId::PoolFunc0,
              fmt::format("holds 0x{:x}: a resampling pool sets no field but its function", reg));
}

std::optional<std::string> CheckFusedInput(const Command& first, const Command& second,
                                           uint64_t index) {
    const uint32_t channels = first.Get(F::OutputActiKSize);
    if (second.Get(F::InputActiCSize) != channels) {
        return At(index, F::InputActiCSize,
                  fmt::format("is {}, but the command before computes {} channels for it",
                              second.Get(F::InputActiCSize), channels));
    }
    const uint32_t dataClass = OutputDataClass(first);
    const F field = InputClassField(second);
    if (second.Get(field) != dataClass) {
        return At(index, field,
                  fmt::format("is {}, but the command before computes data class {} for it",
                              second.Get(field), dataClass));
    }
    return std::nullopt;
}

}  // namespace qavren::platforms::krix_device::V1_X::command_fields
