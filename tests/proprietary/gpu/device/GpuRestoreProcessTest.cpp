// A GPU network stored through the C interface by one process and restored by another that
// cannot open the adapter library, held against the reference evaluator; and damaged copies of
// the stored network, which that process must refuse or run without harm.

#include <gmock/gmock.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/support/ProgramCommand.h"
#include "tests/support/ReferenceEvaluator.h"
#include "tests/support/ScratchDirectory.h"

namespace qavren::test {
namespace {

namespace fs = std::filesystem;
using qir::DataType;
using qir::Shape;
using ::testing::HasSubstr;

constexpr DataType kF32 = DataType::Float32;

std::string BytesOf(const testing::Array& array) {
    std::string bytes;
    for (const double value : array.values) {
        const auto element = static_cast<float>(value);
        bytes.append(reinterpret_cast<const char*>(&element), sizeof(element));
    }
    return bytes;
}

testing::Array ArrayOf(const Shape& shape, const std::string& bytes) {
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return testing::MakeArray(shape, values);
}

/// The standard output of a command, with its exit status.
std::string Output(const std::string& command, int& status) {
    std::string output;
    FILE* const pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        status = -1;
        return output;
    }
    char chunk[256];
    for (size_t read = 0; (read = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0;) {
        output.append(chunk, read);
    }
    status = pclose(pipe);
    return output;
}

/// The network of the store-and-restore program, built again here for the reference evaluator
/// from the same constants: conv -> add -> add(constant) -> pool -> softmax, with the pool's
/// result an output that the softmax also reads.
class RestoreProcessTest : public ::testing::Test {
protected:
    RestoreProcessTest() {
        const testing::Array filter = testing::RandomArray(Shape(kF32, {3, 3, 3, 2}), 1);
        const testing::Array bias = testing::RandomArray(Shape(kF32, {3}), 2);
        const testing::Array addend = testing::RandomArray(Shape(kF32, {3}), 3);
        directory.Write("constants.bin", BytesOf(filter) + BytesOf(bias) + BytesOf(addend));

        qir::Graph& graph = *module->CreateGraph();
        qir::LayerBuilder builder(graph);
        qir::Tensor* x = graph.CreateInput(kX, 0, true);
        qir::Tensor* y = graph.CreateInput(kY, 1, true);
        const auto constant = [&](const Shape& shape, const testing::Array& array) {
            return testing::ConstantFromArray(context, shape, array);
        };
        qir::Tensor* conv =
            builder
                .CreateConv2D(kY, x, constant(Shape(kF32, {3, 3, 3, 2}), filter),
                              constant(Shape(kF32, {3}), bias), {1, 1}, {1, 1, 1, 1}, {1, 1})
                ->GetResult(0);
        qir::Tensor* shifted = builder.CreateElementWiseAdd(kY, conv, y)->GetResult(0);
        qir::Tensor* biased =
            builder.CreateElementWiseAdd(kY, shifted, constant(Shape(kF32, {3}), addend))
                ->GetResult(0);
        qir::Tensor* pooled =
            builder.CreateAvgPool2D(kPooled, biased, {2, 2}, {2, 2}, {0, 0, 0, 0})->GetResult(0);
        qir::Tensor* rows = builder.CreateReshape(kRows, pooled)->GetResult(0);
        builder.SetOutput(pooled, 0, true);
        builder.SetOutput(builder.CreateSoftMax(kRows, rows, 1.0F, 1)->GetResult(0), 1, true);
    }

    /// The program run from the copy of the library tree without the adapter library.
    std::string CopyWithoutAdapterLibrary() const {
        const fs::path tree = fs::path(directory.Path()) / "tree";
        const fs::path standIns = fs::path(QAVREN_STAND_IN_DIR);
        fs::create_directories(tree / "bin");
        fs::create_directories(tree / "lib" / standIns.filename());
        fs::copy_file(QAVREN_GPU_NETWORK, tree / "bin" / "gpu_network");
        fs::permissions(tree / "bin" / "gpu_network", fs::perms::owner_all);
        fs::copy_file(QAVREN_LIBRARY, tree / "lib" / QAVREN_LIBRARY_SONAME);
        for (const fs::directory_entry& entry : fs::directory_iterator(standIns)) {
            if (entry.path().filename() != "libarmnn.so") {
                fs::copy_file(entry.path(),
                              tree / "lib" / standIns.filename() / entry.path().filename());
            }
        }
        return (tree / "bin" / "gpu_network").string();
    }

    const Shape kX{kF32, {1, 4, 4, 2}};
    const Shape kY{kF32, {1, 4, 4, 3}};
    const Shape kPooled{kF32, {1, 2, 2, 3}};
    const Shape kRows{kF32, {4, 3}};
    ScratchDirectory directory;
    const qir::Context context;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> module = qir::Module::Create(context);
};

TEST_F(RestoreProcessTest, AProcessWithoutTheAdapterLibraryRunsARestoredNetwork) {
    const std::string store = ProgramCommand(QAVREN_GPU_NETWORK, "store " + directory.Path());
    ASSERT_EQ(std::system(store.c_str()), 0);

    std::vector<std::vector<testing::Array>> expected;
    for (uint32_t run = 0; run < 2; ++run) {
        const std::vector<testing::Array> inputs = {testing::RandomArray(kX, 10 + run),
                                                    testing::RandomArray(kY, 20 + run)};
        for (size_t input = 0; input < inputs.size(); ++input) {
            directory.Write("in" + std::to_string(run) + "_" + std::to_string(input),
                            BytesOf(inputs[input]));
        }
        expected.push_back(testing::Evaluate(*module, inputs));
    }
    int status = 0;
    const std::string output = Output(
        ProgramCommand(CopyWithoutAdapterLibrary(), "run " + directory.Path() + " 2"), status);
    EXPECT_THAT(output, HasSubstr("adapter library: absent"));
    ASSERT_EQ(status, 0);

    for (uint32_t run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const std::string prefix = "out" + std::to_string(run) + "_";
        testing::ExpectNear({ArrayOf(kPooled, directory.Read(prefix + "0")),
                             ArrayOf(kRows, directory.Read(prefix + "1"))},
                            expected[run], 1e-5);
    }
}

TEST_F(RestoreProcessTest, DamagedCopiesAreRefusedOrRunWithoutHarm) {
    const std::string store = ProgramCommand(QAVREN_GPU_NETWORK, "store " + directory.Path());
    ASSERT_EQ(std::system(store.c_str()), 0);

    int status = 0;
    const std::string output =
        Output(ProgramCommand(CopyWithoutAdapterLibrary(), "damage " + directory.Path() + " 2>" +
                                                               directory.PathOf("damage.log")),
               status);
    EXPECT_THAT(output, HasSubstr("adapter library: absent"));
    // Under the sanitizers a read or write out of bounds ends the process with a failure.
    EXPECT_EQ(status, 0) << directory.Read("damage.log");
    EXPECT_THAT(output, HasSubstr("truncated copies that ran: 0\n"));
    // The program got through every flipped copy; one that flips a model value or a constant of
    // the program still runs.
    EXPECT_THAT(output, HasSubstr("flipped copies that ran: "));
}

}  // namespace
}  // namespace qavren::test
