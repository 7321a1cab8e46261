#pragma once

// One execution step's compile as a coroutine that pauses at fixed stages, so that passes over
// all steps of a graph can read and change what every step has published so far. Coroutines are
// resumed one at a time on the compiling thread.

#include <coroutine>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <unordered_map>
#include <utility>

#include "qavren/dla/CompiledResult.h"
#include "qavren/dla/IOMap.h"
#include "qavren/dla/TensorRecord.h"
#include "qavren/qir/Utils.h"
#include "qavren/target/Error.h"
#include "qavren/target/TargetId.h"

namespace qavren::compiler {

class CompiledResultBuilder;
class Target;

/// How far a step's compile has come: each value says what the step has published.
enum class Stage : uint32_t {
    Started = 0,
    IOMap = 1,         ///< The input/output map.
    TensorRecord = 2,  ///< The tensor record.
    AccessRecord = 3,  ///< The access record.
    Finished = 4,      ///< With a result or an error.
};

/// What a step's compile has published, shared by its coroutines and the passes over all steps.
class CompilationState {
public:
    CompilationState();
    CompilationState(const CompilationState&) = delete;
    CompilationState& operator=(const CompilationState&) = delete;
    ~CompilationState();

    void SetStage(Stage stage) { this->stage = stage; }
    /// Each of these three also moves the stage to what it publishes.
    void SetIOMap(dla::IOOpndToTensorMap&& map);
    void SetTensorRecord(TensorRecord&& record);
    void SetAccessRecord(AccessRecord&& record);
    /// These two leave the stage as it is.
    void SetTransferSizeMap(qir::TransferSizeMap&& sizes);
    void SetTransferSizeMap(const qir::TransferSizeMap& sizes);
    void SetMemoryHintTable(MemoryHintTable&& hints);
    void SetMemoryHintTable(const MemoryHintTable& hints);

    Stage stage = Stage::Started;
    /// Each is null until it is published; a setter replaces the earlier object.
    std::unique_ptr<dla::IOOpndToTensorMap> ioMap;
    std::unique_ptr<TensorRecord> tensorRecord;
    std::unique_ptr<AccessRecord> accessRecord;
    std::unique_ptr<qir::TransferSizeMap> transferSizes;
    std::unique_ptr<MemoryHintTable> memoryHints;
};

/// The handle of one compile coroutine, or of a result that is ready without one. Move-only;
/// destroying it destroys the coroutine's frame.
///
/// Inside the coroutine `co_await CurrentState{}` gives the state to publish in, `co_yield {}`
/// pauses where it is, `co_yield inner` pauses showing the state of an inner coroutine in place
/// of its own, and `co_return` finishes with a result or an Error.
class CompilationProgress {
public:
    class Promise {
    public:
        /// A coroutine that is a member of a target belongs to that target.
        template <typename... Arguments>
        explicit Promise(const Target& target, Arguments&&...) : Promise(&target) {}
        /// The step builder's coroutine belongs to the builder's target.
        template <typename... Arguments>
        explicit Promise(const CompiledResultBuilder& builder, Arguments&&...)
            : Promise(TargetOf(builder)) {}
        Promise() : Promise(static_cast<const Target*>(nullptr)) {}

        CompilationProgress get_return_object();
        /// A compile runs to its first pause as soon as it is made.
        std::suspend_never initial_suspend() noexcept { return {}; }
        /// The frame stays, with the result, until the progress is destroyed.
        std::suspend_always final_suspend() noexcept { return {}; }
        void unhandled_exception();

        /// Finishes with the result and Success.
        void return_value(std::unique_ptr<dla::CompiledResult> result);
        /// Finishes without a result.
        void return_value(Error error);

        /// Pauses, showing the state of `inner` as this coroutine's own from now on.
        std::suspend_always yield_value(CompilationProgress& inner);
        /// Pauses where the coroutine is.
        std::suspend_always yield_value(std::initializer_list<bool>) { return {}; }

        /// UnknownTarget for a coroutine that belongs to no target.
        TargetId::Kind GetKind() const;
        const Target* GetTarget() const { return mTarget; }

        std::shared_ptr<CompilationState> state;
        std::unique_ptr<dla::CompiledResult> result;
        Error error = Error::Internal;

    private:
        explicit Promise(const Target* target);
        static const Target* TargetOf(const CompiledResultBuilder& builder);

        const Target* mTarget = nullptr;
    };

    using promise_type = Promise;
    using Handle = std::coroutine_handle<Promise>;

    /// `co_await CurrentState{}` gives a coroutine the state it publishes in, without pausing.
    class CurrentState {
    public:
        bool await_ready() const noexcept { return false; }
        bool await_suspend(Handle handle) noexcept {
            mState = handle.promise().state.get();
            return false;
        }
        CompilationState& await_resume() const noexcept { return *mState; }

    private:
        CompilationState* mState = nullptr;
    };

    /// An empty progress: finished, without a result.
    CompilationProgress(std::nullptr_t = nullptr) {}
    explicit CompilationProgress(Handle handle);
    /// A progress that is finished with `result`.
    explicit CompilationProgress(std::unique_ptr<dla::CompiledResult> result);
    CompilationProgress(CompilationProgress&& other) noexcept;
    CompilationProgress& operator=(CompilationProgress&& other) noexcept;
    ~CompilationProgress();

    /// The promise of the coroutine; the progress must have one.
    Promise& GetPromise();
    const Promise& GetPromise() const;
    bool HasCoroutine() const { return static_cast<bool>(mHandle); }

    /// The state the coroutine shows; null for a progress without a coroutine.
    CompilationState* GetState() const;

    /// The kind of the coroutine's target, or of the ready result.
    TargetId::Kind GetKind() const { return mKind; }

    /// Resumes an unfinished coroutine once; nothing for a finished one.
    void Resume();
    /// A progress without a coroutine is always finished.
    bool IsFinished() const;
    /// Resumes until finished. Returns true.
    bool RunTillFinish();

    /// The result and Success of a ready progress; the coroutine's result and error, moved out;
    /// no result and Internal for an empty progress.
    std::pair<std::unique_ptr<dla::CompiledResult>, Error> MoveResult();

private:
    void Reset();

    Handle mHandle;
    TargetId::Kind mKind = TargetId::UnknownTarget;
    std::unique_ptr<dla::CompiledResult> mReady;
};

}  // namespace qavren::compiler
