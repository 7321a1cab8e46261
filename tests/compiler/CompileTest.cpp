/*
 * Compiles whole modules through CompilerBase and checks the error code, the report text, the
 * callback count and the network left in the environment. The base fixture builds a model whose
 * layers are split between two scripted targets, so a compile has to cut it into steps and join
 * them again. Derived fixtures add a pass over the assembled network, or relax float32 to float16.
 * The model has to be in the module before Compile is called, and the failing cases check that no
 * network was installed.
 */
#include <gmock/gmock.h>

#include <sstream>

#include "qavren/compiler/CompilerBase.h"
#include "qavren/dla/Validate.h"
#include "qavren/qir/pass/ModuleInfoPass.h"
#include "tests/compiler/CompileFixture.h"
#include "tests/support/LogCapture.h"

namespace qavren::test {
namespace {

using compiler::Error;
using Kind = qir::Layer::Kind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

/// A runs additions, B reshapes: the model ((x + y) reshaped) + x is cut into three steps.
class CompileTest : public ::testing::Test, public CompileFixture {
protected:
    // Neither target supports the other's layer kind, so a change between addition and reshape
    // forces a new step. Both accept OutputLayer, so a step can end on either of them.
    explicit CompileTest(std::vector<std::string> args = {})
        : CompileFixture({.supported = {Kind::ElementWiseAddLayer, Kind::OutputLayer}},
                         {.supported = {Kind::ReshapeLayer, Kind::OutputLayer}, .pauses = true},
                         std::move(args)) {}

    /// The model over the element type; returns the last addition.
    qir::Layer* BuildModel(qir::DataType type = qir::DataType::Float32) {
        // Both shapes hold kElements values, 1 * 1 * 1 * 8 and 1 * 1 * 2 * 4, as a reshape must
        // keep the element count.
        const qir::Shape flat(type, {1, 1, 1, kElements});
        const qir::Shape folded(type, {1, 1, 2, kElements / 2});
        qir::LayerBuilder builder(graph);
        qir::Input* const x = graph.CreateInput(flat, 0, true);
        qir::Input* const y = graph.CreateInput(flat, 1, true);
        qir::Tensor* const sum = builder.CreateElementWiseAdd(flat, x, y)->GetResult(0);
        qir::Tensor* const reshaped = builder.CreateReshape(folded, sum)->GetResult(0);
        // The last addition needs both operands in the folded shape, so x is reshaped too; this
        // reshape goes to B together with the one of the sum.
        qir::Tensor* const x2 = builder.CreateReshape(folded, x)->GetResult(0);
        qir::Layer* const last = builder.CreateElementWiseAdd(folded, reshaped, x2);
        builder.SetOutput(last->GetResult(0), 0, true);
        return last;
    }

    // x enters twice, in the sum and in the last addition, so an element is 2x + y. At k = 0 that
    // is 2 * 1 + 2 = 4, at k = 4 it is 2 * 2 + 3 = 7.
    static std::vector<float> Expected() {
        std::vector<float> values;
        for (uint32_t k = 0; k < kElements; ++k) {
            values.push_back(2 * InputValues(0)[k] + InputValues(1)[k]);
        }
        return values;
    }

    // Can be initialized from the module because CompileFixture, a base class, is fully
    // constructed before the members of this class.
    qir::Graph& graph = *module->CreateGraph();
    std::ostringstream report;
    int callbacks = 0;
    // The callback only counts its calls, which tells a compile that reached it from one that was
    // refused earlier.
    compiler::CompilerBase compiler{*environment, optimizer,
                                    [this](const qir::PassResultKeeper&) { ++callbacks; }};
};

TEST_F(CompileTest, AModuleCompilesOverSeveralTargetsIntoANetworkThatRuns) {
    BuildModel();

    ASSERT_EQ(compiler.Compile(*module, report), Error::Success);

    EXPECT_EQ(callbacks, 1);
    const dla::CompiledNetwork& network = *environment->GetCompiledNetwork();
    EXPECT_TRUE(dla::Validate(network));
    std::vector<compiler::TargetId::Kind> kinds;
    for (const auto& result : network.GetEntryGraph().GetCompiledResults()) {
        kinds.push_back(result->GetTargetKind());
    }
    // The additions cannot share a step, because the second one needs the reshape that runs on B
    // in between.
    EXPECT_THAT(kinds, ElementsAre(kTargetA, kTargetB, kTargetA));
    EXPECT_EQ(report.str(), "");

    // Running the network shows that the links between the steps carry the right values, which the
    // structural checks above cannot.
    EXPECT_THAT(RunInference(2, 1), ElementsAre(Expected()));
}

TEST_F(CompileTest, ShowExecPlanWritesThePlanThenTheTargetOrder) {
    // Set after the optimizer and the compiler were built over options, so the test relies on the
    // option being read during Compile.
    options.showExecPlan = true;
    BuildModel();

    ASSERT_EQ(compiler.Compile(*module, report), Error::Success);

    std::ostringstream order;
    environment->GetCompiledNetwork()->GetEntryGraph().DumpTargetOrder(order);
    EXPECT_THAT(report.str(), StartsWith("===Graph[0] has 3 Execution Step(s)===\n"));
    // The order is dumped from the installed graph, so this fixes its place, right after the
    // plan's closing line and a blank line, and not its wording.
    EXPECT_THAT(report.str(), HasSubstr("===End of Graph[0]===\n\n" + order.str()));
}

TEST_F(CompileTest, ALayerThatNoTargetRunsLeavesNoPlanAndNothingInstalled) {
    qir::Layer* const last = BuildModel();
    qir::LayerBuilder builder(graph);
    // Tanh is in neither script's list. The first output could still be computed, but one layer
    // without a target fails the whole plan.
    qir::Tensor* const tanh =
        builder.CreateTanh(last->GetResult(0)->GetShape(), last->GetResult(0))->GetResult(0);
    builder.SetOutput(tanh, 1, true);
    options.showExecPlan = true;

    EXPECT_EQ(compiler.Compile(*module, report), Error::NoExecPlan);

    EXPECT_EQ(report.str(), "");
    EXPECT_FALSE(environment->HasCompiledNetwork());
}

TEST_F(CompileTest, AModuleThatDoesNotVerifyIsRefusedBeforeTheCallback) {
    qir::LayerBuilder builder(graph);
    qir::Input* const x = graph.CreateInput(Floats(), 0, true);
    // Adding two tensors of 8 elements cannot give 9, so verification rejects this result shape.
    const qir::Shape wrong(qir::DataType::Float32, {1, 1, 1, kElements + 1});
    builder.SetOutput(builder.CreateElementWiseAdd(wrong, x, x)->GetResult(0), 0, true);
    LogCapture log;

    EXPECT_EQ(compiler.Compile(*module, report), Error::InvalidModule);

    EXPECT_EQ(callbacks, 0);
    EXPECT_FALSE(environment->HasCompiledNetwork());
}

/// A pass over the assembled network that counts the graphs it sees, then accepts or refuses the
/// network as a pass that bridges layouts does.
class NetworkCheckPass : public compiler::CompiledNetworkPass {
public:
    // The counter is held by reference and written in Run, so it must outlive the pass.
    NetworkCheckPass(uint64_t passId, bool accepts, size_t& graphsSeen)
        : compiler::CompiledNetworkPass(passId), mAccepts(accepts), mGraphsSeen(graphsSeen) {}

    bool Run(dla::CompiledNetwork& network) override {
        // Stored before the verdict is returned, so the count can be read after a refusal as well.
        mGraphsSeen = network.GetGraphs().size();
        return mAccepts;
    }
    std::string GetPassName() const override { return "NetworkCheckPass"; }

private:
    bool mAccepts;
    size_t& mGraphsSeen;
};

class NetworkPassesTest : public CompileTest, public ::testing::WithParamInterface<bool> {
protected:
    size_t graphsSeen = 0;
    // A second compiler over the same environment and optimizer, whose last argument builds the
    // pipeline of network passes. graphsSeen is declared before it, so the reference handed to the
    // pass is to a living member whenever the lambda is called.
    compiler::CompilerBase checked{
        *environment, optimizer, {}, {}, [this](const compiler::CompilerOptions&, Executor&) {
            compiler::CompiledNetworkPipeline pipeline("Checks", false);
            pipeline.AddPass(
                compiler::CompiledNetworkPass::Create<NetworkCheckPass>(GetParam(), graphsSeen));
            return pipeline;
        }};
};

TEST_P(NetworkPassesTest, TheNetworkIsInstalledOnlyWhenItsPassesAcceptIt) {
    const bool accepts = GetParam();
    BuildModel();
    LogCapture log;

    const Error error = checked.Compile(*module, report);

    // The entry graph is the one graph of the network; seeing it in both cases shows that the pass
    // ran on the assembled network before the verdict counted.
    EXPECT_EQ(graphsSeen, 1U);
    EXPECT_EQ(error, accepts ? Error::Success : Error::CreateAdapterGraphs);
    EXPECT_EQ(environment->HasCompiledNetwork(), accepts);
    // Matches turns the matcher into a predicate, so one check covers both parameters: the line
    // must be present on refusal and absent on acceptance.
    EXPECT_EQ(
        ::testing::Matches(::testing::Contains("ERROR: Fail to run NetworkCheckPass"))(log.Lines()),
        !accepts);
}

INSTANTIATE_TEST_SUITE_P(AcceptedOrRefused, NetworkPassesTest, ::testing::Bool());

class RelaxedCompileTest : public CompileTest {
protected:
    // The option travels through the fixture's arguments instead of being set on options; the
    // first test asserts that it arrived.
    RelaxedCompileTest() : CompileTest({"--relax-fp32"}) { compiler::Initialize(); }

    /// The data type and raw data type of every model input's object, in input order.
    std::vector<std::pair<qir::DataType, qir::DataType>> InputTypes() const {
        const dla::CompiledGraph& compiled = environment->GetCompiledNetwork()->GetEntryGraph();
        std::vector<std::pair<qir::DataType, qir::DataType>> types;
        // A record names a compiled result and an object id that is valid in that result's memory
        // map, so the result has to be found first. Only the first reader of a slot is looked at,
        // though an input can have several.
        for (const auto& slot : compiled.GetIOMap().GetInputMap().mData) {
            const dla::IOTensorInfo& record = slot.front();
            const auto& result = *compiled.GetCompiledResults()[record.mCompiledResultIdx];
            const dla::MemoryObject* const object = result.GetMemoryMap().QueryObject(record.mId);
            types.emplace_back(object->objDataType, object->objRawDataType);
        }
        return types;
    }

    /// The target of the result that reads each model input, in input order.
    std::vector<compiler::TargetId::Kind> InputReaders() const {
        const dla::CompiledGraph& compiled = environment->GetCompiledNetwork()->GetEntryGraph();
        std::vector<compiler::TargetId::Kind> kinds;
        for (const auto& slot : compiled.GetIOMap().GetInputMap().mData) {
            const auto& result = *compiled.GetCompiledResults()[slot.front().mCompiledResultIdx];
            kinds.push_back(result.GetTargetKind());
        }
        return kinds;
    }
};

TEST_F(RelaxedCompileTest, RelaxedFloat32InputsEnterThroughAdaptersThatTakeFloat32) {
    ASSERT_TRUE(options.relaxFp32);
    BuildModel();

    ASSERT_EQ(compiler.Compile(*module, report), Error::Success);

    // The relaxed steps hold their inputs in float16; adapters of the bridging target take the
    // caller's float32 and cast it.
    const auto plain = std::make_pair(qir::DataType(qir::DataType::Float32),
                                      qir::DataType(qir::DataType::Float32));
    EXPECT_THAT(InputTypes(), ElementsAre(plain, plain));
    // A and B run the steps of the model itself, so QVM as the first reader shows that an adapter
    // stands in front of them.
    EXPECT_THAT(InputReaders(), ElementsAre(compiler::TargetId::QVM, compiler::TargetId::QVM));
}

TEST_F(RelaxedCompileTest, AModelWithFloat16InputsIsNotRelaxedAndNotRewritten) {
    BuildModel(qir::DataType::Float16);

    ASSERT_EQ(compiler.Compile(*module, report), Error::Success);

    // Relaxation is still switched on here; only the model's type differs. Both halves of a pair
    // must be Float16, so neither the type the object is held in nor its raw type was changed.
    const auto plain = std::make_pair(qir::DataType(qir::DataType::Float16),
                                      qir::DataType(qir::DataType::Float16));
    EXPECT_THAT(InputTypes(), ElementsAre(plain, plain));
}

}  // namespace
}  // namespace qavren::test
