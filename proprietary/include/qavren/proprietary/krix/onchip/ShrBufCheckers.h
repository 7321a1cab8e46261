#pragma once

// Two decisions about a command's chain of engines that change how its shared-buffer areas are
// planned and how the command is encoded: whether the activation engine takes the convolution
// engine's result in place (direct link), and whether the engines work on two blocks at once
// (block X2 mode).

#include <cstdint>

#include "qavren/common/Geometry.h"
#include "qavren/proprietary/krix/onchip/ExecFlow.h"
#include "qavren/proprietary/krix/onchip/ShrBufContext.h"
#include "qavren/target/TargetId.h"

namespace qavren::qir {
class Layer;
}  // namespace qavren::qir

namespace qavren::krix::V1_X::shrbuf {

/// Whether an activation or element-wise layer follows the convolution directly, in a 16-channel
/// block, without an element-wise operand padded on both channel sides.
class DirectLinkChecker {
public:
    /// The quantisation steps, between the engines.
    static constexpr int32_t kQuantization = 10;

    /// Visits `layer` (each sub-layer of a composite); `block` is the extent of block slot 0.
    /// Fatal for a layer that no engine runs.
    DirectLinkChecker(const qir::Layer& layer, const NNCube& block);

    bool IsDirectLink() const { return mDirectLink != 0; }

private:
    void Visit(const qir::Layer& layer);
    void VisitActivation(const qir::Layer& layer);

    int32_t mPrevEngine = kQuantization;
    uint8_t mDirectLink = 0;
    NNCube mBlock;
};

/// Whether the engines may work on two blocks at once: only for a command with a plain 2-D
/// convolution, no two-operand element-wise layer, no 1- or 4-channel block and, on KRIX 2.0
/// and 2.1, no floating-point convolution input.
class BlockX2ModeChecker {
public:
    BlockX2ModeChecker(compiler::TargetId::Kind kind, const qir::Layer& layer,
                       const ShrBufContext& context, bool isFirstOfPair);

    /// Applies the rule to what the visit found; the argument is not used.
    void SetBlockX2Mode(bool enabled);

    bool IsBlockX2Disabled() const { return mBlockX2Disable != 0; }
    bool HasPool() const { return mHasPool != 0; }

private:
    void Visit(const qir::Layer& layer);

    uint8_t mBlockX2Disable = 1;
    uint8_t mNoPlainConv = 1;
    uint8_t mFloatConv = 0;
    uint8_t mHasElw = 0;
    uint8_t mHasPool = 0;
    compiler::TargetId::Kind mKind;
};

}  // namespace qavren::krix::V1_X::shrbuf
