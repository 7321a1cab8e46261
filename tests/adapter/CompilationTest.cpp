/*
 * Tests the compilation side of the C interface together with the adapter classes behind it. A
 * typical test scripts the accelerator's target, builds a small addition model, creates a
 * compilation over it, and then compares result codes, answers and captured log lines. Other tests
 * skip the C interface and drive the prepared model, target manager or subgraph conversion
 * directly. The scripted target, the environment variables and the debug flags are shared by the
 * whole process, so a test sets what it needs before the call that reads it. Locals are declared
 * model first, so that the compilation is freed before its model.
 */
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/Qavren.h"
#include "qavren/adapter/Compiler.h"
#include "qavren/adapter/PreparedModel.h"
#include "qavren/adapter/TargetManager.h"
#include "qavren/adapter/Utils.h"
#include "qavren/compiler/CompilerOptimizer.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Module.h"
#include "qavren/runtime/DeviceRegistry.h"
#include "qavren/runtime/Environment.h"
#include "qavren/runtime/QoS.h"
#include "tests/adapter/AdditionModel.h"
#include "tests/compiler/ScriptedTarget.h"
#include "tests/runtime/TestDevice.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScratchDirectory.h"

namespace qavren {
namespace {

using adapter::PreparedModel;
using adapter::TargetSet;
using compiler::TargetId;
using test::LogCapture;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Kind = qir::Layer::Kind;

/// The accelerator's kind compiles through a scripted target onto the tests' device, which stands
/// in for the library's: the accelerator's device refuses the scripted program as commands.
void ScriptNpu(std::set<Kind> supported) {
    // The initializer of a static local runs on the first call alone, so the device is replaced
    // once per process. The target below is scripted on every call, which lets each test, or each
    // half of one, choose its own supported layers.
    static const bool kRegistered = [] {
        platforms::DeviceRegistry::Get().Replace(TargetId::KRIX_2_1, [](Executor& executor) {
            return std::make_unique<test::TestDevice>(executor.GetDeviceOptions(), false, false);
        });
        return true;
    }();
    (void)kRegistered;
    test::ScriptInPlaceOfLibraryTarget(TargetId::KRIX_2_1, {.supported = std::move(supported)});
}

/// A model out = a + b over float32 [batch, 1, 1, 8], optionally finished.
class AddModel {
public:
    // At batch 1 an operand is 8 floats of 4 bytes, 32 bytes in all, and at batch 2 it is 64; the
    // size checks below rest on these numbers.
    explicit AddModel(uint32_t batch = 1, bool finish = true)
        : AddModel(test::BuildAdditionModel(batch, 8), finish) {}
    /// Takes an unfinished addition model.
    AddModel(QavrenModel* unfinished, bool finish) : model(unfinished) {
        // Skipping the finish leaves the model open, for tests that change it further or expect an
        // open model to be refused.
        if (finish) {
            QavrenModel_finish(model);
        }
    }
    ~AddModel() { QavrenModel_free(model); }

    QavrenModel* model = nullptr;
};

/// A finished model out = a + b over float32 tensors of the given extents.
class AddOverShape {
public:
    explicit AddOverShape(const std::vector<uint32_t>& dims)
        : model(test::BuildAdditionModel(dims)) {
        QavrenModel_finish(model);
    }
    ~AddOverShape() { QavrenModel_free(model); }

    QavrenModel* model = nullptr;
};

// Owns a compilation for the devices of one name and keeps the result code of its creation, so
// that a test can check that itself. The operators lead past the C handle to the adapter object,
// for queries and setters that the C interface is not used for.
class Compilation {
public:
    explicit Compilation(AddModel& model, const std::string& deviceName = "tvx-krix") {
        uint32_t count = 0;
        Qavren_getDeviceCount(&count);
        for (uint32_t i = 0; i < count; ++i) {
            QavrenDevice* device = nullptr;
            const char* name = nullptr;
            Qavren_getDevice(i, &device);
            QavrenDevice_getName(device, &name);
            // This compares characters, not pointers, as one side is a std::string. A name that
            // matches no device leaves the list empty, and the creation is then called with a
            // count of 0.
            if (name == deviceName) {
                devices.push_back(device);
            }
        }
        result = QavrenCompilation_createForDevices(model.model, devices.data(),
                                                    static_cast<uint32_t>(devices.size()), &handle);
    }
    ~Compilation() { QavrenCompilation_free(handle); }

    // The C handle is the prepared model's address under an opaque type, so the cast gives back
    // the object that the C setters change. It must not be used unless the creation has set the
    // handle.
    PreparedModel& operator*() const { return *reinterpret_cast<PreparedModel*>(handle); }
    PreparedModel* operator->() const { return &**this; }

    std::vector<const QavrenDevice*> devices;
    QavrenCompilation* handle = nullptr;
    int result = -1;
};

TEST(Compilation, CompilesForTheChosenDeviceAndAnswersThePaddedLayout) {
    ScriptNpu({Kind::ElementWiseAddLayer, Kind::OutputLayer});
    AddModel model;
    const Compilation compilation(model);
    ASSERT_EQ(compilation.result, QAVREN_SUCCESS);
    // Naming the accelerator's device alone still brings in QVM beside it.
    EXPECT_EQ(compilation->GetDesiredTargets(), (TargetSet{TargetId::QVM, TargetId::KRIX_2_1}));

    uint32_t dims[4] = {};
    size_t size = 0;
    // The padded layout is an outcome of the compile, so before it the query is refused for its
    // state, although index 0 is a valid input.
    EXPECT_EQ(QavrenCompilation_getInputPaddedDimensions(compilation.handle, 0, dims),
              QAVREN_INVALID_STATE);

    ASSERT_EQ(compilation->Compile(), QAVREN_SUCCESS);
    for (const bool isInput : {true, false}) {
        SCOPED_TRACE(isInput);
        std::vector<uint32_t> extents;
        ASSERT_EQ(compilation->GetDimensions(isInput, 0, extents), QAVREN_SUCCESS);
        EXPECT_THAT(extents, ElementsAre(1, 1, 1, 8));
        uint64_t bytes = 0;
        // The extents 1 x 1 x 1 x 8 hold 8 floats of 4 bytes, so 32 bytes means that no padding
        // was added.
        ASSERT_EQ(compilation->GetSize(isInput, 0, &bytes), QAVREN_SUCCESS);
        EXPECT_EQ(bytes, 32U);
    }
    ASSERT_EQ(QavrenCompilation_getInputPaddedSize(compilation.handle, 1, &size), QAVREN_SUCCESS);
    EXPECT_EQ(size, 32U);

    // Capturing starts after the compile, so that the exact list at the end holds the lines of the
    // refused calls below and nothing from the compile itself.
    const LogCapture log;
    EXPECT_EQ(QavrenCompilation_getInputPaddedDimensions(compilation.handle, 5, dims),
              QAVREN_INVALID_ARGUMENT);
    // The negative index is refused without a log line: the list below has a line for index 5 and
    // none for -1.
    EXPECT_EQ(QavrenCompilation_getOutputPaddedSize(compilation.handle, -1, &size),
              QAVREN_INVALID_ARGUMENT);
    // A second compile is refused, and its log line names the C function although the method is
    // called directly here.
    EXPECT_EQ(compilation->Compile(), QAVREN_INVALID_STATE);
    EXPECT_EQ(QavrenCompilation_setPreference(compilation.handle, 0), QAVREN_INVALID_STATE);
    EXPECT_EQ(QavrenCompilation_setPriority(compilation.handle, 90), QAVREN_INVALID_STATE);
    const uint8_t token[32] = {};
    EXPECT_EQ(QavrenCompilation_setCaching(compilation.handle, "/tmp", token),
              QAVREN_INVALID_STATE);
    // Unlike the three setters before it, this one still succeeds after the compile, and it adds
    // no line to the log.
    EXPECT_EQ(QavrenCompilation_setL1MemorySizeKb(compilation.handle, 128), QAVREN_SUCCESS);
    EXPECT_THAT(log.Lines(),
                ElementsAre("ERROR: Fail to get IOMap, isInput1, index: 5",
                            "ERROR: QavrenCompilation_finish called more than once",
                            "ERROR: QavrenCompilation_setPreference can't modify after "
                            "compilation finished",
                            "ERROR: QavrenCompilation_setPriority can't modify after "
                            "compilation finished",
                            "ERROR: QavrenCompilation_setCaching can't modify after "
                            "compilation finished"));
}

TEST(Compilation, TheQueriesUnderTheirCppNamesAreExported) {
    ScriptNpu({Kind::ElementWiseAddLayer, Kind::OutputLayer});
    AddModel model(2);
    const Compilation compilation(model);
    ASSERT_EQ(QavrenCompilation_finish(compilation.handle), QAVREN_SUCCESS);
    uint32_t dims[4] = {};
    // The flag after the handle chooses the side: false asks for output 0 here, and true for an
    // input in the size query below.
    ASSERT_EQ(QavrenCompilation_getInputOutputDimensions(compilation.handle, false, 0, dims),
              QAVREN_SUCCESS);
    EXPECT_THAT(dims, ElementsAre(2, 1, 1, 8));
    size_t size = 0;
    ASSERT_EQ(QavrenCompilation_getInputOutputSize(compilation.handle, true, 1, &size),
              QAVREN_SUCCESS);
    // Batch 2 doubles the operand: 2 x 8 floats of 4 bytes are 64 bytes.
    EXPECT_EQ(size, 64U);
    EXPECT_EQ(QavrenCompilation_getInputOutputSize(nullptr, true, 0, &size), QAVREN_NULL_ARGUMENT);
}

TEST(Compilation, AnObjectWithoutStridesAnswersItsOwnExtentsInFourDimensions) {
    ScriptNpu({Kind::ElementWiseAddLayer, Kind::OutputLayer});
    struct Case {
        std::vector<uint32_t> dims;
        std::vector<uint32_t> padded;
        uint64_t bytes;
    };
    // Ranks below four gain leading ones, so {2, 3} becomes {1, 1, 2, 3}. Rank five folds its two
    // leading extents into the batch, so {2, 1, 3, 1, 4} becomes {2 x 1, 3, 1, 4}. The bytes are
    // the product of the extents times 4, which for {2, 3, 4} is 24 x 4 = 96.
    const Case kCases[] = {
        {{2, 3}, {1, 1, 2, 3}, 24},
        {{5}, {1, 1, 1, 5}, 20},
        {{2, 3, 4}, {1, 2, 3, 4}, 96},
        {{2, 1, 3, 1, 4}, {2, 3, 1, 4}, 96},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::PrintToString(c.dims));
        AddOverShape model(c.dims);
        QavrenCompilation* handle = nullptr;
        ASSERT_EQ(QavrenCompilation_create(model.model, &handle), QAVREN_SUCCESS);
        // A failed ASSERT returns from the test at once, so the handle needs an owner to be freed
        // on that path too. Declared after the model, the owner also lets go of the handle first.
        const std::unique_ptr<QavrenCompilation, void (*)(QavrenCompilation*)> owner(
            handle, QavrenCompilation_free);
        ASSERT_EQ(QavrenCompilation_finish(handle), QAVREN_SUCCESS);
        for (const bool isInput : {true, false}) {
            uint32_t dims[4] = {};
            size_t size = 0;
            ASSERT_EQ(QavrenCompilation_getInputOutputDimensions(handle, isInput, 0, dims),
                      QAVREN_SUCCESS);
            EXPECT_THAT(dims, ElementsAreArray(c.padded));
            ASSERT_EQ(QavrenCompilation_getInputOutputSize(handle, isInput, 0, &size),
                      QAVREN_SUCCESS);
            EXPECT_EQ(size, c.bytes);
        }
    }
}

TEST(Compilation, TheDualCoreModeOfTheMultiCoreSwitchOutlivesTheCompile) {
    ScriptNpu({Kind::ElementWiseAddLayer, Kind::OutputLayer});
    AddModel model;
    // The variable has to be set before the compilation is created, as the mode is expected right
    // after the creation, ahead of any compile.
    const test::ScopedEnv multicore("TVXNN_KRIX_ENABLE_MULTI_CORE", "1");
    const Compilation compilation(model);
    ASSERT_EQ(compilation->GetEnvironment().GetDeviceOptions().GetMulticoreMode(),
              DeviceOptions::kDualCore);
    const Environment* created = &compilation->GetEnvironment();
    ASSERT_EQ(QavrenCompilation_finish(compilation.handle), QAVREN_SUCCESS);
    // A different address shows that the finish replaced the environment. The mode checked below
    // therefore belongs to the new one and did not merely survive in the old.
    EXPECT_NE(&compilation->GetEnvironment(), created);
    EXPECT_THAT(compilation->GetArgs(), Contains("--num-krix"));
    EXPECT_EQ(compilation->GetEnvironment().GetDeviceOptions().GetMulticoreMode(),
              DeviceOptions::kDualCore);
}

TEST(Compilation, TheDumpPathGetsTheCompiledNetworkAndAFailedDumpStillSucceeds) {
    ScriptNpu({Kind::ElementWiseAddLayer, Kind::OutputLayer});
    const test::ScratchDirectory directory;
    // The second path lies in a subdirectory that the test does not create, so the dump to it
    // fails while the finish is still expected to succeed.
    for (const std::string& path : {directory.PathOf("network"), directory.PathOf("no/network")}) {
        SCOPED_TRACE(path);
        const test::ScopedEnv dump("TVXNN_ADAPTER_DLA_DUMP_PATH", path);
        AddModel model;
        const Compilation compilation(model);
        const LogCapture log;
        EXPECT_EQ(QavrenCompilation_finish(compilation.handle), QAVREN_SUCCESS);
        std::stringstream stored;
        // Storing the network again into memory gives the bytes that the dumped file is compared
        // with. On the failing path it also shows that the compiled network is still there after
        // the dump went wrong.
        ASSERT_TRUE(compilation->GetEnvironment().StoreCompiledNetwork(stored));
        if (path.ends_with("no/network")) {
            EXPECT_THAT(log.Lines(),
                        Contains("ERROR: Failed to store compiled network to " + path));
        } else {
            EXPECT_EQ(directory.Read("network"), stored.str());
        }
    }
}

TEST(Compilation, AnUnsupportedLayerFailsTheCompileWithATargetReport) {
    // The addition is missing from the scripted set, so the model's one operation has nowhere to
    // run and the compile finds no plan.
    ScriptNpu({Kind::OutputLayer});
    AddModel model;
    const Compilation compilation(model);
    const LogCapture log;
    EXPECT_EQ(compilation->Compile(), QAVREN_COMPILE_FAILED);
    // A failed compile does not count as finished, so the state stays apart from that of a
    // compilation whose settings are frozen.
    EXPECT_FALSE(compilation->IsFinished());
    EXPECT_THAT(log.Lines(), Contains("ERROR: Compile error: NoExecPlan"));
    EXPECT_THAT(log.Lines(), Contains("ERROR: Target report:"));
}

TEST(Compilation, AnOptionThatDoesNotParseFailsTheCompile) {
    ScriptNpu({Kind::ElementWiseAddLayer, Kind::OutputLayer});
    AddModel model;
    const Compilation compilation(model);
    // The setter takes the string without parsing it. The bad value comes to light in the compile,
    // when the environment is re-created from the arguments, and so the failure is expected there
    // and not here.
    ASSERT_EQ(QavrenCompilation_setOptimizationString(compilation.handle, "--opt=fast"),
              QAVREN_SUCCESS);
    const LogCapture log;
    EXPECT_EQ(compilation->Compile(), QAVREN_COMPILE_FAILED);
    EXPECT_THAT(log.Lines(), Contains("ERROR: Fail to re-create environment"));
    // The answer has one flag per operation. With options that do not parse, the query still
    // answers for the single addition, and says that it is unsupported.
    EXPECT_THAT(compilation->GetSupportedOperations(), ElementsAre(false));
}

/// An unfinished model out = a + b over float32 tensors of the given extents, 0 for unknown.
QavrenModel* BuildAdditionOver(const std::vector<uint32_t>& dims) {
    QavrenModel* model = nullptr;
    QavrenModel_create(&model);
    const QavrenOperandType tensor = {QAVREN_TENSOR_FLOAT32, static_cast<uint32_t>(dims.size()),
                                      dims.data(), 0.0F, 0};
    const QavrenOperandType scalar = {QAVREN_INT32, 0, nullptr, 0.0F, 0};
    // The order fixes the indexes used below: 0 and 1 are the tensors added, 2 is the fused
    // activation and 3 is the result.
    for (const QavrenOperandType* type : {&tensor, &tensor, &scalar, &tensor}) {
        QavrenModel_addOperand(model, type);
    }
    const int32_t none = QAVREN_FUSED_NONE;
    QavrenModel_setOperandValue(model, 2, &none, sizeof(none));
    const uint32_t inputs[] = {0, 1, 2};
    const uint32_t outputs[] = {3};
    QavrenModel_addOperation(model, QAVREN_ADD, 3, inputs, 1, outputs);
    // The count of 2 takes just the tensors from the three indexes in the array; the activation
    // already has a constant value and is no input of the model.
    QavrenModel_identifyInputsAndOutputs(model, 2, inputs, 1, outputs);
    return model;
}

// Layouts are four-dimensional: a higher rank folds into the batch, which an unknown extent
// cannot, so such an input fails the compile with its cause rather than the process.
TEST(Compilation, AnInputOfRankFiveWithAnUnknownExtentFailsTheCompile) {
    ScriptNpu({Kind::ElementWiseAddLayer, Kind::OutputLayer});
    AddModel model(BuildAdditionOver({2, 0, 2, 2, 2}), true);
    const Compilation compilation(model);
    // The creation accepts the unknown extent; the refusal is expected from the finish below, with
    // its cause in the log.
    ASSERT_EQ(compilation.result, QAVREN_SUCCESS);
    const LogCapture log;
    EXPECT_EQ(QavrenCompilation_finish(compilation.handle), QAVREN_COMPILE_FAILED);
    EXPECT_THAT(log.Lines(), Contains(HasSubstr("has an unknown extent in a rank of 5, which has "
                                                "no 4-D layout")));
}

// A tensor of 2^62 bytes compiles, as no buffer is needed for that, but is never allocated:
// running it stops at the caller's buffers, with its cause.
TEST(Compilation, ATensorLargerThanAnyDeviceIsNeverAllocated) {
    ScriptNpu({Kind::ElementWiseAddLayer, Kind::OutputLayer});
    // Two extents of 2^30 give 2^60 floats, and 4 bytes each make 2^62 bytes, the
    // 4611686018427387904 of the log line below. That still fits a signed 64-bit size, where one
    // more doubling would not.
    AddModel model(BuildAdditionOver({1u << 30, 1, 1, 1u << 30}), true);
    const Compilation compilation(model);
    ASSERT_EQ(QavrenCompilation_finish(compilation.handle), QAVREN_SUCCESS);
    QavrenExecution* execution = nullptr;
    ASSERT_EQ(QavrenExecution_create(compilation.handle, &execution), QAVREN_SUCCESS);
    float data[8] = {};
    const LogCapture log;
    // The buffer holds 8 floats, 32 bytes, far fewer than needed. The refusal leaves the input
    // unbound, which is why the run after it fails with a line of its own.
    EXPECT_EQ(QavrenExecution_setInput(execution, 0, nullptr, data, sizeof(data)),
              QAVREN_INVALID_ARGUMENT);
    EXPECT_NE(QavrenExecution_compute(execution), QAVREN_SUCCESS);
    EXPECT_THAT(log.Lines(), ElementsAre("ERROR: Input #0 has 32 bytes, 4611686018427387904 are "
                                         "needed",
                                         "ERROR: Input #0 is not bound"));
    // The execution was created from the compilation, so it is freed here, before the
    // compilation's destructor runs at the end of the test.
    QavrenExecution_free(execution);
}

// The GPU target runs a network once while compiling it, with host copies of its inputs and
// outputs: those of more than the machine's memory are refused before they are attempted.
TEST(Compilation, TheGpuRefusesToStageMoreThanTheMachinesMemory) {
    // Each tensor has 16 x 2^30 floats, which is 64 GiB, so the two inputs and the output come to
    // 192 GiB. The test expects a refusal and so relies on the machine having less memory than
    // that.
    AddModel model(BuildAdditionOver({16, 1024, 1024, 1024}), true);
    const Compilation compilation(model, "tvx-gpu");
    ASSERT_EQ(compilation.result, QAVREN_SUCCESS);
    const LogCapture log;
    EXPECT_EQ(QavrenCompilation_finish(compilation.handle), QAVREN_COMPILE_FAILED);
    EXPECT_THAT(log.Lines(), Contains(HasSubstr("bytes of inputs and outputs, more than the")));
}

TEST(Compilation, SupportQueriesAnswerPerOperationAndRefuseAnUnfinishedModel) {
    ScriptNpu({Kind::ElementWiseAddLayer, Kind::OutputLayer});
    AddModel model;
    bool flags[1] = {false};
    EXPECT_EQ(QavrenModel_getSupportedOperations(model.model, flags, 1), QAVREN_SUCCESS);
    EXPECT_TRUE(flags[0]);

    // The same model now gets the opposite answer, as the query depends on what the target
    // supports at the time of the call and not on anything kept from the earlier query.
    ScriptNpu({Kind::OutputLayer});
    const Compilation compilation(model);
    // Preset to the opposite of the expected answer, so that a query that succeeds without writing
    // the flag would be noticed.
    flags[0] = true;
    const LogCapture log;
    EXPECT_EQ(QavrenModel_getSupportedOperationsForDevices(model.model, compilation.devices.data(),
                                                           1, flags),
              QAVREN_SUCCESS);
    EXPECT_FALSE(flags[0]);
    EXPECT_THAT(log.Lines(), Contains("ERROR: Target report:"));

    AddModel building(1, false);
    // Set to true again to show that a refused query leaves the caller's flags untouched, where an
    // unsupported operation would have turned this one false.
    flags[0] = true;
    EXPECT_EQ(QavrenModel_getSupportedOperations(building.model, flags, 1), QAVREN_INVALID_STATE);
    EXPECT_TRUE(flags[0]);
    QavrenCompilation* handle = nullptr;
    EXPECT_EQ(QavrenCompilation_create(building.model, &handle), QAVREN_INVALID_STATE);
    // The refused creation must leave no handle behind, so there is nothing for the test to free.
    EXPECT_EQ(handle, nullptr);
}

TEST(Compilation, SettersCheckTheirRanges) {
    AddModel model;
    const Compilation compilation(model);
    QavrenCompilation* const handle = compilation.handle;
    const PreparedModel& prepared = *compilation;
    // These are the values before any setter runs; the checks further down compare against them
    // and the accepted calls.
    EXPECT_EQ(prepared.GetData().mPreference, 1);
    EXPECT_EQ(prepared.GetData().mPriority, 100);
    EXPECT_EQ(prepared.GetData().mL1MemorySizeKb, 256U);

    const LogCapture log;
    EXPECT_EQ(QavrenCompilation_setPreference(handle, 4), QAVREN_INVALID_ARGUMENT);
    // The value -1 is accepted just as 3 is, while 4 was refused above, so the lower bound is not
    // 0.
    EXPECT_EQ(QavrenCompilation_setPreference(handle, -1), QAVREN_SUCCESS);
    EXPECT_EQ(QavrenCompilation_setPreference(handle, 3), QAVREN_SUCCESS);
    EXPECT_EQ(QavrenCompilation_setPriority(handle, 95), QAVREN_INVALID_ARGUMENT);
    EXPECT_EQ(QavrenCompilation_setPriority(handle, 110), QAVREN_SUCCESS);
    // One past the default of 256 is already refused.
    EXPECT_EQ(QavrenCompilation_setL1MemorySizeKb(handle, 257), QAVREN_INVALID_ARGUMENT);
    // The model's batch is 1, and the batch hint needs 2 or more; the batched model at the end of
    // the test is given the same hint and accepts it.
    EXPECT_EQ(QavrenCompilation_setOptimizationHint(handle, QAVREN_HINT_BATCH_PROCESSING),
              QAVREN_INVALID_ARGUMENT);
    // The fields hold the last accepted values, 3 and 110; the refused 95 did not get in the way
    // of the call after it.
    EXPECT_EQ(prepared.GetData().mPreference, 3);
    EXPECT_EQ(prepared.GetData().mPriority, 110);
    EXPECT_EQ(compilation->GetQoS().GetPriorityLevel(), 0);

    const uint8_t token[32] = {};
    EXPECT_EQ(QavrenCompilation_setCaching(handle, "/tmp/cache", token), QAVREN_SUCCESS);
    // The directory is stored with a slash added at its end.
    EXPECT_EQ(prepared.GetCacheDir(), "/tmp/cache/");
    EXPECT_THAT(log.Lines(), Contains("ERROR: QavrenCompilation_setPriority invalid priority 95"));

    AddModel batched(2);
    const Compilation batch(batched);
    EXPECT_EQ(QavrenCompilation_setOptimizationHint(batch.handle, QAVREN_HINT_BATCH_PROCESSING),
              QAVREN_SUCCESS);
}

TEST(Compilation, TheBatchHintNeedsAFirstInputWithABatchOfTwoOrMore) {
    struct Case {
        // An absent value stands for a model with no inputs, and an empty vector for an input that
        // has no extents. Both lack a batch to split, as do the unknown extent 0 and the batch of
        // 1.
        std::optional<std::vector<uint32_t>> firstInput;
        bool valid;
    };
    const Case kCases[] = {
        {std::nullopt, false},
        {std::vector<uint32_t>{}, false},
        {std::vector<uint32_t>{0, 4}, false},
        {std::vector<uint32_t>{1, 4}, false},
        {std::vector<uint32_t>{2, 4}, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::PrintToString(c.firstInput));
        adapter::Model model;
        if (c.firstInput) {
            model.mMain.operands.emplace_back().dimensions = *c.firstInput;
            model.mMain.inputIndexes.push_back(0);
        }
        // The prepared model is built directly over the adapter's model and is not compiled, so
        // the hint is judged by the operands alone.
        PreparedModel compilation(model, Environment::Create(false));
        const LogCapture log;
        EXPECT_EQ(compilation.ValidateOptimizationHint(QAVREN_HINT_BATCH_PROCESSING), c.valid);
        // The multi-core hint does not look at the inputs, so it is valid in every case, even
        // without an input.
        EXPECT_TRUE(compilation.ValidateOptimizationHint(QAVREN_HINT_MULTI_CORE));
        // The setter has to agree with the validation above: a hint that is not valid is refused
        // as an argument.
        EXPECT_EQ(compilation.SetOptimizationHint(QAVREN_HINT_BATCH_PROCESSING),
                  c.valid ? QAVREN_SUCCESS : QAVREN_INVALID_ARGUMENT);
    }
}

TEST(Compilation, AnOperandWhoseValueWasNeverGivenFailsTheFinishBeforeAnythingElse) {
    adapter::Model model;
    model.mMain.operands.emplace_back();
    // The first operand keeps its defaults and passes. This one states a length of 4 but has no
    // value, so it is the one that the error names, by its index 1.
    model.mMain.operands.emplace_back().length = 4;
    PreparedModel compilation(model, Environment::Create(false));
    const Environment* created = &compilation.GetEnvironment();
    const LogCapture log;
    EXPECT_EQ(compilation.Finish(), QAVREN_INVALID_ARGUMENT);
    EXPECT_THAT(log.Lines(), ElementsAre("ERROR: Operand index 1 does not have operand value"));
    // The unchanged address and the empty argument list show that the check comes first: a finish
    // that got further would have replaced the environment and filled in the arguments.
    EXPECT_EQ(&compilation.GetEnvironment(), created);
    EXPECT_TRUE(compilation.GetArgs().empty());
    EXPECT_FALSE(compilation.IsFinished());
}

TEST(Compilation, TheArgumentVectorFollowsTheSettings) {
    AddModel model;
    struct Case {
        uint32_t hint;
        uint32_t l1SizeKb;
        const char* words;
        std::vector<std::string> expected;
    };
    // An L1 size of 256 adds its option and 0 adds none. Free words are split at spaces, so "a b"
    // gives two arguments. The hint 7 has its three lowest bits set and adds the three pass words,
    // followed by a core count of 1.
    const Case kCases[] = {
        {0, 256, "", {"adapter", "--l1-size-kb", "256"}},
        {0, 0, "a b", {"adapter", "a", "b"}},
        {7, 0, "", {"adapter", "--gqo=BMP", "--gqo=NDF", "--gqo=SMP", "--num-krix", "1"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.words);
        // The batch of 2 lets the model accept a hint that includes batch processing, which a
        // batch of 1 would refuse.
        AddModel batched(2);
        const Compilation compilation(batched);
        compilation->SetL1MemorySizeKb(c.l1SizeKb);
        ASSERT_EQ(compilation->SetOptimizationHint(c.hint), QAVREN_SUCCESS);
        compilation->AddOptimizationHintString(c.words);
        // The arguments are built here without a compile, so no target has to be scripted.
        compilation->InitCommandLineArgs(false);
        EXPECT_THAT(compilation->GetArgs(), ElementsAreArray(c.expected));
    }
}

TEST(Compilation, EverySwitchAddsItsWordsInItsPlace) {
    const std::pair<const char*, const char*> kSwitches[] = {
        {"TVXNN_ADAPTER_SHOW_EXEC_PLAN", "1"},
        {"TVXNN_ENABLE_PROFILER", "1"},
        {"TVXNN_ADAPTER_ZOV_TCM_SIZE_KB", "128"},
        {"TVXNN_KRIX_ENABLE_MULTI_CORE", "1"},
        {"TVXNN_ADAPTER_KRIX_CORE_NUM", "2"},
        {"TVXNN_GPU_XELQ_CL_PROFILE", "1"},
        {"TVXNN_GPU_XELQ_CL_FINISH", "1"},
        {"TVXNN_GPU_XELQ_DUMP_DIR", "dumps"},
        {"TVXNN_GPU_ARMNN_CL_TUNING_MODE", "rapid"},
        {"TVXNN_GPU_ARMNN_CL_TUNER_FILE_PATH", "tuned"},
        {"TVXNN_ADAPTER_COMPILER_OPTIONS", "-O 2"},
    };
    // The variables must stay set until the arguments have been built; owning them in the vector
    // keeps them past the loop that creates them.
    std::vector<std::unique_ptr<test::ScopedEnv>> switches;
    for (const auto& [name, value] : kSwitches) {
        switches.push_back(std::make_unique<test::ScopedEnv>(name, value));
    }
    // The model stays open because the two suppressions are settings of the model, made here
    // before its finish. The remaining switches belong to the compilation.
    AddModel model(1, false);
    ASSERT_EQ(QavrenModel_suppressInputConversion(model.model, true), 0);
    ASSERT_EQ(QavrenModel_suppressOutputConversion(model.model, true), 0);
    ASSERT_EQ(QavrenModel_finish(model.model), 0);
    const Compilation compilation(model);
    ASSERT_EQ(QavrenCompilation_setOptimizationString(compilation.handle, "--a b"), 0);
    ASSERT_EQ(QavrenCompilation_setOptimizationHint(compilation.handle, QAVREN_HINT_FUSE_GRAPH), 0);
    ASSERT_EQ(QavrenCompilation_setTrimIOAlignment(compilation.handle, true), 0);
    ASSERT_EQ(QavrenCompilation_setSWDilatedConv(compilation.handle, true), 0);
    // With this flag the arguments are also logged, which the last check needs. The flags are
    // global, so the old value is kept and put back straight after the call, and later tests log
    // as before.
    const uint32_t oldFlags = std::exchange(adapter::debugFlags, adapter::kDebugCompile);
    const LogCapture log;
    compilation->InitCommandLineArgs(true);
    adapter::debugFlags = oldFlags;
    // The order is part of the check. The free words of the setter come right after the program
    // name, and those of the environment come last. The variables win over the defaults, with 128
    // in place of an L1 size of 256 and 2 cores in place of 1. A word asked for twice, such as
    // --show-exec-plan, is kept twice.
    const std::vector<std::string> expected = {"adapter",
                                               "--a",
                                               "b",
                                               "--relax-fp32",
                                               "--show-exec-plan",
                                               "--time-report",
                                               "--gen-debug-info",
                                               "--l1-size-kb",
                                               "128",
                                               "--gqo=NDF",
                                               "--gqo=SMP",
                                               "--num-krix",
                                               "2",
                                               "--suppress-input",
                                               "--suppress-output",
                                               "--trim-io-alignment",
                                               "--use-sw-dilated-conv",
                                               "--show-exec-plan",
                                               "--clprofile",
                                               "--clfinish",
                                               "--xelq-dir",
                                               "dumps",
                                               "--cltuning-mode",
                                               "rapid",
                                               "--cltuner-file",
                                               "tuned",
                                               "-O",
                                               "2"};
    EXPECT_THAT(compilation->GetArgs(), ElementsAreArray(expected));
    EXPECT_THAT(log.Lines(), Contains("INFO: Enabling --trim-io-alignment"));
    EXPECT_THAT(log.Lines(), Contains("INFO: Enabling --use-sw-dilated-conv"));
    EXPECT_THAT(log.Lines(), Contains("INFO:  Optimization arg: --cltuner-file"));
}

TEST(Compilation, DevicesChooseTheTargets) {
    const auto device = [](const char* name) { return adapter::Device{name, ""}; };
    struct Case {
        std::optional<std::vector<adapter::Device>> devices;
        TargetSet expected;
    };
    // Without a device list every target is taken. With one, each known name adds its target to
    // QVM, and an unknown name adds nothing, which leaves QVM alone.
    const Case kCases[] = {
        {std::nullopt, {TargetId::QVM, TargetId::GPU, TargetId::KRIX_2_1}},
        {std::vector{device("tvx-gpu")}, {TargetId::QVM, TargetId::GPU}},
        {std::vector{device("tvx-krix"), device("tvx-gpu")},
         {TargetId::QVM, TargetId::GPU, TargetId::KRIX_2_1}},
        {std::vector{device("other")}, {TargetId::QVM}},
    };
    for (const Case& c : kCases) {
        TargetSet targets;
        adapter::TargetManager(c.devices).GetDesiredTargets(targets, "");
        EXPECT_EQ(targets, c.expected);
    }
    const adapter::TargetManager gpu(std::vector{device("tvx-gpu")});
    // The manager was given the GPU's device, so a set with the accelerator in it does not pass,
    // while the GPU alone passes even without QVM.
    EXPECT_FALSE(gpu.ValidateDesiredTargets({TargetId::QVM, TargetId::KRIX_2_1}));
    EXPECT_TRUE(gpu.ValidateDesiredTargets({TargetId::GPU}));

    const LogCapture log;
    TargetSet overridden;
    // The property replaces the choice by devices altogether, so QVM is absent from the result.
    // The name krix1.7e selects the kind KRIX_2_1.
    adapter::TargetManager().GetDesiredTargets(overridden, "gpu,krix1.7e");
    EXPECT_EQ(overridden, (TargetSet{TargetId::GPU, TargetId::KRIX_2_1}));
    // After each accepted name the whole set so far is logged, which is why GPU appears twice:
    // once alone, and once with KRIX_2_1 behind it.
    EXPECT_THAT(log.Lines(), ElementsAre("INFO: Debug target property: gpu,krix1.7e",
                                         "INFO: Override target by debug property: ", "INFO: GPU",
                                         "INFO: Override target by debug property: ", "INFO: GPU",
                                         "INFO: KRIX_2_1"));
    TargetSet none;
    // Neither name yields a target here, and the set stays empty: an override does not fall back
    // to QVM or to the device's own target.
    adapter::TargetManager(std::vector{device("tvx-gpu")}).GetDesiredTargets(none, "vpu,NEON");
    EXPECT_TRUE(none.empty());
}

TEST(Compilation, ATargetTheOptionsRefuseIsLoggedAndLeftOut) {
    AddModel model;
    const Compilation compilation(model);
    const LogCapture log;
    // One refused target does not spoil the rest: the options keep QVM, and the loss of IMG shows
    // in the log alone.
    const compiler::CompilerOptions options =
        compilation->GetDefaultOptions({TargetId::QVM, TargetId::IMG});
    EXPECT_TRUE(options.HasTarget(TargetId::QVM));
    EXPECT_FALSE(options.HasTarget(TargetId::IMG));
    EXPECT_THAT(log.Lines(), Contains("ERROR: Fail to add target: IMG"));
}

TEST(Compilation, MessagesReachTheLogLineByLine) {
    const auto environment = Environment::Create(false);
    const compiler::CompilerOptions options;
    const compiler::CompilerOptimizer optimizer(options);
    const adapter::Compiler compiler(*environment, optimizer);
    // A newline separates lines and does not end one, so "one\ntwo\n" gives a third, empty line,
    // and an empty text gives a single empty line.
    for (const auto& [text, lines] :
         {std::pair<std::string, std::vector<std::string>>{"one\ntwo\n", {"one", "two", ""}},
          {"one\n\nthree", {"one", "", "three"}},
          {"", {""}}}) {
        std::stringstream stream(text);
        std::vector<std::string> pieces;
        compiler.DumpMessage(stream, [&](const std::string& line) {
            pieces.push_back(line);
            // The callback returns false for each line and still receives the lines after it, so
            // this answer does not stop the dump.
            return false;
        });
        EXPECT_EQ(pieces, lines);
    }
}

TEST(Compilation, TheQualityOfServiceBridgeFillsTheRuntimeRecordBeforeARun) {
    using Level = QoS::JobPriorityLevel;
    // Priorities 90, 100 and 110 become Low, Medium and High, and High alone sets the deadline to
    // 0. Preferences 1 and 3 set the boost to 100, even over the hint of 37. Preference 2 takes
    // the hint, 40, or 100 without one. Preferences 0 and -1 leave the boost at 55, even when a
    // hint of 40 is given.
    struct Case {
        int preference;
        int priority;
        std::optional<uint8_t> boostHint;
        Level level;
        uint8_t recordPreference;
        uint32_t powerPolicy;
        uint8_t boost;
        uint16_t deadline;
    };
    // The record starts with boost 55 and deadline 7, so that what stays is seen.
    const Case kCases[] = {
        {1, 100, 37, Level::Medium, 0, 2, 100, 7},
        {3, 90, std::nullopt, Level::Low, 2, 2, 100, 7},
        {0, 110, std::nullopt, Level::High, 1, 3, 55, 0},
        {2, 100, 40, Level::Medium, 1, 1, 40, 7},
        {2, 110, std::nullopt, Level::High, 1, 1, 100, 0},
        {-1, 90, 40, Level::Low, 0, 0, 55, 7},
    };
    AddModel model;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.preference);
        // A new compilation for each case keeps a boost hint from carrying over into the next
        // case, which may have none.
        const Compilation compilation(model);
        ASSERT_EQ(QavrenCompilation_setPreference(compilation.handle, c.preference),
                  QAVREN_SUCCESS);
        ASSERT_EQ(QavrenCompilation_setPriority(compilation.handle, c.priority), QAVREN_SUCCESS);
        adapter::QoS& bridge = compilation->GetQoS();
        if (c.boostHint) {
            bridge.SetBoostHint(*c.boostHint);
        }
        // This is the record that the bridge writes to, so the starting values have to be put in
        // before the notification and read back after it.
        QoSInfo& record = *compilation->GetQoSInfo();
        record.boostValue = 55;
        record.deadline = 7;
        // The settings reach the record with this call, which stands for the start of a run; no
        // network is compiled or run here.
        bridge.NotifyExecutionBegin(0);
        EXPECT_EQ(record.priority, c.level);
        EXPECT_EQ(static_cast<uint8_t>(record.preference), c.recordPreference);
        EXPECT_EQ(static_cast<uint32_t>(record.powerPolicy), c.powerPolicy);
        EXPECT_EQ(record.boostValue, c.boost);
        EXPECT_EQ(record.deadline, c.deadline);
    }
}

TEST(Compilation, TheTimingTableKeepsTheBestTimeAndStaysIdleWithoutConfiguration) {
    AddModel model;
    const Compilation compilation(model);
    adapter::HMP& table = compilation->GetHMP();
    EXPECT_FALSE(table.IsActive());
    table.UpdateTargetTime(TargetId::KRIX_2_1, 5.0);
    // The slower 7.0 does not replace the 5.0 before it, whereas the 3.0 further down does, as the
    // lowest time is kept for each target.
    table.UpdateTargetTime(TargetId::KRIX_2_1, 7.0);
    table.UpdateTargetTime(TargetId::GPU, 9.0);
    // Each of these calls appends the best times known at that moment without touching earlier
    // entries. The first adds 5.0 and 9.0, the second 3.0 and again 9.0, so the list ends with
    // four entries.
    table.UpdatetoTargetTimeList();
    table.UpdateTargetTime(TargetId::KRIX_2_1, 3.0);
    table.UpdatetoTargetTimeList();
    using Entry = std::pair<int, double>;
    // The entries are compared in no particular order, so the test does not depend on how the
    // table walks its targets.
    EXPECT_THAT(
        table.GetTargetTimeList(),
        ::testing::UnorderedElementsAre(Entry{TargetId::KRIX_2_1, 5.0}, Entry{TargetId::GPU, 9.0},
                                        Entry{TargetId::KRIX_2_1, 3.0}, Entry{TargetId::GPU, 9.0}));
    EXPECT_FALSE(table.HaveDesiredTarget(TargetId::QVM));
}

TEST(Compilation, EverySubgraphIsConvertedAfterTheSubgraphsItCalls) {
    // A call is expressed through an operand: its lifetime marks it as a subgraph, and its index
    // says which of the referenced subgraphs is called.
    const auto calling = [](std::vector<int32_t> callees) {
        adapter::Subgraph subgraph;
        for (const int32_t callee : callees) {
            adapter::OperandInfo& operand = subgraph.operands.emplace_back();
            operand.lifetime = adapter::QavrenOperandLifeTime::kSubgraph;
            operand.subgraphIndex = callee;
        }
        return subgraph;
    };
    struct Case {
        std::vector<std::vector<int32_t>> callees;
        std::vector<size_t> order;
    };
    // Subgraphs that call nothing come first, by index, and a caller follows once its callees are
    // done. In the last case 0 calls 1 and 1 calls 2, so 2 and 3 are converted first, then 1, then
    // 0.
    const Case kCases[] = {
        {{{}, {}}, {0, 1}},
        {{{2}, {}, {}}, {1, 2, 0}},
        {{{1}, {2}, {}, {}}, {2, 3, 1, 0}},
    };
    const auto environment = Environment::Create(false);
    const compiler::CompilerOptions options;
    const compiler::CompilerOptimizer optimizer(options);
    adapter::Compiler compiler(*environment, optimizer);
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::PrintToString(c.order));
        adapter::Model model;
        adapter::Compiler::ReferencedOperands referenced;
        for (const std::vector<int32_t>& callees : c.callees) {
            model.mReferenced.push_back(calling(callees));
            referenced.push_back(model.mReferenced.back().operands);
        }
        const qir::Context context;
        const auto module = qir::Module::Create(context);
        adapter::Compiler::GraphList graphs;
        ASSERT_TRUE(compiler.ConvertSubgraphToQIR(model, *module, referenced, false, graphs));
        std::vector<size_t> order;
        for (qir::Graph& graph : module->GetGraphs()) {
            // The list of graphs is ordered by subgraph index and the module by conversion, so the
            // position of a module's graph in that list tells which subgraph it came from.
            order.push_back(
                static_cast<size_t>(std::ranges::find(graphs, &graph) - graphs.begin()));
        }
        EXPECT_EQ(order, c.order);
    }
}

TEST(Compilation, SubgraphsThatReferToEachOtherOrToNothingDoNotConvert) {
    const auto calling = [](int32_t callee) {
        adapter::OperandInfo operand;
        operand.lifetime = adapter::QavrenOperandLifeTime::kSubgraph;
        operand.subgraphIndex = callee;
        return std::vector{operand};
    };
    // The model has no subgraphs at all, so the refusal has to come from the operand lists passed
    // beside it.
    const adapter::Model model;
    const qir::Context context;
    const auto environment = Environment::Create(false);
    const compiler::CompilerOptions options;
    const compiler::CompilerOptimizer optimizer(options);
    adapter::Compiler compiler(*environment, optimizer);
    // In the first case 0 calls 1 and 1 calls 0, so neither can go first. In the second, 0 calls
    // index 2, but the list has just the indexes 0 and 1.
    for (const auto& referenced : {adapter::Compiler::ReferencedOperands{calling(1), calling(0)},
                                   adapter::Compiler::ReferencedOperands{calling(2), {}}}) {
        const auto module = qir::Module::Create(context);
        adapter::Compiler::GraphList graphs;
        const LogCapture log;
        // The conversion has to give up and answer false; waiting for a callee that can never be
        // ready would not end.
        EXPECT_FALSE(compiler.ConvertSubgraphToQIR(model, *module, referenced, false, graphs));
    }
}

}  // namespace
}  // namespace qavren
