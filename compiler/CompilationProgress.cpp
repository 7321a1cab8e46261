#include "qavren/compiler/CompilationProgress.h"

#include "qavren/common/Logging.h"
#include "qavren/compiler/Target.h"

namespace qavren::compiler {

CompilationProgress::Promise::Promise(const Target* target)
    : state(std::make_shared<CompilationState>()), mTarget(target) {}

CompilationProgress CompilationProgress::Promise::get_return_object() {
    return CompilationProgress(Handle::from_promise(*this));
}

void CompilationProgress::Promise::unhandled_exception() {
    QAVREN_LOG(FATAL) << "A compile coroutine ended with an exception";
}

void CompilationProgress::Promise::return_value(std::unique_ptr<dla::CompiledResult> result) {
    this->result = std::move(result);
    error = Error::Success;
    state->SetStage(Stage::Finished);
}

void CompilationProgress::Promise::return_value(Error error) {
    result.reset();
    this->error = error;
    state->SetStage(Stage::Finished);
}

std::suspend_always CompilationProgress::Promise::yield_value(CompilationProgress& inner) {
    if (inner.HasCoroutine()) {
        state = inner.GetPromise().state;
    }
    return {};
}

TargetId::Kind CompilationProgress::Promise::GetKind() const {
    return mTarget != nullptr ? mTarget->id.GetKind() : TargetId::UnknownTarget;
}

CompilationProgress::CompilationProgress(Handle handle)
    : mHandle(handle), mKind(handle ? handle.promise().GetKind() : TargetId::UnknownTarget) {}

CompilationProgress::CompilationProgress(std::unique_ptr<dla::CompiledResult> result)
    : mKind(result != nullptr ? result->GetTargetKind() : TargetId::UnknownTarget),
      mReady(std::move(result)) {}

CompilationProgress::CompilationProgress(CompilationProgress&& other) noexcept
    : mHandle(std::exchange(other.mHandle, nullptr)),
      mKind(other.mKind),
      mReady(std::move(other.mReady)) {}

CompilationProgress& CompilationProgress::operator=(CompilationProgress&& other) noexcept {
    if (this != &other) {
        Reset();
        mHandle = std::exchange(other.mHandle, nullptr);
        mKind = other.mKind;
        mReady = std::move(other.mReady);
    }
    return *this;
}

CompilationProgress::~CompilationProgress() {
    Reset();
}

void CompilationProgress::Reset() {
    if (mHandle) {
        mHandle.destroy();
        mHandle = nullptr;
    }
    mReady.reset();
}

CompilationProgress::Promise& CompilationProgress::GetPromise() {
    QAVREN_CHECK(mHandle) << "A progress without a coroutine has no promise";
    return mHandle.promise();
}

const CompilationProgress::Promise& CompilationProgress::GetPromise() const {
    QAVREN_CHECK(mHandle) << "A progress without a coroutine has no promise";
    return mHandle.promise();
}

CompilationState* CompilationProgress::GetState() const {
    return mHandle ? mHandle.promise().state.get() : nullptr;
}

void CompilationProgress::Resume() {
    if (!IsFinished()) {
        mHandle.resume();
    }
}

bool CompilationProgress::IsFinished() const {
    if (!mHandle) {
        return true;
    }
    // A frame at its final point cannot be resumed, whatever stage its state was left at.
    return mHandle.done() || mHandle.promise().state->stage == Stage::Finished;
}

bool CompilationProgress::RunTillFinish() {
    while (!IsFinished()) {
        mHandle.resume();
    }
    return true;
}

std::pair<std::unique_ptr<dla::CompiledResult>, Error> CompilationProgress::MoveResult() {
    if (mHandle) {
        Promise& promise = mHandle.promise();
        return {std::move(promise.result), promise.error};
    }
    if (mReady != nullptr) {
        return {std::move(mReady), Error::Success};
    }
    return {nullptr, Error::Internal};
}

}  // namespace qavren::compiler
