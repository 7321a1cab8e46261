#pragma once

// The GPU network adapter ("libarmnn.so"), opened once for the process on first use: its layer
// checks and its network builder.

#include <memory>
#include <utility>

#include "qavren/common/SharedLib.h"
#include "qavren/platform/ArmnnAdapter.h"
#include "qavren/proprietary/gpu/device/GPULibraries.h"

namespace qavren::gpu {

/// The ops that have a check `armnn_verify_<op>` and a builder `armnn_add_<op>`.
// clang-format off
#define QAVREN_ARMNN_OPS(X) \
    X(activation) X(addition) X(arg_min_max) X(batch_to_space) \
    X(comparison) X(concat) X(conv2d) X(depth_to_space) \
    X(dequantize) X(division) X(dw_conv2d) X(elementwise_unary) \
    X(floor) X(fully_connected) X(grouped_conv2d) X(instance_norm) \
    X(l2_norm) X(local_response_norm) X(log_softmax) X(lstm) \
    X(maximum) X(mean) X(minimum) X(mul) \
    X(pad) X(pad_v2) X(pooling) X(prelu) \
    X(qlstm_generalized) X(qlstm) X(quantize) X(reshape) \
    X(resize) X(softmax) X(space_to_batch) X(space_to_depth) \
    X(split) X(strided_slice) X(sub) X(transpose_conv2d) \
    X(transpose)

#define QAVREN_ARMNN_LIFECYCLE(X) \
    X(armnn_create) X(armnn_optimize) \
    X(armnn_load_network) X(armnn_enqueue_workload) \
    X(armnn_unload_network) X(armnn_set_input) \
    X(armnn_set_output) X(armnn_destroy) \
    X(armnn_add_input) X(armnn_add_output)
// clang-format on

/// The adapter's entry points, each null when the library lacks it.
struct ArmnnEntries {
#define QAVREN_ARMNN_OP_ENTRIES(op)                       \
    decltype(&::armnn_verify_##op) verify_##op = nullptr; \
    decltype(&::armnn_add_##op) add_##op = nullptr;
    QAVREN_ARMNN_OPS(QAVREN_ARMNN_OP_ENTRIES)
#undef QAVREN_ARMNN_OP_ENTRIES
#define QAVREN_ARMNN_ENTRY(name) decltype(&::name) name = nullptr;
    QAVREN_ARMNN_LIFECYCLE(QAVREN_ARMNN_ENTRY)
#undef QAVREN_ARMNN_ENTRY
};

/// The checks are stateless and may run on any thread; the network calls run under the GPU
/// device's mutex.
class ArmnnLibManager {
public:
    /// Opened on the first call; null when the library does not open.
    static ArmnnLibManager* GetInstance();

    /// Calls an entry point; an entry that the library lacks answers null, false or nothing.
    template <typename Function, typename... Arguments>
    auto Call(Function ArmnnEntries::*entry, Arguments&&... arguments) const {
        using Result = std::invoke_result_t<Function, Arguments...>;
        Function function = mEntries.*entry;
        if constexpr (std::is_void_v<Result>) {
            if (function != nullptr) {
                function(std::forward<Arguments>(arguments)...);
            }
        } else {
            return function != nullptr ? function(std::forward<Arguments>(arguments)...) : Result{};
        }
    }

private:
    explicit ArmnnLibManager(std::unique_ptr<SharedLib> library);

    std::unique_ptr<SharedLib> mLibrary;
    ArmnnEntries mEntries;
};

}  // namespace qavren::gpu
