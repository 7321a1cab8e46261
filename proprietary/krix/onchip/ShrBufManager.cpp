#include "qavren/proprietary/krix/onchip/ShrBufManager.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/info/TransposeEngineHelper.h"
#include "qavren/proprietary/krix/onchip/ExecFlow.h"
#include "qavren/proprietary/krix/onchip/ShrBufferAllocator.h"
#include "qavren/proprietary/krix/tiling/CustomPooling.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix::V1_X::shrbuf {
namespace {

using Kind = qir::Layer::Kind;

const qir::Layer& FirstOf(const qir::Layer& layer) {
    const auto* composite = qir::dyn_cast<qir::CompositeLayer>(&layer);
    return composite != nullptr && !composite->GetSubLayers().empty()
               ? composite->GetSubLayers().front()
               : layer;
}

const qir::Layer& LastOf(const qir::Layer& layer) {
    const auto* composite = qir::dyn_cast<qir::CompositeLayer>(&layer);
    return composite != nullptr && !composite->GetSubLayers().empty()
               ? composite->GetSubLayers().back()
               : layer;
}

}  // namespace

void EngineStatus::Grow(int32_t index, uint64_t size) {
    if (index >= 0) {
        AllocInfo& area = (*mAreas)[static_cast<size_t>(index)];
        area.mSize = std::max(area.mSize, size);
    }
}

void EngineStatus::SetInputSize(const BaseAllocHelper& rule, const ShrBufContext& context) {
    if (mAreas->empty()) {
        mAreas->emplace_back();
    }
    mInputIndex = static_cast<int32_t>(mAreas->size() - 1);
    Grow(mInputIndex, rule.GetRequiredInputSize(context));
}

void EngineStatus::AddOutputInfo(const BaseAllocHelper& rule, const ShrBufContext& context) {
    mAreas->push_back({rule.GetRequiredOutputSize(context), 0, 0});
    mOutputIndex = static_cast<int32_t>(mAreas->size() - 1);
}

void EngineStatus::MigrateToNewOutputInfo() {
    const AllocInfo copy =
        mOutputIndex >= 0 ? (*mAreas)[static_cast<size_t>(mOutputIndex)] : AllocInfo{};
    mAreas->push_back(copy);
    mOutputIndex = static_cast<int32_t>(mAreas->size() - 1);
}

void EngineStatus::UpdateInputSize(uint64_t size) {
    Grow(mInputIndex, size);
}

void EngineStatus::UpdateOutputSize(uint64_t size) {
    Grow(mOutputIndex, size);
}

int32_t EngineStatus::UpdateLastOutputSize(uint64_t size) {
    const auto last = static_cast<int32_t>(mAreas->size()) - 1;
    Grow(last, size);
    return last;
}

ShrBufManager::ShrBufManager(compiler::TargetId::Kind kind, const ShrBufContext& context,
                             const qir::Layer& layer, bool isFirstOfPair)
    : mCtx(context),
      mLayer(layer),
      mExecFlow(layer, isFirstOfPair),
      mDirectLink(layer, context.mBlocks[0].extent),
      mBlockX2Mode(kind, layer, context, isFirstOfPair),
      mSizeMultiplier(mBlockX2Mode.IsBlockX2Disabled() ? 1 : 2),
      mIsFirstOfPair(isFirstOfPair) {}

void ShrBufManager::CollectAllSizes(const qir::Layer* nextLayer, const ShrBufContext* nextContext) {
    const qir::Layer& first = FirstOf(mLayer);
    if (!qir::isa<qir::ConvolutionBase>(&first)) {
        const uint32_t tensors = qir::isa<qir::ElementWiseBase>(&first) ? 2 : 1;
        mSblStatus.AddOutputInfo(SblAllocHelper(first, tensors), mCtx);
    } else {
        mConvStatus.AddOutputInfo(ConvAllocHelper(first), mCtx);
    }
    if (const auto* composite = qir::dyn_cast<qir::CompositeLayer>(&mLayer)) {
        for (const qir::Layer& subLayer : composite->GetSubLayers()) {
            Visit(subLayer);
        }
    } else {
        Visit(mLayer);
    }
    if (mIsFirstOfPair && nextLayer != nullptr && nextContext != nullptr) {
        const CblAllocHelper loader(mSizeMultiplier, FirstOf(*nextLayer), *nextContext, mExecFlow);
        mCblStatus.SetInputSize(loader, mCtx);
    } else {
        mSteStatus.SetInputSize(SteAllocHelper(mSizeMultiplier, LastOf(mLayer), mExecFlow), mCtx);
    }
}

void ShrBufManager::Visit(const qir::Layer& layer) {
    const uint8_t m = mSizeMultiplier;
    if (qir::isa<qir::ConvolutionBase>(&layer)) {
        mHasConv = true;
    } else if (const auto* activation = qir::dyn_cast<qir::ActivationBase>(&layer)) {
        VisitSingleOperand(ElwAllocHelper(m, *activation, mExecFlow, mIsFirstOfPair));
    } else if (const auto* channelWise = qir::dyn_cast<qir::ChannelWiseBase>(&layer)) {
        VisitSingleOperand(ElwAllocHelper(m, *channelWise, mExecFlow, mIsFirstOfPair));
    } else if (const auto* single = qir::dyn_cast<qir::SingleOperandElementWiseBase>(&layer)) {
        VisitSingleOperand(ElwAllocHelper(m, *single, mExecFlow, mIsFirstOfPair));
    } else if (const auto* elementWise = qir::dyn_cast<qir::ElementWiseBase>(&layer)) {
        mElwAfterConv = mHasConv;
        VisitTwoOperand(*elementWise);
    } else if (qir::isa<qir::Pool2DBase>(&layer) || qir::isa<qir::BackendCustomLayer>(&layer)) {
        const auto* custom = qir::dyn_cast<qir::BackendCustomLayer>(&layer);
        if (custom != nullptr && !IsPoolingOp(*custom)) {
            QAVREN_LOG(FATAL) << "Undefined engine for BackendCustomLayer: " << layer.GetName();
        }
        const PoolAllocHelper rule(m, layer);
        mPoolStatus.SetInputSize(rule, mCtx);
        mPoolStatus.AddOutputInfo(rule, mCtx);
    } else if (qir::isa<qir::ResizeBase>(&layer)) {
        const ResizeAllocHelper rule(layer);
        mResizeStatus.SetInputSize(rule, mCtx);
        mResizeStatus.AddOutputInfo(rule, mCtx);
    } else if (const auto* transpose = qir::dyn_cast<qir::TransposeLayer>(&layer)) {
        if (TransposeEngineHelper::HasTransOnTnps(*transpose)) {
            const TransposeAllocHelper rule(layer, mExecFlow);
            mTnpsStatus.SetInputSize(rule, mCtx);
            mTnpsStatus.AddOutputInfo(rule, mCtx);
        }
    } else if (qir::isa<qir::CompositeLayer>(&layer)) {
        QAVREN_LOG(FATAL) << "Invalid sub-op:" << layer.GetName();
    } else if (!MovesDataOnly(layer)) {
        QAVREN_LOG(FATAL) << "virtual void qavren::krix::V1_X::shrbuf::ShrBufManager::VisitLayer("
                             "const qir::Layer &)"
                          << " unimplemented " << layer.GetName();
    }
}

void ShrBufManager::VisitSingleOperand(const BaseAllocHelper& rule) {
    const EngineCategory category = rule.GetEngineCategory();
    if (mExecFlow.GetPrevExecInfo(category).category == EngineCategory::CE && IsDirectLink()) {
        // The engine works in the convolution's output area.
        mConvStatus.UpdateOutputSize(rule, mCtx);
    } else if (mExecFlow.IsAfterActiOrElw(category)) {
        mElwStatus.UpdateOutputSize(rule, mCtx);
    } else {
        mElwStatus.SetInputSize(rule, mCtx);
        mElwStatus.AddOutputInfo(rule, mCtx);
    }
}

void ShrBufManager::VisitTwoOperand(const qir::ElementWiseBase& layer) {
    const ElwAllocHelper rule(mSizeMultiplier, layer, mExecFlow, mIsFirstOfPair);
    if (mExecFlow.GetPrevExecInfo(EngineCategory::EWE).category != EngineCategory::CE) {
        mElwStatus.SetInputSize(rule, mCtx);
        mElwStatus.AddOutputInfo(rule, mCtx);
        return;
    }
    const bool chained = mExecFlow.IsAfterActiOrElw(EngineCategory::EWE);
    if (!chained || IsDirectLink()) {
        mElwStatus.SetInputSize(rule, mCtx);
    }
    // The second operand is loaded into an area of its own, as large as the first one's.
    const SblAllocHelper loader(FirstOf(mLayer), 1);
    mElwStatus.UpdateInputSize(loader.GetRequiredOutputSize(mCtx));
    mSblStatus.AddOutputInfo(loader, mCtx);
    mElw2ndStatus.SetInputSize(rule, mCtx);
    const auto sizeOf = [this](int32_t index) {
        return index < 0 ? uint64_t{0} : mAllocInfos[static_cast<size_t>(index)].mSize;
    };
    const uint64_t larger =
        std::max(sizeOf(mElwStatus.mInputIndex), sizeOf(mElw2ndStatus.mInputIndex));
    mElwStatus.UpdateInputSize(larger);
    mElw2ndStatus.UpdateInputSize(larger);
    if (IsDirectLink()) {
        mConvStatus.MigrateToNewOutputInfo(ConvAllocHelper(FirstOf(mLayer)), mCtx);
        mConvStatus.UpdateOutputSize(rule, mCtx);
    } else if (!chained) {
        mElwStatus.AddOutputInfo(rule, mCtx);
    } else {
        mElwStatus.MigrateToNewOutputInfo();
        mElwStatus.UpdateOutputSize(rule, mCtx);
    }
}

BankRange ShrBufManager::RangeOf(int32_t index) const {
    if (index < 0) {
        return {};
    }
    const AllocInfo& area = mAllocInfos[static_cast<size_t>(index)];
    return {static_cast<uint8_t>(area.mFirst), static_cast<uint8_t>(area.mLast)};
}

BankRange ShrBufManager::GetConvBufferRange() const {
    return RangeOf(mConvStatus.mOutputIndex);
}

BankRange ShrBufManager::GetCblBufferRange() const {
    return RangeOf(mCblStatus.mInputIndex);
}

BankRange ShrBufManager::GetSteBufferRange() const {
    return RangeOf(mSteStatus.mInputIndex);
}

BankRange ShrBufManager::GetSblBufferRange() const {
    return mElwAfterConv ? GetElwInputBufferRange() : RangeOf(mSblStatus.mOutputIndex);
}

BankRange ShrBufManager::GetElwInputBufferRange() const {
    BankRange range = RangeOf(mElwStatus.mInputIndex);
    if (mElw2ndStatus.mInputIndex >= 0) {
        range.last = RangeOf(mElw2ndStatus.mInputIndex).last;
    }
    return range;
}

BankRange ShrBufManager::GetElwOutputBufferRange() const {
    return IsDirectLink() ? GetConvBufferRange() : RangeOf(mElwStatus.mOutputIndex);
}

const EngineStatus& ShrBufManager::PoolingOrResize() const {
    const bool pooled = mPoolStatus.mInputIndex >= 0 || mPoolStatus.mOutputIndex >= 0;
    return pooled ? mPoolStatus : mResizeStatus;
}

BankRange ShrBufManager::GetPoolInputBufferRange() const {
    return RangeOf(PoolingOrResize().mInputIndex);
}

BankRange ShrBufManager::GetPoolOutputBufferRange() const {
    return RangeOf(PoolingOrResize().mOutputIndex);
}

BankRange ShrBufManager::GetPoolHistTotalRange() const {
    // No engine keeps a pooling history in the shared buffer.
    return {};
}

BankRange ShrBufManager::GetTransposeInputBufferRange() const {
    return RangeOf(mTnpsStatus.mInputIndex);
}

BankRange ShrBufManager::GetTransposeOutputBufferRange() const {
    return RangeOf(mTnpsStatus.mOutputIndex);
}

ShrBufConfig ShrBufManager::GetShrBufConfig() const {
    ShrBufConfig config;
    config.mCblRange = GetCblBufferRange();
    config.mConvRange = GetConvBufferRange();
    config.mSteRange = GetSteBufferRange();
    config.mElwInputRange = GetElwInputBufferRange();
    config.mSblRange = GetSblBufferRange();
    config.mElwOutputRange = GetElwOutputBufferRange();
    config.mPoolInputRange = GetPoolInputBufferRange();
    config.mPoolOutputRange = GetPoolOutputBufferRange();
    config.mPoolHistRange = GetPoolHistTotalRange();
    config.mPoolHistBOffset = mPoolHistBOffset;
    config.mSblHistRBurstLen = mSblHistRBurstLen;
    config.mSblHistBBurstLen = mSblHistBBurstLen;
    config.mTnpsInputRange = GetTransposeInputBufferRange();
    config.mTnpsOutputRange = GetTransposeOutputBufferRange();
    config.mBlockX2Disable = mBlockX2Mode.IsBlockX2Disabled() ? 1 : 0;
    config.mDirectLink = IsDirectLink() ? 1 : 0;
    return config;
}

template <bool kFused>
std::tuple<bool, ShrBufConfig, ShrBufConfig> ShrBufManager::BuildFor(
    compiler::TargetId::Kind kind, const TileEncodeConfig& config, const qir::Layer& layer,
    const TileEncodeConfig* nextConfig, const qir::Layer* nextLayer) {
    const ShrBufContext context(config);
    // Only a next command reads the next context; a command alone builds none.
    std::optional<ShrBufContext> nextContext;
    if (nextLayer != nullptr) {
        nextContext = nextConfig == nullptr ? ShrBufContext() : ShrBufContext(*nextConfig);
    }
    ShrBufManager manager(kind, context, layer, kFused);
    manager.CollectAllSizes(nextLayer, nextContext ? &*nextContext : nullptr);
    std::optional<ShrBufManager> second;
    if (kFused && nextLayer != nullptr) {
        second.emplace(kind, *nextContext, *nextLayer, false);
        second->CollectAllSizes(nullptr, nullptr);
    }
    ShrBufManager* const secondManager = second ? &*second : nullptr;
    if (!ShrBufAllocStrategy::DoAllocation<kFused>(manager, secondManager)) {
        return {false, ShrBufConfig{}, ShrBufConfig{}};
    }
    return {true, manager.GetShrBufConfig(),
            secondManager != nullptr ? secondManager->GetShrBufConfig() : ShrBufConfig{}};
}

template std::tuple<bool, ShrBufConfig, ShrBufConfig> ShrBufManager::BuildFor<false>(
    compiler::TargetId::Kind, const TileEncodeConfig&, const qir::Layer&, const TileEncodeConfig*,
    const qir::Layer*);
template std::tuple<bool, ShrBufConfig, ShrBufConfig> ShrBufManager::BuildFor<true>(
    compiler::TargetId::Kind, const TileEncodeConfig&, const qir::Layer&, const TileEncodeConfig*,
    const qir::Layer*);

namespace {

/// The manager, then the second of a pair.
using Managers = SmallVector<ShrBufManager*, 2>;

Managers ManagersOf(ShrBufManager& manager, ShrBufManager* second, bool fused) {
    Managers managers = {&manager};
    if (fused && second != nullptr) {
        managers.push_back(second);
    }
    return managers;
}

}  // namespace

template <bool kFused>
bool ShrBufAllocStrategy::DoAllocation(ShrBufManager& manager, ShrBufManager* second) {
    Groups groups = GroupAllocInfo<kFused>(manager, second);
    return BindShrBufAddress<kFused>(groups, manager, second);
}

template <bool kFused>
ShrBufAllocStrategy::Groups ShrBufAllocStrategy::GroupAllocInfo(ShrBufManager& manager,
                                                                ShrBufManager* second) {
    const Managers managers = ManagersOf(manager, second, kFused);
    // Every area once, in creation order, until a group takes it.
    SmallVector<AllocInfo*, 8> remaining;
    for (ShrBufManager* each : managers) {
        for (AllocInfo& area : each->mAllocInfos) {
            remaining.push_back(&area);
        }
    }
    const auto take = [&remaining](ShrBufManager& owner, int32_t index) -> AllocInfo* {
        if (index < 0) {
            return nullptr;
        }
        AllocInfo* area = &owner.mAllocInfos[static_cast<size_t>(index)];
        remaining.erase(std::remove(remaining.begin(), remaining.end(), area), remaining.end());
        return area;
    };
    Groups groups;
    for (ShrBufManager* each : managers) {
        AllocInfoGroup operands;
        for (int32_t index : {each->mElwStatus.mInputIndex, each->mElw2ndStatus.mInputIndex}) {
            if (AllocInfo* area = take(*each, index)) {
                operands.mTotal += area->mSize;
                operands.mMembers.push_back(area);
            }
        }
        if (operands.mTotal != 0) {
            groups.mGroups.push_back(std::move(operands));
        }
    }
    ShrBufManager& storing = *managers.back();
    groups.mRemainder = take(storing, storing.mSteStatus.mInputIndex);
    for (AllocInfo* area : remaining) {
        groups.mGroups.push_back({area->mSize, {area}});
    }
    return groups;
}

template <bool kFused>
bool ShrBufAllocStrategy::BindShrBufAddress(Groups& groups, ShrBufManager& manager,
                                            ShrBufManager* second) {
    // Smallest first, groups of equal totals in creation order. A command has a few groups, so
    // an insertion sort orders them in place, where a library stable sort would take a buffer
    // from the heap for every trial tile.
    SmallVectorImpl<AllocInfoGroup>& ordered = groups.mGroups;
    for (size_t next = 1; next < ordered.size(); ++next) {
        for (size_t at = next; at > 0 && ordered[at].mTotal < ordered[at - 1].mTotal; --at) {
            std::swap(ordered[at], ordered[at - 1]);
        }
    }
    ShrBufferAllocator allocator;
    const auto place = [](AllocInfo& area, uint64_t range) {
        area.mFirst = static_cast<uint32_t>(range);
        area.mLast = static_cast<uint32_t>(range >> 32);
    };
    for (const AllocInfoGroup& group : groups.mGroups) {
        for (AllocInfo* area : group.mMembers) {
            if (!allocator.IsEnough(area->mSize)) {
                return false;
            }
            place(*area, allocator.Alloc(static_cast<uint32_t>(area->mSize)));
        }
    }
    if (AllocInfo* remainder = groups.mRemainder) {
        if (!allocator.IsEnough(remainder->mSize)) {
            return false;
        }
        place(*remainder, allocator.Alloc(allocator.GetCapacity() - allocator.GetUsed()));
    }
    for (ShrBufManager* each : ManagersOf(manager, second, kFused)) {
        const int32_t first = each->mElwStatus.mInputIndex;
        const int32_t secondOperand = each->mElw2ndStatus.mInputIndex;
        if (first < 0 || secondOperand < 0) {
            continue;
        }
        AllocInfo& left = each->mAllocInfos[static_cast<size_t>(first)];
        const AllocInfo& right = each->mAllocInfos[static_cast<size_t>(secondOperand)];
        // A last bank reported at the start of an 8 KiB granule leaves one bank between them.
        if (right.mFirst != left.mLast + 1) {
            ++left.mFirst;
            ++left.mLast;
        }
    }
    return true;
}

template bool ShrBufAllocStrategy::DoAllocation<false>(ShrBufManager&, ShrBufManager*);
template bool ShrBufAllocStrategy::DoAllocation<true>(ShrBufManager&, ShrBufManager*);
template ShrBufAllocStrategy::Groups ShrBufAllocStrategy::GroupAllocInfo<false>(ShrBufManager&,
                                                                                ShrBufManager*);
template ShrBufAllocStrategy::Groups ShrBufAllocStrategy::GroupAllocInfo<true>(ShrBufManager&,
                                                                               ShrBufManager*);
template bool ShrBufAllocStrategy::BindShrBufAddress<false>(Groups&, ShrBufManager&,
                                                            ShrBufManager*);
template bool ShrBufAllocStrategy::BindShrBufAddress<true>(Groups&, ShrBufManager&, ShrBufManager*);

}  // namespace qavren::krix::V1_X::shrbuf
