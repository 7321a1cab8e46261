#pragma once

// How many bytes of the shared buffer each engine of a command needs for its input and output
// areas, for one candidate tiling. The formulas follow how each engine walks the blocks of a
// tile through the buffer. Sizes are in bytes, computed in 64 bits; a size too large to fit is
// not an error, the planner's allocator refuses it.

#include <cstdint>
#include <iosfwd>

#include "qavren/proprietary/krix/onchip/ExecFlow.h"
#include "qavren/proprietary/krix/onchip/ShrBufContext.h"

namespace qavren::qir {
class ElementWiseBase;
class Layer;
}  // namespace qavren::qir

namespace qavren::krix::V1_X::shrbuf {

/// One engine's size rule for one layer. Asking a rule for a size that its engine never needs
/// is fatal.
class BaseAllocHelper {
public:
    virtual const qir::Layer* GetQIR() const = 0;
    virtual uint64_t GetRequiredInputSize(const ShrBufContext& context) const = 0;
    virtual uint64_t GetRequiredOutputSize(const ShrBufContext& context) const = 0;
    virtual ~BaseAllocHelper() = default;

    /// One slot's need, which depends on the context and on that slot's block entry alone.
    virtual uint64_t GetRequiredInputSizeImpl(const ShrBufContext& context, size_t slot) const = 0;
    virtual uint64_t GetRequiredOutputSizeImpl(const ShrBufContext& context, size_t slot) const = 0;
    /// The rule's inputs, for debugging.
    virtual void DumpShrBufInfoMore(std::ostream& out, const ShrBufContext& context) const = 0;
    virtual EngineCategory GetEngineCategory() const = 0;

    /// The accelerator's element size of the layer's first result.
    static uint32_t GetTypeSize(const qir::Layer& layer);
    /// A depthwise convolution of multiplier 1.
    static bool IsNon1ToNDepthwise(const qir::Layer* layer);
    /// 0 or 1 by the pair position, plus 2 for a block 8 wide and 1 high.
    static uint32_t GetDWBlkWalkMode(const NNCube& block, bool isFirstOfPair);
};

/// What every rule shares: its multiplier and layer, and the sizes as the largest need over the
/// block slots.
class AllocHelperImpl : public BaseAllocHelper {
public:
    AllocHelperImpl(uint8_t multiplier, const qir::Layer* layer)
        : mMultiplier(multiplier), mLayer(layer) {}

    const qir::Layer* GetQIR() const override { return mLayer; }
    /// The largest need over the block slots, a slot equal to the one before it skipped (slot 0
    /// follows an all-zero slot).
    uint64_t GetRequiredInputSize(const ShrBufContext& context) const override;
    /// The largest need over the slots that are not all zero, a slot whose block entry repeats
    /// the last one sized skipped.
    uint64_t GetRequiredOutputSize(const ShrBufContext& context) const override;

    /// "ITile", "CTile" or "OTile", then " Shape: { H, W, C }" and a line end.
    static void DumpITileInfo(std::ostream& out, const ShrBufContext& context);
    static void DumpCTileInfo(std::ostream& out, const ShrBufContext& context);
    static void DumpOTileInfo(std::ostream& out, const ShrBufContext& context);

protected:
    uint8_t mMultiplier;
    const qir::Layer* mLayer;
};

/// The activation and element-wise engine, for a layer of class `T`: the family's one rule, but
/// a two-operand element-wise layer sizes its input apart.
template <typename T>
class ElwAllocHelper : public AllocHelperImpl {
public:
    ElwAllocHelper(uint8_t multiplier, const T& layer, const ExecFlow& flow, bool isFirstOfPair)
        : AllocHelperImpl(multiplier, &layer), mFlow(flow), mIsFirstOfPair(isFirstOfPair) {}

    uint64_t GetRequiredInputSizeImpl(const ShrBufContext& context, size_t slot) const override;
    uint64_t GetRequiredOutputSizeImpl(const ShrBufContext& context, size_t slot) const override;
    void DumpShrBufInfoMore(std::ostream& out, const ShrBufContext& context) const override;
    EngineCategory GetEngineCategory() const override;

private:
    const ExecFlow& mFlow;
    bool mIsFirstOfPair;
};

/// The shared-buffer loader, which loads `tensorCount` tensors.
class SblAllocHelper : public AllocHelperImpl {
public:
    SblAllocHelper(const qir::Layer& layer, uint32_t tensorCount)
        : AllocHelperImpl(1, &layer), mTensorCount(tensorCount) {}

    uint64_t GetRequiredInputSizeImpl(const ShrBufContext& context, size_t slot) const override;
    uint64_t GetRequiredOutputSizeImpl(const ShrBufContext& context, size_t slot) const override;
    void DumpShrBufInfoMore(std::ostream& out, const ShrBufContext& context) const override;
    EngineCategory GetEngineCategory() const override { return EngineCategory::DMA; }

private:
    uint32_t mTensorCount;
};

/// The store engine.
class SteAllocHelper : public AllocHelperImpl {
public:
    SteAllocHelper(uint8_t multiplier, const qir::Layer& layer, const ExecFlow& flow)
        : AllocHelperImpl(multiplier, &layer), mFlow(flow) {}

    uint64_t GetRequiredInputSizeImpl(const ShrBufContext& context, size_t slot) const override;
    uint64_t GetRequiredOutputSizeImpl(const ShrBufContext& context, size_t slot) const override;
    void DumpShrBufInfoMore(std::ostream& out, const ShrBufContext& context) const override;
    EngineCategory GetEngineCategory() const override { return EngineCategory::STE; }

private:
    const ExecFlow& mFlow;
};

/// The convolution-buffer loader, which hands the result to the next command's convolution.
class CblAllocHelper : public AllocHelperImpl {
public:
    CblAllocHelper(uint8_t multiplier, const qir::Layer& nextLayer, const ShrBufContext& next,
                   const ExecFlow& flow)
        : AllocHelperImpl(multiplier, &nextLayer), mNext(next), mFlow(flow) {}

    uint64_t GetRequiredInputSizeImpl(const ShrBufContext& context, size_t slot) const override;
    uint64_t GetRequiredOutputSizeImpl(const ShrBufContext& context, size_t slot) const override;
    void DumpShrBufInfoMore(std::ostream& out, const ShrBufContext& context) const override;
    EngineCategory GetEngineCategory() const override { return EngineCategory::CBL; }

private:
    const ShrBufContext& mNext;
    const ExecFlow& mFlow;
};

/// The convolution engine: its output area is 4096 bytes.
class ConvAllocHelper : public AllocHelperImpl {
public:
    explicit ConvAllocHelper(const qir::Layer& layer) : AllocHelperImpl(1, &layer) {}

    uint64_t GetRequiredInputSizeImpl(const ShrBufContext& context, size_t slot) const override;
    uint64_t GetRequiredOutputSizeImpl(const ShrBufContext& context, size_t slot) const override;
    void DumpShrBufInfoMore(std::ostream& out, const ShrBufContext& context) const override;
    EngineCategory GetEngineCategory() const override { return EngineCategory::CE; }
};

/// The pooling engine, for a 2-D pooling or a backend custom pooling layer.
class PoolAllocHelper : public AllocHelperImpl {
public:
    PoolAllocHelper(uint8_t multiplier, const qir::Layer& layer)
        : AllocHelperImpl(multiplier, &layer) {}

    uint64_t GetRequiredInputSizeImpl(const ShrBufContext& context, size_t slot) const override;
    uint64_t GetRequiredOutputSizeImpl(const ShrBufContext& context, size_t slot) const override;
    void DumpShrBufInfoMore(std::ostream& out, const ShrBufContext& context) const override;
    EngineCategory GetEngineCategory() const override { return EngineCategory::Pool; }
};

/// The pooling history: 8192 bytes.
class PoolHistAllocHelper : public AllocHelperImpl {
public:
    explicit PoolHistAllocHelper(const qir::Layer& layer) : AllocHelperImpl(1, &layer) {}

    uint64_t GetRequiredInputSizeImpl(const ShrBufContext& context, size_t slot) const override;
    uint64_t GetRequiredOutputSizeImpl(const ShrBufContext& context, size_t slot) const override;
    void DumpShrBufInfoMore(std::ostream& out, const ShrBufContext& context) const override;
    EngineCategory GetEngineCategory() const override { return EngineCategory::Pool; }
};

/// The resize engine: its output area is 4096 bytes.
class ResizeAllocHelper : public AllocHelperImpl {
public:
    explicit ResizeAllocHelper(const qir::Layer& layer) : AllocHelperImpl(1, &layer) {}

    uint64_t GetRequiredInputSizeImpl(const ShrBufContext& context, size_t slot) const override;
    uint64_t GetRequiredOutputSizeImpl(const ShrBufContext& context, size_t slot) const override;
    void DumpShrBufInfoMore(std::ostream& out, const ShrBufContext& context) const override;
    EngineCategory GetEngineCategory() const override { return EngineCategory::Resize; }
};

/// The transpose engine.
class TransposeAllocHelper : public AllocHelperImpl {
public:
    TransposeAllocHelper(const qir::Layer& layer, const ExecFlow& flow)
        : AllocHelperImpl(1, &layer), mFlow(flow) {}

    uint64_t GetRequiredInputSizeImpl(const ShrBufContext& context, size_t slot) const override;
    uint64_t GetRequiredOutputSizeImpl(const ShrBufContext& context, size_t slot) const override;
    void DumpShrBufInfoMore(std::ostream& out, const ShrBufContext& context) const override;
    EngineCategory GetEngineCategory() const override { return EngineCategory::TNPS; }

private:
    const ExecFlow& mFlow;
};

}  // namespace qavren::krix::V1_X::shrbuf
