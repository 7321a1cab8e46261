/*
 * Checks that a compiled addition can be stored as bytes and restored, and that the compilation
 * cache gives back what an earlier finish saved, while damaged input is refused or treated as a
 * miss. Tests share Compiled and its caching form, Cached, which they finish, store or reload, and
 * then run through RunAddition, which checks the sums. The order of calls matters: options and
 * caching are set before the finish, the size is asked before the bytes, and both come before the
 * first execution. Log checks need a LogCapture that exists before the call that logs.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <farmhash.h>
#include <gmock/gmock.h>

#include "adapter/StoredCompilation.h"
#include "qavren/Qavren.h"
#include "qavren/adapter/Cache.h"
#include "qavren/adapter/DebugCompilation.h"
#include "qavren/adapter/ModelBuilder.h"
#include "qavren/adapter/PreparedModel.h"
#include "qavren/common/Strings.h"
#include "qavren/common/Unaligned.h"
#include "qavren/freezer/BinFormatter.h"
#include "qavren/freezer/Freezer.h"
#include "qavren/runtime/DeviceRegistry.h"
#include "qavren/runtime/Environment.h"
#include "tests/adapter/AdditionModel.h"
#include "tests/compiler/ScriptedTarget.h"
#include "tests/runtime/TestDevice.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ResidentMemory.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScratchDirectory.h"

namespace qavren {
namespace {

using adapter::Cache;
using adapter::Model;
using adapter::ModelBuilder;
using adapter::PreparedModel;
using compiler::TargetId;
using test::LogCapture;
using test::ResidentBytes;
using test::ScratchDirectory;
using ::testing::Contains;
using ::testing::HasSubstr;
using Kind = qir::Layer::Kind;
using Values = std::vector<float>;

/// Additions compile for the GPU through a scripted target onto the tests' device.
void ScriptGpu() {
    // Every Compiled calls ScriptGpu, but the initializer of a local static runs once in the
    // process, so the device factory is registered a single time.
    static const bool kRegistered = [] {
        platforms::DeviceRegistry::Get().Register(TargetId::GPU, [](Executor& executor) {
            return std::make_unique<test::TestDevice>(executor.GetDeviceOptions(), false, false);
        });
        return true;
    }();
    (void)kRegistered;
    // Unlike the registration, the script is set again on each call, so a test does not depend on
    // what an earlier one left there.
    test::ScriptTarget(TargetId::GPU,
                       {.supported = {Kind::ElementWiseAddLayer, Kind::OutputLayer}});
}

/// out = a + b over float32 [1, 1, 1, elements], finished.
QavrenModel* MakeAddModel(uint32_t elements = 8) {
    QavrenModel* const model = test::BuildAdditionModel(1, elements);
    QavrenModel_finish(model);
    return model;
}

// Finds the device by name and returns a compilation that is created but not finished, so that
// callers can still set preference, priority or caching. Without such a device the test is marked
// failed and the result is null. The caller frees the compilation.
QavrenCompilation* CreateForGpu(QavrenModel* model) {
    uint32_t count = 0;
    Qavren_getDeviceCount(&count);
    for (uint32_t i = 0; i < count; ++i) {
        QavrenDevice* device = nullptr;
        const char* name = nullptr;
        Qavren_getDevice(i, &device);
        QavrenDevice_getName(device, &name);
        if (std::string(name) == "tvx-gpu") {
            const QavrenDevice* devices[] = {device};
            QavrenCompilation* compilation = nullptr;
            EXPECT_EQ(QavrenCompilation_createForDevices(model, devices, 1, &compilation), 0);
            return compilation;
        }
    }
    ADD_FAILURE() << "no GPU device";
    return nullptr;
}

// The handle of the C interface is the address of the PreparedModel behind it, so a cast is enough
// to reach its internals. The handle must not be null.
PreparedModel& Of(QavrenCompilation* compilation) {
    return *reinterpret_cast<PreparedModel*>(compilation);
}

// Runs the compilation once in an execution of its own, checks every sum and returns the output,
// so that two runs can be compared. The element count must match the one the model was built with.
// Creating the execution also ends the time in which the compilation can be stored.
Values RunAddition(QavrenCompilation* compilation, uint32_t elements = 8) {
    Values a(elements);
    Values b(elements);
    for (uint32_t i = 0; i < elements; ++i) {
        a[i] = 0.5F * static_cast<float>(i) - 1.25F;
        // The divisor starts at 7, so it is never zero. For i = 0 the inputs are -1.25 and 3/7,
        // for i = 1 they are -0.75 and 0.375.
        b[i] = 3.0F / static_cast<float>(i + 7);
    }
    // No expected sum is -1: they start at about -0.82 and rise with i, so an element that the run
    // left unwritten fails the comparison below.
    Values out(elements, -1.0F);
    QavrenExecution* execution = nullptr;
    EXPECT_EQ(QavrenExecution_create(compilation, &execution), 0);
    const size_t bytes = elements * sizeof(float);
    EXPECT_EQ(QavrenExecution_setInput(execution, 0, nullptr, a.data(), bytes), 0);
    EXPECT_EQ(QavrenExecution_setInput(execution, 1, nullptr, b.data(), bytes), 0);
    EXPECT_EQ(QavrenExecution_setOutput(execution, 0, nullptr, out.data(), bytes), 0);
    EXPECT_EQ(QavrenExecution_compute(execution), 0);
    QavrenExecution_free(execution);
    for (uint32_t i = 0; i < elements; ++i) {
        // The comparison is exact, so the device has to add in float32, as the host does; a result
        // rounded to fewer bits would fail.
        EXPECT_EQ(out[i], a[i] + b[i]) << i;
    }
    return out;
}

/// A compiled compilation of the addition, with its model.
struct Compiled {
    // Leaves the compilation unfinished: each test sets the options it needs and then calls
    // QavrenCompilation_finish. The target is scripted before the compilation is created, and so
    // before any finish can compile for it.
    explicit Compiled(uint32_t elements = 8) : model(MakeAddModel(elements)) {
        ScriptGpu();
        compilation = CreateForGpu(model);
    }
    // The compilation goes first, so the model it was created from outlives it.
    ~Compiled() {
        QavrenCompilation_free(compilation);
        QavrenModel_free(model);
    }

    // Asks for the size and then stores with exactly that size, the one the store call accepts. It
    // needs a finished compilation that has had no execution yet, so tests call it before
    // RunAddition.
    std::string Blob() {
        size_t size = 0;
        EXPECT_EQ(QavrenCompilation_getCompiledNetworkSize(compilation, &size), 0);
        std::string blob(size, '\0');
        EXPECT_EQ(QavrenCompilation_storeCompiledNetwork(compilation, blob.data(), size), 0);
        return blob;
    }

    QavrenModel* model;
    QavrenCompilation* compilation;
};

/// A restored model and compilation, freed at the end.
struct Restored {
    Restored(const void* data, size_t size)
        : result(QavrenModel_restoreFromCompiledNetwork(&model, &compilation, data, size)) {}
    explicit Restored(const std::string& blob) : Restored(blob.data(), blob.size()) {}
    // After a refused restore both handles are still null, so this relies on the two free calls
    // accepting null.
    ~Restored() {
        QavrenCompilation_free(compilation);
        QavrenModel_free(model);
    }

    QavrenModel* model = nullptr;
    QavrenCompilation* compilation = nullptr;
    // Has to stay below the two handles. Members are initialized in the order of their
    // declaration, and the initializer of this one makes the restore call that fills them;
    // declared first, it would have its handles overwritten with nullptr afterwards.
    int result;
};

TEST(StoredCompilation, ARestoredCompilationRunsLikeTheOriginalWithTheBytesGone) {
    std::string blob;
    Values expected;
    {
        // This scope frees the original compilation and its model before the restore, so the
        // restored pair cannot lean on either of them.
        Compiled compiled;
        ASSERT_EQ(QavrenCompilation_setPreference(compiled.compilation, 2), 0);
        ASSERT_EQ(QavrenCompilation_setPriority(compiled.compilation, 110), 0);
        ASSERT_EQ(QavrenCompilation_finish(compiled.compilation), 0);
        blob = compiled.Blob();
        size_t again = 0;
        // Asking for the size a second time, even after a store, is allowed and gives the same
        // answer.
        ASSERT_EQ(QavrenCompilation_getCompiledNetworkSize(compiled.compilation, &again), 0);
        EXPECT_EQ(again, blob.size());
        // The run comes after Blob because a compilation that has an execution can no longer be
        // stored.
        expected = RunAddition(compiled.compilation);
    }
    uint32_t version = 0;
    // A blob begins with its version in four bytes. DamagedHeadersAreRefused takes the number just
    // below this one as a version to refuse.
    std::memcpy(&version, blob.data(), sizeof(version));
    EXPECT_EQ(version, 212205U);

    std::string bytes = blob;
    Restored restored(bytes);
    ASSERT_EQ(restored.result, 0);
    bytes.assign(bytes.size(), '\x5A');  // The restored network keeps no view of these bytes.
    PreparedModel& compilation = Of(restored.compilation);
    EXPECT_TRUE(compilation.IsFinished());
    // The preference 2 and the priority 110 were set on the original alone, so finding them here
    // shows that the settings record was read back, the preference also into the QoS options.
    EXPECT_EQ(compilation.GetData().mPreference, 2);
    EXPECT_EQ(compilation.GetData().mPriority, 110);
    EXPECT_EQ(compilation.GetQoS().GetPreference(), 2);
    const Model& model = *reinterpret_cast<Model*>(restored.model);
    ASSERT_EQ(model.mMain.operands.size(), 4U);
    // Operand 2 is a constant of the addition model. Its value, an int32 zero, has to come back
    // with the model and not just its type.
    ASSERT_NE(model.mMain.operands[2].buffer, nullptr);
    EXPECT_EQ(*reinterpret_cast<const int32_t*>(model.mMain.operands[2].buffer), 0);
    EXPECT_EQ(RunAddition(restored.compilation), expected);

    // The capture starts only now, so that ElementsAre sees the lines of the two refused calls and
    // nothing from the restore or the run.
    const LogCapture log;
    size_t size = 0;
    EXPECT_EQ(QavrenCompilation_getCompiledNetworkSize(restored.compilation, &size),
              QAVREN_INVALID_STATE);
    // The address of size serves as a one-byte buffer; the call is refused for the state of the
    // compilation, whatever buffer it gets.
    EXPECT_EQ(QavrenCompilation_storeCompiledNetwork(restored.compilation, &size, 1),
              QAVREN_INVALID_STATE);
    EXPECT_THAT(log.Lines(),
                ::testing::ElementsAre(
                    "ERROR: QavrenCompilation_getCompiledNetworkSize called with restored "
                    "compilation or called after QavrenExecution_create",
                    "ERROR: QavrenCompilation_getCompiledNetwork called with restored "
                    "compilation or called after QavrenExecution_create"));
}

TEST(StoredCompilation, StoreRequestsFollowTheSizeRequest) {
    Compiled compiled;
    char byte = 0;
    const LogCapture log;
    size_t size = 0;
    // The size of an unfinished compilation is a matter of state, hence INVALID_STATE, while the
    // wrong sizes below are INVALID_ARGUMENT.
    EXPECT_EQ(QavrenCompilation_getCompiledNetworkSize(compiled.compilation, &size),
              QAVREN_INVALID_STATE);
    ASSERT_EQ(QavrenCompilation_finish(compiled.compilation), 0);
    // No size has been asked for since the finish, so the remembered size is still zero and a
    // request for 1 byte does not match it.
    EXPECT_EQ(QavrenCompilation_storeCompiledNetwork(compiled.compilation, &byte, 1),
              QAVREN_INVALID_ARGUMENT);
    // Zero does match the remembered size, so this request gets past the comparison and is refused
    // by the separate check for an empty network, with a message of its own.
    EXPECT_EQ(QavrenCompilation_storeCompiledNetwork(compiled.compilation, &byte, 0),
              QAVREN_INVALID_ARGUMENT);
    ASSERT_EQ(QavrenCompilation_getCompiledNetworkSize(compiled.compilation, &size), 0);
    // A buffer one byte too large is refused as well: the size has to be equal, not merely
    // sufficient.
    std::string blob(size + 1, '\0');
    EXPECT_EQ(QavrenCompilation_storeCompiledNetwork(compiled.compilation, blob.data(), size + 1),
              QAVREN_INVALID_ARGUMENT);
    const std::string mismatch =
        "ERROR: QavrenCompilation_getCompiledNetwork: user provided size dose not match the "
        "buffer size previously returned";
    EXPECT_THAT(log.Lines(),
                ::testing::ElementsAre(
                    "ERROR: QavrenCompilation_getCompiledNetworkSize called with unfinished "
                    "compilation",
                    mismatch,
                    "ERROR: Size of generated compiled network is zero. Make sure "
                    "QavrenCompilation_getCompiledNetworkSize is successfully returned",
                    mismatch));
}

/// The version, the model record and the settings record of a blob, then its container.
struct BlobParts {
    // Finds the container by following the two lengths: the version takes bytes 0 to 3, the model
    // length 4 to 11, and the model record starts at 12. With a model of 100 bytes and settings of
    // 30, the settings length is at 112 and the container at 150. The lengths are copied out
    // because their offsets need not be aligned. Nothing is checked against the size of the blob,
    // so it must be a whole, undamaged one.
    explicit BlobParts(const std::string& blob) {
        uint64_t modelLength = 0;
        std::memcpy(&modelLength, blob.data() + 4, 8);
        uint64_t settingsLength = 0;
        std::memcpy(&settingsLength, blob.data() + 12 + modelLength, 8);
        containerOffset = 20 + modelLength + settingsLength;
    }
    size_t containerOffset;
};

TEST(StoredCompilation, DamagedHeadersAreRefused) {
    Compiled compiled;
    ASSERT_EQ(QavrenCompilation_finish(compiled.compilation), 0);
    const std::string blob = compiled.Blob();
    const size_t container = BlobParts(blob).containerOffset;
    const std::string afterModel = "incorrect size after model is deserialized";
    const std::string afterSettings = "incorrect size after compilation is deserialized";

    // Overwrites eight bytes of a copy. At offset 4 that is the model length; at offset 0 it is
    // the version together with the first half of the model length, which does no harm to the
    // case, as the version is what gets reported.
    auto withLength = [&](size_t at, uint64_t length) {
        std::string bytes = blob;
        std::memcpy(bytes.data() + at, &length, sizeof(length));
        return bytes;
    };
    struct Case {
        const char* name;
        std::string bytes;
        std::string message;
    };
    // The wrapping length is 2^64 - 4: added to the 12 bytes before the record it gives 8, an
    // offset that looks as if it were inside the blob, so a reader that only compared the sum
    // would take it. The last two cases keep both records whole and cut the blob at the container
    // or 19 bytes into it.
    const Case cases[] = {
        {"another version", withLength(0, 212204), "(version: 212204)"},
        {"only the version", blob.substr(0, 4), afterModel},
        {"a model length past the end", withLength(4, blob.size()), afterModel},
        {"a model length that wraps", withLength(4, ~uint64_t{0} - 3), afterModel},
        {"no container", blob.substr(0, container), afterSettings},
        {"a container cut short", blob.substr(0, container + 19), "Not a DLA file"},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        const LogCapture log;
        Restored restored(entry.bytes);
        EXPECT_EQ(restored.result, QAVREN_INVALID_ARGUMENT);
        // A refusal must leave the caller's handles untouched or null, never half a result; the
        // destructor of Restored depends on it.
        EXPECT_EQ(restored.model, nullptr);
        EXPECT_EQ(restored.compilation, nullptr);
        EXPECT_THAT(log.Lines(), Contains(HasSubstr(entry.message)));
    }
}

/// The whole content of a file of the blob fuzzer's corpus.
std::string CorpusBlob(const char* name) {
    // QAVREN_FUZZ_CORPUS is a path set by the build. A missing file fails the test here, but the
    // function goes on and returns an empty blob.
    std::ifstream file(std::filesystem::path(QAVREN_FUZZ_CORPUS) / "blob" / name, std::ios::binary);
    EXPECT_TRUE(file) << name;
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(StoredCompilation, BlobsThatOnceEndedTheProcessAreRefused) {
    struct Case {
        const char* file;
        std::string message;
    };
    // Each blob breaks one rule that ties its parts together: a key has to name the result that
    // holds it, and an output key has to name the object that the graph's slot binds. The messages
    // quote keys and objects from these very files, so a regenerated corpus file needs new text
    // here.
    const Case cases[] = {
        {"link-reader-of-another-result",
         "input key 0x80000c4a00002389 names compiled result 2, not the one that holds it"},
        {"output-slot-left-unused",
         "output key 0x0 names object 0xc4a000023f6, which the graph's slot does not bind"},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.file);
        const LogCapture log;
        Restored restored(CorpusBlob(entry.file));
        EXPECT_EQ(restored.result, QAVREN_INVALID_ARGUMENT);
        EXPECT_THAT(log.Lines(), Contains(HasSubstr(entry.message)));
    }
}

/// Binds every input and output that a restored compilation answers a size for, and computes,
/// so that a damaged blob that restores also reaches the devices' code under the sanitizers. The
/// run may succeed or fail: only its surviving counts.
void RunWhateverRestored(QavrenCompilation* compilation) {
    QavrenExecution* execution = nullptr;
    if (QavrenExecution_create(compilation, &execution) != QAVREN_SUCCESS) {
        return;
    }
    // A damaged blob can claim any size, so binding stops at the first input, and then at the
    // first output, above 1 MiB. What is left unbound is for the compute call to cope with.
    constexpr size_t kMaxBytes = size_t{1} << 20;
    // The execution is given raw pointers into these buffers, so they have to live until it has
    // run. Growing the outer vector moves the inner ones, which keeps their storage and so the
    // pointers already given.
    std::vector<std::vector<uint8_t>> buffers;
    size_t size = 0;
    for (int32_t index = 0;
         QavrenCompilation_getInputPaddedSize(compilation, index, &size) == 0 && size <= kMaxBytes;
         ++index) {
        std::vector<uint8_t>& buffer = buffers.emplace_back(size);
        QavrenExecution_setInput(execution, index, nullptr, buffer.data(), buffer.size());
    }
    for (int32_t index = 0;
         QavrenCompilation_getOutputPaddedSize(compilation, index, &size) == 0 && size <= kMaxBytes;
         ++index) {
        std::vector<uint8_t>& buffer = buffers.emplace_back(size);
        QavrenExecution_setOutput(execution, index, nullptr, buffer.data(), buffer.size());
    }
    // The result is dropped: a failed run is as good as a successful one, as long as it returns.
    QavrenExecution_compute(execution);
    QavrenExecution_free(execution);
}

TEST(StoredCompilation, ARunThatReachesAnObjectWithoutMemoryFails) {
    // The blob restores, but one of its results writes an object that no buffer was given to.
    Restored restored(CorpusBlob("result-output-without-memory"));
    // The restore, the creation and the binding must all succeed here, so that the failure below
    // can come from the run alone.
    ASSERT_EQ(restored.result, QAVREN_SUCCESS);
    QavrenExecution* execution = nullptr;
    ASSERT_EQ(QavrenExecution_create(restored.compilation, &execution), QAVREN_SUCCESS);
    size_t inputSize = 0;
    size_t outputSize = 0;
    ASSERT_EQ(QavrenCompilation_getInputPaddedSize(restored.compilation, 0, &inputSize), 0);
    ASSERT_EQ(QavrenCompilation_getOutputPaddedSize(restored.compilation, 0, &outputSize), 0);
    std::vector<uint8_t> input(inputSize);
    std::vector<uint8_t> output(outputSize);
    ASSERT_EQ(QavrenExecution_setInput(execution, 0, nullptr, input.data(), input.size()), 0);
    ASSERT_EQ(QavrenExecution_setOutput(execution, 0, nullptr, output.data(), output.size()), 0);
    const LogCapture log;
    EXPECT_EQ(QavrenExecution_compute(execution), QAVREN_OPERATION_FAILED);
    // The text is matched up to 0x, which leaves the number of the object open.
    EXPECT_THAT(log.Lines(), Contains(HasSubstr("QVM device cannot run code whose object 0x")));
    QavrenExecution_free(execution);
}

TEST(StoredCompilation, ALinkBufferThatClaimsGigabytesIsNotStagedWhole) {
    // The producer's buffer of a link between two results claims about four gigabytes, the
    // reader's far less. The device may hold the claim untouched; the transit stages only what
    // the reader takes.
    constexpr uint64_t kBound = uint64_t{1} << 30;
    const LogCapture quiet;
    // Resident memory is measured, not allocated memory, because pages that are reserved but
    // untouched do not count in it. Both checks compare with this one figure: the first covers the
    // restore, the second what the restore and the run together leave resident.
    const uint64_t before = ResidentBytes();
    Restored restored(CorpusBlob("link-producer-buffer-of-four-gigabytes"));
    ASSERT_EQ(restored.result, QAVREN_SUCCESS);
    EXPECT_LT(ResidentBytes(), before + kBound);
    RunWhateverRestored(restored.compilation);
    EXPECT_LT(ResidentBytes(), before + kBound);
}

TEST(StoredCompilation, EveryTruncationAndChangedByteIsRefusedOrRuns) {
    Compiled compiled;
    ASSERT_EQ(QavrenCompilation_finish(compiled.compilation), 0);
    const std::string blob = compiled.Blob();
    const LogCapture quiet;
    // Tries every length from 0 to one byte short of the whole blob. A cut at any of them has to
    // be refused, so no part of the end may be optional.
    for (size_t size = 0; size < blob.size(); ++size) {
        Restored restored(blob.data(), size);
        EXPECT_EQ(restored.result, QAVREN_INVALID_ARGUMENT) << size;
    }
    // The seed is fixed, so a failure comes back on the next run with the same library; the
    // message gives the position of the changed byte.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<size_t> position(0, blob.size() - 1);
    // Zero is left out because XOR with it changes nothing; any value from 1 to 255 changes the
    // byte, as 0x41 ^ 0x01 gives 0x40.
    std::uniform_int_distribution<int> flip(1, 255);
    for (int round = 0; round < 400; ++round) {
        std::string bytes = blob;
        const size_t at = position(random);
        bytes[at] = static_cast<char>(bytes[at] ^ flip(random));
        Restored restored(bytes);
        // Some bytes can change without the reader being able to tell, such as a stored value, so
        // a restore may succeed. Any other error code is a failure.
        EXPECT_TRUE(restored.result == QAVREN_SUCCESS || restored.result == QAVREN_INVALID_ARGUMENT)
            << at << ": " << restored.result;
        if (restored.result == QAVREN_SUCCESS) {
            RunWhateverRestored(restored.compilation);
        }
    }
}

TEST(StoredCompilation, ReferencedModelsAreStoredInFullAndOwnedWhenRestored) {
    // A chain of models, each referring to the next, with a per-channel operand at the end.
    auto chain = [](unsigned length) {
        std::vector<std::unique_ptr<Model>> models(length);
        // Built from the end, because each model refers to the one after it, which must exist by
        // then. The test i-- > 0 suits an unsigned counter: a length of 3 visits 2, 1 and 0.
        for (unsigned i = length; i-- > 0;) {
            models[i] = std::make_unique<Model>();
            Model& model = *models[i];
            // The second extent is i + 1, so every level has its own shape and the innermost of 32
            // is {2, 32}; a restore that mixed up levels would show.
            model.mMain.operands.push_back(
                {.type = QAVREN_TENSOR_QUANT8_SYMM_PER_CHANNEL,
                 .dimensions = {2, i + 1},
                 .extraParams = {.channelDim = 1, .scaleCount = 2, .scales = {0.5F, 0.25F}}});
            model.mMain.inputIndexes = {0};
            model.mCompletedModel = true;
            if (i + 1 < length) {
                model.mMain.operands.push_back(
                    {.lifetime = adapter::QavrenOperandLifeTime::kSubgraph, .location = {0, 0}});
                model.mReferenced.push_back(models[i + 1]->mMain);
                // The reference is a plain pointer that owns nothing. The models belong to the
                // returned vector, which therefore has to live for as long as the chain is used.
                model.mReferencedModels.push_back(models[i + 1].get());
            }
        }
        return models;
    };
    // Writes the version itself and lets Serialize add the model record, without settings or
    // container. A refused model gives an empty string, which a stored one can never be, as it
    // holds at least the version.
    auto store = [](const Model& model) {
        std::ostringstream out;
        const uint32_t version = ModelBuilder::kBlobVersion;
        out.write(reinterpret_cast<const char*>(&version), sizeof(version));
        const bool stored = ModelBuilder(const_cast<Model*>(&model)).Serialize(out);
        return stored ? std::move(out).str() : std::string();
    };

    const auto deepest = chain(ModelBuilder::kMaxStoredModelDepth);
    const std::string bytes = store(*deepest.front());
    ASSERT_FALSE(bytes.empty());
    Model restored;
    const ArrayRef<uint8_t> blob(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    // Deserialize returns the offset just past the model record, which here is the end of the
    // bytes, as nothing follows the record.
    ASSERT_EQ(ModelBuilder(&restored).Deserialize(blob, 0), bytes.size());
    const Model* nested = &restored;
    // Follows the links from the outermost model to the innermost: 32 models have 31 links, so the
    // count starts at 1.
    for (unsigned depth = 1; depth < ModelBuilder::kMaxStoredModelDepth; ++depth) {
        ASSERT_EQ(nested->mReferencedModels.size(), 1U);
        // In a restored model mRestoredModels owns the nested model and mReferencedModels points
        // at the same object, so freeing the outermost one frees the chain.
        ASSERT_EQ(nested->mRestoredModels.front().get(), nested->mReferencedModels.front());
        EXPECT_EQ(nested->mMain.operands[1].subgraphIndex, 0);
        nested = nested->mReferencedModels.front();
    }
    const adapter::OperandInfo& last = nested->mMain.operands.front();
    EXPECT_EQ(last.dimensions, (std::vector<uint32_t>{2, ModelBuilder::kMaxStoredModelDepth}));
    EXPECT_EQ(last.extraParams.scales, (std::vector<float>{0.5F, 0.25F}));
    EXPECT_EQ(last.extraParams.scaleCount, 2U);
    // The chain was built with channelDim 1. Unlike the scales and their count, it is 0 after the
    // restore.
    EXPECT_EQ(last.extraParams.channelDim, 0U);

    const LogCapture log;
    // One level more than the limit makes the writer give up. The temporary chain lives until the
    // end of this statement, so its pointers hold while it is stored.
    EXPECT_EQ(store(*chain(ModelBuilder::kMaxStoredModelDepth + 1).front()), "");
    // Written past the depth the writer allows, the reader refuses it.
    auto stored = std::make_unique<adapter::StoredModel>();
    // Wraps a first model as many times as the limit allows levels, which makes one level too
    // many. The records are linked by hand and frozen directly below, since Serialize would refuse
    // them.
    for (unsigned depth = 0; depth < ModelBuilder::kMaxStoredModelDepth; ++depth) {
        auto outer = std::make_unique<adapter::StoredModel>();
        outer->mMain.operands.push_back({.lifetime = adapter::QavrenOperandLifeTime::kSubgraph});
        outer->mReferenced.push_back({});
        outer->mReferencedModels.push_back(std::move(stored));
        stored = std::move(outer);
    }
    std::ostringstream deeper;
    const uint32_t version = ModelBuilder::kBlobVersion;
    deeper.write(reinterpret_cast<const char*>(&version), sizeof(version));
    // The length is known only after freezing, so eight zero bytes hold its place and are
    // overwritten below.
    const uint64_t placeholder = 0;
    deeper.write(reinterpret_cast<const char*>(&placeholder), sizeof(placeholder));
    ASSERT_TRUE(freezer::Freezer<freezer::formatter::BinFormatter>(deeper).Freeze(stored.get()));
    std::string deep = std::move(deeper).str();
    // The 12 bytes taken off are the version and the length field itself: 500 bytes in all would
    // mean a record of 488.
    const uint64_t length = deep.size() - 12;
    std::memcpy(deep.data() + 4, &length, sizeof(length));
    Model refused;
    const ArrayRef<uint8_t> tooDeep(reinterpret_cast<const uint8_t*>(deep.data()), deep.size());
    // The returned offset is the end of the record even though the model was refused, so the log
    // line is what shows the refusal.
    EXPECT_EQ(ModelBuilder(&refused).Deserialize(tooDeep, 0), deep.size());
    EXPECT_THAT(log.Lines(), Contains(HasSubstr("nest deeper than 32 levels")));
}

TEST(StoredCompilation, RestoredIndexesMustNameOperands) {
    Model model;
    model.mMain.operands.resize(2);
    model.mMain.inputIndexes = {0};
    // With two operands the valid indexes are 0 and 1, so 2 is the first one past the end.
    // Serialize writes it without complaint; the check belongs to the reader, which gets bytes it
    // cannot rely on.
    model.mMain.outputIndexes = {2};
    model.mCompletedModel = true;
    std::ostringstream out;
    const uint32_t version = ModelBuilder::kBlobVersion;
    out.write(reinterpret_cast<const char*>(&version), sizeof(version));
    ASSERT_TRUE(ModelBuilder(&model).Serialize(out));
    const std::string bytes = std::move(out).str();
    Model restored;
    const LogCapture log;
    EXPECT_EQ(ModelBuilder(&restored).Deserialize(
                  {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, 0),
              bytes.size());
    EXPECT_THAT(log.Lines(), Contains(HasSubstr("the model is damaged")));
}

// The compilation cache.

std::array<uint8_t, 32> Token(uint8_t seed) {
    std::array<uint8_t, 32> token{};
    for (size_t i = 0; i < token.size(); ++i) {
        // Consecutive bytes that wrap at 256, so that every seed used here gives a different
        // token: seed 1 starts at 31, and seed 8 starts at 248 and reaches 0 at index 8.
        token[i] = static_cast<uint8_t>(seed * 31 + i);
    }
    return token;
}

TEST(CompilationCache, FileNamesAreSixteenLetterPairsAndTheFileKind) {
    const auto token = Token(1);
    const std::string compilation = Cache::FileName("dir/", token.data(), '1');
    const std::string data = Cache::FileName("dir/", token.data(), '2');
    // Four characters of folder, 32 letters and the file kind. The folder is put in front as it is
    // given, so its slash has to come with it.
    ASSERT_EQ(compilation.size(), 4U + 33U);
    EXPECT_EQ(compilation.substr(0, compilation.size() - 1), data.substr(0, data.size() - 1));
    EXPECT_EQ(compilation.back(), '1');
    EXPECT_EQ(data.back(), '2');
    for (const char letter : compilation.substr(4, 32)) {
        // Sixteen letters can stand for four bits each, so a pair of them makes one byte.
        EXPECT_TRUE(letter >= 'A' && letter <= 'P') << letter;
    }
    auto other = token;
    // A change in the very last bit of the token must show in the name, although the 16 pairs are
    // fewer than the 32 bytes of the token.
    other[31] ^= 1;
    EXPECT_NE(Cache::FileName("", other.data(), '1'), Cache::FileName("", token.data(), '1'));
    EXPECT_EQ(Cache::FileName("", token.data(), '1'), compilation.substr(4));
}

TEST(CompilationCache, DataFilesRoundTripAndRefuseEveryEdit) {
    const ScratchDirectory directory;
    const auto token = Token(2);
    const std::string path = directory.PathOf("data");
    int fd = -1;
    ASSERT_TRUE(adapter::createCacheHandle(path, true, &fd));
    // The negative preference checks that the sign survives the way through text. The same
    // descriptor is used for the load, so it is put back to the start in between.
    ASSERT_TRUE(Cache::SaveData(fd, token.data(), "123", -3, 90));
    ::lseek(fd, 0, SEEK_SET);
    const std::vector<std::string> fields = Cache::LoadData(fd, token.data());
    ::close(fd);
    // The fields are the network's checksum, the hash of the token, the preference, the priority
    // and, last, the seal over the text before it.
    ASSERT_EQ(fields.size(), 5U);
    EXPECT_EQ(fields[0], "123");
    EXPECT_EQ(fields[1], adapter::hashToken(token.data()));
    EXPECT_EQ(fields[2], "-3");
    EXPECT_EQ(fields[3], "90");
    const std::string text = directory.Read("data");

    // A sixth field, a trailing "|", an edited checksum, preference or seal, nothing.
    const std::string cases[] = {
        text + "|",
        text + "|7",
        "124" + text.substr(3),
        text.substr(0, text.find("-3")) + "-4" + text.substr(text.find("-3") + 2),
        text.substr(0, text.size() - 1),
        "",
    };
    // Each round replaces the whole file with one edit of the saved text, so the edits do not add
    // up.
    for (const std::string& edited : cases) {
        SCOPED_TRACE(edited);
        directory.Write("data", edited);
        int editedFd = -1;
        ASSERT_TRUE(adapter::createCacheHandle(path, false, &editedFd));
        const LogCapture log;
        EXPECT_TRUE(Cache::LoadData(editedFd, token.data()).empty());
        ::close(editedFd);
        EXPECT_THAT(log.Lines(), Contains("ERROR: Corrupted data cache"));
    }
    ASSERT_TRUE(adapter::createCacheHandle(path, false, &fd));
    EXPECT_TRUE(Cache::LoadData(fd, Token(3).data()).empty());
    ::close(fd);
}

TEST(CompilationCache, AFieldThatIsNoDecimalIsCorrupted) {
    // Lines sealed with their own hash, as SaveData seals them, whose preference or priority is
    // no decimal int.
    const ScratchDirectory directory;
    const auto token = Token(4);
    const std::string hash = adapter::hashToken(token.data());
    // The bad fields are a letter, a number with a letter after it, an empty field and
    // 99999999999, which is above the largest 32-bit int, 2147483647.
    for (const std::string& fields : {"1|" + hash + "|x|100", "1|" + hash + "|1|1x",
                                      "1|" + hash + "||100", "1|" + hash + "|1|99999999999"}) {
        SCOPED_TRACE(fields);
        // The seal is the hash of everything before the last bar. As it is right in each of these
        // lines, only the check of the fields themselves can refuse them.
        directory.Write("data",
                        fields + "|" + std::to_string(util::Hash64(fields.data(), fields.size())));
        int fd = -1;
        ASSERT_TRUE(adapter::createCacheHandle(directory.PathOf("data"), false, &fd));
        const LogCapture log;
        EXPECT_TRUE(Cache::LoadData(fd, token.data()).empty());
        ::close(fd);
        EXPECT_THAT(log.Lines(), ::testing::ElementsAre("ERROR: Corrupted data cache"));
    }
    // A line of the same make with decimal fields loads, which shows that the lines above were
    // refused for their fields and not for the way this test seals them.
    directory.Write("data", "1|" + hash + "|1|100|" +
                                std::to_string(util::Hash64(("1|" + hash + "|1|100").data(),
                                                            ("1|" + hash + "|1|100").size())));
    int fd = -1;
    ASSERT_TRUE(adapter::createCacheHandle(directory.PathOf("data"), false, &fd));
    EXPECT_EQ(Cache::LoadData(fd, token.data()).size(), 5U);
    ::close(fd);
}

/// A compilation of the addition with caching into `directory`, finished.
struct Cached : Compiled {
    Cached(const std::string& directory, const std::array<uint8_t, 32>& token,
           uint32_t elements = 8)
        : Compiled(elements) {
        // Caching has to be set between the creation, which the base class has done by now, and
        // the finish.
        EXPECT_EQ(QavrenCompilation_setCaching(compilation, directory.c_str(), token.data()), 0);
        result = QavrenCompilation_finish(compilation);
    }
    /// Only a load from the cache prepares execution while finishing.
    bool FromCache() { return Of(compilation).GetEnvironment().IsExecutionStarted(); }

    int result;
};

TEST(CompilationCache, AFinishLoadsWhatTheLastCompileSavedAndCompilesAfterAnyChange) {
    const ScratchDirectory directory;
    const auto token = Token(5);
    {
        // Compiled is used here, not Cached, because the priority has to be set before the finish
        // and Cached finishes in its constructor.
        Compiled first;
        ASSERT_EQ(
            QavrenCompilation_setCaching(first.compilation, directory.Path().c_str(), token.data()),
            0);
        ASSERT_EQ(QavrenCompilation_setPriority(first.compilation, 90), 0);
        ASSERT_EQ(QavrenCompilation_finish(first.compilation), 0);
        EXPECT_FALSE(Of(first.compilation).GetEnvironment().IsExecutionStarted());
    }
    const std::vector<std::string> files = directory.List();
    ASSERT_EQ(files.size(), 2U);
    {
        Cached loaded(directory.Path(), token);
        ASSERT_EQ(loaded.result, 0);
        EXPECT_TRUE(loaded.FromCache());
        // Nobody set a priority on this compilation: 90 was read from the data file that the first
        // one saved.
        EXPECT_EQ(Of(loaded.compilation).GetData().mPriority, 90);
        // A compilation loaded from the cache counts as finished like any other, so a second
        // finish is refused.
        EXPECT_EQ(QavrenCompilation_finish(loaded.compilation), QAVREN_INVALID_STATE);
        RunAddition(loaded.compilation);
    }
    EXPECT_EQ(::access(directory.PathOf(files[0]).c_str(), R_OK | W_OK), 0);
    struct stat status {};
    ASSERT_EQ(::stat(directory.PathOf(files[0]).c_str(), &status), 0);
    // The mask drops the bits for the kind of file. What remains says that the owner alone may
    // read and write it.
    EXPECT_EQ(status.st_mode & 0777, 0600U);

    // Every changed byte of either file makes the finish compile, and save again.
    std::mt19937 random(7);
    const LogCapture quiet;
    for (const std::string& file : files) {
        const std::string original = directory.Read(file);
        for (int round = 0; round < 12; ++round) {
            std::string changed = original;
            const size_t at = std::uniform_int_distribution<size_t>(0, changed.size() - 1)(random);
            // The XOR value runs from 1 to 12 and is never zero, so the byte does change in every
            // round.
            changed[at] = static_cast<char>(changed[at] ^ (1 + round));
            directory.Write(file, changed);
            // Both halves of a miss are checked: this finish has to notice the damage and compile,
            // and the next one has to load, which works only if this one saved good files over the
            // damaged ones.
            Cached compiled(directory.Path(), token);
            EXPECT_EQ(compiled.result, 0) << file << " " << at;
            EXPECT_FALSE(compiled.FromCache()) << file << " " << at;
            Cached reloaded(directory.Path(), token);
            EXPECT_TRUE(reloaded.FromCache()) << file << " " << at;
        }
        directory.Write(file, original.substr(0, original.size() - 1));
        // A file one byte short is a miss too. The compile that follows also repairs it, so the
        // loop over the second file starts from an intact pair.
        EXPECT_FALSE(Cached(directory.Path(), token).FromCache());
    }
}

TEST(CompilationCache, UnderTheDebuggerAFinishCompilesAndARestoreIsPlain) {
    const ScratchDirectory directory;
    const auto token = Token(8);
    std::string blob;
    {
        Cached saved(directory.Path(), token);
        ASSERT_EQ(saved.result, 0);
        Compiled stored;
        ASSERT_EQ(QavrenCompilation_finish(stored.compilation), 0);
        blob = stored.Blob();
    }
    ASSERT_EQ(directory.List().size(), 2U);
    // Set only after the cache has been filled and the blob stored, so both were made without the
    // debugger; it stays set for the restore further down.
    const test::ScopedEnv debugger("TVXNN_ENABLE_DEBUGGER", "1");
    {
        // A network from the cache would come without the module that the debugger runs.
        Cached debug(directory.Path(), token);
        ASSERT_EQ(debug.result, 0);
        // The finish may have replaced what the handle stands for in kind, so the type is looked
        // up at run time; a plain PreparedModel would give null.
        const auto* compilation = dynamic_cast<adapter::DebugCompilation*>(&Of(debug.compilation));
        ASSERT_NE(compilation, nullptr);
        EXPECT_FALSE(debug.FromCache());
        EXPECT_NE(compilation->GetModule(), nullptr);
    }
    const Restored restored(blob);
    ASSERT_EQ(restored.result, 0);
    EXPECT_EQ(dynamic_cast<adapter::DebugCompilation*>(&Of(restored.compilation)), nullptr);
    RunAddition(restored.compilation);
}

TEST(CompilationCache, ASmallerNetworkSavedOverALargerOneLoads) {
    const ScratchDirectory directory;
    const auto token = Token(6);
    ASSERT_EQ(Cached(directory.Path(), token).result, 0);
    const std::vector<std::string> files = directory.List();
    const std::string saved = directory.Read(files.front());
    // A larger file of an earlier save: its checksum fails, and the compile writes over it.
    directory.Write(files.front(), saved + std::string(4096, '\x7F'));
    {
        Cached compiled(directory.Path(), token);
        ASSERT_EQ(compiled.result, 0);
        ASSERT_FALSE(compiled.FromCache());
    }
    // Equal sizes show that the old file was cut off: writing over the start alone would have left
    // the 4096 extra bytes at the end.
    EXPECT_EQ(directory.Read(files.front()).size(), saved.size());
    Cached loaded(directory.Path(), token);
    ASSERT_EQ(loaded.result, 0);
    EXPECT_TRUE(loaded.FromCache());
    RunAddition(loaded.compilation);
}

TEST(CompilationCache, ALoadThatFailsClosesBothFiles) {
    const auto openDescriptors = [] {
        const std::filesystem::directory_iterator entries("/proc/self/fd");
        // Listing the folder opens a descriptor that is counted as well, but it is there in both
        // counts, so it does not affect the comparison.
        return std::distance(begin(entries), end(entries));
    };
    const ScratchDirectory directory;
    const auto token = Token(8);
    ASSERT_EQ(Cached(directory.Path(), token).result, 0);
    const std::string compilationFile = Cache::FileName("", token.data(), '1');
    const std::string dataFile = Cache::FileName("", token.data(), '2');
    const std::string savedCompilation = directory.Read(compilationFile);
    struct Case {
        std::string file;
        std::string content;
        const char* message;
    };
    // The cases fail at different points: an empty data file, and a good data file beside half a
    // network. The second can rely on the data file because the compile in the first case saved
    // both files again.
    const Case kCases[] = {
        {dataFile, "", "ERROR: Invalid data cache"},
        {compilationFile, savedCompilation.substr(0, savedCompilation.size() / 2),
         "ERROR: Failed to load compilation"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.message);
        directory.Write(c.file, c.content);
        const auto before = openDescriptors();
        {
            // The inner scope ends before the descriptors are counted again, so whatever the
            // compilation itself held open is closed by then and only a leak from the failed load
            // would remain.
            const LogCapture log;
            Cached compiled(directory.Path(), token);
            ASSERT_EQ(compiled.result, 0);
            EXPECT_FALSE(compiled.FromCache());
            EXPECT_THAT(log.Lines(), Contains(c.message));
        }
        EXPECT_EQ(openDescriptors(), before);
    }
}

TEST(CompilationCache, WhatIsNoRegularFileOrLongerThanItsHeaderIsAMissThatCompiles) {
    const ScratchDirectory directory;
    const ScratchDirectory outside;
    const auto token = Token(9);
    ASSERT_EQ(Cached(directory.Path(), token).result, 0);
    // The link to a file points at this one, in another folder, so a save that followed the link
    // would change its content.
    outside.Write("victim", "kept");
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> replace;
    };
    // A link to an endless device, a FIFO that no one writes, a link that a save must not
    // follow, and a sparse file far larger than any cache file.
    const Case kCases[] = {
        {"a link to /dev/zero",
         [](const std::string& path) { std::filesystem::create_symlink("/dev/zero", path); }},
        {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"a link to a file",
         [&](const std::string& path) {
             std::filesystem::create_symlink(outside.PathOf("victim"), path);
         }},
        {"64 GiB of zeros",
         [](const std::string& path) {
             const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
             // A failed ASSERT leaves the lambda only; the test itself goes on with the case.
             ASSERT_GE(fd, 0);
             // Extending a file this way writes no data, so the 64 GiB take up next to no space on
             // file systems with sparse files.
             EXPECT_EQ(::ftruncate(fd, off_t{64} << 30), 0);
             ::close(fd);
         }},
    };
    const LogCapture quiet;
    for (const char which : {'1', '2'}) {
        const std::string path = Cache::FileName(directory.Path() + "/", token.data(), which);
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(c.what) + " as file " + which);
            // Whatever the previous case left has to go first, since a link or a FIFO cannot be
            // made where something exists. For a link this removes the link and not what it points
            // at.
            std::filesystem::remove(path);
            c.replace(path);
            Cached compiled(directory.Path(), token);
            ASSERT_EQ(compiled.result, 0);
            // Neither file may stop the compilation: an unusable one counts as a miss, and the
            // finish still gives a network that runs.
            EXPECT_FALSE(compiled.FromCache());
            RunAddition(compiled.compilation);
        }
        std::filesystem::remove(path);
        // With the last obstacle gone, one finish fills the cache and the next one loads from it,
        // so the next kind of file starts with a good pair.
        ASSERT_EQ(Cached(directory.Path(), token).result, 0);
        EXPECT_TRUE(Cached(directory.Path(), token).FromCache());
    }
    EXPECT_EQ(outside.Read("victim"), "kept");

    // A compilation file whose container claims more than the file holds.
    const std::string file = Cache::FileName("", token.data(), '1');
    std::string claiming = directory.Read(file);
    // The file starts with the hash of the token as text and the container follows it, so the
    // first word of the container is at the length of that hash.
    const size_t word = adapter::hashToken(token.data()).size();
    ASSERT_GT(claiming.size(), word + 4);
    // The largest 32-bit value, far beyond what the file holds. The unaligned store is needed
    // because the length of the hash need not be a multiple of four.
    StoreUnaligned<uint32_t>(claiming.data() + word, 0xFFFFFFFF);
    directory.Write(file, claiming);
    EXPECT_FALSE(Cached(directory.Path(), token).FromCache());
}

TEST(CompilationCache, AFolderThatCannotBeWrittenStillGivesAWorkingCompilation) {
    const LogCapture log;
    // No folder can be created under /proc, so both the load and the save fail. Each logs a line
    // of its own, the load as information and the save as an error, and the finish still returns
    // 0.
    Cached compiled("/proc/no-such-folder", Token(7));
    ASSERT_EQ(compiled.result, 0);
    EXPECT_FALSE(compiled.FromCache());
    EXPECT_THAT(log.Lines(), Contains("INFO: Cache is not available"));
    EXPECT_THAT(log.Lines(), Contains("ERROR: Failed to create cache"));
    RunAddition(compiled.compilation);
}

}  // namespace
}  // namespace qavren
