#pragma once

// How many input channels of a convolution fit the accelerator's on-chip buffers, found by
// trying convolutions of fewer channels that stand for it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

#include "qavren/common/Arithmetic.h"
#include "qavren/common/ArrayRef.h"
#include "qavren/common/Logging.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/LayerList.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/target/CompilerOptions.h"
#include "qavren/target/TargetId.h"

namespace qavren::krix::V1_X::tile {
class CapabilityMemo;
}  // namespace qavren::krix::V1_X::tile

namespace qavren::krix {

/// Whether a layer fits the on-chip buffers of `kind` as the tiler of the options lays it out,
/// with no block shape forced. The answers are kept in `memo`, when given, which outlives the
/// test.
struct TilerFitTest {
    bool operator()(compiler::TargetId::Kind kind, const compiler::CompilerOptions& options,
                    const qir::Layer& layer) const;

    V1_X::tile::CapabilityMemo* memo = nullptr;
};

/// Zero bytes that no one writes to. Large ones are pages mapped read-only from the system, which
/// take no memory while no one reads them and are never cleared; a heap block cleared on every
/// request would cost a compile more than the mapping. Small ones come from the heap, where a
/// mapping would cost more than clearing them. Throws std::bad_alloc when the system has no room.
class ZeroBytes {
public:
    /// Where mapping starts: the size from which the system's allocator maps by default.
    static constexpr uint64_t kMappedBytes = uint64_t{128} << 10;

    explicit ZeroBytes(uint64_t bytes);
    ~ZeroBytes();
    ZeroBytes(const ZeroBytes&) = delete;
    ZeroBytes& operator=(const ZeroBytes&) = delete;

    const void* Get() const { return mBytes; }
    uint64_t GetSize() const { return mSize; }

private:
    void* mBytes;
    uint64_t mSize;
};

/// Zero bytes mapped read-only once for the process and never written, which every trier hands
/// out in slices: the constants of most trials then cost neither a clearing nor a mapping of
/// their own. Empty when the system had no room for them.
ArrayRef<std::byte> SharedZeroBytes();

/// Tries trial layers, in no graph, against a fit test: (kind, options, layer) to whether the
/// layer fits. A trial lives until it has been answered; the constants stay in the context, and
/// the zeros that are their elements, shared or its own, live at least as long as the trier,
/// which hands them to later trials again. The options outlive the trier.
template <typename FitTest = TilerFitTest>
class KRIXBufferTrier {
public:
    KRIXBufferTrier(const qir::Context& context, compiler::TargetId::Kind kind,
                    const compiler::CompilerOptions& options, FitTest fits = {})
        : mContext(context), mKind(kind), mOptions(options), mFits(std::move(fits)) {}

    bool Fits(const qir::Layer& layer) const { return mFits(mKind, mOptions, layer); }

    /// The convolution over an input of `channels` channels: input and filter are constants of
    /// its shapes with that many channels; bias, result, stride, padding and dilation are its own.
    const qir::Layer& MakeConv2D(const qir::Conv2DLayer& conv, uint32_t channels) {
        return MakeConv2D(conv, channels, conv.GetResult(0)->GetShape());
    }

    /// The same, into `result` in place of its own.
    const qir::Layer& MakeConv2D(const qir::Conv2DLayer& conv, uint32_t channels,
                                 const qir::Shape& result) {
        return *Builder().CreateConv2D(result, WithChannels(*conv.GetInput(), channels),
                                       WithChannels(*conv.GetFilter(), channels), conv.GetBias(),
                                       conv.mStride, conv.mPadding, conv.mDilationRate);
    }

    /// A run of a conversion: the 1 x 1 convolution over `channels` channels of an input of
    /// `input`'s shape into as many of `result`'s, with a square filter of the input's element
    /// type and a bias of `bias`'s, stride and dilation 1 and no padding.
    const qir::Layer& MakeConversionRun(const qir::Shape& input, const qir::Shape& result,
                                        qir::DataType bias, uint32_t channels) {
        qir::Shape run = result;
        run.SetDimensions(WithLastExtent(result.GetDimensions(), channels));
        return *Builder().CreateConv2D(
            run, MakeConst(input, WithLastExtent(input.GetDimensions(), channels)),
            MakeConst(input, qir::Dimensions({channels, 1, 1, channels})),
            MakeConst(qir::Shape(bias, {channels}), qir::Dimensions({channels})), NNSize{1, 1},
            NNPadding{}, NNSize{1, 1});
    }

    /// The depthwise convolution over `channels` input channels, each giving its multiplier's
    /// worth of output channels; stride, padding and dilation are its own.
    const qir::Layer& MakeDWConv2D(const qir::DepthwiseConv2DLayer& dw, uint32_t channels) {
        const uint32_t outputs = channels * dw.GetMultiplier();
        const qir::Dimensions filter =
            WithLastExtent(dw.GetFilter()->GetShape().GetDimensions(), outputs);
        qir::Shape result = dw.GetResult(0)->GetShape();
        result.SetDimensions(WithLastExtent(result.GetDimensions(), outputs));
        qir::Tensor* bias = dw.GetBias();
        if (!qir::isa<qir::Invalid>(bias)) {
            bias = MakeConst(bias->GetShape(), qir::Dimensions({outputs}));
        }
        return *Builder().CreateDepthwiseConv2D(result, WithChannels(*dw.GetInput(), channels),
                                                MakeConst(dw.GetFilter()->GetShape(), filter), bias,
                                                dw.mStride, dw.mPadding, dw.mDilationRate);
    }

    /// A constant of the shape's element type and `dimensions`, scale 1 and zero point 0, every
    /// element 0.
    qir::Constant* MakeConst(const qir::Shape& shape, const qir::Dimensions& dimensions) {
        const qir::Shape trial(shape.GetDataType(), dimensions);
        return qir::Constant::Create(mContext, trial,
                                     Zeros(std::max<uint64_t>(trial.GetPhysicalSize(), 1)));
    }

    /// The most input channels, up to `channels`, with which the trial that `make` (trier,
    /// count) builds fits: `channels` when that fits, else found by halving and rounded down to
    /// a multiple of `granule` when above it; 0, with a warning, when not even one fits.
    template <typename Make>
    uint32_t FindChannels(uint32_t channels, uint32_t granule, Make make) {
        if (Try(make, channels)) {
            return channels;
        }
        if (!Try(make, 1)) {
            QAVREN_LOG(WARNING) << "Cannot find any input channel setting for fitting KRIX buffer.";
            return 0;
        }
        uint32_t low = 1;
        uint32_t high = channels;
        uint32_t best = 1;
        while (low + 1 < high) {
            const uint32_t middle = (low + high) / 2;
            if (Try(make, middle)) {
                low = best = middle;
            } else {
                high = middle;
            }
            if (best >= granule && high - low <= granule) {
                break;
            }
        }
        return best > granule ? best / granule * granule : best;
    }

private:
    qir::LayerBuilder Builder() { return qir::LayerBuilder(mContext, mTrials); }

    static qir::Dimensions WithLastExtent(const qir::Dimensions& dimensions, uint32_t extent) {
        std::vector<uint32_t> extents(dimensions.begin(), dimensions.end());
        extents.back() = extent;
        return qir::Dimensions(extents);
    }

    /// A zero constant of the tensor's shape with its last extent `channels`.
    qir::Constant* WithChannels(const qir::Tensor& tensor, uint32_t channels) {
        return MakeConst(tensor.GetShape(),
                         WithLastExtent(tensor.GetShape().GetDimensions(), channels));
    }

    /// At least `bytes` zero bytes that no other constant of the current trial holds; they stay
    /// zero from trial to trial, since no one can write to them. The fit test reads a
    /// convolution's operands by their shapes alone: the square filter of a long conversion's
    /// trial costs only its address space. The next slice of the shared zeros serves while the
    /// trial's constants fit in them, aligned for any element type.
    const void* Zeros(uint64_t bytes) {
        const ArrayRef<std::byte> shared = SharedZeroBytes();
        const uint64_t start = AlignUp(mSharedInUse, kSliceAlignment);
        if (start <= shared.size() && bytes <= shared.size() - start) {
            mSharedInUse = start + bytes;
            return shared.data() + start;
        }
        const auto free = mZeros.begin() + static_cast<std::ptrdiff_t>(mZerosInUse);
        auto block = std::find_if(free, mZeros.end(),
                                  [bytes](const auto& zeros) { return zeros->GetSize() >= bytes; });
        if (block == mZeros.end()) {
            mZeros.push_back(std::make_unique<ZeroBytes>(bytes));
            block = std::prev(mZeros.end());
        }
        std::iter_swap(mZeros.begin() + static_cast<std::ptrdiff_t>(mZerosInUse), block);
        return mZeros[mZerosInUse++]->Get();
    }

    template <typename Make>
    bool Try(Make& make, uint32_t channels) {
        const bool fits = Fits(make(*this, channels));
        mTrials.clear();
        mZerosInUse = 0;
        mSharedInUse = 0;
        return fits;
    }

    const qir::Context& mContext;
    compiler::TargetId::Kind mKind;
    const compiler::CompilerOptions& mOptions;
    FitTest mFits;
    qir::LayerList mTrials;
    static constexpr uint64_t kSliceAlignment = 64;

    std::vector<std::unique_ptr<ZeroBytes>> mZeros;
    size_t mZerosInUse = 0;
    uint64_t mSharedInUse = 0;
};

}  // namespace qavren::krix
