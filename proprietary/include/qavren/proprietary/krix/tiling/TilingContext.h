#pragma once

// What every tiling decision starts from: the tiling options taken once from the compile
// options, the compact record of one command that the tilers and checkers read, and what a
// walk-order evaluator judges.

#include <array>
#include <cstdint>
#include <vector>

#include "qavren/common/Geometry.h"
#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "qavren/target/TargetId.h"

namespace qavren::compiler {
class CompilerOptions;
}  // namespace qavren::compiler

namespace qavren::qir {
class Layer;
}  // namespace qavren::qir

namespace qavren::krix {

/// Bandwidth (MB/s) in bits 0 to 15, frequency (MHz) in bits 16 to 31, level class in 32 to 39.
struct TileOptions {
    uint16_t GetBandwidth() const { return static_cast<uint16_t>(mValue); }
    uint16_t GetFrequency() const { return static_cast<uint16_t>(mValue >> 16); }
    /// 1 for optimisation levels 0 and 1, 3 for levels 2 and 3, else 0.
    uint8_t GetLevelClass() const { return static_cast<uint8_t>(mValue >> 32); }

    bool operator==(const TileOptions&) const = default;

    uint64_t mValue = 0;
};

/// The options' bandwidth and frequency saturate at 65535 rather than wrap, and the frequency is
/// at least 1 MHz, so that a cycle time can be derived from it.
TileOptions GetTileOptions(const compiler::CompilerOptions& options);

/// One command as the tiling reads it. Refers to the command's layer and tensors, which must
/// outlive it.
template <typename Tensor>
struct LayerInfo {
    const qir::Layer& mLayer;
    const std::array<Tensor, 4>& mTensors;
    uint32_t mCommandIndex = 0;
    /// Of the weight, when the layer has a 2-D convolution; else 0, as the stride.
    uint32_t mFilterW = 0;
    uint32_t mFilterH = 0;
    uint32_t mStrideW = 0;
    uint32_t mStrideH = 0;
    uint32_t mInputW = 0;
    uint32_t mInputH = 0;
    uint32_t mInputC = 0;
    uint32_t mOutputW = 0;
    uint32_t mOutputH = 0;
    uint32_t mOutputC = 0;
    /// Of the first 2-D convolution, else of the first 2-D pooling, else zero.
    NNPadding mFirstPadding;
    /// The box of a crop-and-resize command.
    uint32_t mBoxIndex = 0;

    const Tensor& GetInput() const { return mTensors[0]; }
    const Tensor& GetSecondInput() const { return mTensors[1]; }
    const Tensor& GetOutput() const { return mTensors[2]; }
};

using CommandLayerInfo = LayerInfo<V1_X::ci::IOTensor>;

/// The padding of the first 2-D convolution of the layer, else of its first 2-D pooling.
NNPadding FindFirstPadding(const qir::Layer& layer);

struct LayerInfoUtils {
    static CommandLayerInfo CreateLayerInfo(const V1_X::ci::CommandInfo& info);
};

/// A tile context of the graph optimizer.
struct TileCtx;

/// What a walk-order evaluator judges: one command, a fused pair, or an external context. It can
/// be moved but not copied.
class CompileContext {
public:
    enum Kind : uint32_t { SingleCmd = 1, FuseCmd = 2, External = 4 };

    CompileContext(const CompileContext&) = delete;
    CompileContext& operator=(const CompileContext&) = delete;
    CompileContext(CompileContext&& other) noexcept;
    CompileContext& operator=(CompileContext&& other) noexcept;

    static CompileContext CreateSingleCmdCtx(compiler::TargetId::Kind kind,
                                             const qir::Layer* layer);
    static CompileContext CreateFuseCmdCtx(compiler::TargetId::Kind kind, const qir::Layer* first,
                                           const qir::Layer* second);
    static CompileContext CreateExternalCtx(compiler::TargetId::Kind kind,
                                            std::vector<const qir::Layer*> layers);

    /// An external context of one or two layers.
    bool IsExternalCtx() const;

    std::vector<const qir::Layer*> mLayers;
    std::vector<const TileCtx*> mTileCtxs;
    uint32_t mCtxKind = 0;
    compiler::TargetId::Kind mTarget{};

private:
    CompileContext(compiler::TargetId::Kind kind, uint32_t ctxKind,
                   std::vector<const qir::Layer*> layers);
};

}  // namespace qavren::krix
