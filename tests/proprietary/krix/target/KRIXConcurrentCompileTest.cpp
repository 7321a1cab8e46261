// Compiles for KRIX that run at once on several threads of the caller, sharing the library's
// worker threads for their packing and tiling.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qavren/Qavren.h"
#include "tests/proprietary/krix/KrixRun.h"

namespace qavren::test {
namespace {

/// Enough convolutions that one compile both repacks on the workers and tiles its list on them.
constexpr uint32_t kConvolutions = 14;

/// A chain of 3x3 convolutions that keep an 8x8 plane of 16 channels, each with its own filter.
std::vector<TensorSpec> ChainTensors() {
    const std::vector<uint32_t> plane = {1, 8, 8, 16};
    std::vector<TensorSpec> tensors = {{plane, 3}};
    for (uint32_t layer = 0; layer < kConvolutions; ++layer) {
        const float filterScale = 0.0078125f;
        const float inputScale = layer == 0 ? kScale : 0.0625f;
        tensors.push_back({{16, 3, 3, 16}, static_cast<int32_t>(layer % 7) - 3, filterScale, true});
        tensors.push_back({{16}, 0, inputScale * filterScale, true, true});
        tensors.push_back({plane, static_cast<int32_t>(layer % 5) - 2, 0.0625f});
    }
    return tensors;
}

std::vector<NetworkOperation> ChainOperations() {
    std::vector<NetworkOperation> operations;
    for (uint32_t layer = 0; layer < kConvolutions; ++layer) {
        const uint32_t input = 3 * layer;
        operations.push_back({QAVREN_CONV_2D,
                              {input, input + 1, input + 2},
                              {1, 1, 1, 1, 1, 1, QAVREN_FUSED_NONE},
                              input + 3});
    }
    return operations;
}

TEST(KRIXConcurrentCompile, CompilesOnSeveralThreadsDecideWhatOneAloneDecides) {
    const std::vector<TensorSpec> tensors = ChainTensors();
    const std::vector<NetworkOperation> operations = ChainOperations();
    const Model alone(tensors, operations, Type::Int8);
    const Compilation reference(alone.Get(), {.options = ""});
    ASSERT_EQ(reference.result, 0) << reference.log;
    ASSERT_EQ(VerifiedSteps(reference).size(), 1u);
    const std::string expected = StepBytes(reference);

    constexpr size_t kThreads = 3;
    std::vector<std::unique_ptr<Model>> models;
    for (size_t index = 0; index < kThreads; ++index) {
        models.push_back(std::make_unique<Model>(tensors, operations, Type::Int8));
    }
    for (int round = 0; round < 2; ++round) {
        // Through the C interface alone on the threads: the tests' log capture is the process's.
        std::vector<QavrenCompilation*> handles(kThreads, nullptr);
        std::vector<int> results(kThreads, -1);
        std::vector<std::thread> threads;
        for (size_t index = 0; index < kThreads; ++index) {
            threads.emplace_back([&, index] {
                const QavrenDevice* device = KrixDevice();
                QavrenCompilation_createForDevices(models[index]->Get(), &device, 1,
                                                   &handles[index]);
                QavrenCompilation_setOptimizationString(handles[index], "");
                results[index] = QavrenCompilation_finish(handles[index]);
            });
        }
        std::vector<std::unique_ptr<Compilation>> compilations;
        for (size_t index = 0; index < kThreads; ++index) {
            threads[index].join();
            compilations.push_back(std::make_unique<Compilation>(handles[index]));
        }
        for (size_t index = 0; index < kThreads; ++index) {
            ASSERT_EQ(results[index], QAVREN_SUCCESS) << "round " << round << ", thread " << index;
            EXPECT_TRUE(StepBytes(*compilations[index]) == expected)
                << "round " << round << ", thread " << index;
        }
    }
}

}  // namespace
}  // namespace qavren::test
