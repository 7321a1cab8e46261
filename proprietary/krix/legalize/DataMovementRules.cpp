/*
 * Rewrites layers that just move data, such as slices and block rearrangements, into loads,
 * stores, reshapes, slices and concatenations. Rules take their extents from the result's shape,
 * work out offsets and steps while compiling, emit the new layers through a builder and return
 * true. The two slice rules express the work as an offset plus a step per axis; the others cut the
 * input into pieces and join these with a store or a concatenation. Tensors are laid out as N, H,
 * W, C, and lower ranks are aligned to the right.
 */
#include <algorithm>
#include <vector>

#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/legalize/LegalizerBase.h"
#include "qavren/proprietary/krix/legalize/RewriteHelpers.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/LayerBuilder.h"

namespace qavren::krix {

using qir::DataType;
using qir::Dimensions;

namespace {

ArrayRef<int32_t> Int32Data(const qir::Tensor* tensor) {
    return qir::cast<qir::Constant>(tensor)->GetData<int32_t>();
}

/// Steps along (N, H, W) as a load or store multiplier, whose fields step H, N and W.
NNMultiplier Steps(int32_t n, int32_t h, int32_t w) {
    // Steps(1, 2, 3) gives {2, 1, 3}; keeping the swap here lets callers write the axes in offset
    // order. No argument exists for C, so a channel stride needs a path of its own.
    return NNMultiplier{h, n, w};
}

/// The tensor in its 4-D normal form, reshaped when it has another rank.
qir::Tensor* To4D(qir::LayerBuilder& builder, qir::Tensor* tensor) {
    const qir::Shape& shape = tensor->GetShape();
    if (shape.GetRank() == 4) {
        return tensor;
    }
    return builder
        .CreateReshape(
            WithExtents(shape, Dimensions::NormalizeTo4D(shape.GetDimensions()).GetDims()), tensor)
        ->GetResult(0);
}

}  // namespace

bool LegalizerBase::LegalizeSlice(const qir::SliceLayer& slice) {
    const ArrayRef<int32_t> begin = Int32Data(slice.GetBegin());
    uint32_t offset[4] = {0, 0, 0, 0};
    // Begin values align to the right, so {3, 5} becomes {0, 0, 3, 5} and missing leading axes
    // start at 0. Of more than four values, the last four count.
    const size_t count = std::min<size_t>(begin.size(), 4);
    for (size_t index = 0; index < count; ++index) {
        offset[4 - count + index] = static_cast<uint32_t>(begin[begin.size() - count + index]);
    }
    MakeBuilder().CreateLoad(slice.GetResult(0)->GetShape(), slice.GetOperand(0),
                             NNTesseract{offset[0], offset[1], offset[2], offset[3]},
                             Steps(1, 1, 1), false);
    return true;
}

bool LegalizerBase::LegalizeStridedSlice(const qir::StridedSliceLayer& stridedSlice) {
    const ArrayRef<int32_t> b = Int32Data(stridedSlice.GetBegin());
    const ArrayRef<int32_t> s = Int32Data(stridedSlice.GetOperand(2));
    const size_t rank = stridedSlice.GetOperand(0)->GetShape().GetRank();
    // The default case below takes whatever is not 1, 2 or 3 as rank 4, so other ranks have to be
    // stopped first.
    if (rank < 1 || rank > 4) {
        QAVREN_LOG(FATAL) << "Unsupported rank: " << rank;
    }
    const auto at = [](ArrayRef<int32_t> values, size_t index) {
        return static_cast<uint32_t>(values[index]);
    };
    NNTesseract offset;
    NNMultiplier pitches = Steps(1, 1, 1);
    // Offsets and pitches must match the 4-D layout To4D gives the input. For rank 2, b[0] and
    // s[0] belong to W and b[1] to C; for rank 1 the sole stride is the channel's, so the pitches
    // stay 1.
    switch (rank) {
        case 1:
            offset = {0, 0, 0, at(b, 0)};
            break;
        case 2:
            offset = {0, 0, at(b, 0), at(b, 1)};
            pitches = Steps(1, 1, s[0]);
            break;
        case 3:
            offset = {0, at(b, 0), at(b, 1), at(b, 2)};
            pitches = Steps(1, s[0], s[1]);
            break;
        default:
            offset = {at(b, 0), at(b, 1), at(b, 2), at(b, 3)};
            pitches = Steps(s[0], s[1], s[2]);
            break;
    }
    qir::LayerBuilder builder = MakeBuilder();
    qir::Tensor* const input = To4D(builder, stridedSlice.GetOperand(0));
    const qir::Shape& output = stridedSlice.GetResult(0)->GetShape();
    const qir::Shape target =
        rank == 4
            ? output
            : WithExtents(output, Dimensions::NormalizeTo4D(output.GetDimensions()).GetDims());
    const Dimensions& dims = target.GetDimensions();
    const int32_t channelStride = s[rank - 1];
    if (dims[Dimensions::C] != 1 && channelStride != 1) {
        // The channels between the first and the last one taken, laid out along W, then every
        // stride-th of them.
        const uint32_t n = dims[Dimensions::N];
        const uint32_t plane = dims[Dimensions::H] * dims[Dimensions::W];
        const uint32_t c = dims[Dimensions::C];
        // 3 channels at stride 2 span 2 x 2 + 1 = 5: the first load fetches channels 0 to 4 from
        // the offset on, and the W step of 2 later keeps 0, 2 and 4. Ending at the last channel
        // taken avoids reading beyond it.
        const uint32_t span = static_cast<uint32_t>(channelStride) * (c - 1) + 1;
        qir::Tensor* const spanned = builder
                                         .CreateLoad(qir::ShapeBuilder(target).SetIndexC(span),
                                                     input, offset, pitches, false)
                                         ->GetResult(0);
        // Merging H and W frees W to hold the channels. Elements keep their order, because C was
        // already the innermost axis.
        qir::Tensor* const laid =
            builder.CreateReshape(WithExtents(target, {n, plane, span, 1}), spanned)->GetResult(0);
        qir::Tensor* const taken = builder
                                       .CreateLoad(WithExtents(target, {n, plane, c, 1}), laid,
                                                   NNTesseract{}, Steps(1, 1, channelStride), false)
                                       ->GetResult(0);
        // The {n, plane, c, 1} layout has to be undone for rank 4 as well, unlike in the plain
        // path.
        builder.CreateReshape(output, taken);
        return true;
    }
    qir::Tensor* const loaded =
        builder.CreateLoad(target, input, offset, pitches, false)->GetResult(0);
    if (rank != 4) {
        builder.CreateReshape(output, loaded);
    }
    return true;
}

// Each output image is woven from up to blockH x blockW slices, one per position (j, k) within the
// block, and a single store writes them back at block-sized steps. Bottom and right crops are not
// read, since the output's extents already reflect them.
bool LegalizerBase::LegalizeBatchToSpace(const qir::BatchToSpaceLayer& batchToSpace) {
    const ArrayRef<int32_t> block = Int32Data(batchToSpace.GetOperand(1));
    const ArrayRef<int32_t> crops = Int32Data(batchToSpace.GetOperand(2));
    const auto blockH = static_cast<uint32_t>(block[0]);
    const auto blockW = static_cast<uint32_t>(block[1]);
    const auto cropTop = static_cast<uint32_t>(crops[0]);
    const auto cropLeft = static_cast<uint32_t>(crops[2]);
    const qir::Shape& output = batchToSpace.GetResult(0)->GetShape();
    const Dimensions& out = output.GetDimensions();
    const uint32_t images = out[Dimensions::N];
    const uint32_t height = out[Dimensions::H];
    const uint32_t width = out[Dimensions::W];
    qir::LayerBuilder builder = MakeBuilder();
    std::vector<qir::Tensor*> slices;
    std::vector<NNTesseract> offsets;
    for (uint32_t i = 0; i < images; ++i) {
        // Stopping at height and width skips empty positions and keeps the unsigned height - j - 1
        // below from wrapping.
        for (uint32_t j = 0; j < blockH && j < height; ++j) {
            for (uint32_t k = 0; k < blockW && k < width; ++k) {
                // Output row j + blockH x u comes from row u of the image that holds block row
                // (j + crop top) mod blockH, and likewise for the columns.
                const uint32_t row = j + cropTop;
                const uint32_t column = k + cropLeft;
                const uint32_t u = row / blockH;
                const uint32_t o = column / blockW;
                // With a 2 x 2 block, one output image, a top crop of 1 and no left crop, j = 1
                // and k = 0 give row 2, so u = 1 and image 0; j = 0 gives row 1, so u = 0 and
                // image 2.
                const uint32_t image =
                    ((row - u * blockH) * blockW + (column - o * blockW)) * images + i;
                // A height of 5 and a blockH of 2 give 3 rows for j = 0 and 2 for j = 1, which
                // together fill the output.
                const qir::Shape sliceShape = qir::ShapeBuilder(output)
                                                  .SetIndexN(1)
                                                  .SetIndexH((height - j - 1) / blockH + 1)
                                                  .SetIndexW((width - k - 1) / blockW + 1);
                slices.push_back(builder
                                     .CreateStridedSlice(sliceShape, batchToSpace.GetOperand(0),
                                                         NNTesseract{image, u, o, 0},
                                                         Steps(1, 1, 1))
                                     ->GetResult(0));
                offsets.push_back(NNTesseract{i, j, k, 0});
            }
        }
    }
    const std::vector<NNMultiplier> pitches(
        slices.size(), Steps(1, static_cast<int32_t>(blockH), static_cast<int32_t>(blockW)));
    builder.CreateStore(output, slices, offsets, pitches);
    return true;
}

bool LegalizerBase::LegalizeSpaceToBatch(const qir::SpaceToBatchLayer& spaceToBatch) {
    qir::LayerBuilder builder = MakeBuilder();
    const ArrayRef<int32_t> padding = spaceToBatch.GetPaddingData();
    const qir::Shape& output = spaceToBatch.GetResult(0)->GetShape();
    if (std::any_of(padding.begin(), padding.end(), [](int32_t pad) { return pad != 0; })) {
        // Padded first, then split as an unpadded one in a later visit.
        const int32_t top = padding[0];
        const int32_t bottom = padding[1];
        const int32_t left = padding[2];
        const int32_t right = padding[3];
        const qir::Shape& input = spaceToBatch.GetOperand(0)->GetShape();
        const Dimensions& in = input.GetDimensions();
        const qir::Shape padded =
            qir::ShapeBuilder(input)
                .SetIndexH(in[Dimensions::H] + static_cast<uint32_t>(top + bottom))
                .SetIndexW(in[Dimensions::W] + static_cast<uint32_t>(left + right));
        // One pair of before and after amounts per axis, in N, H, W, C order; N and C stay
        // unpadded.
        qir::Constant* const pads = qir::Constant::Create(
            *mContext, qir::Shape(DataType::Int32, {4, 2}), {0, 0, top, bottom, left, right, 0, 0});
        qir::Tensor* const paddedInput =
            builder.CreatePad(padded, spaceToBatch.GetOperand(0), pads)->GetResult(0);
        const qir::Shape& paddingShape = spaceToBatch.GetOperand(2)->GetShape();
        // The block operand is reused but the paddings become zeros, so the new layer takes the
        // path below and is not padded twice.
        builder.CreateSpaceToBatch(output, paddedInput, spaceToBatch.GetOperand(1),
                                   qir::Constant::Create(*mContext, paddingShape, int32_t{0}));
        return true;
    }
    const ArrayRef<int32_t> block = Int32Data(spaceToBatch.GetOperand(1));
    const auto blockH = static_cast<uint32_t>(block[0]);
    const auto blockW = static_cast<uint32_t>(block[1]);
    const qir::Shape sliceShape = qir::ShapeBuilder(output).SetIndexN(1);
    std::vector<qir::Tensor*> slices;
    for (uint32_t i = 0; i < blockH; ++i) {
        for (uint32_t j = 0; j < blockW; ++j) {
            // Slices follow the block positions row by row: in a 2 x 3 block, counting from 0, the
            // one starting at row 1, column 2 is number 5.
            slices.push_back(
                builder
                    .CreateStridedSlice(
                        sliceShape, spaceToBatch.GetOperand(0), NNTesseract{0, i, j, 0},
                        Steps(1, static_cast<int32_t>(blockH), static_cast<int32_t>(blockW)))
                    ->GetResult(0));
        }
    }
    builder.CreateConcat(output, slices, 0);
    return true;
}

bool LegalizerBase::LegalizeSpaceToDepth(const qir::SpaceToDepthLayer& spaceToDepth) {
    const auto block = static_cast<uint32_t>(spaceToDepth.mBlockSize);
    const qir::Shape& output = spaceToDepth.GetResult(0)->GetShape();
    // Output channels divide into block x block groups: 12 channels at block 2 leave 3 per slice.
    // The test for 0 avoids a division by zero.
    const uint32_t channels =
        block == 0 ? 0 : output.GetDimensions()[Dimensions::C] / (block * block);
    const qir::Shape sliceShape = qir::ShapeBuilder(output).SetIndexC(channels);
    qir::LayerBuilder builder = MakeBuilder();
    std::vector<qir::Tensor*> slices;
    for (uint32_t i = 0; i < block; ++i) {
        for (uint32_t j = 0; j < block; ++j) {
            slices.push_back(
                builder
                    .CreateStridedSlice(
                        sliceShape, spaceToDepth.GetOperand(0), NNTesseract{0, i, j, 0},
                        Steps(1, static_cast<int32_t>(block), static_cast<int32_t>(block)))
                    ->GetResult(0));
        }
    }
    // Slice (i, j) lands at output channel (i x block + j) x channels, so the loop order above
    // decides the channel order.
    builder.CreateConcat(output, slices, 3);
    return true;
}

// Working on one column at a time lets a plain reshape do the job: with W = 1 the channels of a
// row lie next to those of the following row, so H, dy, dx and c are already in output order.
bool LegalizerBase::LegalizeDepthToSpaceToSplitX(const qir::DepthToSpaceLayer& depthToSpace) {
    const auto block = static_cast<uint32_t>(depthToSpace.mBlockSize);
    qir::Tensor* const input = depthToSpace.GetOperand(0);
    const qir::Shape& output = depthToSpace.GetResult(0)->GetShape();
    const Dimensions& in = input->GetShape().GetDimensions();
    const uint32_t n = in[Dimensions::N];
    const uint32_t h = in[Dimensions::H];
    const uint32_t c = in[Dimensions::C];
    qir::LayerBuilder builder = MakeBuilder();
    std::vector<qir::Tensor*> columns;
    for (uint32_t x = 0; x < in[Dimensions::W]; ++x) {
        // A column's channels (dy x b + dx) x C / b^2 + c are rows dy and columns dx of its
        // b x b block.
        qir::Tensor* const column = builder
                                        .CreateSlice(WithExtents(input->GetShape(), {n, h, 1, c}),
                                                     input, NNTesseract{0, 0, x, 0})
                                        ->GetResult(0);
        // At block 2, a {n, 4, 1, 12} column becomes {n, 8, 2, 3}; channel 7 of row 0 is (1 x 2 +
        // 0) x 3 + 1 and lands in row 1, column 0, channel 1.
        columns.push_back(builder
                              .CreateReshape(qir::ShapeBuilder(input->GetShape())
                                                 .SetIndexH(output.GetDimensions()[Dimensions::H])
                                                 .SetIndexW(block)
                                                 .SetIndexC(c / (block * block)),
                                             column)
                              ->GetResult(0));
    }
    builder.CreateConcat(output, columns, 2);
    return true;
}

}  // namespace qavren::krix
