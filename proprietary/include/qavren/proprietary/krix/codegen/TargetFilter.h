#pragma once

// Weights in the packed layout that the accelerator reads. The repacking pass gives each
// distinct use of a constant weight, by weight and layout, a target filter, and packs (and,
// where it pays, compresses) them on a few of the library's workers while the compile thread
// goes on; the first reader of a target filter packs it itself when no worker has taken it yet,
// and otherwise waits for its packing.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qavren/common/WorkerPool.h"
#include "qavren/proprietary/krix/codegen/CIPassPipeline.h"
#include "qavren/proprietary/krix/weights/FilterLayout.h"

namespace qavren::qir {
class Auxiliary;
class Constant;
class ConvolutionBase;
}  // namespace qavren::qir

namespace qavren::krix::V1_X {

class RepackTask;

/// The packed form of one weight in one layout. Lives in the IR context's arena and never moves.
/// Until its task is done only the task writes the packed data and the compression fields.
struct TargetFilter {
    /// The record behind a target-filter constant, once its packing is done. Compile thread only.
    static const TargetFilter& Get(const qir::Constant& constant);

    /// The tensor that stands for the weight header in memory planning, made in `context` on the
    /// first call. Only for a filter with a header, after Get.
    qir::Auxiliary* GetWtHeaderAux(const qir::Context& context) const;

    /// The data of the weight constant that the target filter replaces.
    const uint8_t* mSource = nullptr;
    uint8_t* mTarget = nullptr;
    /// Null unless the weights are stored compressed.
    uint8_t* mWtHeader = nullptr;
    mutable qir::Auxiliary* mWtHeaderAux = nullptr;
    uint32_t mTargetSize = 0;
    uint32_t mCompressedSize = 0;
    uint32_t mWtHeaderSize = 0;
    uint16_t mPivot = 0;
    /// The layout of the packed data, as chosen for the command.
    FilterLayout mLayout;
    /// Set until the packing is awaited; owned by the scheduler that runs it.
    mutable RepackTask* mTask = nullptr;
};

/// The layout that the repacking gives the constant weight of `convolution` in a command with
/// these block modes, invalid leading channels and target kind; compression is tried except for
/// depthwise multiplier 1 and the 4-channel layouts of the early cores. None for the kinds whose
/// weights keep their IR form.
std::optional<FilterLayout> ChooseRepackLayout(const qir::ConvolutionBase& convolution,
                                               bool is1CHMode, bool is4CHMode, uint8_t invalidC,
                                               compiler::TargetId::Kind kind);

/// The packing of one target filter: the one thread that claims it, a worker or a reader, runs
/// it once.
class RepackTask {
public:
    explicit RepackTask(std::function<void()> work) : mWork(std::move(work)) {}

    /// True for the first caller alone, which must then Run the task. Thread-safe.
    bool Claim();
    void Run();
    /// Blocks until Run has finished.
    void Wait();
    /// Runs the task when it can claim it, else waits until its claimant has run it.
    void RunOrWait();

private:
    std::function<void()> mWork;
    std::atomic<bool> mClaimed{false};
    std::mutex mMutex;
    std::condition_variable mDone;
    bool mFinished = false;
};

/// Runs repack tasks on at most a few of the library's workers, none for a scheduler of no
/// workers, where the readers and the destructor run them. Destroying it finishes every task and
/// detaches it from its record, so that no task outlives the step that made it and every record
/// is packed.
class RepackScheduler {
public:
    /// Workers start only for filters of `minSharedBytes` bytes and more in all.
    RepackScheduler(size_t maxWorkers, uint64_t minSharedBytes);
    RepackScheduler(const RepackScheduler&) = delete;
    RepackScheduler& operator=(const RepackScheduler&) = delete;
    ~RepackScheduler();

    /// Queues the packing of `filter`. The workers take the largest filters first, while the
    /// readers take theirs in command order: the compile thread packs the small filters that it
    /// reads before a worker has woken, and the largest, whose packing is the longest, start
    /// first on the workers.
    void Add(TargetFilter& filter, std::function<void()> work);
    /// Starts the workers, unless the filters are too few bytes in all to pay for waking them.
    void Start();

private:
    void Work();

    struct Entry {
        TargetFilter* filter;
        std::unique_ptr<RepackTask> task;
    };

    std::vector<Entry> mEntries;
    std::mutex mMutex;
    /// The positions of the entries in the order the workers take them, and how many they took.
    std::vector<size_t> mWorkerOrder;
    size_t mTaken = 0;
    size_t mMaxWorkers;
    uint64_t mMinSharedBytes;
    bool mStarted = false;
    SharedWork mWorkers;
};

namespace ci {

/// Gives every constant weight of the list's convolution commands its target filter, one per
/// distinct (weight, layout), re-pointing each command's layer to its own, and starts the
/// packing. The pass owns the packing: it joins it when it goes, whatever the later passes did.
class FilterRepackingPass : public CIPass {
public:
    FilterRepackingPass(uint64_t passId, const qir::Context& context, size_t maxWorkers,
                        uint64_t minSharedBytes);

    bool Run(CommandInfoList& list) override;
    std::string GetPassName() const override { return "FilterRepackingPass"; }
    /// Kept with the pipeline's results, so that the packing goes on beside the later passes
    /// and the readers wait only for the filters they read; the results join it when they go.
    bool KeepResult() const override { return true; }

private:
    const qir::Context& mContext;
    RepackScheduler mScheduler;
};

}  // namespace ci
}  // namespace qavren::krix::V1_X
