// Regions of interest, boxes and key points.
//
// A box is four values (x1, y1, x2, y2): its left, top, right and bottom edge in the pixels of
// the image, except for CropAndResize, whose boxes are (y1, x1, y2, x2) as fractions of the image
// height and width. Image information is one row (height, width) per batch. A feature map is
// [N, H, W, C].

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "qavren/qir/layers/Layers.h"
#include "tests/support/evaluator/Rules.h"

namespace qavren::testing::evaluator {
namespace {

using Kind = qir::Layer::Kind;
using Box = std::array<double, 4>;

Box BoxAt(const Array& boxes, size_t index) {
    return {boxes.values[4 * index], boxes.values[4 * index + 1], boxes.values[4 * index + 2],
            boxes.values[4 * index + 3]};
}

/// The batch that `value` names, which must be one of `count`.
size_t BatchOf(const qir::Layer& layer, double value, size_t count) {
    if (value < 0 || value >= static_cast<double>(count) || value != std::trunc(value)) {
        Refuse(layer, "a batch index lies outside the batch");
    }
    return static_cast<size_t>(value);
}

/// Intersection over union; 0 for boxes without area.
double IoU(const Box& a, const Box& b) {
    const double width = std::min(a[2], b[2]) - std::max(a[0], b[0]);
    const double height = std::min(a[3], b[3]) - std::max(a[1], b[1]);
    if (width <= 0 || height <= 0) {
        return 0;
    }
    const double intersection = width * height;
    const double unionArea =
        (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - intersection;
    return unionArea > 0 ? intersection / unionArea : 0;
}

/// `box` moved by the deltas (dx, dy, dw, dh): its centre by dx and dy times its width and
/// height, its width and height scaled by exp(dw) and exp(dh); then clipped to the image.
Box Transform(const Box& box, const double* deltas, double imageHeight, double imageWidth) {
    const double width = box[2] - box[0];
    const double height = box[3] - box[1];
    const double centreX = box[0] + width / 2 + deltas[0] * width;
    const double centreY = box[1] + height / 2 + deltas[1] * height;
    const double newWidth = width * std::exp(deltas[2]);
    const double newHeight = height * std::exp(deltas[3]);
    return {std::clamp(centreX - newWidth / 2, 0.0, imageWidth),
            std::clamp(centreY - newHeight / 2, 0.0, imageHeight),
            std::clamp(centreX + newWidth / 2, 0.0, imageWidth),
            std::clamp(centreY + newHeight / 2, 0.0, imageHeight)};
}

/// Operands: regions [R, 4], deltas [R, 4K], batch indices [R], image information [N, 2].
/// Result [R, 4K]: each region moved by each of its K deltas.
Arrays BboxTransform(const Step& step) {
    const Array& regions = step.Operand(0);
    const Array& deltas = step.Operand(1);
    const Array& batches = step.Operand(2);
    const Array& images = step.Operand(3);
    const size_t count = regions.GetSize() / 4;
    if (count == 0 || regions.GetSize() % 4 != 0 || deltas.GetSize() % (4 * count) != 0 ||
        batches.GetSize() != count || images.GetSize() % 2 != 0) {
        Refuse(step.layer, "its operands are not regions, deltas and batches of one count");
    }
    const size_t perRegion = deltas.GetSize() / count;
    std::vector<double> result;
    for (size_t r = 0; r < count; ++r) {
        const size_t batch = BatchOf(step.layer, batches.values[r], images.GetSize() / 2);
        for (size_t k = 0; k < perRegion; k += 4) {
            const Box moved = Transform(BoxAt(regions, r), &deltas.values[r * perRegion + k],
                                        images.values[2 * batch], images.values[2 * batch + 1]);
            result.insert(result.end(), moved.begin(), moved.end());
        }
    }
    return {Array{step.ResultShape().GetDataType(), deltas.dimensions, result}};
}

/// Bilinear value of channel `c` of image `n` at (y, x), both clamped into the image.
double Bilinear(const Array& image, uint32_t n, double y, double x, uint32_t c) {
    const uint32_t height = image.GetExtent(1);
    const uint32_t width = image.GetExtent(2);
    y = std::clamp(y, 0.0, height - 1.0);
    x = std::clamp(x, 0.0, width - 1.0);
    const auto top = static_cast<uint32_t>(std::floor(y));
    const auto left = static_cast<uint32_t>(std::floor(x));
    const uint32_t bottom = std::min(top + 1, height - 1);
    const uint32_t right = std::min(left + 1, width - 1);
    const double dy = y - top;
    const double dx = x - left;
    return (1 - dy) * ((1 - dx) * At(image, n, top, left, c) + dx * At(image, n, top, right, c)) +
           dy * ((1 - dx) * At(image, n, bottom, left, c) + dx * At(image, n, bottom, right, c));
}

/// Operands: a feature map, regions [R, 4] in image pixels and their batch indices [R]. The
/// region, divided by the ratios of image to feature map, is cut into the output's bins; each bin
/// averages a grid of sampling points at the centres of equal parts of the bin, each point
/// bilinear, clamped into the map. A region is at least one pixel high and wide; a sampling
/// count of 0 or less takes ceil(bin size) points.
Arrays RoiAlign(const Step& step) {
    const auto& layer = step.As<qir::RoiAlignLayer>();
    const Array& image = step.Operand(0);
    const Array& regions = step.Operand(1);
    const Array& batches = step.Operand(2);
    RequireRank(step.layer, image, 4, "the input");
    const qir::Dimensions& dims = step.ResultDims();
    const uint32_t outHeight = dims.GetDims()[1];
    const uint32_t outWidth = dims.GetDims()[2];
    const uint32_t channels = image.GetExtent(3);
    const size_t count = regions.GetSize() / 4;
    if (batches.GetSize() != count || dims.GetDims()[0] != count) {
        Refuse(step.layer, "its regions, batch indices and results differ in number");
    }
    if (layer.mHeightRatio <= 0 || layer.mWidthRatio <= 0) {
        Refuse(step.layer, "its ratios are not positive");
    }
    Array result = Filled(image.dataType, dims);
    for (size_t r = 0; r < count; ++r) {
        const auto n =
            static_cast<uint32_t>(BatchOf(step.layer, batches.values[r], image.GetExtent(0)));
        const Box box = BoxAt(regions, r);
        const double left = box[0] / layer.mWidthRatio;
        const double top = box[1] / layer.mHeightRatio;
        const double binWidth = std::max(box[2] / layer.mWidthRatio - left, 1.0) / outWidth;
        const double binHeight = std::max(box[3] / layer.mHeightRatio - top, 1.0) / outHeight;
        const int32_t samplesY = layer.mSamplingHeight > 0
                                     ? layer.mSamplingHeight
                                     : static_cast<int32_t>(std::ceil(binHeight));
        const int32_t samplesX = layer.mSamplingWidth > 0
                                     ? layer.mSamplingWidth
                                     : static_cast<int32_t>(std::ceil(binWidth));
        for (uint32_t i = 0; i < outHeight; ++i) {
            for (uint32_t j = 0; j < outWidth; ++j) {
                for (uint32_t c = 0; c < channels; ++c) {
                    double sum = 0;
                    for (int32_t sy = 0; sy < samplesY; ++sy) {
                        const double y = top + binHeight * (i + (sy + 0.5) / samplesY);
                        for (int32_t sx = 0; sx < samplesX; ++sx) {
                            const double x = left + binWidth * (j + (sx + 0.5) / samplesX);
                            sum += Bilinear(image, n, y, x, c);
                        }
                    }
                    At(result, static_cast<uint32_t>(r), i, j, c) = sum / (samplesY * samplesX);
                }
            }
        }
    }
    return {result};
}

/// Operands: an image, boxes [B, 4] as fractions (y1, x1, y2, x2) and their image indices [B].
/// Output row i of a box of a crop of height h > 1 samples the image at
/// y1 (H - 1) + i (y2 - y1) (H - 1) / (h - 1), a crop of height 1 at the box's centre; columns
/// alike. A point outside the image takes the extrapolation value; the others are bilinear, or
/// the nearest pixel (halves rounded away from zero).
Arrays CropAndResize(const Step& step) {
    const auto& layer = step.As<qir::CropAndResizeLayer>();
    const Array& image = step.Operand(0);
    const Array& boxes = step.Operand(1);
    const Array& indices = step.Operand(2);
    RequireRank(step.layer, image, 4, "the image");
    const qir::Dimensions& dims = step.ResultDims();
    const uint32_t cropHeight = dims.GetDims()[1];
    const uint32_t cropWidth = dims.GetDims()[2];
    const double height = image.GetExtent(1);
    const double width = image.GetExtent(2);
    const size_t count = boxes.GetSize() / 4;
    if (indices.GetSize() != count || dims.GetDims()[0] != count) {
        Refuse(step.layer, "its boxes, indices and crops differ in number");
    }
    const auto place = [](double from, double to, uint32_t index, uint32_t extent, double size) {
        return extent > 1 ? from * (size - 1) + index * (to - from) * (size - 1) / (extent - 1)
                          : 0.5 * (from + to) * (size - 1);
    };
    Array result = Filled(image.dataType, dims);
    for (size_t b = 0; b < count; ++b) {
        const auto n =
            static_cast<uint32_t>(BatchOf(step.layer, indices.values[b], image.GetExtent(0)));
        const Box box = BoxAt(boxes, b);
        for (uint32_t i = 0; i < cropHeight; ++i) {
            const double y = place(box[0], box[2], i, cropHeight, height);
            for (uint32_t j = 0; j < cropWidth; ++j) {
                const double x = place(box[1], box[3], j, cropWidth, width);
                for (uint32_t c = 0; c < image.GetExtent(3); ++c) {
                    double& out = At(result, static_cast<uint32_t>(b), i, j, c);
                    if (y < 0 || y > height - 1 || x < 0 || x > width - 1) {
                        out = layer.mExtrapolationValue;
                    } else if (layer.mMode == qir::CropAndResizeLayer::Mode::NEAREST) {
                        out = At(image, n, static_cast<uint32_t>(std::round(y)),
                                 static_cast<uint32_t>(std::round(x)), c);
                    } else {
                        out = Bilinear(image, n, y, x, c);
                    }
                }
            }
        }
    }
    return {result};
}

/// Operands: heat maps [N, S, S, K] and boxes [N, 4]. For each box and key point the maximum of
/// its map (the first in row-major order) is refined by the quadratic through its 3 x 3
/// neighbourhood (edges repeated): the offset d = -H^-1 g of the Hessian H and gradient g, each
/// component limited to 1.5 in magnitude by scaling both, is added to the position, and the
/// score is the quadratic's value there. The position (w + dx + 0.5, h + dy + 0.5) in map
/// pixels is mapped onto the box. Results: scores [N, K] and locations (x, y) [N, K, 2].
Arrays HeatmapMaxKey(const Step& step) {
    const Array& maps = step.Operand(0);
    const Array& boxes = step.Operand(1);
    RequireRank(step.layer, maps, 4, "the heat maps");
    const uint32_t count = maps.GetExtent(0);
    const uint32_t size = maps.GetExtent(1);
    const uint32_t keys = maps.GetExtent(3);
    if (maps.GetExtent(2) != size || boxes.GetSize() != 4 * size_t{count}) {
        Refuse(step.layer, "its heat maps are not square or not one for each box");
    }
    std::vector<double> scores;
    std::vector<double> locations;
    for (uint32_t n = 0; n < count; ++n) {
        const Box box = BoxAt(boxes, n);
        const double boxWidth = std::max(box[2] - box[0], 1.0);
        const double boxHeight = std::max(box[3] - box[1], 1.0);
        for (uint32_t k = 0; k < keys; ++k) {
            uint32_t bestH = 0;
            uint32_t bestW = 0;
            for (uint32_t h = 0; h < size; ++h) {
                for (uint32_t w = 0; w < size; ++w) {
                    if (At(maps, n, h, w, k) > At(maps, n, bestH, bestW, k)) {
                        bestH = h;
                        bestW = w;
                    }
                }
            }
            double grid[3][3];
            for (int dh = -1; dh <= 1; ++dh) {
                for (int dw = -1; dw <= 1; ++dw) {
                    const auto h = static_cast<uint32_t>(
                        std::clamp<int64_t>(int64_t{bestH} + dh, 0, size - 1));
                    const auto w = static_cast<uint32_t>(
                        std::clamp<int64_t>(int64_t{bestW} + dw, 0, size - 1));
                    grid[dh + 1][dw + 1] = At(maps, n, h, w, k);
                }
            }
            const double gx = (grid[1][2] - grid[1][0]) / 2;
            const double gy = (grid[2][1] - grid[0][1]) / 2;
            const double hxx = grid[1][2] - 2 * grid[1][1] + grid[1][0];
            const double hyy = grid[2][1] - 2 * grid[1][1] + grid[0][1];
            const double hxy = (grid[2][2] - grid[2][0] - grid[0][2] + grid[0][0]) / 4;
            const double det = hxx * hyy - hxy * hxy;
            double dx = 0;
            double dy = 0;
            if (det != 0) {
                dx = -(hyy * gx - hxy * gy) / det;
                dy = -(hxx * gy - hxy * gx) / det;
                const double largest = std::max(std::fabs(dx), std::fabs(dy));
                if (largest > 1.5) {
                    dx *= 1.5 / largest;
                    dy *= 1.5 / largest;
                }
            }
            scores.push_back(grid[1][1] + gx * dx + gy * dy +
                             0.5 * (hxx * dx * dx + 2 * hxy * dx * dy + hyy * dy * dy));
            locations.push_back(box[0] + (bestW + dx + 0.5) * boxWidth / size);
            locations.push_back(box[1] + (bestH + dy + 0.5) * boxHeight / size);
        }
    }
    return {Array{step.ResultShape(0).GetDataType(), step.ResultDims(0), scores},
            Array{step.ResultShape(1).GetDataType(), step.ResultDims(1), locations}};
}

struct Candidate {
    double score;
    Box box;
    size_t order;  // breaks ties of score: earlier first
};

void SortByScore(std::vector<Candidate>& candidates) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
}

/// Suppression: the best candidate is kept, the others' scores are scaled by `weight` of their
/// overlap with it, those of weight 0 or below `floor` dropped, and so on with the best of the
/// rest.
template <typename Weight>
std::vector<Candidate> Suppress(std::vector<Candidate> candidates, Weight weight, double floor) {
    std::vector<Candidate> kept;
    while (!candidates.empty()) {
        SortByScore(candidates);
        const Candidate best = candidates.front();
        candidates.erase(candidates.begin());
        kept.push_back(best);
        std::vector<Candidate> rest;
        for (Candidate& other : candidates) {
            const double factor = weight(IoU(best.box, other.box));
            other.score *= factor;
            if (factor > 0 && other.score >= floor) {
                rest.push_back(other);
            }
        }
        candidates = std::move(rest);
    }
    return kept;
}

/// Four results of `count` entries: scores [n], boxes [n, 4], classes [n], batches [n], or the
/// first three for proposals.
Arrays Selections(const Step& step, const std::vector<std::vector<double>>& columns) {
    Arrays results;
    for (size_t index = 0; index < columns.size(); ++index) {
        const size_t count = index == 1 ? columns[index].size() / 4 : columns[index].size();
        std::vector<uint32_t> extents = {static_cast<uint32_t>(count)};
        if (index == 1) {
            extents.push_back(4);
        }
        results.push_back(Array{step.ResultShape(index).GetDataType(),
                                qir::Dimensions(ArrayRef<uint32_t>(extents.data(), extents.size())),
                                columns[index]});
    }
    return results;
}

/// Operands: scores [R, C], boxes [R, 4C] and the batch of each region [R]. Per batch and per
/// class other than class 0 (the background), the regions scoring more than the score
/// threshold go through suppression with the kernel: 0 hard (dropped above the IoU threshold),
/// 1 linear (scaled by 1 - IoU above it), 2 Gaussian (scaled by exp(-IoU^2 / sigma)); those
/// below the suppression score threshold are dropped. A batch keeps its best selections, at most
/// the maximum when it is not negative, by descending score (ties: lower class, then earlier
/// selection). Batches come in increasing order.
Arrays BoxNmsLimit(const Step& step) {
    const auto& layer = step.As<qir::BoxNmsLimitLayer>();
    const Array& scores = step.Operand(0);
    const Array& boxes = step.Operand(1);
    const Array& batches = step.Operand(2);
    RequireRank(step.layer, scores, 2, "the scores");
    const size_t regions = scores.GetExtent(0);
    const size_t classes = scores.GetExtent(1);
    if (boxes.GetSize() != regions * classes * 4 || batches.GetSize() != regions) {
        Refuse(step.layer, "its boxes or batches do not match the scores");
    }
    const double iouThreshold = layer.mIoUThreshold;
    const double sigma = layer.mSigma;
    const auto weight = [&](double iou) {
        switch (layer.mKernelKind) {
            case 0:
                return iou > iouThreshold ? 0.0 : 1.0;
            case 1:
                return iou > iouThreshold ? 1.0 - iou : 1.0;
            case 2:
                return std::exp(-iou * iou / sigma);
            default:
                Refuse(step.layer, "its kernel kind is none of hard, linear and Gaussian");
        }
    };
    std::vector<double> batchIds(batches.values);
    std::sort(batchIds.begin(), batchIds.end());
    batchIds.erase(std::unique(batchIds.begin(), batchIds.end()), batchIds.end());
    std::vector<std::vector<double>> columns(4);
    for (const double batch : batchIds) {
        std::vector<std::pair<Candidate, size_t>> selected;  // with the class
        for (size_t c = 1; c < classes; ++c) {
            std::vector<Candidate> candidates;
            for (size_t r = 0; r < regions; ++r) {
                const double score = scores.values[r * classes + c];
                if (batches.values[r] == batch && score > layer.mScoreThreshold) {
                    candidates.push_back({score, BoxAt(boxes, r * classes + c), r});
                }
            }
            for (const Candidate& kept : Suppress(candidates, weight, layer.mNmsScoreThreshold)) {
                selected.push_back({kept, c});
            }
        }
        std::stable_sort(selected.begin(), selected.end(), [](const auto& a, const auto& b) {
            return a.first.score > b.first.score;
        });
        if (layer.mMaxNumBox >= 0 && selected.size() > static_cast<size_t>(layer.mMaxNumBox)) {
            selected.resize(static_cast<size_t>(layer.mMaxNumBox));
        }
        for (const auto& [candidate, c] : selected) {
            columns[0].push_back(candidate.score);
            columns[1].insert(columns[1].end(), candidate.box.begin(), candidate.box.end());
            columns[2].push_back(static_cast<double>(c));
            columns[3].push_back(batch);
        }
    }
    return Selections(step, columns);
}

/// Operands: scores [N, H, W, A], deltas [N, H, W, 4A], anchors [A, 4] and image information
/// [N, 2]. Per batch, anchor a at (h, w) sits moved by (w spatial width, h spatial height); the
/// deltas move it (as BboxTransform, clipped to the image); boxes narrower or lower than the
/// minimum size are dropped. The rest, by descending score (ties: row-major order), are cut to
/// the first pre-suppression count when it is positive, go through hard suppression above the
/// IoU threshold, and are cut to the post-suppression count when it is positive.
Arrays GenerateProposals(const Step& step) {
    const auto& layer = step.As<qir::GenerateProposalsLayer>();
    const Array& scores = step.Operand(0);
    const Array& deltas = step.Operand(1);
    const Array& anchors = step.Operand(2);
    const Array& images = step.Operand(3);
    RequireRank(step.layer, scores, 4, "the scores");
    const uint32_t batches = scores.GetExtent(0);
    const size_t anchorCount = scores.GetExtent(3);
    if (deltas.GetSize() != scores.GetSize() * 4 || anchors.GetSize() != anchorCount * 4 ||
        images.GetSize() != size_t{batches} * 2) {
        Refuse(step.layer, "its deltas, anchors or image information do not match the scores");
    }
    const double iouThreshold = layer.mIouThreshold;
    std::vector<std::vector<double>> columns(3);
    const size_t perBatch = scores.GetSize() / batches;
    for (uint32_t n = 0; n < batches; ++n) {
        std::vector<Candidate> candidates;
        for (size_t index = 0; index < perBatch; ++index) {
            const size_t a = index % anchorCount;
            const size_t w = (index / anchorCount) % scores.GetExtent(2);
            const size_t h = index / anchorCount / scores.GetExtent(2);
            Box anchor = BoxAt(anchors, a);
            const double shiftX = w * layer.mSpatialWidth;
            const double shiftY = h * layer.mSpatialHeight;
            anchor = {anchor[0] + shiftX, anchor[1] + shiftY, anchor[2] + shiftX,
                      anchor[3] + shiftY};
            const Box box = Transform(anchor, &deltas.values[(n * perBatch + index) * 4],
                                      images.values[2 * n], images.values[2 * n + 1]);
            if (box[2] - box[0] >= layer.mMinSize && box[3] - box[1] >= layer.mMinSize) {
                candidates.push_back({scores.values[n * perBatch + index], box, index});
            }
        }
        SortByScore(candidates);
        if (layer.mPreNMSTopN > 0 && candidates.size() > static_cast<size_t>(layer.mPreNMSTopN)) {
            candidates.resize(static_cast<size_t>(layer.mPreNMSTopN));
        }
        std::vector<Candidate> kept = Suppress(
            candidates, [&](double iou) { return iou > iouThreshold ? 0.0 : 1.0; },
            -std::numeric_limits<double>::infinity());
        if (layer.mPostNMSTopN > 0 && kept.size() > static_cast<size_t>(layer.mPostNMSTopN)) {
            kept.resize(static_cast<size_t>(layer.mPostNMSTopN));
        }
        for (const Candidate& candidate : kept) {
            columns[0].push_back(candidate.score);
            columns[1].insert(columns[1].end(), candidate.box.begin(), candidate.box.end());
            columns[2].push_back(n);
        }
    }
    return Selections(step, columns);
}

constexpr RuleRow kRows[] = {
    {Kind::BboxTransformLayer, BboxTransform}, {Kind::RoiAlignLayer, RoiAlign},
    {Kind::CropAndResizeLayer, CropAndResize}, {Kind::HeatmapMaxKeyLayer, HeatmapMaxKey},
    {Kind::BoxNmsLimitLayer, BoxNmsLimit},     {Kind::GenerateProposalsLayer, GenerateProposals},
};

}  // namespace

ArrayRef<RuleRow> DetectionRules() {
    return kRows;
}

}  // namespace qavren::testing::evaluator
