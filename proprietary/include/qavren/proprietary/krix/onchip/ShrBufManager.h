#pragma once

// The plan of a command's areas in the shared buffer: which areas its engines need, how large,
// and where they lie. The plan is made for one candidate tiling and decides whether it fits.

#include <cstdint>
#include <tuple>

#include "qavren/common/SmallVector.h"
#include "qavren/proprietary/krix/onchip/ExecFlow.h"
#include "qavren/proprietary/krix/onchip/ShrBufCheckers.h"
#include "qavren/proprietary/krix/onchip/ShrBufConfig.h"
#include "qavren/proprietary/krix/onchip/ShrBufContext.h"
#include "qavren/proprietary/krix/onchip/ShrBufSizeRules.h"
#include "qavren/target/TargetId.h"

namespace qavren::qir {
class Layer;
}  // namespace qavren::qir

namespace qavren::krix::V1_X::shrbuf {

/// One engine's input and output areas, as indices into its manager's list of areas.
class EngineStatus {
public:
    /// One area: its size, then its banks once placed.
    struct AllocInfo {
        uint64_t mSize = 0;
        uint32_t mFirst = 0;
        uint32_t mLast = 0;
    };
    /// A command has some ten engines and rarely more areas than that; every trial tile fills
    /// a list anew, so it stays off the heap.
    using AllocInfos = SmallVector<AllocInfo, 12>;

    explicit EngineStatus(AllocInfos& areas) : mAreas(&areas) {}

    /// The input is the area made last, grown to the rule's input size.
    void SetInputSize(const BaseAllocHelper& rule, const ShrBufContext& context);
    /// A new area of the rule's output size becomes the output.
    void AddOutputInfo(const BaseAllocHelper& rule, const ShrBufContext& context);
    void MigrateToNewOutputInfo(const BaseAllocHelper& rule, const ShrBufContext& context) {
        AddOutputInfo(rule, context);
    }
    /// A new area that copies the output becomes the output.
    void MigrateToNewOutputInfo();

    /// Grow the input or the output area to at least the size; nothing without such an area.
    void UpdateInputSize(uint64_t size);
    void UpdateOutputSize(uint64_t size);
    void UpdateInputSize(const BaseAllocHelper& rule, const ShrBufContext& context) {
        UpdateInputSize(rule.GetRequiredInputSize(context));
    }
    void UpdateOutputSize(const BaseAllocHelper& rule, const ShrBufContext& context) {
        UpdateOutputSize(rule.GetRequiredOutputSize(context));
    }
    /// Grows the area made last and returns its index.
    int32_t UpdateLastOutputSize(uint64_t size);

    /// -1 when there is none.
    int32_t mInputIndex = -1;
    int32_t mOutputIndex = -1;

private:
    void Grow(int32_t index, uint64_t size);

    AllocInfos* mAreas;
};

using AllocInfo = EngineStatus::AllocInfo;

/// The areas of one command for one candidate tiling. Neither copied nor moved: its engines
/// refer to its list of areas.
class ShrBufManager {
public:
    ShrBufManager(compiler::TargetId::Kind kind, const ShrBufContext& context,
                  const qir::Layer& layer, bool isFirstOfPair);
    ShrBufManager(const ShrBufManager&) = delete;
    ShrBufManager& operator=(const ShrBufManager&) = delete;

    /// The areas of every engine; the next command's first layer and context are those of the
    /// second command of a fused pair, null otherwise.
    void CollectAllSizes(const qir::Layer* nextLayer, const ShrBufContext* nextContext);

    /// The placement of a command, and of the second command when `kFused`: whether the areas
    /// fit, and the two configurations, all zero on failure and for the second when not fused.
    template <bool kFused>
    static std::tuple<bool, ShrBufConfig, ShrBufConfig> BuildFor(compiler::TargetId::Kind kind,
                                                                 const TileEncodeConfig& config,
                                                                 const qir::Layer& layer,
                                                                 const TileEncodeConfig* nextConfig,
                                                                 const qir::Layer* nextLayer);

    /// The configuration of the placed areas.
    ShrBufConfig GetShrBufConfig() const;

    bool IsDirectLink() const { return mDirectLink.IsDirectLink(); }
    uint8_t GetSizeMultiplier() const { return mSizeMultiplier; }
    const EngineStatus::AllocInfos& GetAllocInfos() const { return mAllocInfos; }

private:
    friend class ShrBufAllocStrategy;

    void Visit(const qir::Layer& layer);
    void VisitSingleOperand(const BaseAllocHelper& rule);
    void VisitTwoOperand(const qir::ElementWiseBase& layer);
    BankRange RangeOf(int32_t index) const;

    /// The banks of each engine's area, (0, 0) where the engine has none.
    BankRange GetConvBufferRange() const;
    BankRange GetCblBufferRange() const;
    BankRange GetSteBufferRange() const;
    BankRange GetSblBufferRange() const;
    BankRange GetElwInputBufferRange() const;
    BankRange GetElwOutputBufferRange() const;
    BankRange GetPoolInputBufferRange() const;
    BankRange GetPoolOutputBufferRange() const;
    BankRange GetPoolHistTotalRange() const;
    BankRange GetTransposeInputBufferRange() const;
    BankRange GetTransposeOutputBufferRange() const;
    /// The pooling engine's status, or the resize engine's when pooling has no area.
    const EngineStatus& PoolingOrResize() const;

    ShrBufContext mCtx;
    const qir::Layer& mLayer;
    EngineStatus::AllocInfos mAllocInfos;
    EngineStatus mResizeStatus{mAllocInfos};
    EngineStatus mCblStatus{mAllocInfos};
    EngineStatus mConvStatus{mAllocInfos};
    EngineStatus mElwStatus{mAllocInfos};
    EngineStatus mElw2ndStatus{mAllocInfos};
    EngineStatus mPoolStatus{mAllocInfos};
    EngineStatus mSblStatus{mAllocInfos};
    EngineStatus mSteStatus{mAllocInfos};
    EngineStatus mPoolHistStatus{mAllocInfos};
    EngineStatus mTnpsStatus{mAllocInfos};
    ExecFlow mExecFlow;
    uint8_t mSblHistRBurstLen = 0;
    uint8_t mSblHistBBurstLen = 0;
    DirectLinkChecker mDirectLink;
    BlockX2ModeChecker mBlockX2Mode;
    uint8_t mSizeMultiplier;
    uint8_t mPoolHistBOffset = 0;
    bool mHasConv = false;
    bool mElwAfterConv = false;
    bool mIsFirstOfPair;
};

/// Places the areas of one command, or of a fused pair in one buffer: the two element-wise
/// operands side by side, the other areas smallest first, and the store's area (the second
/// command's for a pair) over whatever is left.
class ShrBufAllocStrategy {
public:
    /// The two operands of an element-wise engine, or one other area. Every trial tile groups
    /// its few areas anew, so the lists stay off the heap.
    struct AllocInfoGroup {
        uint64_t mTotal = 0;
        SmallVector<AllocInfo*, 2> mMembers;
    };

    /// The areas to place, in groups, and the store's area, which takes the rest.
    struct Groups {
        SmallVector<AllocInfoGroup, 8> mGroups;
        AllocInfo* mRemainder = nullptr;
    };

    /// Groups, orders and places the areas of the manager, and of `second` for a pair (which
    /// may be null otherwise). False when some area does not fit.
    template <bool kFused>
    static bool DoAllocation(ShrBufManager& manager, ShrBufManager* second);

    /// The element-wise operands of each manager as one group, every other area but the
    /// remainder a group of its own, in creation order.
    template <bool kFused>
    static Groups GroupAllocInfo(ShrBufManager& manager, ShrBufManager* second);
    /// Places the groups smallest first, then the remainder over the rest, and puts each
    /// manager's two operands side by side.
    template <bool kFused>
    static bool BindShrBufAddress(Groups& groups, ShrBufManager& manager, ShrBufManager* second);
};

}  // namespace qavren::krix::V1_X::shrbuf
