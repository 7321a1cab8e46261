// The execution functions of the C interface.

#include <memory>
#include <span>
#include <vector>

#include "adapter/InterfaceFrame.h"
#include "qavren/Qavren.h"
#include "qavren/adapter/Executor.h"
#include "qavren/adapter/Memory.h"
#include "qavren/adapter/PreparedModel.h"
#include "qavren/adapter/SyncFence.h"
#include "qavren/adapter/UniqueFd.h"

using qavren::adapter::CallInterface;
using qavren::adapter::Executor;
using qavren::adapter::Memory;
using qavren::adapter::NullArgument;
using qavren::adapter::SyncFenceEvent;

namespace {

constexpr uint8_t kMaxBoostValue = 100;

Executor* ExecutorOf(QavrenExecution* execution) {
    return reinterpret_cast<Executor*>(execution);
}

const Memory& MemoryOf(const QavrenMemory* memory) {
    return *reinterpret_cast<const Memory*>(memory);
}

/// The execution's output extents, written through `write` on success.
template <typename Write>
int WithOutputDimensions(QavrenExecution* execution, int32_t index, Write&& write) {
    std::vector<uint32_t> dims;
    const int result =
        ExecutorOf(execution)->GetOutputDimensions(static_cast<uint32_t>(index), dims);
    if (result == QAVREN_SUCCESS) {
        write(dims);
    }
    return result;
}

}  // namespace

int QavrenExecution_create(QavrenCompilation* compilation, QavrenExecution** execution) {
    return CallInterface("QavrenExecution_create", [&]() -> int {
        if (compilation == nullptr || execution == nullptr) {
            return NullArgument("QavrenExecution_create passed a nullptr.");
        }
        Executor* created = nullptr;
        const int result = reinterpret_cast<qavren::adapter::PreparedModel*>(compilation)
                               ->CreateExecutor(&created);
        *execution = reinterpret_cast<QavrenExecution*>(created);
        return result;
    });
}

void QavrenExecution_free(QavrenExecution* execution) {
    CallInterface("QavrenExecution_free", [&] { delete ExecutorOf(execution); });
}

int QavrenExecution_setInput(QavrenExecution* execution, int32_t index,
                             const QavrenOperandType* type, const void* buffer, size_t length) {
    return CallInterface("QavrenExecution_setInput", [&]() -> int {
        if (execution == nullptr) {
            return NullArgument("QavrenExecution_setInput passed a nullptr.");
        }
        return ExecutorOf(execution)->SetInput(static_cast<uint32_t>(index), type, buffer, length);
    });
}

int QavrenExecution_setOutput(QavrenExecution* execution, int32_t index,
                              const QavrenOperandType* type, void* buffer, size_t length) {
    return CallInterface("QavrenExecution_setOutput", [&]() -> int {
        if (execution == nullptr || buffer == nullptr) {
            return NullArgument("QavrenExecution_setOutput passed a nullptr.");
        }
        return ExecutorOf(execution)->SetOutput(static_cast<uint32_t>(index), type, buffer, length);
    });
}

int QavrenExecution_setInputFromMemory(QavrenExecution* execution, int32_t index,
                                       const QavrenOperandType* type, const QavrenMemory* memory,
                                       size_t offset, size_t length) {
    return CallInterface("QavrenExecution_setInputFromMemory", [&]() -> int {
        if (execution == nullptr || memory == nullptr) {
            return NullArgument("QavrenExecution_setInputFromMemory passed a nullptr.");
        }
        return ExecutorOf(execution)->SetInputFromMemory(static_cast<uint32_t>(index), type,
                                                         MemoryOf(memory), offset, length);
    });
}

int QavrenExecution_setOutputFromMemory(QavrenExecution* execution, int32_t index,
                                        const QavrenOperandType* type, const QavrenMemory* memory,
                                        size_t offset, size_t length) {
    return CallInterface("QavrenExecution_setOutputFromMemory", [&]() -> int {
        if (execution == nullptr || memory == nullptr) {
            return NullArgument("QavrenExecution_setOutputFromMemory passed a nullptr.");
        }
        return ExecutorOf(execution)->SetOutputFromMemory(static_cast<uint32_t>(index), type,
                                                          MemoryOf(memory), offset, length);
    });
}

int QavrenExecution_compute(QavrenExecution* execution) {
    return CallInterface("QavrenExecution_compute", [&]() -> int {
        if (execution == nullptr) {
            return NullArgument("QavrenExecution_startCompute passed a nullptr.");
        }
        return ExecutorOf(execution)->StartCompute();
    });
}

int QavrenExecution_startComputeWithDependencies(QavrenExecution* execution,
                                                 const QavrenEvent* const* dependencies,
                                                 uint32_t dependencyCount, uint64_t /*duration*/,
                                                 QavrenEvent** event) {
    return CallInterface("QavrenExecution_startComputeWithDependencies", [&]() -> int {
        constexpr char kNull[] = "QavrenExecution_startComputeWithDependencies passed a nullptr";
        if (event == nullptr) {
            return NullArgument(kNull);
        }
        *event = nullptr;
        if (execution == nullptr || (dependencies == nullptr && dependencyCount != 0)) {
            return NullArgument(kNull);
        }
        const auto* events = reinterpret_cast<const SyncFenceEvent* const*>(dependencies);
        int inFd = -1;
        const int merged = qavren::adapter::MergeDependencyFences(
            std::span(events, dependencies == nullptr ? 0 : dependencyCount), &inFd);
        if (merged == QAVREN_NULL_ARGUMENT) {
            return NullArgument(kNull);
        }
        if (merged != QAVREN_SUCCESS) {
            QAVREN_LOG(ERROR)
                << "QavrenExecution_startComputeWithDependencies: a dependency failed";
            return merged;
        }
        std::unique_ptr<SyncFenceEvent> created;
        const int result = ExecutorOf(execution)->ComputeFenced(inFd, created);
        if (result != QAVREN_SUCCESS) {
            return result;
        }
        *event = reinterpret_cast<QavrenEvent*>(created.release());
        return QAVREN_SUCCESS;
    });
}

int QavrenExecution_setLoopTimeout(QavrenExecution* execution, uint64_t duration) {
    return CallInterface("QavrenExecution_setLoopTimeout", [&]() -> int {
        if (execution == nullptr) {
            return NullArgument("QavrenExecution_setLoopTimeout passed a nullptr.");
        }
        return ExecutorOf(execution)->SetLoopTimeout(duration);
    });
}

int QavrenExecution_setBoostHint(QavrenExecution* execution, uint8_t boostValue) {
    return CallInterface("QavrenExecution_setBoostHint", [&]() -> int {
        if (execution == nullptr) {
            return NullArgument("QavrenExecution_setBoostHint passed a nullptr.");
        }
        if (boostValue > kMaxBoostValue) {
            QAVREN_LOG(ERROR) << "QavrenExecution_setBoostHint passed an invalid boost value.";
            return QAVREN_INVALID_ARGUMENT;
        }
        return ExecutorOf(execution)->SetBoostHint(boostValue);
    });
}

int QavrenExecution_getOutputOperandRank(QavrenExecution* execution, int32_t index,
                                         uint32_t* rank) {
    return CallInterface("QavrenExecution_getOutputOperandRank", [&]() -> int {
        if (execution == nullptr || rank == nullptr) {
            return NullArgument("QavrenExecution_getOutputOperandRank passed a nullptr.");
        }
        return WithOutputDimensions(execution, index, [&](const std::vector<uint32_t>& dims) {
            *rank = static_cast<uint32_t>(dims.size());
        });
    });
}

int QavrenExecution_getOutputOperandDimensions(QavrenExecution* execution, int32_t index,
                                               uint32_t* dimensions) {
    return CallInterface("QavrenExecution_getOutputOperandDimensions", [&]() -> int {
        if (execution == nullptr || dimensions == nullptr) {
            return NullArgument("QavrenExecution_getOutputOperandDimensions passed a nullptr.");
        }
        return WithOutputDimensions(execution, index, [&](const std::vector<uint32_t>& dims) {
            std::copy(dims.begin(), dims.end(), dimensions);
        });
    });
}
