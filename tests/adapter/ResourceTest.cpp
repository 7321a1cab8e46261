// Compilations through the C interface, repeated, leave the process's memory, threads and
// descriptors where they found them, and, on many threads at once, race with nothing.

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/Qavren.h"
#include "qavren/common/Timer.h"
#include "qavren/platform/HardwareBuffer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ProfiledChild.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/TestFence.h"

namespace qavren {
namespace {

using test::LogCapture;
using test::ScopedEnv;
using test::ScratchDirectory;
using ::testing::HasSubstr;
using Values = std::vector<float>;

constexpr uint32_t kElements = 64;

/// The weights of the model: 256 bytes, so that the model refers to them in place.
const std::array<float, kElements> kWeights = [] {
    std::array<float, kElements> weights{};
    for (uint32_t i = 0; i < kElements; ++i) {
        weights[i] = 0.25F * static_cast<float>(i % 9) - 1.0F;
    }
    return weights;
}();

/// out = relu((a + weights) * b) over float32 [1, 1, 1, 64], finished; the caller frees it.
QavrenModel* BuildModel() {
    QavrenModel* model = nullptr;
    EXPECT_EQ(QavrenModel_create(&model), QAVREN_SUCCESS);
    const uint32_t dims[] = {1, 1, 1, kElements};
    const QavrenOperandType tensor = {QAVREN_TENSOR_FLOAT32, 4, dims, 0.0F, 0};
    const QavrenOperandType scalar = {QAVREN_INT32, 0, nullptr, 0.0F, 0};
    // 0 a, 1 b, 2 weights, 3 no activation, 4 relu, 5 a + weights, 6 out.
    for (const QavrenOperandType* type :
         {&tensor, &tensor, &tensor, &scalar, &scalar, &tensor, &tensor}) {
        QavrenModel_addOperand(model, type);
    }
    const int32_t none = QAVREN_FUSED_NONE;
    const int32_t relu = QAVREN_FUSED_RELU;
    QavrenModel_setOperandValue(model, 2, kWeights.data(), sizeof(kWeights));
    QavrenModel_setOperandValue(model, 3, &none, sizeof(none));
    QavrenModel_setOperandValue(model, 4, &relu, sizeof(relu));
    const uint32_t add[] = {0, 2, 3};
    const uint32_t sum[] = {5};
    const uint32_t multiply[] = {5, 1, 4};
    const uint32_t out[] = {6};
    QavrenModel_addOperation(model, QAVREN_ADD, 3, add, 1, sum);
    QavrenModel_addOperation(model, QAVREN_MUL, 3, multiply, 1, out);
    const uint32_t inputs[] = {0, 1};
    QavrenModel_identifyInputsAndOutputs(model, 2, inputs, 1, out);
    EXPECT_EQ(QavrenModel_finish(model), QAVREN_SUCCESS);
    return model;
}

struct Inputs {
    Values a = Values(kElements);
    Values b = Values(kElements);
    Values expected = Values(kElements);
};

/// Inputs that differ with `seed`, and the output they should give.
Inputs MakeInputs(uint32_t seed) {
    Inputs made;
    for (uint32_t i = 0; i < kElements; ++i) {
        made.a[i] = 0.5F * static_cast<float>((i + seed) % 13) - 2.0F;
        made.b[i] = static_cast<float>((i + 3 * seed) % 5) - 1.5F;
        const float product = (made.a[i] + kWeights[i]) * made.b[i];
        made.expected[i] = product > 0.0F ? product : 0.0F;
    }
    return made;
}

/// The device that compiles and runs the model.
const QavrenDevice* TheGpu() {
    uint32_t count = 0;
    Qavren_getDeviceCount(&count);
    for (uint32_t i = 0; i < count; ++i) {
        QavrenDevice* device = nullptr;
        const char* name = nullptr;
        Qavren_getDevice(i, &device);
        QavrenDevice_getName(device, &name);
        if (std::string(name) == "tvx-gpu") {
            return device;
        }
    }
    ADD_FAILURE() << "no GPU device";
    return nullptr;
}

constexpr size_t kBytes = kElements * sizeof(float);

/// How a run is bound and started: from caller pointers, then computed or started with fences;
/// or from memory objects, the inputs in a file and the output in a hardware buffer.
enum class Start { Compute, Fenced, FromMemory };

/// The memory objects of a run: a and b in a file, the output in a hardware buffer.
class MemoryBindings {
public:
    explicit MemoryBindings(const Inputs& inputs) : mFile(::memfd_create("inputs", MFD_CLOEXEC)) {
        EXPECT_EQ(::ftruncate(mFile, 2 * kBytes), 0);
        EXPECT_EQ(::pwrite(mFile, inputs.a.data(), kBytes, 0), static_cast<ssize_t>(kBytes));
        EXPECT_EQ(::pwrite(mFile, inputs.b.data(), kBytes, kBytes), static_cast<ssize_t>(kBytes));
        EXPECT_EQ(QavrenMemory_createFromFd(2 * kBytes, PROT_READ, mFile, 0, &mInputs), 0);
        const AHardwareBuffer_Desc desc = {
            .width = kBytes,
            .height = 1,
            .layers = 1,
            .format = kAHardwareBufferFormatBlob,
            .usage = kAHardwareBufferUsageCpuReadOften | kAHardwareBufferUsageCpuWriteOften};
        EXPECT_EQ(AHardwareBuffer_allocate(&desc, &mBuffer), 0);
        EXPECT_EQ(QavrenMemory_createFromAHardwareBuffer(mBuffer, &mOutput), 0);
    }
    MemoryBindings(const MemoryBindings&) = delete;
    MemoryBindings& operator=(const MemoryBindings&) = delete;
    ~MemoryBindings() {
        QavrenMemory_free(mOutput);
        QavrenMemory_free(mInputs);
        AHardwareBuffer_release(mBuffer);
        ::close(mFile);
    }

    void Bind(QavrenExecution* execution) const {
        EXPECT_EQ(QavrenExecution_setInputFromMemory(execution, 0, nullptr, mInputs, 0, kBytes), 0);
        EXPECT_EQ(
            QavrenExecution_setInputFromMemory(execution, 1, nullptr, mInputs, kBytes, kBytes), 0);
        EXPECT_EQ(QavrenExecution_setOutputFromMemory(execution, 0, nullptr, mOutput, 0, kBytes),
                  0);
    }

    Values Output() const {
        Values out(kElements);
        void* address = nullptr;
        EXPECT_EQ(
            AHardwareBuffer_lock(mBuffer, kAHardwareBufferUsageCpuReadOften, -1, nullptr, &address),
            0);
        if (address != nullptr) {
            std::memcpy(out.data(), address, kBytes);
        }
        EXPECT_EQ(AHardwareBuffer_unlock(mBuffer, nullptr), 0);
        return out;
    }

private:
    int mFile;
    QavrenMemory* mInputs = nullptr;
    AHardwareBuffer* mBuffer = nullptr;
    QavrenMemory* mOutput = nullptr;
};

/// Starts the execution once two signalled events have, so that their fences are merged.
void StartFenced(QavrenExecution* execution) {
    std::array<QavrenEvent*, 2> dependencies{};
    for (QavrenEvent*& dependency : dependencies) {
        const int fence = test::MakeSignalledEventFd();
        EXPECT_EQ(QavrenEvent_createFromSyncFenceFd(fence, &dependency), QAVREN_SUCCESS);
        ::close(fence);
    }
    QavrenEvent* event = nullptr;
    EXPECT_EQ(
        QavrenExecution_startComputeWithDependencies(execution, dependencies.data(), 2, 0, &event),
        QAVREN_SUCCESS);
    EXPECT_EQ(QavrenEvent_wait(event), QAVREN_SUCCESS);
    QavrenEvent_free(event);
    for (QavrenEvent* dependency : dependencies) {
        QavrenEvent_free(dependency);
    }
}

/// Runs the execution once on the inputs of `seed` and checks its output.
void RunOnce(QavrenExecution* execution, Start start, uint32_t seed) {
    const Inputs inputs = MakeInputs(seed);
    std::optional<MemoryBindings> memory;
    Values out(kElements, -1.0F);
    if (start == Start::FromMemory) {
        memory.emplace(inputs).Bind(execution);
    } else {
        EXPECT_EQ(QavrenExecution_setInput(execution, 0, nullptr, inputs.a.data(), kBytes), 0);
        EXPECT_EQ(QavrenExecution_setInput(execution, 1, nullptr, inputs.b.data(), kBytes), 0);
        EXPECT_EQ(QavrenExecution_setOutput(execution, 0, nullptr, out.data(), kBytes), 0);
    }
    if (start == Start::Fenced) {
        StartFenced(execution);
    } else {
        EXPECT_EQ(QavrenExecution_compute(execution), QAVREN_SUCCESS);
    }
    EXPECT_EQ(memory ? memory->Output() : out, inputs.expected) << "seed " << seed;
}

/// Runs the compilation once, in an execution of its own, on the inputs of `seed`.
void Run(QavrenCompilation* compilation, Start start, uint32_t seed = 0) {
    QavrenExecution* execution = nullptr;
    ASSERT_EQ(QavrenExecution_create(compilation, &execution), QAVREN_SUCCESS);
    RunOnce(execution, start, seed);
    QavrenExecution_free(execution);
}

/// The stored form of a compilation that has no execution yet.
std::string Store(QavrenCompilation* compilation) {
    size_t size = 0;
    EXPECT_EQ(QavrenCompilation_getCompiledNetworkSize(compilation, &size), QAVREN_SUCCESS);
    std::string blob(size, '\0');
    EXPECT_EQ(QavrenCompilation_storeCompiledNetwork(compilation, blob.data(), size), 0);
    return blob;
}

/// Restores a stored compilation and runs it.
void RestoreAndRun(const std::string& blob, Start start, uint32_t seed = 0) {
    QavrenModel* model = nullptr;
    QavrenCompilation* restored = nullptr;
    ASSERT_EQ(QavrenModel_restoreFromCompiledNetwork(&model, &restored, blob.data(), blob.size()),
              QAVREN_SUCCESS);
    Run(restored, start, seed);
    QavrenCompilation_free(restored);
    QavrenModel_free(model);
}

/// A compilation of the model for the GPU, finished; through the cache in `cacheDir` when given.
QavrenCompilation* Compile(QavrenModel* model, const std::string* cacheDir = nullptr) {
    QavrenCompilation* compilation = nullptr;
    const QavrenDevice* devices[] = {TheGpu()};
    EXPECT_EQ(QavrenCompilation_createForDevices(model, devices, 1, &compilation), 0);
    if (cacheDir != nullptr) {
        const std::array<uint8_t, QAVREN_BYTE_SIZE_OF_CACHE_TOKEN> token{7, 1, 2};
        EXPECT_EQ(QavrenCompilation_setCaching(compilation, cacheDir->c_str(), token.data()), 0);
    }
    EXPECT_EQ(QavrenCompilation_finish(compilation), QAVREN_SUCCESS);
    return compilation;
}

/// Build, compile, store, run, restore and run the restored one, then free everything.
void StoredRound(Start start, uint32_t seed = 0) {
    QavrenModel* model = BuildModel();
    QavrenCompilation* compilation = Compile(model);
    const std::string blob = Store(compilation);
    Run(compilation, start, seed);
    RestoreAndRun(blob, start, seed);
    QavrenCompilation_free(compilation);
    QavrenModel_free(model);
}

/// Compiles into an empty cache, then loads from it: a compilation that the cache made cannot be
/// stored, so the loaded one only runs.
void CachedRound(const ScratchDirectory& cache, uint32_t seed = 0) {
    for (const std::string& name : cache.List()) {
        std::filesystem::remove(cache.PathOf(name));
    }
    QavrenModel* model = BuildModel();
    QavrenCompilation* written = Compile(model, &cache.Path());
    EXPECT_EQ(cache.List().size(), 2U);
    const std::string blob = Store(written);
    Run(written, Start::Compute, seed);
    RestoreAndRun(blob, Start::Compute, seed);
    QavrenCompilation* loaded = Compile(model, &cache.Path());
    Run(loaded, Start::Compute, seed);
    QavrenCompilation_free(loaded);
    QavrenCompilation_free(written);
    QavrenModel_free(model);
}

size_t CountEntries(const char* folder) {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) {
        ++count;
    }
    return count;
}

size_t CountMappings() {
    std::ifstream maps("/proc/self/maps");
    size_t count = 0;
    for (std::string line; std::getline(maps, line);) {
        ++count;
    }
    return count;
}

struct Usage {
    size_t heapBytes;  ///< In use, from the heap and from its own mappings.
    size_t threads;
    size_t descriptors;
    size_t mappings;
};

Usage Measure() {
    // Trimming merges the free blocks that the figures would count as in use.
    ::malloc_trim(0);
    const struct mallinfo2 heap = ::mallinfo2();
    return {heap.uordblks + heap.hblkhd, CountEntries("/proc/self/task"),
            test::CountOpenDescriptors(), CountMappings()};
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator keeps no heap figures and maps regions of its own as it grows; its
// leak check covers memory.
constexpr bool kMemoryIsMeasured = false;
constexpr int kRounds = 50;
#else
constexpr bool kMemoryIsMeasured = true;
constexpr int kRounds = 1000;
#endif

// The first rounds load the platform libraries that the library opens once and keeps: the trace
// and GPU libraries, and the sync library, whose fence merging runs on a thread of its own with
// an eventfd to wake it. They also fill the C library's cache of finished threads' stacks, which
// keeps each stack's thread-local table on the heap (about 1 KiB a stack, for up to a handful of
// stacks, depending on how many threads ran at once). After them every round must give back all
// it took. A round that kept
// even one allocation would grow the heap by at least its smallest block, 32 bytes, 32,000 over
// the rounds; the slack admits only a one-off step, such as a long-lived container that reaches
// a new capacity once.
constexpr int kWarmUpRounds = 12;
constexpr size_t kHeapSlackBytes = 4096;

void ExpectRoundsLeaveNothing(const std::function<void()>& round) {
    // The heap figures cover the main arena only: the threads that the rounds start must
    // allocate there too.
    ::mallopt(M_ARENA_MAX, 1);
    LogCapture log;
    for (int i = 0; i < kWarmUpRounds; ++i) {
        round();
    }
    log.Clear();
    Usage before = Measure();
    // A thread that the warm-up joined can be listed still, as after the rounds below: the count
    // is taken once it stops falling.
    for (int wait = 0; wait < 100; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const Usage settled = Measure();
        if (settled.threads >= before.threads) {
            break;
        }
        before = settled;
    }
    for (int i = 0; i < kRounds && !::testing::Test::HasFailure(); ++i) {
        round();
        log.Clear();
    }
    Usage after = Measure();
    // A joined thread's entry leaves /proc a moment after the join returns, which on a loaded
    // machine or under emulation can be after the count: a thread that was kept stays for good.
    for (int wait = 0; wait < 100 && after.threads > before.threads; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        after = Measure();
    }
    EXPECT_EQ(after.descriptors, before.descriptors);
    EXPECT_EQ(after.threads, before.threads);
    if (kMemoryIsMeasured) {
        EXPECT_EQ(after.mappings, before.mappings);
        EXPECT_LE(after.heapBytes, before.heapBytes + kHeapSlackBytes)
            << "grew by " << after.heapBytes - before.heapBytes << " bytes";
    }
}

TEST(Resources, CompilingRunningStoringAndRestoringLeaveNothingBehind) {
    ExpectRoundsLeaveNothing([] { StoredRound(Start::Compute); });
}

TEST(Resources, FencedRunsLeaveNothingBehind) {
    ExpectRoundsLeaveNothing([] { StoredRound(Start::Fenced); });
}

TEST(Resources, RunsOnMemoryObjectsLeaveNothingBehind) {
    ExpectRoundsLeaveNothing([] { StoredRound(Start::FromMemory); });
}

TEST(Resources, CompilingThroughTheCacheLeavesNothingBehind) {
    const ScratchDirectory cache;
    ExpectRoundsLeaveNothing([&] { CachedRound(cache); });
}

/// Calls that fail part-way: a restore of half a stored compilation, a run into an output one
/// element short, a fenced start whose dependency failed, and the compilation of an operation
/// that no target takes.
void FailingRound() {
    QavrenModel* model = BuildModel();
    QavrenCompilation* compilation = Compile(model);
    const std::string blob = Store(compilation);
    QavrenModel* restoredModel = nullptr;
    QavrenCompilation* restored = nullptr;
    EXPECT_EQ(QavrenModel_restoreFromCompiledNetwork(&restoredModel, &restored, blob.data(),
                                                     blob.size() / 2),
              QAVREN_INVALID_ARGUMENT);

    const Inputs inputs = MakeInputs(0);
    Values out(kElements);
    QavrenExecution* execution = nullptr;
    ASSERT_EQ(QavrenExecution_create(compilation, &execution), QAVREN_SUCCESS);
    EXPECT_EQ(QavrenExecution_setInput(execution, 0, nullptr, inputs.a.data(), kBytes), 0);
    EXPECT_EQ(QavrenExecution_setInput(execution, 1, nullptr, inputs.b.data(), kBytes), 0);
    EXPECT_EQ(QavrenExecution_setOutput(execution, 0, nullptr, out.data(), kBytes - 4), 0);
    EXPECT_EQ(QavrenExecution_compute(execution), QAVREN_OUTPUT_BUFFER_TOO_SMALL);

    test::TestFence failing;
    QavrenEvent* dependency = nullptr;
    EXPECT_EQ(QavrenEvent_createFromSyncFenceFd(failing.Fd(), &dependency), QAVREN_SUCCESS);
    failing.Fail();
    const QavrenEvent* dependencies[] = {dependency};
    QavrenEvent* event = nullptr;
    EXPECT_NE(QavrenExecution_startComputeWithDependencies(execution, dependencies, 1, 0, &event),
              QAVREN_SUCCESS);
    EXPECT_EQ(event, nullptr);
    QavrenEvent_free(dependency);
    QavrenExecution_free(execution);
    QavrenCompilation_free(compilation);
    QavrenModel_free(model);

    // out = hash(a) with a projection that the model mapper does not take.
    QavrenModel* unsupported = nullptr;
    ASSERT_EQ(QavrenModel_create(&unsupported), QAVREN_SUCCESS);
    const uint32_t dims[] = {1, 1, 1, kElements};
    const QavrenOperandType tensor = {QAVREN_TENSOR_FLOAT32, 4, dims, 0.0F, 0};
    for (int operand = 0; operand < 3; ++operand) {
        QavrenModel_addOperand(unsupported, &tensor);
    }
    QavrenModel_setOperandValue(unsupported, 1, kWeights.data(), sizeof(kWeights));
    const uint32_t operands[] = {0, 1};
    const uint32_t result[] = {2};
    QavrenModel_addOperation(unsupported, QAVREN_LSH_PROJECTION, 2, operands, 1, result);
    QavrenModel_identifyInputsAndOutputs(unsupported, 1, operands, 1, result);
    EXPECT_EQ(QavrenModel_finish(unsupported), QAVREN_SUCCESS);
    QavrenCompilation* refused = nullptr;
    const QavrenDevice* devices[] = {TheGpu()};
    EXPECT_EQ(QavrenCompilation_createForDevices(unsupported, devices, 1, &refused), 0);
    EXPECT_EQ(QavrenCompilation_finish(refused), QAVREN_COMPILE_FAILED);
    QavrenCompilation_free(refused);
    QavrenModel_free(unsupported);
}

TEST(Resources, FailedCallsLeaveNothingBehind) {
    ExpectRoundsLeaveNothing(FailingRound);
}

/// Eight threads at once, each building, compiling, storing, running and restoring a model of its
/// own a few times, with plain and fenced runs and through a cache of its own.
void CompileOnEightThreads() {
    constexpr uint32_t kThreads = 8;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (uint32_t seed = 1; seed <= kThreads; ++seed) {
        threads.emplace_back([seed, &start] {
            start.arrive_and_wait();
            const ScratchDirectory cache;
            StoredRound(Start::Compute, seed);
            StoredRound(Start::Fenced, seed);
            StoredRound(Start::FromMemory, seed);
            CachedRound(cache, seed);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

TEST(CompilationThreads, EightCompileAndRunTheirOwnModelsAtOnce) {
    ASSERT_FALSE(NamedScopeTimerManager::GetInstance().IsEnabled()) << "profiling is on";
    const LogCapture log;
    CompileOnEightThreads();
}

TEST(CompilationThreads, ExecutionsOfOneCompilationAreCreatedAndRunAtOnce) {
    // Each thread creates its execution at the same moment as the others, then runs it from
    // pointers, behind fences and from memory objects in turn, on inputs of its own; one more
    // asks to store the compilation meanwhile, which only the order of the calls decides.
    constexpr uint32_t kThreads = 4;
    constexpr uint32_t kRounds = 9;
    QavrenModel* model = BuildModel();
    QavrenCompilation* compilation = Compile(model);
    const LogCapture log;
    std::latch start(kThreads + 1);
    std::vector<std::thread> threads;
    for (uint32_t thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&, thread] {
            start.arrive_and_wait();
            QavrenExecution* execution = nullptr;
            ASSERT_EQ(QavrenExecution_create(compilation, &execution), QAVREN_SUCCESS);
            for (uint32_t round = 0; round < kRounds; ++round) {
                RunOnce(execution, static_cast<Start>(round % 3), thread * kRounds + round);
            }
            QavrenExecution_free(execution);
        });
    }
    threads.emplace_back([&] {
        start.arrive_and_wait();
        size_t size = 0;
        const int result = QavrenCompilation_getCompiledNetworkSize(compilation, &size);
        EXPECT_TRUE(result == QAVREN_SUCCESS || result == QAVREN_INVALID_STATE) << result;
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    QavrenCompilation_free(compilation);
    QavrenModel_free(model);
}

TEST(CompilationThreads, EightCompileAndRunTheirOwnModelsAtOnceWhileProfiling) {
    // Per-operation profiling, from InProfiledChild, and the GPU library's own.
    const ScopedEnv gpuProfile("TVXNN_GPU_XELQ_CL_PROFILE", "1");
    if (!test::InProfiledChild()) {
        return;
    }
    const LogCapture log;
    CompileOnEightThreads();
    EXPECT_THAT(test::ProfileReport(), HasSubstr("location#"));
}

}  // namespace
}  // namespace qavren
