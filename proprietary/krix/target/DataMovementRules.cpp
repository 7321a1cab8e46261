/*
 * Decides, layer by layer, whether an operation that moves or rearranges data can run on the
 * accelerator. Each Visit method hands Verify a lambda that tests one layer's shapes, constants
 * and attributes and reports what breaks a rule through KRIXScope::Fail. Since Fail does not leave
 * the lambda, later tests still run, and a lambda returns early where they would read data that
 * the failed test was meant to vouch for. The target generation in mKind picks between rule sets
 * for transposes, depth-to-space and resizes. Shape tests mostly go through Get4D, so tensors of
 * lower rank meet the same N, H, W and C rules.
 */
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "qavren/proprietary/krix/info/TransposeEngineHelper.h"
#include "qavren/proprietary/krix/legalize/Legalizer.h"
#include "qavren/proprietary/krix/target/KRIXLayerVerifier.h"
#include "qavren/proprietary/krix/target/LayerUtilities.h"
#include "qavren/proprietary/krix/tiling/Tiler.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/print/Printing.h"

namespace qavren::krix::V1_X {

using qir::Dimensions;

namespace {

/// What a reshape's extents and its batch x height may reach.
constexpr uint32_t kMaxReshapeExtent = 65535;
constexpr uint32_t kMaxReshapeBatch = 255;
/// The widest and highest plane that a resize reads.
constexpr uint32_t kMaxResizeInput = 8192;

// Brings the shape to four axes first, so that indexing with Dimensions::N, H, W or C is valid for
// tensors of lower rank too.
Dimensions Get4D(const qir::Tensor& tensor) {
    return Dimensions::NormalizeTo4D(tensor.GetShape().GetDimensions());
}

uint32_t GetChannels(const qir::Tensor& tensor) {
    return Get4D(tensor)[Dimensions::C];
}

// The result is a view of the tensor's own data, not a copy. The cast requires a qir::Value, which
// is why the padding and transpose rules test IsConstant before they call this.
ArrayRef<int32_t> GetInt32s(const qir::Tensor* tensor) {
    return qir::cast<qir::Value>(tensor)->GetData<int32_t>();
}

bool IsConstant(const qir::Tensor* tensor) {
    return qir::isa<qir::Constant>(tensor);
}

/// Whether the paddings, a constant pair (before, after) per axis with neither negative, take the
/// input's extents to the output's: the rewrite builds its borders from them.
bool PaddingsGiveTheOutput(const qir::PadBase& pad) {
    if (!IsConstant(pad.GetPaddings())) {
        return false;
    }
    const ArrayRef<uint32_t> in = pad.GetOperand(0)->GetShape().GetDimensions().GetDims();
    const ArrayRef<uint32_t> out = pad.GetResult(0)->GetShape().GetDimensions().GetDims();
    const ArrayRef<int32_t> amounts = GetInt32s(pad.GetPaddings());
    // Guards the indexing below: the loop reads in[axis] and amounts[2 * axis + 1] for each output
    // axis. Extra amounts beyond two per output axis are ignored.
    if (in.size() != out.size() || amounts.size() < 2 * out.size()) {
        return false;
    }
    for (size_t axis = 0; axis < out.size(); ++axis) {
        const int64_t before = amounts[2 * axis];
        const int64_t after = amounts[2 * axis + 1];
        // The sum is taken in 64 bits so that large extents cannot wrap around into a false match.
        // An axis of 5 with the pair (1, 2) must come out as 8; a negative amount, which would
        // crop, is refused even if the sum fits.
        if (before < 0 || after < 0 || int64_t{in[axis]} + before + after != int64_t{out[axis]}) {
            return false;
        }
    }
    return true;
}

constexpr const char* kPaddingsAndExtents =
    "the paddings should take the input's extents to the output's";

bool IsFloatingPoint(qir::DataType type) {
    switch (type.GetKind()) {
        case qir::DataType::Float16:
        case qir::DataType::Float32:
        case qir::DataType::Double:
        case qir::DataType::BFloat16:
        case qir::DataType::DLFloat16:
            return true;
        default:
            return false;
    }
}

bool IsUnsignedInteger(qir::DataType type) {
    switch (type.GetKind()) {
        case qir::DataType::UInt4:
        case qir::DataType::UInt8:
        case qir::DataType::UInt12:
        case qir::DataType::UInt16:
        case qir::DataType::UInt32:
        case qir::DataType::UInt64:
            return true;
        // Floating-point kinds land here as well as signed ones, so a false result alone does not
        // mean a signed integer. VisitCastLayer rules out floating point before it compares two
        // types by this.
        default:
            return false;
    }
}

/// A Requantize that changes the values' scale or zero point in a way the rearranging commands
/// cannot fold: one per tensor, and no 8-bit sign flip.
bool IsPlainRequantize(const qir::Layer* layer) {
    // A null layer is accepted and gives false, so the result of GetProducer can be passed in
    // directly.
    const auto* requantize =
        layer == nullptr ? nullptr : qir::dyn_cast<qir::RequantizeLayer>(layer);
    return requantize != nullptr && !requantize->GetOperand(0)->GetShape().IsPerChannelQuant() &&
           !Is8BitsRequantDiffSignBit(*requantize);
}

const qir::Layer* GetProducer(const qir::Tensor& tensor) {
    const auto* result = qir::dyn_cast<qir::OpResult>(&tensor);
    // Null stands for a tensor that is not the result of a layer; callers have to allow for it.
    return result == nullptr ? nullptr : result->GetOwner();
}

/// Whether the permutation only swaps height and width, of a rank-1, -3 or -4 tensor.
bool IsHeightWidthSwap(ArrayRef<int32_t> permutation) {
    static const std::vector<std::vector<int32_t>> kSwaps = {{0}, {1, 0, 2}, {0, 2, 1, 3}};
    for (const std::vector<int32_t>& swap : kSwaps) {
        // The four-iterator form of std::equal also compares lengths, so a permutation of another
        // rank never matches on a shared prefix. {0, 2, 1, 3} matches the last entry, while {0, 3,
        // 1, 2} matches none.
        if (std::equal(permutation.begin(), permutation.end(), swap.begin(), swap.end())) {
            return true;
        }
    }
    return false;
}

void CheckRankAtMost4(KRIXScope& scope, const qir::Tensor& tensor, std::string_view message) {
    if (tensor.GetShape().GetRank() > 4) {
        scope.Fail(message);
    }
}

}  // namespace

// A reshape that keeps its batch gets the ordinary batch check on its input. One that changes the
// batch is judged by batch times height instead, on both sides, so the usual batch rule does not
// apply to it.
void KRIXLayerVerifier::CheckBatchOfReshapeLayer(const qir::ReshapeLayer& reshape,
                                                 KRIXScope& scope) {
    const Dimensions input = Get4D(*reshape.GetOperand(0));
    const Dimensions output = Get4D(*reshape.GetResult(0));
    if (input[Dimensions::N] == output[Dimensions::N]) {
        CheckBatch(scope, reshape, {reshape.GetOperand(0)});
        return;
    }
    for (const Dimensions& dims : {input, output}) {
        const uint32_t product = dims[Dimensions::N] * dims[Dimensions::H];
        // The limit itself is allowed. A 4D shape with N = 2 and H = 40000 gives 80000 and fails,
        // while N = 8 and H = 100 gives 800 and passes.
        if (product > kMaxReshapeExtent) {
            scope.Fail("reshape op batch * height size (" + std::to_string(product) + ")");
        }
    }
}

// Applies the reshape limits to the layers that another layer is rewritten into. Replacements of
// other kinds are skipped, and each offending reshape is reported on its own, with `head` in front
// of its printed form.
void KRIXLayerVerifier::CheckReplacedReshapes(KRIXScope& scope, const qir::LayerList& replacements,
                                              std::string_view head, uint32_t maxBatch) {
    for (const qir::Layer& replacement : replacements) {
        const auto* reshape = qir::dyn_cast<qir::ReshapeLayer>(&replacement);
        if (reshape != nullptr && !VerifyReshapeDimensions(*reshape, maxBatch, kMaxReshapeExtent)) {
            std::ostringstream line;
            line << head << *reshape;
            scope.Fail(line.str());
        }
    }
}

void KRIXLayerVerifier::CheckResizeTile(KRIXScope& scope, const qir::Layer& layer,
                                        std::initializer_list<std::string_view> lines) {
    // Only this generation has its tile search tested here; for other targets the method accepts
    // the layer without looking at it.
    if (mKind != compiler::TargetId::KRIX_1_5) {
        return;
    }
    if (!FitsOnChip(layer, true)) {
        // FitsOnChip gives a single yes or no, so on failure all of the caller's lines are
        // reported, as the possible reasons, not just the one that applies.
        for (const std::string_view line : lines) {
            scope.Fail(line);
        }
    }
}

// The channel limits depend on the neighbours. An input or output that is shared, or that meets a
// requantize which cannot be folded, has to satisfy a minimum channel count; a depth-to-space
// whose neighbours avoid those cases is exempt from it.
void KRIXLayerVerifier::CheckDepthToSpaceChannels(KRIXScope& scope,
                                                  const qir::DepthToSpaceLayer& layer) {
    const qir::Tensor& input = *layer.GetOperand(0);
    if (!input.HasOneUse() || IsPlainRequantize(GetProducer(input))) {
        if (GetChannels(input) <= 4) {
            scope.Fail("Input channel size should be larger than 4.");
        }
    }
    const qir::OpResult& output = *layer.GetResult(0);
    // Testing for a single use first also protects the dereference of GetUses().begin() below,
    // which needs a use to exist.
    bool outputTest = !output.HasOneUse();
    if (!outputTest) {
        const qir::Layer* user = output.GetUses().begin()->GetUser();
        // The output limit is waived when the only user is the graph's output layer or a
        // requantize that can be folded. Any other single user, such as a convolution, brings the
        // limit in.
        outputTest = !qir::isa<qir::OutputLayer>(user) &&
                     (!qir::isa<qir::RequantizeLayer>(user) || IsPlainRequantize(user));
    }
    if (outputTest && GetChannels(output) <= 3) {
        scope.Fail("Output channel size should be larger than or equal to 4.");
    }
    // One output channel is a special case on top of the tests above. With 4 input channels, the
    // block is 2 x 2 and 4 / (2 * 2) = 1. Such a layer passes only if both neighbour tests were
    // waived, because 4 input channels fail the first and 1 output channel fails the second.
    if (GetChannels(output) == 1) {
        if (!IsHWSupport(GetOptions(), layer)) {
            scope.Fail("Software D2S can not support oc1.");
        }
        if (GetChannels(input) != 4) {
            scope.Fail("In oc1 case, input channel size should be equal to 4.");
        }
    }
}

void KRIXLayerVerifier::VisitReshapeLayer(const qir::ReshapeLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        CheckBatchOfReshapeLayer(layer, scope);
        // Runs in addition to the batch check, so a reshape that keeps a valid batch can still
        // fail on its other extents.
        if (!VerifyReshapeDimensions(layer, kMaxReshapeBatch, kMaxReshapeExtent)) {
            scope.Fail("Cannot support the Reshape of which dimension may exceed " +
                       std::to_string(kMaxReshapeExtent));
        }
    });
}

void KRIXLayerVerifier::VisitTransposeLayer(const qir::TransposeLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        // Late targets ask the transpose engine and then examine the layer's rewritten form,
        // because a supported transpose may still expand into a reshape that is not. The list that
        // Legalize returns is a temporary that lives until the call ends, so nothing may keep a
        // pointer into it.
        if (IsLateVersion(mKind)) {
            if (!TransposeEngineHelper::CanSupport(layer)) {
                scope.Fail("unsupported");
            }
            CheckReplacedReshapes(
                scope, Legalize(layer),
                "Cannot support the Transpose which needs to create unsupported Reshape",
                kMaxReshapeBatch);
            return;
        }
        // The constant test has to come first: the short circuit keeps GetInt32s from reading a
        // permutation that is computed at run time.
        if (!IsConstant(layer.GetOperand(1)) ||
            !IsHeightWidthSwap(GetInt32s(layer.GetOperand(1)))) {
            scope.Fail("Only supports transpose between H and W, rank < 4");
        }
    });
}

void KRIXLayerVerifier::VisitConcatLayer(const qir::ConcatLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        // Concatenation leaves the rank unchanged, so testing the result covers the inputs.
        CheckRankAtMost4(scope, *layer.GetResult(0), "input shape should have rank <= 4");
        // Stops once scope.ok is false, so a concat with many unsuitable inputs does not repeat
        // the same complaint for each of them.
        for (size_t slot = 0; slot < layer.GetNumOperands() && scope.ok; ++slot) {
            CheckBatch(scope, layer, {layer.GetOperand(slot)});
        }
    });
}

void KRIXLayerVerifier::VisitSliceLayer(const qir::SliceLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) { CheckBatch(scope, layer, {layer.GetOperand(0)}); });
}

void KRIXLayerVerifier::VisitPadLayer(const qir::PadLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        CheckBatch(scope, layer, {layer.GetOperand(0)});
        // Both kinds of padding share this test; it also refuses paddings that are not constant,
        // under the same message.
        if (!PaddingsGiveTheOutput(layer)) {
            scope.Fail(kPaddingsAndExtents);
        }
    });
}

void KRIXLayerVerifier::VisitSplitLayer(const qir::SplitLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) { CheckBatch(scope, layer, {layer.GetOperand(0)}); });
}

void KRIXLayerVerifier::VisitStridedSliceLayer(const qir::StridedSliceLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        CheckBatch(scope, layer, {layer.GetOperand(0)});
        const ArrayRef<int32_t> strides = GetInt32s(layer.GetOperand(2));
        // Takes the smaller of the two counts so that neither a short stride list nor a low result
        // rank leads to a read past the end.
        const size_t rank =
            std::min<size_t>(layer.GetResult(0)->GetShape().GetRank(), strides.size());
        // With no axes, strides[rank - 1] below would index with a wrapped-around value.
        if (rank == 0) {
            return;
        }
        // The innermost axis has to be copied without gaps. Strides of {1, 2, 2, 1} pass, {1, 2,
        // 2, 2} fail here, and {1, -1, 1, 1} fail in the loop below, which refuses zero and
        // negative steps on each axis.
        if (strides[rank - 1] != 1) {
            scope.Fail("Last stride size should be equal to 1");
        }
        for (size_t axis = 0; axis < rank; ++axis) {
            if (strides[axis] < 1) {
                scope.Fail("stride data should be greater than or equal to 1 (" +
                           std::to_string(strides[axis]) + ")");
            }
        }
    });
}

void KRIXLayerVerifier::VisitPackLayer(const qir::PackLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        // Packing adds an axis, so the result has the highest rank: inputs of rank 4 would already
        // give rank 5.
        CheckRankAtMost4(scope, *layer.GetResult(0), "output shape should have rank <= 4");
    });
}

void KRIXLayerVerifier::VisitUnpackLayer(const qir::UnpackLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        CheckBatch(scope, layer, {layer.GetOperand(0)});
        // Unpacking removes an axis, so here it is the input, not the results, that has the
        // highest rank.
        CheckRankAtMost4(scope, *layer.GetOperand(0), "input shape should have rank <= 4");
    });
}

void KRIXLayerVerifier::VisitMirrorPadLayer(const qir::MirrorPadLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        const uint32_t rank = layer.GetResult(0)->GetShape().GetRank();
        if (rank != 4) {
            scope.Fail("must be 4D tensor");
        }
        if (!PaddingsGiveTheOutput(layer)) {
            scope.Fail(kPaddingsAndExtents);
            // The amounts must not be read after this failure, since the paddings may not be
            // constant or may be too few.
            return;
        }
        const ArrayRef<int32_t> amounts = GetInt32s(layer.GetPaddings());
        for (uint32_t axis = 0; axis < rank && 2 * axis + 1 < amounts.size(); ++axis) {
            // Comparing the raw axis number with H and W holds only for rank 4, which is tested
            // above. For paddings {0,0, 1,1, 2,2, 0,0} only axes 1 and 2 are non-zero, so they
            // pass; a non-zero pair on axis 0 or 3 is refused.
            const bool plane = axis == Dimensions::H || axis == Dimensions::W;
            if (!plane && (amounts[2 * axis] != 0 || amounts[2 * axis + 1] != 0)) {
                scope.Fail("Only support MirrorPad on height and width direction");
            }
        }
        CheckBatch(scope, layer, {layer.GetOperand(0)});
    });
}

void KRIXLayerVerifier::VisitTileLayer(const qir::TileLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        CheckBatch(scope, layer, {layer.GetOperand(0)});
        if (!IsConstant(layer.GetOperand(1))) {
            scope.Fail("Only support constant multiples");
        }
    });
}

void KRIXLayerVerifier::VisitReverseLayer(const qir::ReverseLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        CheckBatch(scope, layer, {layer.GetOperand(0)});
        const auto rank = static_cast<int32_t>(layer.GetResult(0)->GetShape().GetRank());
        for (int32_t axis : GetInt32s(layer.GetOperand(1))) {
            // Negative axes count from the end. At rank 4, -2 becomes 2, the width, and passes; -1
            // becomes 3, the channels, and fails. Height and width are taken relative to the rank,
            // so rank 3 works as well.
            axis = axis < 0 ? axis + rank : axis;
            if (axis != rank - 2 && axis != rank - 3) {
                scope.Fail("Only supports reverse in height or width direction");
            }
        }
    });
}

void KRIXLayerVerifier::VisitSpaceToBatchLayer(const qir::SpaceToBatchLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        if (!IsConstant(layer.GetOperand(1))) {
            scope.Fail("Block sizes can't be dynamic.");
        }
        // The batch is read after normalizing to 4D, and this exact test takes the place of the
        // CheckBatch call that most other rules make.
        if (Get4D(*layer.GetOperand(0))[Dimensions::N] != 1) {
            scope.Fail("batch size should be equal to 1");
        }
        CheckX2YUsers(scope, layer);
    });
}

void KRIXLayerVerifier::VisitBatchToSpaceLayer(const qir::BatchToSpaceLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) { CheckX2YUsers(scope, layer); });
}

void KRIXLayerVerifier::VisitSpaceToDepthLayer(const qir::SpaceToDepthLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        CheckBatchX2Y(scope, layer, {layer.GetOperand(0)});
        CheckX2YUsers(scope, layer);
    });
}

void KRIXLayerVerifier::VisitDepthToSpaceLayer(const qir::DepthToSpaceLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        CheckBatchX2Y(scope, layer, {layer.GetOperand(0)});
        // The channel limits bind only the earlier targets; late ones go straight from the batch
        // check to the check of the users.
        if (!IsLateVersion(mKind)) {
            CheckDepthToSpaceChannels(scope, layer);
        }
        CheckX2YUsers(scope, layer);
    });
}

void KRIXLayerVerifier::VisitResizeLayer(const qir::ResizeLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        CheckBatch(scope, layer, {layer.GetOperand(0)});
        if (layer.mHalfPixelCenters) {
            scope.Fail("HalfPixelCenters is unsupported.");
        }
        // Nearest mode without aligned corners is refused on this one generation only. The other
        // modes, and nearest on other targets, pass this test.
        if (mKind == compiler::TargetId::KRIX_1_5 &&
            layer.mMode == qir::ResizeLayer::Mode::NEAREST && !layer.mAlignCorners) {
            scope.Fail("Only support ResizeNearest with align_corners=true for KRIX 1.5");
        }
        if (layer.GetInputWidth() > kMaxResizeInput) {
            scope.Fail("input width cannot be greater than 8192 (" +
                       std::to_string(layer.GetInputWidth()) + ")");
        }
        // Width and height are tested separately, so an input too large both ways gets two
        // reports. An extent of exactly 8192 is accepted.
        if (layer.GetInputHeight() > kMaxResizeInput) {
            scope.Fail("input height cannot be greater than 8192 (" +
                       std::to_string(layer.GetInputHeight()) + ")");
        }
        CheckResizeTile(scope, layer,
                        {"Can't find a valid tile.",
                         "[AlignCorner=True] (SF * (output-1)) must be equal or larger than "
                         "(input-1).",
                         "[AlignCorner=false] (SF * output) must be equal or larger than input."});
    });
}

void KRIXLayerVerifier::VisitCropAndResizeLayer(const qir::CropAndResizeLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        const qir::Tensor* boxes = layer.GetOperand(1);
        const qir::Tensor* indices = layer.GetOperand(2);
        if (!IsConstant(indices)) {
            scope.Fail("Cannot support dynamic box index.");
        }
        if (!IsConstant(boxes)) {
            scope.Fail("Cannot support dynamic box.");
            // Everything further down either reads the box values or presumes them, so there is no
            // point in going on. Dynamic indices do not return early, because the tests that read
            // them are guarded by their own IsConstant.
            return;
        }
        CheckBatch(scope, layer, {layer.GetOperand(0)});
        const bool float32 = boxes->GetShape().GetDataType() == qir::DataType::Float32;
        if (!float32) {
            scope.Fail("Box type should be float32.");
        }
        if (layer.mExtrapolationValue != 0.0f) {
            scope.Fail("Only support extrapolation_value = 0.");
        }
        if (layer.mMode != qir::CropAndResizeLayer::Mode::BILINEAR) {
            scope.Fail("Only support BILINEAR mode.");
        }
        // The values may be read as float only if that is their stored type; otherwise the failure
        // above stands alone.
        if (float32) {
            const ArrayRef<float> rows = qir::cast<qir::Value>(boxes)->GetData<float>();
            const uint32_t count = boxes->GetShape().GetDimensions().GetDims()[0];
            // A row holds y1, x1, y2, x2 in that order. The second condition ends the loop before
            // a row that the data does not fully cover.
            for (uint32_t box = 0; box < count && 4 * box + 3 < rows.size(); ++box) {
                const float y1 = rows[4 * box];
                const float x1 = rows[4 * box + 1];
                const float y2 = rows[4 * box + 2];
                const float x2 = rows[4 * box + 3];
                const std::string suffix = " (boxId=" + std::to_string(box) + ")";
                // Each test states what must hold, so a NaN coordinate, for which every comparison
                // is false, is refused. The box (0.2, 0.1, 0.8, 1.5) fails only on x2 <= 1. The
                // strict first two tests also refuse boxes of zero width or height.
                const std::pair<bool, const char*> tests[] = {
                    {x2 > x1, "X2 must be larger than X1"},
                    {y2 > y1, "Y2 must be larger than Y1"},
                    {x1 >= 0, "X1 and X2 must be greater than or equal to 0"},
                    {y1 >= 0, "Y1 and Y2 must be greater than or equal to 0"},
                    {x2 <= 1, "X1 and X2 must be smaller than or equal to 1"},
                    {y2 <= 1, "Y1 and Y2 must be smaller than or equal to 1"},
                };
                for (const auto& [holds, message] : tests) {
                    if (!holds) {
                        scope.Fail(message + suffix);
                    }
                }
            }
        }
        // Each index becomes the batch that its box is cut from: it must name one of the input's.
        if (IsConstant(indices)) {
            const uint32_t batches = Get4D(*layer.GetOperand(0))[Dimensions::N];
            const ArrayRef<int32_t> values = GetInt32s(indices);
            for (size_t box = 0; box < values.size(); ++box) {
                // The sign is tested before the cast, which would otherwise turn -1 into a huge
                // unsigned number. With 2 batches, indices 0 and 1 pass and 2 fails.
                if (values[box] < 0 || static_cast<uint32_t>(values[box]) >= batches) {
                    scope.Fail("Box index should be in range [0, " + std::to_string(batches) +
                               ") (boxId=" + std::to_string(box) + ")");
                }
            }
        }
        // A crop of one row or column samples its box's middle; the unit starts every crop at
        // the box's first corner.
        const Dimensions crop = Get4D(*layer.GetResult(0));
        if (crop[Dimensions::H] == 1 || crop[Dimensions::W] == 1) {
            scope.Fail("a crop of a single row or column is unsupported");
        }
        CheckResizeTile(scope, layer,
                        {"Can't find a valid tile.",
                         "SF * (outputSize-1) must be equal to Ceil((inputSize-1) * boxSize)."});
    });
}

void KRIXLayerVerifier::VisitCastLayer(const qir::CastLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        CheckBatch(scope, layer, {layer.GetOperand(0)});
        const qir::DataType input = layer.GetOperand(0)->GetShape().GetDataType();
        const qir::DataType output = layer.GetResult(0)->GetShape().GetDataType();
        // The input and output types are tested apart, so a cast between two floating-point types
        // gets both messages.
        if (IsFloatingPoint(input)) {
            scope.Fail("Cannot convert from floating-point type");
        }
        if (IsFloatingPoint(output)) {
            scope.Fail("Cannot convert to floating-point type");
        }
        // The codes are copied as they are, so each element must take the same space on both
        // sides: 8-bit to 16-bit is refused even where the values would fit.
        if (input.GetSize() != output.GetSize()) {
            scope.Fail("Cannot convert between types with different sizes");
        }
        // The accelerator copies the codes; a code that the other type cannot hold would have to
        // saturate.
        if (!IsFloatingPoint(input) && !IsFloatingPoint(output) &&
            IsUnsignedInteger(input) != IsUnsignedInteger(output)) {
            // Copied bit for bit, the unsigned 8-bit code 200 would read back as -56 in a signed
            // 8-bit type.
            scope.Fail("Cannot convert between signed and unsigned types");
        }
    });
}

void KRIXLayerVerifier::VisitStoreLayer(const qir::StoreLayer& layer) {
    Verify(layer, [&](KRIXScope& scope) {
        CheckInputOuputSameBitWidth(scope, layer);
        CheckBatch(scope, layer, {layer.GetOperand(0)});
    });
}

}  // namespace qavren::krix::V1_X
