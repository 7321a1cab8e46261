// Clones of an environment: the network loaded again from the reference's file, and static
// buffers taken over from the reference where the memory manager can share them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qavren/runtime/Environment.h"
#include "tests/runtime/TestNetwork.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScratchDirectory.h"

namespace qavren::test {
namespace {

using ::testing::Contains;
using Values = TestNetwork::Values;

/// The constant on the sharing kind, then a step of an ordinary kind.
TestNetwork SharingChain() {
    // Tensor 100 is input 0 plus the constant and tensor 101 is tensor 100 plus input 1, so a
    // change to the constant reaches both outputs.
    TestNetwork description(2);
    description.AddStep(
        {TestDevice::kKindSharing, Instruction::kAdd, 1, TestNetwork::kConstant, 100});
    description.AddStep({TestDevice::kKindA, Instruction::kAdd, 100, 2, 101});
    description.AddOutput(100);
    description.AddOutput(101);
    return description;
}

/// Stores the network in a file of the directory and answers its path.
std::string Stored(TestNetwork& description, const ScratchDirectory& directory) {
    // Registered before the first environment prepares its devices. Both tests call this helper
    // before they load anything, so they rely on this registration too.
    TestDevice::Register();
    auto environment = Environment::Create(false);
    EXPECT_TRUE(environment->SetCompiledNetwork(description.Build()));
    EXPECT_TRUE(environment->NotifyExecutionStart());
    const std::string path = directory.PathOf("network.dla");
    EXPECT_TRUE(environment->StoreCompiledNetwork(path));
    return path;
}

// Binds the inputs and outputs, runs one inference and returns the output values. The bound inputs
// are local, which is enough because Inference runs before the function returns. The checks are
// EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
std::vector<Values> Outputs(Environment& environment, const TestNetwork& description) {
    Executor& executor = environment.GetExecutor();
    std::vector<Values> inputs;
    for (uint32_t i = 0; i < description.GetInputCount(); ++i) {
        inputs.push_back(description.Input(i));
        EXPECT_TRUE(
            executor.SetInferenceInput(i, inputs[i].data(), TestNetwork::kBytes, nullptr, 0));
    }
    std::vector<Values> outputs(description.GetOutputCount(), Values(TestNetwork::kElements));
    for (size_t i = 0; i < outputs.size(); ++i) {
        EXPECT_TRUE(
            executor.SetInferenceOutput(i, outputs[i].data(), TestNetwork::kBytes, nullptr, 0));
    }
    EXPECT_TRUE(environment.Inference({}));
    return outputs;
}

// The cast is unchecked, so the kind must be one whose device keeps a TestMemoryManager.
TestMemoryManager& ManagerOf(Environment& environment, compiler::TargetId::Kind kind) {
    return static_cast<TestMemoryManager&>(environment.GetExecutor().GetDeviceMemoryManager(kind));
}

TEST(CloneTest, AClonesStaticBuffersAreTheReferencesAndAreNotWrittenAgain) {
    TestNetwork description = SharingChain();
    const ScratchDirectory directory;
    const std::string path = Stored(description, directory);
    auto reference = Environment::Create(false);
    ASSERT_TRUE(reference->LoadCompiledNetwork(path));

    // As a device that converts its constants at preparation would: the reference's constant
    // is no longer the stored one.
    TestMemoryManager& referenceManager = ManagerOf(*reference, TestDevice::kKindSharing);
    ASSERT_EQ(referenceManager.GetStatics().size(), 1u);
    auto* constant =
        static_cast<float*>(referenceManager.GetHostPtr(referenceManager.GetStatics()[0]));
    // The change is made in memory after the load, so the file still has the old constant. A clone
    // that took its constant from the file would give outputs 100 lower than expected.
    for (uint32_t k = 0; k < TestNetwork::kElements; ++k) {
        constant[k] += 100;
    }
    std::vector<Values> expected = description.Expected();
    // Each output contains the constant once, so its values rise by 100, say from 1.5 to 101.5.
    // The comparison below is exact, so the test values have to add up without rounding
    // differences.
    for (Values& output : expected) {
        for (float& value : output) {
            value += 100;
        }
    }

    // The clone is declared after the reference and is therefore destroyed before it, which
    // matters because its constant lies in the reference's buffer.
    std::unique_ptr<Environment> clone = reference->Clone();
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->GetReference(), reference.get());
    TestMemoryManager& cloneManager = ManagerOf(*clone, TestDevice::kKindSharing);
    ASSERT_EQ(cloneManager.GetStatics().size(), 1u);
    EXPECT_EQ(cloneManager.GetHostPtr(cloneManager.GetStatics()[0]), constant);
    // The zero is meaningful beside the reference's count: the same kind does ask when its static
    // buffer is not taken over from another environment.
    EXPECT_EQ(cloneManager.GetReadyQuestions(), 0);
    EXPECT_GT(referenceManager.GetReadyQuestions(), 0);
    // A manager that cannot share gives the clone buffers of its own.
    EXPECT_GT(ManagerOf(*clone, TestDevice::kKindA).GetReadyQuestions(), 0);

    // The clone runs first, so the reference's run after it also shows that the clone left the
    // shared constant as it was.
    EXPECT_EQ(Outputs(*clone, description), expected);
    EXPECT_EQ(Outputs(*reference, description), expected);
}

TEST(CloneTest, OnlyAnEnvironmentThatLoadedItsNetworkFromAFileCanBeCloned) {
    TestNetwork description = SharingChain();
    const ScratchDirectory directory;
    const std::string path = Stored(description, directory);
    // The same network as bytes. The environment that wrote them is gone at the end of the block,
    // so the memory case depends on the string alone.
    std::ostringstream bytes;
    {
        auto loaded = Environment::Create(false);
        ASSERT_TRUE(loaded->LoadCompiledNetwork(path));
        ASSERT_TRUE(loaded->StoreCompiledNetwork(bytes));
    }
    const std::string stored = bytes.str();

    // One way of being refused as a reference. fromFile is read just where load is set.
    struct Case {
        const char* name;
        bool interpreter;
        bool load;
        bool fromFile;
        const char* message;
    };
    // The interpreter case loads from the file, so a missing path cannot be the reason for its
    // refusal, and the memory case is no interpreter. Each message is thus tied to one condition.
    const Case kCases[] = {
        {"not started", false, false, false,
         "ERROR: The reference Environment is not execution ready"},
        {"interpreter", true, true, true,
         "ERROR: The reference Environment cannot be an interpreter"},
        {"from memory", false, true, false, "ERROR: File path is empty"},
    };
    for (const Case& test : kCases) {
        SCOPED_TRACE(test.name);
        auto environment = Environment::Create(test.interpreter);
        if (test.load) {
            ASSERT_TRUE(test.fromFile
                            ? environment->LoadCompiledNetwork(path)
                            : environment->LoadCompiledNetwork(stored.data(), stored.size()));
        }
        // The capture starts after the loading, so the expected message has to come from Clone.
        const LogCapture log;
        EXPECT_EQ(environment->Clone(), nullptr);
        EXPECT_THAT(log.Lines(), Contains(test.message));
    }
}

}  // namespace
}  // namespace qavren::test
