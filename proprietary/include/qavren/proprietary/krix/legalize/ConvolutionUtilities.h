#pragma once

// Rewrites of convolutions that the accelerator cannot run in one piece into groups of layers
// that it can. Each appends through the builder and leaves the layer it rewrites alone.

#include <cstdint>
#include <utility>

#include "qavren/common/Geometry.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/LayerList.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/target/TargetId.h"

namespace qavren::krix {

namespace Conv2DUtils {

/// The type in which a split convolution of an `output` result sums its partial results:
/// quantised Int16 for a quantised output, else the output's own.
qir::DataType PartialSumType(qir::DataType output);

/// Whether the partial results of a convolution split into `chunks` chunks of input channels
/// sum to within a step of an `output` result before its own rounding. Each partial is rounded
/// once, by half a step of its grid at most; an 8-bit output's grid is at most 64 times finer
/// than its steps, so that more than 128 chunks may together miss by more.
bool SumsWithinAStep(qir::DataType output, uint32_t chunks);

/// The result of each chunk of a convolution into `output` split into `chunks` chunks of input
/// channels: of its PartialSumType, on a grid fine enough that the partials of an 8-bit output
/// sum within a step where SumsWithinAStep holds.
qir::Shape PartialSumShape(const qir::Shape& output, uint32_t chunks);

/// The convolution over chunks of at most `n` input channels, below its own count, with the
/// partial results summed in their PartialSumType and requantised when that is not the output's.
void SplitConv2D(qir::LayerBuilder& builder, const qir::Conv2DLayer& conv2D, uint32_t n);

/// A 1 x 1 convolution of a constant filter that joins each output channel to the input channel
/// of its own place alone (a conversion's identity) as convolutions over runs of at most `n`
/// channels, each of its filter's block on the diagonal, concatenated on C: no partial sums.
void SplitConversion(qir::LayerBuilder& builder, const qir::Conv2DLayer& conv2D, uint32_t n);

/// A fully connected layer as a 1 x 1 convolution between reshapes.
void ConvertFrom(qir::LayerBuilder& builder, const qir::FullyConnectedLayer& fullyConnected);

}  // namespace Conv2DUtils

namespace ConvICSplitter {

/// The depthwise convolution over chunks of at most `icChunk` input and `ocChunk` output
/// channels, concatenated on C.
qir::LayerList SplitDepthwiseConv2D(const qir::Context& context,
                                    const qir::DepthwiseConv2DLayer& depthwiseConv2D,
                                    uint32_t icChunk, uint32_t ocChunk);

}  // namespace ConvICSplitter

/// Channels [start, start + size) of a tensor.
qir::SliceLayer* CreateSlice(qir::LayerBuilder& builder, qir::Tensor* tensor, uint32_t start,
                             uint32_t size);

/// The phases along W and H of a software dilated convolution.
NNSize GetBlockSize(const qir::Convolution2DBase& conv);

/// How many convolutions the software dilated convolution builds.
uint32_t GetNumSWDilatedConv(const qir::Convolution2DBase& conv, compiler::TargetId::Kind kind);

/// A dilated convolution as one dense convolution per output phase over the input loaded at
/// the dilation's step, the phases stored back interleaved.
void MapToSWDilatedConv2D(const qir::Convolution2DBase& conv, qir::LayerBuilder& builder);

/// (pad before, pad after) of one phase along one axis of a software dilated convolution.
std::pair<uint32_t, uint32_t> ComputePadding(uint32_t inputLength, uint32_t neededLength,
                                             uint32_t padBefore, uint32_t dilation,
                                             uint32_t offset);

/// The quantisation of channels [start, start + count) of a tensor: per-channel entries from
/// `start`, a single entry as it is; scale 1 and zero point 0 for an unquantised tensor.
qir::QuantParams GetSlicedQuantParams(const qir::Tensor& tensor, size_t start, size_t count);

/// A Reshape of the layer's result to `shape` when their extents differ.
void InsertReshapeIfNeeded(qir::LayerBuilder& builder, const qir::Shape& shape, qir::Layer& layer);

/// A 1 x 1 convolution in no list that only requantises its input into `outputShape`: a
/// depthwise one of `filterValue`s, or one of an identity filter scaled by `filterValue`, with a
/// zero bias. `limit` does not change what is built. With `filterByShape`, the filter's elements
/// may be zeros that the process shares, for a caller that reads the filter's shape alone.
template <bool kDepthwise>
qir::Convolution2DBase* CreateDummyConvolution(const qir::Context& context, qir::Tensor* input,
                                               const qir::Shape& outputShape, float filterScale,
                                               uint32_t limit, uint32_t filterValue,
                                               bool filterByShape = false);

}  // namespace qavren::krix
