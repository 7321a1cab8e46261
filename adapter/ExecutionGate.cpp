#include "qavren/adapter/ExecutionGate.h"

#include "qavren/adapter/SyncFence.h"

namespace qavren::adapter {

ExecutionGate::Lock ExecutionGate::EnterForRun() {
    Lock lock(mMutex);
    if (mPendingRun != nullptr) {
        mPendingRun->getExecutionStatus();
        mPendingRun.reset();
    }
    return lock;
}

}  // namespace qavren::adapter
