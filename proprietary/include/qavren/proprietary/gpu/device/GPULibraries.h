#pragma once

// The GPU network library ("libxelq.so"), which records GPU work into program trees at compile
// time and replays saved trees at run time, and the GPU extension driver ("libwyr.so"), which
// boosts the GPU clock. Both are opened once for the process, on first use.

#include <memory>
#include <type_traits>
#include <utility>

#include "qavren/common/SharedLib.h"
#include "qavren/platform/Wyr.h"
#include "qavren/platform/Xelq.h"

namespace qavren::platforms::gpu {

/// What a wrapper answers for an entry point that the library lacks: null for a creator, else 3.
template <typename Function, typename... Arguments>
auto CallEntry(Function function, Arguments&&... arguments) {
    using Result = std::invoke_result_t<Function, Arguments...>;
    if (function != nullptr) {
        return function(std::forward<Arguments>(arguments)...);
    }
    if constexpr (std::is_pointer_v<Result>) {
        return static_cast<Result>(nullptr);
    } else if constexpr (!std::is_void_v<Result>) {
        return static_cast<Result>(3);
    }
}

// clang-format off
#define QAVREN_XELQ_ENTRIES(X) \
    X(VQConfig_EnableRecord) X(VQProgram_Create) \
    X(VQProgram_AttachProgram) X(VQProgramStack_Push) \
    X(VQProgramStack_Pop) X(VQProgram_AttachInputTensor) \
    X(VQProgram_AttachOutputTensor) X(VQProgram_DumpJsonFile) \
    X(VQProgram_Release) X(VQStream_Create) \
    X(VQStream_Insert) X(VQStream_SaveToBuffer) \
    X(VQStream_SaveToFile) X(VQStream_Release) \
    X(XelQ_CreateHandle) X(XelQ_ReleaseHandle) \
    X(XelQ_LoadByBuffer) X(XelQ_GetTreeNodeCount) \
    X(XelQ_GetTreeNode) X(XelQ_CheckDriverCompatibility) \
    X(XelQ_RemoveTreeNode) X(XelQ_TreeNodeRelease) \
    X(XelQ_SetControl) X(XelQ_SetHostPtr) \
    X(XelQ_Run) X(XelQ_GetProfiledOpSize) \
    X(XelQ_GetProfiledOpNameSize) X(XelQ_GetProfiledOpResult) \
    X(XelQ_TreeNodeDumpJsonFile)
// clang-format on

/// The entry points of the GPU network library, each null when the library lacks it.
struct XelqEntries {
#define QAVREN_XELQ_ENTRY(name) decltype(&::name) name = nullptr;
    QAVREN_XELQ_ENTRIES(QAVREN_XELQ_ENTRY)
#undef QAVREN_XELQ_ENTRY
};

/// The GPU network library. Its calls hold GPUDevice's process-wide mutex, except the controls,
/// the dumps and the profile queries, which the library makes safe by itself; the caller locks.
class XelqLibManager {
public:
    /// Opened on the first call, from any thread; null when the library does not open.
    static XelqLibManager* GetInstance();

    /// Calls an entry point: `Call(&XelqEntries::XelQ_Run, handle, XELQ_RUN_INIT, root)`.
    template <typename Function, typename... Arguments>
    auto Call(Function XelqEntries::*entry, Arguments&&... arguments) const {
        return CallEntry(mEntries.*entry, std::forward<Arguments>(arguments)...);
    }

private:
    explicit XelqLibManager(std::unique_ptr<SharedLib> library);

    std::unique_ptr<SharedLib> mLibrary;
    XelqEntries mEntries;
};

struct WyrEntries {
    decltype(&::wyr_create) wyr_create = nullptr;
    decltype(&::wyr_boost_gpu_freq_ext) wyr_boost_gpu_freq_ext = nullptr;
    decltype(&::wyr_destroy) wyr_destroy = nullptr;
};

/// The GPU extension driver; thread-safe.
class WyrDriverLibManager {
public:
    /// Opened on the first call; null when the library does not open.
    static WyrDriverLibManager* GetInstance();

    template <typename Function, typename... Arguments>
    auto Call(Function WyrEntries::*entry, Arguments&&... arguments) const {
        return CallEntry(mEntries.*entry, std::forward<Arguments>(arguments)...);
    }

private:
    explicit WyrDriverLibManager(std::unique_ptr<SharedLib> library);

    std::unique_ptr<SharedLib> mLibrary;
    WyrEntries mEntries;
};

}  // namespace qavren::platforms::gpu
