// Seeded random models through the C interface, held against the reference evaluator: every
// model is compiled at each optimisation level with parallel inference on and off, and run both
// directly and after a round trip through a stored compilation whose model, compilation and
// constants are freed first. A model that the support query refuses in part is counted and
// listed, not run; a failure of an accepted model is a failure.
//
// QAVREN_RANDOM_SEED picks the first seed (1 by default), QAVREN_RANDOM_COUNT the number of seeds
// of each precision; a failure names its seed, so that QAVREN_RANDOM_SEED=<seed>
// QAVREN_RANDOM_COUNT=1 runs it alone.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qavren/Qavren.h"
#include "tests/adapter/ModelBytes.h"
#include "tests/adapter/ModelHandle.h"
#include "tests/adapter/RandomModel.h"
#include "tests/support/ReferenceEvaluator.h"

namespace qavren::test {
namespace {

using testing::Array;

uint32_t FromEnvironment(const char* name, uint32_t fallback) {
    const char* const text = std::getenv(name);
    return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : fallback;
}

/// How far an output may lie from the reference, for each operation on its longest path and
/// relative to the output's largest magnitude (at least 1, so that values near zero get an
/// absolute bound).
///
/// Float32: the reference computes each step in double and rounds it to float, while the library
/// rounds inside the step too, sums in its own order and has its own exponential: a few float
/// roundings of the step's size, 2^-20 per step.
///
/// Float16, and float32 relaxed to float16: the library may round every operand, partial sum and
/// result of a step to half, whose rounding is 2^-11 of the value; with sums of up to a few
/// hundred products that is some 2^-7 of the step's size, per step.
double StepTolerance(Precision precision) {
    return precision == Precision::kFloat32 ? std::ldexp(1.0, -20) : std::ldexp(1.0, -7);
}

double ToleranceOf(Precision precision, uint32_t depth, const Array& expected) {
    double magnitude = 1.0;
    for (const double value : expected.values) {
        magnitude = std::max(magnitude, std::abs(value));
    }
    return StepTolerance(precision) * depth * magnitude;
}

struct Mode {
    uint32_t level;
    bool parallel;

    std::string Options() const {
        return "-O" + std::to_string(level) + (parallel ? " --parallel" : " --no-parallel");
    }
    std::string Name() const {
        return "level " + std::to_string(level) + ", parallel inference " +
               (parallel ? "on" : "off");
    }
};

std::vector<Mode> Modes() {
    std::vector<Mode> modes;
    for (uint32_t level = 0; level <= 3; ++level) {
        for (const bool parallel : {true, false}) {
            modes.push_back({level, parallel});
        }
    }
    return modes;
}

struct CompilationDeleter {
    void operator()(QavrenCompilation* compilation) const { QavrenCompilation_free(compilation); }
};
struct ModelDeleter {
    void operator()(QavrenModel* model) const { QavrenModel_free(model); }
};
using CompilationPointer = std::unique_ptr<QavrenCompilation, CompilationDeleter>;
using ModelPointer = std::unique_ptr<QavrenModel, ModelDeleter>;

/// Every device that the library lists.
std::vector<const QavrenDevice*> Devices() {
    uint32_t count = 0;
    Qavren_getDeviceCount(&count);
    std::vector<const QavrenDevice*> devices;
    for (uint32_t index = 0; index < count; ++index) {
        QavrenDevice* device = nullptr;
        Qavren_getDevice(index, &device);
        devices.push_back(device);
    }
    return devices;
}

/// The operations of the model that no device takes, by name and index; empty when all are.
std::string Refusals(const RandomModel& model, const ModelHandle& handle) {
    const std::vector<const QavrenDevice*> devices = Devices();
    const size_t operations = model.GetOperations().size();
    std::unique_ptr<bool[]> supported(new bool[operations]());
    const int result = QavrenModel_getSupportedOperationsForDevices(
        handle.Get(), devices.data(), static_cast<uint32_t>(devices.size()), supported.get());
    if (result != QAVREN_SUCCESS) {
        return "the support query failed with " + std::to_string(result);
    }
    std::string refused;
    for (size_t index = 0; index < operations; ++index) {
        if (!supported[index]) {
            refused += (refused.empty() ? "" : ", ") +
                       std::string(OperationName(model.GetOperations()[index].code)) + " (" +
                       std::to_string(index) + ")";
        }
    }
    return refused;
}

/// Runs the compilation on `inputs` and writes its outputs, shaped like `expected`.
::testing::AssertionResult Run(QavrenCompilation* compilation, const std::vector<Array>& inputs,
                               const std::vector<Array>& expected, std::vector<Array>& outputs) {
    QavrenExecution* execution = nullptr;
    if (const int result = QavrenExecution_create(compilation, &execution);
        result != QAVREN_SUCCESS) {
        return ::testing::AssertionFailure() << "QavrenExecution_create gave " << result;
    }
    std::vector<std::vector<uint8_t>> inputBytes;
    std::vector<std::vector<uint8_t>> outputBytes;
    int result = QAVREN_SUCCESS;
    for (size_t index = 0; index < inputs.size() && result == QAVREN_SUCCESS; ++index) {
        inputBytes.push_back(BytesOf(inputs[index]));
        result = QavrenExecution_setInput(execution, static_cast<int32_t>(index), nullptr,
                                          inputBytes.back().data(), inputBytes.back().size());
    }
    for (size_t index = 0; index < expected.size() && result == QAVREN_SUCCESS; ++index) {
        outputBytes.push_back(std::vector<uint8_t>(BytesOf(expected[index]).size(), 0xFF));
        result = QavrenExecution_setOutput(execution, static_cast<int32_t>(index), nullptr,
                                           outputBytes.back().data(), outputBytes.back().size());
    }
    if (result == QAVREN_SUCCESS) {
        result = QavrenExecution_compute(execution);
    }
    QavrenExecution_free(execution);
    if (result != QAVREN_SUCCESS) {
        return ::testing::AssertionFailure() << "binding or computing gave " << result;
    }
    outputs.clear();
    for (size_t index = 0; index < expected.size(); ++index) {
        outputs.push_back(ArrayOf(outputBytes[index], expected[index]));
    }
    return ::testing::AssertionSuccess();
}

/// Whether each output lies within its tolerance of the reference.
::testing::AssertionResult Matches(const RandomModel& model, const std::vector<Array>& actual,
                                   const std::vector<Array>& expected) {
    for (size_t index = 0; index < expected.size(); ++index) {
        const double tolerance =
            ToleranceOf(model.GetPrecision(), model.GetDepth(index), expected[index]);
        ::testing::AssertionResult near =
            testing::AreNear(actual[index], expected[index], tolerance);
        if (!near) {
            return ::testing::AssertionFailure()
                   << "output " << index << " (tolerance " << tolerance << "): " << near.message();
        }
    }
    return ::testing::AssertionSuccess();
}

/// A compilation of `model` for every device in `mode`, finished.
::testing::AssertionResult Compile(QavrenModel* model, const Mode& mode,
                                   CompilationPointer& compilation) {
    const std::vector<const QavrenDevice*> devices = Devices();
    QavrenCompilation* created = nullptr;
    int result = QavrenCompilation_createForDevices(
        model, devices.data(), static_cast<uint32_t>(devices.size()), &created);
    compilation.reset(created);
    if (result == QAVREN_SUCCESS) {
        result = QavrenCompilation_setOptimizationString(created, mode.Options().c_str());
    }
    if (result == QAVREN_SUCCESS) {
        result = QavrenCompilation_finish(created);
    }
    if (result != QAVREN_SUCCESS) {
        return ::testing::AssertionFailure()
               << "compiling with \"" << mode.Options() << "\" gave " << result;
    }
    return ::testing::AssertionSuccess();
}

/// Whether some operation of the model reaches no output. The support query answers for the
/// default level, which removes such operations; level 0 keeps them, so there a model whose dead
/// operation no device runs fails to compile, and rightly.
bool HasDeadOperation(const RandomModel& model) {
    std::vector<bool> live(model.GetOperands().size(), false);
    for (const uint32_t output : model.GetOutputs()) {
        live[output] = true;
    }
    const std::vector<RandomModel::Operation>& operations = model.GetOperations();
    bool dead = false;
    for (auto operation = operations.rbegin(); operation != operations.rend(); ++operation) {
        const bool reached = std::any_of(operation->outputs.begin(), operation->outputs.end(),
                                         [&](uint32_t output) { return live[output]; });
        dead = dead || !reached;
        for (const uint32_t input : operation->inputs) {
            live[input] = live[input] || reached;
        }
    }
    return dead;
}

/// The failures of one model in one mode, directly and through a stored compilation. A model
/// with a dead operation may be refused at level 0; `refusedAtLevel0` then says so.
std::vector<std::string> RunMode(const RandomModel& model, const Mode& mode,
                                 const std::vector<Array>& inputs,
                                 const std::vector<Array>& expected, bool& refusedAtLevel0) {
    std::vector<std::string> failures;
    const auto check = [&](const char* path, const ::testing::AssertionResult& result) {
        if (!result) {
            failures.push_back(mode.Name() + ", " + path + ": " + result.message());
        }
        return static_cast<bool>(result);
    };
    std::vector<Array> outputs;
    std::string blob;
    {
        const ModelHandle handle(model);
        CompilationPointer compilation;
        const ::testing::AssertionResult compiled = Compile(handle.Get(), mode, compilation);
        if (!compiled && mode.level == 0 && HasDeadOperation(model)) {
            refusedAtLevel0 = true;
            return failures;
        }
        if (!check("compiling", compiled)) {
            return failures;
        }
        // A compilation is stored before its first execution.
        size_t size = 0;
        if (QavrenCompilation_getCompiledNetworkSize(compilation.get(), &size) != QAVREN_SUCCESS) {
            check("storing", ::testing::AssertionFailure() << "no size of the compiled network");
            return failures;
        }
        blob.resize(size);
        if (QavrenCompilation_storeCompiledNetwork(compilation.get(), blob.data(), size) !=
            QAVREN_SUCCESS) {
            check("storing", ::testing::AssertionFailure() << "the compilation was not stored");
            return failures;
        }
        if (check("directly", Run(compilation.get(), inputs, expected, outputs))) {
            check("directly", Matches(model, outputs, expected));
        }
        // The compilation, the model and its constants go here.
    }
    QavrenModel* restoredModel = nullptr;
    QavrenCompilation* restoredCompilation = nullptr;
    const int restored = QavrenModel_restoreFromCompiledNetwork(
        &restoredModel, &restoredCompilation, blob.data(), blob.size());
    const ModelPointer restoredModelOwner(restoredModel);
    const CompilationPointer restoredOwner(restoredCompilation);
    blob.clear();
    blob.shrink_to_fit();
    if (restored != QAVREN_SUCCESS) {
        check("restoring", ::testing::AssertionFailure() << "restoring gave " << restored);
        return failures;
    }
    if (check("restored", Run(restoredCompilation, inputs, expected, outputs))) {
        check("restored", Matches(model, outputs, expected));
    }
    return failures;
}

class RandomModelTest : public ::testing::TestWithParam<Precision> {};

TEST_P(RandomModelTest, GivesTheReferenceValuesInEveryMode) {
    const Precision precision = GetParam();
    const uint32_t first = FromEnvironment("QAVREN_RANDOM_SEED", 1);
    const uint32_t count = FromEnvironment("QAVREN_RANDOM_COUNT", 30);
    const std::vector<Mode> modes = Modes();
    uint32_t accepted = 0;
    uint32_t lowestLevelRefusals = 0;
    std::map<uint32_t, std::string> refused;
    for (uint32_t seed = first; seed < first + count; ++seed) {
        const RandomModel model(seed, precision);
        const std::vector<Array> inputs = testing::RandomInputs(model.GetGraph(), seed);
        std::vector<Array> expected;
        try {
            expected = testing::Evaluate(model.GetGraph(), inputs);
        } catch (const testing::EvaluationError& error) {
            ADD_FAILURE() << "seed " << seed
                          << ": the reference refuses the model: " << error.what() << '\n'
                          << model.ToString();
            continue;
        }
        {
            const ModelHandle handle(model);
            ASSERT_EQ(handle.GetResult(), QAVREN_SUCCESS) << "seed " << seed << '\n'
                                                          << model.ToString();
            const std::string refusals = Refusals(model, handle);
            if (!refusals.empty()) {
                refused[seed] = refusals;
                continue;
            }
        }
        ++accepted;
        std::vector<std::string> failures;
        bool refusedAtLevel0 = false;
        for (const Mode& mode : modes) {
            for (std::string& failure : RunMode(model, mode, inputs, expected, refusedAtLevel0)) {
                failures.push_back(std::move(failure));
            }
        }
        lowestLevelRefusals += refusedAtLevel0 ? 1 : 0;
        if (!failures.empty()) {
            std::ostringstream message;
            message << "seed " << seed << ", " << PrecisionName(precision) << ":\n";
            for (const std::string& failure : failures) {
                message << "  " << failure << '\n';
            }
            ADD_FAILURE() << message.str() << model.ToString();
        }
    }
    std::cout << PrecisionName(precision) << ": seeds " << first << " to " << first + count - 1
              << ", " << accepted << " run in " << modes.size() << " modes (" << lowestLevelRefusals
              << " with a dead operation refused at level 0), " << refused.size() << " refused\n";
    for (const auto& [seed, refusals] : refused) {
        std::cout << "  seed " << seed << " refused: " << refusals << '\n';
    }
}

INSTANTIATE_TEST_SUITE_P(Precisions, RandomModelTest,
                         ::testing::Values(Precision::kFloat32, Precision::kRelaxed,
                                           Precision::kFloat16),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Precision::kFloat32:
                                     return std::string("Float32");
                                 case Precision::kRelaxed:
                                     return std::string("Relaxed");
                                 case Precision::kFloat16:
                                     return std::string("Float16");
                             }
                             return std::string();
                         });

}  // namespace
}  // namespace qavren::test
