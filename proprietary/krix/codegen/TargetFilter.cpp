#include "qavren/proprietary/krix/codegen/TargetFilter.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>
#include <tuple>

#include "qavren/common/Logging.h"
#include "qavren/common/Processors.h"
#include "qavren/proprietary/krix/codegen/ConvEngine.h"
#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "qavren/proprietary/krix/info/FindLayer.h"
#include "qavren/proprietary/krix/weights/FilterCompressor.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/ConvolutionLayers.h"

namespace qavren::krix::V1_X {
namespace {

using compiler::TargetId;

/// Filters of fewer bytes than this in all are packed by the compile thread alone. A woken
/// worker takes about as long to start, and its filters as long to reach the compile thread, as
/// that thread takes to pack a small network's filters: those of 120 KB took a fifth of a
/// millisecond on one thread and longer with workers, those of 900 KB less time with them.
constexpr uint64_t kMinSharedRepackBytes = 256 * 1024;

bool IsEarlyCore(TargetId::Kind kind) {
    return kind == TargetId::KRIX_1_5 || kind == TargetId::KRIX_1_7;
}

/// The rows of a fully connected layer: its output's second-to-last extent.
uint32_t GetRowCount(const qir::ConvolutionBase& convolution) {
    const ArrayRef<uint32_t> extents =
        convolution.GetResult(0)->GetShape().GetDimensions().GetDims();
    return extents.size() >= 2 ? extents[extents.size() - 2] : 1;
}

/// The weight as the layouts read it, with its data.
FilterData GetFilterData(const qir::Constant& weight) {
    FilterData filter = GetFilterGeometry(weight.GetShape());
    filter.elements = weight.GetRawData().data();
    const qir::QuantParams& quant = weight.GetShape().GetQuantParams();
    if (weight.GetShape().GetDataType().IsQuantized()) {
        filter.zeroPoints = quant.GetOffsets();
    }
    return filter;
}

/// The packed size of the filter, which the verifier holds to 32 bits.
uint32_t TargetSize(const FilterLayout& layout, const FilterData& filter) {
    const uint64_t size = ComputeFilterTargetSize(layout, filter);
    QAVREN_CHECK_LE(size, std::numeric_limits<uint32_t>::max())
        << ": a packed filter beyond the verifier's bound";
    return static_cast<uint32_t>(size);
}

/// Packs `filter` into `record`'s target: compressed when that pays, else plainly. The target
/// is cleared only where the packing that fills it passes over padding.
void Pack(TargetFilter& record, const FilterData& filter, uint8_t* header) {
    FilterLayout plain = record.mLayout;
    plain.compressed = false;
    if (!record.mLayout.compressed) {
        std::memset(record.mTarget, 0, record.mTargetSize);
        Repack(plain, filter, record.mTarget, TargetSize(plain, filter));
        return;
    }
    // Packed apart from the target, which compression or a plain packing then writes.
    std::vector<uint8_t> packed(record.mTargetSize);
    const std::vector<FilterState> states =
        RepackAndCompress(record.mLayout, filter, packed.data(), record.mTargetSize);
    const std::optional<CompressedFilter> compressed = TryCompress(
        record.mLayout, packed.data(), states, record.mTargetSize, record.mTarget, header);
    if (compressed) {
        record.mWtHeader = header;
        record.mWtHeaderSize = record.mTargetSize / 16;
        record.mCompressedSize = compressed->compressedSize;
        record.mPivot = compressed->pivot;
    } else if (HasSamePitchesInBothModes(record.mLayout)) {
        const uint64_t written =
            RepackFromCompressedOutput(record.mLayout, filter, packed.data(), record.mTarget);
        QAVREN_CHECK_LE(written, record.mTargetSize) << ": a plain packing beyond its target";
        std::memset(record.mTarget + written, 0, record.mTargetSize - written);
    } else {
        std::memset(record.mTarget, 0, record.mTargetSize);
        Repack(plain, filter, record.mTarget, TargetSize(plain, filter));
    }
}

/// Arena room for the record behind a constant of `weight`'s shape: the constant views as many
/// bytes as its shape has, so the room is at least that large.
TargetFilter* AllocateRecord(const qir::Context& context, const qir::Constant& weight) {
    const size_t bytes = std::max(sizeof(TargetFilter), weight.GetRawData().size());
    const size_t records = (bytes + sizeof(TargetFilter) - 1) / sizeof(TargetFilter);
    TargetFilter* const room = context.GetAllocator().allocate<TargetFilter>(records);
    std::memset(static_cast<void*>(room), 0, records * sizeof(TargetFilter));
    return new (room) TargetFilter();
}

}  // namespace

const TargetFilter& TargetFilter::Get(const qir::Constant& constant) {
    const auto* record = reinterpret_cast<const TargetFilter*>(constant.GetRawData().data());
    if (record->mTask != nullptr) {
        record->mTask->RunOrWait();
        record->mTask = nullptr;
    }
    return *record;
}

qir::Auxiliary* TargetFilter::GetWtHeaderAux(const qir::Context& context) const {
    if (mWtHeaderAux == nullptr) {
        mWtHeaderAux = context.CreateTensor<qir::Auxiliary>(
            qir::Shape(qir::DataType::UInt8, {mWtHeaderSize}, 1.0f, 0));
    }
    return mWtHeaderAux;
}

std::optional<FilterLayout> ChooseRepackLayout(const qir::ConvolutionBase& convolution,
                                               bool is1CHMode, bool is4CHMode, uint8_t invalidC,
                                               TargetId::Kind kind) {
    FilterLayoutQuery query{.is1CHMode = is1CHMode, .is4CHMode = is4CHMode, .invalidC = invalidC};
    if (const auto* conv = qir::dyn_cast<qir::Conv2DLayer>(&convolution)) {
        query.mode = conv->mDilationRate == NNSize{1, 1} ? ConvMode::CONV : ConvMode::DILATED_CONV;
    } else if (const auto* depthwise = qir::dyn_cast<qir::DepthwiseConv2DLayer>(&convolution)) {
        query.multiplier = depthwise->GetMultiplier();
        query.mode = query.multiplier == 1 ? ConvMode::DW : ConvMode::DW_1TON;
    } else if (qir::isa<qir::TransposeConv2DVariant>(&convolution)) {
        query.mode = ConvMode::TRANSPOSE_CONV;
    } else if (qir::isa<qir::FullyConnectedLayer>(&convolution)) {
        query.mode = ConvMode::FC;
        query.rowCount = GetRowCount(convolution);
    } else {
        return std::nullopt;
    }
    FilterLayout layout = ChooseFilterLayout(query);
    switch (layout.family) {
        case FilterFamily::DW1To1:
            layout.compressed = false;
            break;
        case FilterFamily::OC4Conv:
        case FilterFamily::OC4TransposeConv:
        case FilterFamily::DW1ToN:
            layout.compressed = !IsEarlyCore(kind);
            break;
        default:
            layout.compressed = true;
            break;
    }
    return layout;
}

bool RepackTask::Claim() {
    return !mClaimed.exchange(true, std::memory_order_acq_rel);
}

void RepackTask::RunOrWait() {
    if (Claim()) {
        Run();
    } else {
        Wait();
    }
}

void RepackTask::Run() {
    mWork();
    mWork = nullptr;
    const std::lock_guard lock(mMutex);
    mFinished = true;
    mDone.notify_all();
}

void RepackTask::Wait() {
    std::unique_lock lock(mMutex);
    mDone.wait(lock, [this] { return mFinished; });
}

RepackScheduler::RepackScheduler(size_t maxWorkers, uint64_t minSharedBytes)
    : mMaxWorkers(maxWorkers), mMinSharedBytes(minSharedBytes) {}

RepackScheduler::~RepackScheduler() {
    mWorkers.Join();
    // Tasks that neither a worker nor a reader took run here.
    for (Entry& entry : mEntries) {
        if (entry.filter->mTask == entry.task.get()) {
            entry.task->RunOrWait();
            entry.filter->mTask = nullptr;
        }
    }
}

void RepackScheduler::Add(TargetFilter& filter, std::function<void()> work) {
    QAVREN_CHECK(!mStarted) << "a repack task added after the workers started";
    mEntries.push_back({&filter, std::make_unique<RepackTask>(std::move(work))});
    filter.mTask = mEntries.back().task.get();
}

void RepackScheduler::Start() {
    mStarted = true;
    const uint64_t bytes = std::accumulate(
        mEntries.begin(), mEntries.end(), uint64_t{0},
        [](uint64_t sum, const Entry& entry) { return sum + entry.filter->mTargetSize; });
    const size_t workers = bytes < mMinSharedBytes ? 0 : std::min(mMaxWorkers, mEntries.size());
    if (workers == 0) {
        return;
    }
    mWorkerOrder.resize(mEntries.size());
    std::iota(mWorkerOrder.begin(), mWorkerOrder.end(), size_t{0});
    std::stable_sort(mWorkerOrder.begin(), mWorkerOrder.end(), [this](size_t left, size_t right) {
        return mEntries[left].filter->mTargetSize > mEntries[right].filter->mTargetSize;
    });
    // A task that threw on a worker would leave its readers waiting for it: end the process
    // instead, as an exception that leaves a thread does.
    mWorkers.Start(workers, [this]() noexcept { Work(); });
}

void RepackScheduler::Work() {
    for (;;) {
        RepackTask* task = nullptr;
        {
            const std::lock_guard lock(mMutex);
            if (mTaken == mWorkerOrder.size()) {
                break;
            }
            task = mEntries[mWorkerOrder[mTaken++]].task.get();
        }
        if (task->Claim()) {
            task->Run();
        }
    }
    // The worker stays in the pool after this compile: its pivot counts go with its share.
    ReleaseThreadPivotCounts();
}

namespace ci {
namespace {

/// Packing is memory-bound: a few workers keep up with the compile thread.
constexpr size_t kMaxRepackWorkers = 4;

/// Workers pay only beside the compile thread: on one processor they would take its time, and
/// its readers pack the filters they read instead.
size_t RepackWorkers() {
    const size_t cores = UsableProcessors();
    return cores > 1 ? std::min(cores, kMaxRepackWorkers) : 0;
}

std::unique_ptr<CIPass> MakeFilterRepackingPass(const CIPassArguments& arguments) {
    return CIPass::Create<FilterRepackingPass>(arguments.context, RepackWorkers(),
                                               kMinSharedRepackBytes);
}

const CIPassRegistration<FilterRepackingPass> kRegistration(CIPassSlot::FilterRepackingPass,
                                                            MakeFilterRepackingPass);

/// What makes two uses of a weight share their packed form.
using FilterKey = std::tuple<uint64_t, FilterFamily, uint64_t, uint64_t, bool>;

FilterKey MakeKey(const qir::Constant& weight, const FilterLayout& layout) {
    return {weight.GetId(), layout.family, layout.invalidC, layout.multiplier, layout.compressed};
}

}  // namespace

FilterRepackingPass::FilterRepackingPass(uint64_t passId, const qir::Context& context,
                                         size_t maxWorkers, uint64_t minSharedBytes)
    : CIPass(passId), mContext(context), mScheduler(maxWorkers, minSharedBytes) {}

bool FilterRepackingPass::Run(CommandInfoList& list) {
    std::map<FilterKey, qir::Constant*> filters;
    for (CommandInfo& info : list) {
        auto* convolution =
            const_cast<qir::ConvolutionBase*>(FindFirstQIRLayer<qir::ConvolutionBase>(info.mLayer));
        if (convolution == nullptr) {
            continue;
        }
        const auto* weight = qir::dyn_cast<qir::Constant>(convolution->GetFilter());
        if (weight == nullptr) {
            continue;
        }
        const bool tiled = info.mTileEncodeConfigs != nullptr;
        const std::optional<FilterLayout> layout =
            ChooseRepackLayout(*convolution, tiled && info.Is1CHMode(), tiled && info.Is4CHMode(),
                               info.GetIOTensor(IORole::Input).mInvalidC, list.GetKind());
        if (!layout) {
            continue;
        }
        qir::Constant*& target = filters[MakeKey(*weight, *layout)];
        if (target == nullptr) {
            TargetFilter* const record = AllocateRecord(mContext, *weight);
            const FilterData filter = GetFilterData(*weight);
            record->mSource = weight->GetRawData().data();
            record->mLayout = *layout;
            record->mTargetSize = TargetSize(*layout, filter);
            // Only the compile thread may allocate from the arena; the task fills both buffers.
            record->mTarget = mContext.GetAllocator().allocate<uint8_t>(record->mTargetSize);
            uint8_t* header = nullptr;
            if (layout->compressed) {
                header = mContext.GetAllocator().allocate<uint8_t>(record->mTargetSize / 16);
            }
            mScheduler.Add(*record, [record, filter, header] { Pack(*record, filter, header); });
            target = qir::Constant::Create(mContext, weight->GetShape(), record);
        }
        convolution->SetOperand(1, target);
    }
    mScheduler.Start();
    return true;
}

}  // namespace ci
}  // namespace qavren::krix::V1_X
