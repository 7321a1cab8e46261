/*
 * Checks how targets are registered, listed, given shared memos and chosen for graph bridging. The
 * registry and one bridging table belong to the process, so what a test registers there outlasts
 * it, while options, lists and memos are made per test. Kinds are registered first, then added to
 * the options, and a TargetList made from the options or from explicit kinds creates the targets
 * through their factories.
 */
#include "qavren/compiler/TargetRegistry.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <sstream>

#include "qavren/compiler/GraphBridgingTarget.h"
#include "qavren/compiler/GraphsCoordinator.h"
#include "qavren/compiler/TargetMemos.h"
#include "tests/compiler/ScriptedTarget.h"
#include "tests/support/LogCapture.h"

namespace qavren::test {
namespace {

using compiler::CompilerOptions;
using compiler::TargetId;
using compiler::TargetList;
using compiler::TargetRegistry;
using ::testing::ElementsAre;

// Keeps the list's order, which the tests compare as well as the contents.
std::vector<TargetId::Kind> Kinds(const TargetList& list) {
    std::vector<TargetId::Kind> kinds;
    for (const TargetId id : list.GetTargetIds()) {
        kinds.push_back(id.GetKind());
    }
    return kinds;
}

class TargetRegistryTest : public ::testing::Test {
protected:
    // Runs before each fixture test, since options accept registered kinds only.
    TargetRegistryTest() {
        ScriptTarget(kTargetA, {});
        ScriptTarget(kTargetB, {});
    }

    CompilerOptions options;
};

TEST_F(TargetRegistryTest, AListHoldsQVMFirstAndEachKindOnce) {
    // Options without targets still give a list with QVM in it.
    EXPECT_THAT(Kinds(TargetList(options)), ElementsAre(TargetId::QVM));

    ASSERT_TRUE(options.AddTarget(kTargetB));
    // Added second, yet it comes out first; the other two keep the order in which they were added.
    ASSERT_TRUE(options.AddTarget(TargetId::QVM));
    ASSERT_TRUE(options.AddTarget(kTargetA));
    const TargetList list(options);
    EXPECT_THAT(Kinds(list), ElementsAre(TargetId::QVM, kTargetB, kTargetA));
    EXPECT_EQ(list.GetTarget(kTargetA).id, kTargetA);
    EXPECT_EQ(list.GetTarget("VPU"), &list.GetTarget(kTargetB));
    // Names have to match in full: a prefix of VPU finds nothing.
    EXPECT_EQ(list.GetTarget("VP"), nullptr);

    // The list of one step holds its kinds alone.
    EXPECT_THAT(Kinds(TargetList({kTargetA, kTargetA}, options)), ElementsAre(kTargetA));
}

/// Keeps the memo of the compile it is made for.
class MemoTarget : public ScriptedTarget {
public:
    using ScriptedTarget::ScriptedTarget;

    // Called when the list is made with a TargetMemos. Get() hands out one object per type and
    // compile, so targets of separate lists can meet on it.
    void ShareMemos(compiler::TargetMemos& memos) override { memo = memos.Get<std::string>(); }

    std::shared_ptr<std::string> memo;
};

TEST_F(TargetRegistryTest, TheTargetsOfACompileShareItsMemosAndNoOthers) {
    // Replace() and not Register(), because a kind that is already registered keeps its first
    // factory.
    TargetRegistry::Get().Replace(kTargetA, [](TargetId::Kind kind, const CompilerOptions& made) {
        return std::make_unique<MemoTarget>(kind, made, TargetScript{});
    });
    ASSERT_TRUE(options.AddTarget(kTargetA));
    const auto memoOf = [](const TargetList& list) {
        // The cast holds because the replaced factory makes a MemoTarget for this kind, so lists
        // must be made after the replacement.
        return static_cast<const MemoTarget&>(list.GetTarget(kTargetA)).memo;
    };
    compiler::TargetMemos compile;
    compiler::TargetMemos other;

    const TargetList planning(options, compile);
    ASSERT_NE(memoOf(planning), nullptr);
    // The two lists hold different target objects; what they share is the memo of the compile.
    EXPECT_EQ(memoOf(TargetList({kTargetA}, options, compile)), memoOf(planning));
    EXPECT_NE(memoOf(TargetList({kTargetA}, options, other)), memoOf(planning));
    // A list made without memos leaves the pointer null.
    EXPECT_EQ(memoOf(TargetList({kTargetA}, options)), nullptr);
}

TEST_F(TargetRegistryTest, OptionsRefuseUnregisteredAndDuplicateTargets) {
    LogCapture log;
    // Relies on IMG not being registered yet; a later test registers it for the rest of the
    // process.
    EXPECT_FALSE(options.AddTarget(TargetId::IMG));
    EXPECT_TRUE(options.AddTarget(kTargetA));
    EXPECT_FALSE(options.AddTarget(kTargetA));

    EXPECT_THAT(log.Lines(),
                ElementsAre("ERROR: unregistered target: IMG", "ERROR: duplicate target: NEON"));
    // Refused additions leave the list as it was.
    EXPECT_THAT(options.targets, ElementsAre(kTargetA));
}

TEST_F(TargetRegistryTest, AKindKeepsItsFirstFactoryAndANameItsFirstKind) {
    TargetRegistry& registry = TargetRegistry::Get();
    // Static because the factories that write to it stay in the registry after this test returns.
    static int made = 0;
    // Gives a factory that leaves its marker in made, so the test can tell which of several
    // registrations ran.
    const auto make = [](int marker) {
        return [marker](TargetId::Kind kind, const CompilerOptions& options) {
            made = marker;
            return std::make_unique<ScriptedTarget>(kind, options, TargetScript{});
        };
    };
    registry.Register(TargetId::IMG, make(1), "img");
    // The second factory for IMG is ignored, but its name is still added and leads to IMG.
    registry.Register(TargetId::IMG, make(2), "img-again");
    registry.Register(TargetId::KRIX_2_1, make(3), "krix1.7e");
    registry.Register(TargetId::EDMA_2_0, make(4), "edma");
    // The name already belongs to IMG and is not passed on to KRIX_2_0.
    registry.Register(TargetId::KRIX_2_0, make(5), "img");

    const std::unique_ptr<compiler::Target> img = registry.Lookup(TargetId::IMG, options);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(registry.FindByName("img-again"), TargetId(TargetId::IMG));
    EXPECT_EQ(registry.FindByName("img"), TargetId(TargetId::IMG));
    // An unregistered kind gives null and does not abort.
    EXPECT_EQ(registry.Lookup(TargetId::ZOVSYS_2_0, options), nullptr);

    // The GPU registers itself when the library loads.
    std::ostringstream out;
    registry.PrintOptions(out);
    // edma is missing from the list although it was registered with a name.
    EXPECT_EQ(out.str(), "Available targets:\n - gpu\n - img\n - img-again\n - krix1.7e\n");
}

TEST_F(TargetRegistryTest, ATargetWithoutATableGivesTheEmptyTableOfItsKind) {
    const auto target = TargetRegistry::Get().Lookup(kTargetA, options);
    const compiler::TargetCapability capability = target->GetTargetCapability();
    EXPECT_STREQ(capability.name, "Empty Table");
    EXPECT_EQ(capability.target, kTargetA);
    EXPECT_EQ(capability.opTable, nullptr);
}

TEST_F(TargetRegistryTest, ABridgingTargetIsChosenByPriorityAmongTheOptionsTargets) {
    EXPECT_EQ(compiler::GraphsCoordinator::GetCoordinatorKind(options), TargetId::QVM);
    // An explicit choice wins although the target is not among the options' targets.
    options.graphBridgingTarget = kTargetB;
    EXPECT_EQ(compiler::GraphsCoordinator::GetCoordinatorKind(options), kTargetB);
    options.graphBridgingTarget.reset();

    // A table of its own: the process-wide one serves every other test of the process.
    compiler::GraphBridgingTarget bridging;
    bridging.Register(kTargetA, 5);
    bridging.Register(kTargetB, 9);
    ASSERT_TRUE(options.AddTarget(kTargetA));
    // The other target has the higher priority, 9 against 5, but the options do not hold it yet.
    // Once they do, it wins.
    EXPECT_EQ(bridging.Get(options), kTargetA);
    ASSERT_TRUE(options.AddTarget(kTargetB));
    EXPECT_EQ(bridging.Get(options), kTargetB);
    // The process-wide table knows QVM alone, so targets of the options do not bridge.
    EXPECT_EQ(options.GetGraphBridgingTarget(), TargetId::QVM);

    options.graphBridging = false;
    // The coordinator reports the lack of a bridging target as UnknownTarget, whereas asking the
    // bridging table in such a case is fatal.
    EXPECT_EQ(compiler::GraphsCoordinator::GetCoordinatorKind(options), TargetId::UnknownTarget);
}

TEST_F(TargetRegistryTest, QVMBridgesWhenTheOptionsHoldItEvenWithBridgingOff) {
    // QVM registers once; bridging targets of other tests may stand beside it.
    using Entry = compiler::GraphBridgingTarget::Entry;
    const auto& entries = compiler::GraphBridgingTarget::GetInstance().GetEntries();
    ASSERT_EQ(std::ranges::count(entries, TargetId::QVM, &Entry::kind), 1);
    // Looked up by kind, because the position in the table depends on who else registered.
    EXPECT_EQ(std::ranges::find(entries, TargetId::QVM, &Entry::kind)->priority, 0);

    options.graphBridging = false;
    ASSERT_TRUE(options.AddTarget(TargetId::QVM));
    EXPECT_EQ(options.GetGraphBridgingTarget(), TargetId::QVM);
}

TEST(TargetRegistryDeathTest, NoBridgingTargetWithBridgingOffIsFatal) {
    CompilerOptions options;
    options.graphBridging = false;
    EXPECT_DEATH(compiler::GraphBridgingTarget::GetInstance().Get(options),
                 "No bridging device is enabled in CompilerOptions");
}

TEST(TargetRegistryDeathTest, AFactoryThatMakesNoTargetIsFatal) {
    // Registered outside the death check, so the entry stays in this process. The factory itself
    // first runs when the list is built in the child.
    TargetRegistry::Get().Register(
        TargetId::KVPU, [](TargetId::Kind, const CompilerOptions&) { return nullptr; }, "");
    CompilerOptions options;
    EXPECT_DEATH(TargetList({TargetId::KVPU}, options), "Fail to create target: KVPU");
}

}  // namespace
}  // namespace qavren::test
