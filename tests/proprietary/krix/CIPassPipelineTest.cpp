/*
 * Checks which passes a pipeline holds for a target and its options, in what order they run, and
 * how building or running one can fail. Recording passes stand in for the real ones: each factory
 * is registered under its slot, PassBuilder assembles the pipeline, and each pass that runs
 * appends its name to a global list that the tests compare. The globals are shared by all tests,
 * so the fixture resets them before each one. The last test uses the library's own registry
 * instead and checks its names and pipeline sizes.
 */
#include "qavren/proprietary/krix/codegen/CIPassPipeline.h"

#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/qir/Context.h"
#include "qavren/runtime/DeviceOptions.h"
#include "qavren/runtime/HostDeviceMemoryManager.h"
#include "tests/support/LogCapture.h"

namespace qavren::krix::V1_X::ci {
namespace {

/// The passes that ran, by name, and the one that fails, if any.
std::vector<std::string> gRan;
std::string gFailing;

template <size_t kSlot>
class RecordingPass : public CIPass {
public:
    using CIPass::CIPass;

    // The name is recorded before the result is decided, so a pass told to fail is still the last
    // entry of gRan.
    bool Run(CommandInfoList& /*list*/) override {
        gRan.push_back(GetPassName());
        return GetPassName() != gFailing;
    }

    std::string GetPassName() const override {
        return std::string(GetCIPassName(static_cast<CIPassSlot>(kSlot)));
    }
};

// One instantiation per slot gives each place a plain function pointer, with the slot number
// carried in the type rather than in the arguments.
template <size_t kSlot>
std::unique_ptr<CIPass> MakeRecording(const CIPassArguments& /*arguments*/) {
    return CIPass::Create<RecordingPass<kSlot>>();
}

template <size_t... kSlots>
void RegisterAll(CIPassRegistry& registry, std::index_sequence<kSlots...>) {
    (registry.Register(static_cast<CIPassSlot>(kSlots), MakeRecording<kSlots>), ...);
}

class CIPassPipelineTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, but the globals outlive it; without the
    // clearing, names from an earlier test would be counted here.
    CIPassPipelineTest() {
        gRan.clear();
        gFailing.clear();
        RegisterAll(registry, std::make_index_sequence<kCIPassSlotCount>());
    }

    /// Runs the pipeline of the kind over an empty list; the names of the passes that ran.
    std::vector<std::string> Run(compiler::TargetId::Kind kind, bool succeeds = true) {
        test::LogCapture capture;
        const CIPassArguments arguments{kind, manager, context, options, nullptr};
        CIPipeline pipeline = PassBuilder(arguments, registry).Build();
        EXPECT_EQ(pipeline.GetName(), "KRIX CI Pass");
        CommandInfoList list(kind);
        EXPECT_EQ(pipeline.Run(list).first, succeeds);
        return gRan;
    }

    CIPassRegistry registry;
    // The memory manager is initialised from these options, so they must stay declared before it.
    const DeviceOptions deviceOptions{nullptr};
    HostDeviceMemoryManager manager{deviceOptions};
    qir::Context context;
    compiler::CompilerOptions options;
};

TEST_F(CIPassPipelineTest, RunsThePassesInTheirPlacesWhereTheirGatesOpen) {
    const std::vector<std::string> ran = Run(compiler::TargetId::KRIX_2_1);
    ASSERT_EQ(ran.size(), 20u);
    EXPECT_EQ(ran.front(), "EnlargeConvICPass");
    EXPECT_EQ(ran[10], "TilingPass");
    EXPECT_EQ(ran[15], "FilterRepackingPass");
    EXPECT_EQ(ran.back(), "FixupCommandPass");

    // Run returns a copy of everything recorded so far; without this clearing the second call
    // would report 20 + 22 = 42 names.
    gRan.clear();
    options.genDebugInfo = true;
    const std::vector<std::string> withDebugInfo = Run(compiler::TargetId::KRIX_1_7);
    ASSERT_EQ(withDebugInfo.size(), 22u);
    // KRIX_1_7 runs one more pass here, at the index where KRIX_2_1 had FilterRepackingPass; with
    // the debug pass at the end that makes 20 + 1 + 1 = 22.
    EXPECT_EQ(withDebugInfo[15], "FixupFullyConnectedCTilePass");
    EXPECT_EQ(withDebugInfo.back(), "GenerateDebugInfoPass");
}

TEST_F(CIPassPipelineTest, StopsAtTheFirstPassThatFails) {
    gFailing = "CommandFusionPass";
    const std::vector<std::string> ran = Run(compiler::TargetId::KRIX_1_5, false);
    // CommandFusionPass is the twelfth pass to run, and the failing pass counts itself.
    EXPECT_EQ(ran.size(), 12u);
    EXPECT_EQ(ran.back(), "CommandFusionPass");
}

TEST_F(CIPassPipelineTest, RefusesToBuildWithAPlaceWithoutAPass) {
    CIPassRegistry partial;
    // The template argument must match the enumerator: slot 10 is TilingPass.
    partial.Register(CIPassSlot::TilingPass, MakeRecording<10>);
    const CIPassArguments arguments{compiler::TargetId::KRIX_2_1, manager, context, options,
                                    nullptr};

    EXPECT_DEATH(PassBuilder(arguments, partial).Build(),
                 "no pass for the place of EnlargeConvICPass");
    // EXPECT_DEATH runs its statement in a child process, so `partial` still holds its single
    // registration here and the repeated slot is what ends the process.
    EXPECT_DEATH(partial.Register(CIPassSlot::TilingPass, MakeRecording<10>),
                 "two passes for the place of TilingPass");
}

TEST_F(CIPassPipelineTest, TheLibraryHasAPassOfItsNameForEveryPlace) {
    const CIPassArguments arguments{compiler::TargetId::KRIX_1_5, manager, context, options,
                                    nullptr};
    for (size_t index = 0; index < kCIPassSlotCount; ++index) {
        const auto slot = static_cast<CIPassSlot>(index);
        const CIPassFactory factory = CIPassRegistry::Get().Find(slot);
        ASSERT_NE(factory, nullptr) << GetCIPassName(slot);
        EXPECT_EQ(factory(arguments)->GetPassName(), GetCIPassName(slot));
    }

    const struct {
        compiler::TargetId::Kind kind;
        bool debugInfo;
        size_t passes;
    } kCases[] = {
        {compiler::TargetId::KRIX_2_1, false, 20},
        {compiler::TargetId::KRIX_2_0, true, 21},
        {compiler::TargetId::KRIX_1_7, false, 21},
        {compiler::TargetId::KRIX_1_5, true, 22},
    };
    // The expected sizes are 20, plus one for the older targets KRIX_1_7 and KRIX_1_5, plus one
    // for debug information: KRIX_1_5 with it gives 22.
    for (const auto& c : kCases) {
        options.genDebugInfo = c.debugInfo;
        const CIPassArguments step{c.kind, manager, context, options, nullptr};
        EXPECT_EQ(PassBuilder(step).Build().size(), c.passes) << int(c.kind);
    }
}

}  // namespace
}  // namespace qavren::krix::V1_X::ci
