// Networks with QVM steps, compiled by the compiler with the scripted test targets around them
// and run by the runtime, held against the reference evaluator.

#include <gmock/gmock.h>

#include <cmath>
#include <cstring>
#include <sstream>

#include "qavren/compiler/CompilerBase.h"
#include "qavren/runtime/Executor.h"
#include "tests/compiler/CompileFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopGraphs.h"
#include "tests/support/ReferenceEvaluator.h"

namespace qavren::test {
namespace {

using Kind = qir::Layer::Kind;
using qir::DataType;
using qir::Shape;

// One Boolean element, the shape of the If's condition and of each of the four flags that the
// shifting loop carries.
const Shape kFlag(DataType::Boolean, {1});

// A test builds its graph in `entry` and then calls Run, which compiles at its first call and
// reuses the network afterwards, so the graph must be complete by then. Tests that need other
// buffers or shapes than Run provides drive the compiler and the executor themselves.
class QVMNetworkTest : public ::testing::Test, public CompileFixture {
protected:
    // The scripted target takes additions and outputs only. The If, While and Identity layers of
    // these tests are not in its list, which leaves them to the virtual machine.
    QVMNetworkTest()
        : CompileFixture({.supported = {Kind::ElementWiseAddLayer, Kind::OutputLayer}}, {}) {}

    /// The bytes of the inputs in the types of the entry graph's inputs.
    static std::vector<std::vector<uint8_t>> Bytes(const std::vector<testing::Array>& arrays) {
        std::vector<std::vector<uint8_t>> bytes;
        for (const testing::Array& array : arrays) {
            std::vector<uint8_t>& out = bytes.emplace_back();
            for (const double value : array.values) {
                if (array.dataType.GetKind() == DataType::Float32) {
                    const auto f = static_cast<float>(value);
                    out.insert(out.end(), reinterpret_cast<const uint8_t*>(&f),
                               reinterpret_cast<const uint8_t*>(&f) + 4);
                } else {
                    // Whatever is not Float32 takes one byte, which suits the Boolean flags: a
                    // flag of 2.0 arrives as byte 2 and is not reduced to 1.
                    out.push_back(static_cast<uint8_t>(value));
                }
            }
        }
        return bytes;
    }

    /// Compiles the module, runs it once for the inputs and gives the Float32 outputs; empty
    /// when it fails, with the status word in `status`.
    std::vector<testing::Array> Run(const std::vector<testing::Array>& inputs,
                                    uint32_t loopTimeout = 0) {
        // Later calls find the network in the environment and skip this block, so a test can run
        // one compiled network several times.
        if (environment->GetCompiledNetwork() == nullptr) {
            std::ostringstream report;
            compiler::CompilerBase compiler(*environment, optimizer);
            // The ASSERT macros return without a value and cannot stand in a function that returns
            // one, so a failure here is recorded and the run goes on.
            EXPECT_EQ(compiler.Compile(*module, report), compiler::Error::Success);
            EXPECT_TRUE(environment->NotifyExecutionStart());
        }
        Executor& executor = environment->GetExecutor();
        // The executor gets raw pointers into these blocks, so they stay alive until after the
        // inference.
        const std::vector<std::vector<uint8_t>> bytes = Bytes(inputs);
        // Position i is the input's index, so callers list the arrays in the order of the indices
        // given to CreateInput.
        for (uint32_t i = 0; i < bytes.size(); ++i) {
            EXPECT_TRUE(
                executor.SetInferenceInput(i, bytes[i].data(), bytes[i].size(), nullptr, 0));
        }
        const ArrayRef<qir::OutputLayer*> outputs = entry.GetOutputs();
        std::vector<std::vector<float>> values;
        for (const qir::OutputLayer* output : outputs) {
            // Each buffer has one float per element of the output's shape, which therefore has to
            // be fully known when the graph is built.
            values.emplace_back(output->GetOperand(0)->GetShape().GetDimensions().GetSize());
        }
        for (uint32_t i = 0; i < values.size(); ++i) {
            EXPECT_TRUE(
                executor.SetInferenceOutput(i, values[i].data(), values[i].size() * 4, nullptr, 0));
        }
        // Cleared for each run, so that a status word left by an earlier timeout cannot be taken
        // for this run's.
        status = 0;
        if (!environment->Inference({.loopTimeout = loopTimeout, .status = &status})) {
            return {};
        }
        std::vector<testing::Array> arrays;
        for (uint32_t i = 0; i < values.size(); ++i) {
            arrays.push_back(testing::MakeArray(outputs[i]->GetOperand(0)->GetShape(), values[i]));
        }
        return arrays;
    }

    // Initialised before the body of any derived constructor or test runs, hence created ahead of
    // the branch, condition and body graphs that those add to the module.
    qir::Graph& entry = *module->CreateGraph();
    int32_t status = 0;
};

// One branch is an addition, which the scripted target takes, and the other a plain copy, so both
// kinds of step are run beneath the If.
TEST_F(QVMNetworkTest, AnIfRunsTheGraphItsConditionSelects) {
    qir::Graph& doubled = *module->CreateGraph();
    qir::Graph& copied = *module->CreateGraph();
    {
        qir::LayerBuilder builder(doubled);
        qir::Input* const x = doubled.CreateInput(Floats(), 0, true);
        // Adding x to itself doubles it, which is exact in floating point and lets the test
        // compare with a tolerance of zero.
        builder.SetOutput(builder.CreateElementWiseAdd(Floats(), x, x)->GetResult(0), 0, true);
    }
    {
        qir::LayerBuilder builder(copied);
        qir::Input* const x = copied.CreateInput(Floats(), 0, true);
        builder.SetOutput(builder.Create<qir::IdentityLayer>(Floats(), x)->GetResult(0), 0, true);
    }
    qir::LayerBuilder builder(entry);
    qir::Input* const condition = entry.CreateInput(kFlag, 0, true);
    qir::Input* const x = entry.CreateInput(Floats(), 1, true);
    // The condition is operand 0 and only selects the graph. The operands after it feed the
    // branches, so x, the If's operand 1, is input 0 of `doubled` and of `copied`.
    qir::Layer* const branch = builder.CreateIf({Floats()}, {condition, x}, &doubled, &copied);
    builder.SetOutput(branch->GetResult(0), 0, true);

    // Compiling takes the module apart into steps: the expected values come first.
    std::vector<std::vector<testing::Array>> inputs;
    std::vector<std::vector<testing::Array>> expected;
    // Both runs take the same x from seed 7, so only the flag can make their results differ. The
    // true flag is 2.0 to cover a nonzero byte other than 1.
    for (const double flag : {2.0, 0.0}) {
        inputs.push_back({testing::MakeArray(kFlag, std::vector<double>{flag}),
                          testing::RandomArray(Floats(), 7)});
        expected.push_back(testing::Evaluate(*module, inputs.back()));
    }
    // The first pass compiles the network and the second reuses it with the other flag, so the
    // branch has to be chosen at run time.
    for (size_t run = 0; run < inputs.size(); ++run) {
        SCOPED_TRACE(run);
        testing::ExpectNear(Run(inputs[run]), expected[run], 0.0);
    }
}

/// The shifting loop over (f0, f1, f2, f3, x, y) run on the virtual machine.
class QVMWhileTest : public QVMNetworkTest {
protected:
    QVMWhileTest() {
        const ShiftingLoop graphs = BuildShiftingLoop(*module, Floats());
        qir::LayerBuilder builder(entry);
        std::vector<qir::Input*> in = ShiftingLoopInputs(entry, Floats());
        // Six operands stand against five results: the flags and x have a result each, while y,
        // the last operand, has none.
        qir::Layer* const loop = builder.CreateWhile(
            {kFlag, kFlag, kFlag, kFlag, Floats()}, std::vector<qir::Tensor*>(in.begin(), in.end()),
            graphs.condition, graphs.body);
        // Results 0 to 3 are the flags, so result 4 is the value that started as x.
        builder.SetOutput(loop->GetResult(4), 0, true);
    }

    /// Flags that make the loop run `turns` times, up to 3; f3 keeps the loop going for ever.
    std::vector<testing::Array> LoopInputs(uint32_t turns, bool endless = false) const {
        std::vector<testing::Array> inputs;
        // The first `turns` flags are set: two turns give 1, 1, 0, 0. Four would set f3 as well
        // and the loop would not end, hence the limit of 3.
        for (uint32_t i = 0; i < 4; ++i) {
            inputs.push_back(
                testing::MakeArray(kFlag, std::vector<double>{(i < turns || endless) ? 1.0 : 0.0}));
        }
        // The seeds are fixed, so a second call with the same arguments gives the same arrays. The
        // tests rely on this when they build the inputs once for the reference and again for the
        // run.
        inputs.push_back(testing::RandomArray(Floats(), 11));
        inputs.push_back(testing::RandomArray(Floats(), 12));
        return inputs;
    }
};

TEST_F(QVMWhileTest, ALoopRunsItsBodyUntilItsConditionFails) {
    std::vector<std::vector<testing::Array>> expected;
    // Zero turns is a case of its own: the body does not run and the result is the initial x.
    for (uint32_t turns = 0; turns <= 3; ++turns) {
        expected.push_back(testing::Evaluate(*module, LoopInputs(turns)));
    }
    // All four counts run on one compiled network, so nothing that a shorter or longer loop leaves
    // behind may affect the next result.
    for (uint32_t turns = 0; turns <= 3; ++turns) {
        SCOPED_TRACE(turns);
        testing::ExpectNear(Run(LoopInputs(turns)), expected[turns], 0.0);
    }
}

TEST_F(QVMWhileTest, AnEndlessLoopTimesOutAndTheNextInferenceWorks) {
    // Taken before the first Run, which compiles the module and so changes the graphs that the
    // evaluator reads.
    const std::vector<testing::Array> expected = testing::Evaluate(*module, LoopInputs(2));
    EXPECT_THAT(Run(LoopInputs(0, true), 20), ::testing::IsEmpty());
    // Masked, so that the check holds whatever other bits the status word carries.
    EXPECT_EQ(status & InferenceOptions::kTimeout, InferenceOptions::kTimeout);

    // The same limit applies to this run, and a loop of two turns has to finish within it.
    testing::ExpectNear(Run(LoopInputs(2), 20), expected, 0.0);
    EXPECT_EQ(status, 0);
}

TEST_F(QVMNetworkTest, ACopyOfADynamicBatchCopiesTheFittedBatch) {
    // The batch is unknown to the compiler and is given anew before each inference.
    const Shape dynamic(DataType::Float32, {qir::Dimensions::kDynamic, 1, 1, 4});
    qir::LayerBuilder builder(entry);
    qir::Input* const x = entry.CreateInput(dynamic, 0, true);
    builder.SetOutput(builder.Create<qir::IdentityLayer>(dynamic, x)->GetResult(0), 0, true);
    std::ostringstream report;
    // Compiled here and not through Run, which would size the output buffers from the graph's
    // shape, whose batch is not known.
    compiler::CompilerBase compiler(*environment, optimizer);
    ASSERT_EQ(compiler.Compile(*module, report), compiler::Error::Success);
    ASSERT_TRUE(environment->NotifyExecutionStart());

    Executor& executor = environment->GetExecutor();
    // The batch first shrinks and then grows beyond its first size, so a size kept from an earlier
    // run would show.
    for (const uint32_t batch : {3u, 1u, 5u}) {
        SCOPED_TRACE(batch);
        std::vector<float> in(4 * batch);
        for (size_t i = 0; i < in.size(); ++i) {
            // The elements are distinct and none equals the filler -1, so a missing or misplaced
            // element is noticed.
            in[i] = static_cast<float>(i) + 0.5f;
        }
        // Four floats more than the copy needs. For batch 3 the input has 12 elements and the
        // output 16, of which the last four should keep the filler.
        std::vector<float> out(in.size() + 4, -1.0f);
        // The shape fixes the batch for this run before the buffer is set: for batch 3 the input
        // is 3 * 4 floats, or 48 bytes.
        ASSERT_TRUE(executor.SetInferenceInputShape(0, {batch, 1, 1, 4}));
        ASSERT_TRUE(executor.SetInferenceInput(0, in.data(), in.size() * 4, nullptr, 0));
        ASSERT_TRUE(executor.SetInferenceOutput(0, out.data(), out.size() * 4, nullptr, 0));
        ASSERT_TRUE(environment->Inference({}));
        EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + in.size()), in);
        // A copy that ran to the end of the larger output buffer would have overwritten this
        // element.
        EXPECT_EQ(out.back(), -1.0f);
    }
}

// The input is narrowed by one relayout, widened by another, then cast to half precision and back,
// all in one network.
TEST_F(QVMNetworkTest, CastsAndRelayoutsRoundToHalfPrecisionAtEveryRank) {
    // Relayouts through a padded half-precision layout, as relaxed float32 networks do.
    const std::vector<qir::Dimensions> cases = {{1, 2, 2, 3}, {2, 3, 1, 5}};
    for (const qir::Dimensions& dims : cases) {
        SCOPED_TRACE(dims.GetSize());
        // Compiling uses up a module, so each case has its own module and environment. Only
        // outputs are supported by the scripted target, which leaves the casts and relayouts to
        // the virtual machine.
        CompileFixture fresh({.supported = {Kind::OutputLayer}}, {});
        qir::Graph& graph = *fresh.module->CreateGraph();
        const Shape single(DataType::Float32, dims);
        const Shape half(DataType::Float16, dims);
        const qir::Pitch dense = qir::Pitch::FromDimensions(qir::Dimensions::NormalizeTo4D(dims));
        // One more than the dense channel pitch, so the half-precision tensor has gaps that the
        // relayout back must skip.
        const qir::Pitch padded{dense.width, dense.height, dense.channel + 1};
        qir::LayerBuilder builder(graph);
        qir::Input* const x = graph.CreateInput(single, 0, true);
        qir::Tensor* const narrowed = builder.CreateRelayout(half, x, dense, padded)->GetResult(0);
        qir::Tensor* const widened =
            builder.CreateRelayout(single, narrowed, padded, dense)->GetResult(0);
        // The values were already rounded by the first relayout, so this cast and the one back
        // should change nothing.
        qir::Tensor* const cast = builder.CreateCast(half, widened)->GetResult(0);
        builder.SetOutput(builder.CreateCast(single, cast)->GetResult(0), 0, true);

        testing::Array input = testing::RandomArray(single, 5, -4.0, 4.0);
        // Between half-precision neighbours, and two ties, which go to the even neighbour.
        input.values[0] = 1.0 + 1.0 / 2048;
        // Half-precision numbers between 1 and 2 lie 2/2048 apart. This one is halfway between 1 +
        // 2/2048, with the odd fraction 1, and 1 + 4/2048, with the even fraction 2, so it rounds
        // up, whereas the tie above rounds down to 1.
        input.values[1] = 1.0 + 3.0 / 2048;
        // No tie: it is 0.5/2048 from 1 + 2/2048 and 1.5/2048 from 1, so it goes to the nearer
        // one.
        input.values[2] = 1.0 + 1.5 / 2048;
        const testing::Array expected = testing::Evaluate(*fresh.module, {input})[0];

        std::ostringstream report;
        compiler::CompilerBase compiler(*fresh.environment, fresh.optimizer);
        ASSERT_EQ(compiler.Compile(*fresh.module, report), compiler::Error::Success);
        ASSERT_TRUE(fresh.environment->NotifyExecutionStart());
        std::vector<float> in(input.values.begin(), input.values.end());
        std::vector<float> out(in.size(), -1.0f);
        Executor& executor = fresh.environment->GetExecutor();
        ASSERT_TRUE(executor.SetInferenceInput(0, in.data(), in.size() * 4, nullptr, 0));
        ASSERT_TRUE(executor.SetInferenceOutput(0, out.data(), out.size() * 4, nullptr, 0));
        ASSERT_TRUE(fresh.environment->Inference({}));

        testing::ExpectNear(testing::MakeArray(single, out), expected, 0.0);
        // These three results are written out by hand, so they also hold the reference evaluator
        // to the rounding rule.
        EXPECT_EQ(out[0], 1.0f);
        EXPECT_EQ(out[1], 1.0f + 4.0f / 2048);
        EXPECT_EQ(out[2], 1.0f + 2.0f / 2048);
    }
}

/// A state that the network writes back: s is read into output 0 and then replaced by t, turned
/// from signed to unsigned, which is also output 1.
class QVMStateTest : public QVMNetworkTest {
protected:
    QVMStateTest() {
        qir::LayerBuilder builder(entry);
        qir::Input* const s = entry.CreateInput(kState, 0, true);
        qir::Input* const t = entry.CreateInput(kNext, 1, true);
        // A copy of the old state, so that output 0 does not show the value that the update puts
        // in its place.
        qir::Tensor* const read = builder.Create<qir::IdentityLayer>(kState, s)->GetResult(0);
        // The scales are equal and the zero points differ by 128, so the code only shifts: -3
        // becomes 125, and both stand for -0.75.
        qir::Tensor* const next = builder.CreateRequantize(kState, t)->GetResult(0);
        builder.CreateUpdateInput(next, s->GetLink());
        builder.SetOutput(read, 0, true);
        builder.SetOutput(next, 1, true);
    }

    /// The integers of an array of a quantised 8-bit type.
    static std::vector<uint8_t> Codes(const testing::Array& array, int32_t zeroPoint) {
        std::vector<uint8_t> codes;
        for (const double value : array.values) {
            // For the value -0.75 this gives 125 with zero point 128. With zero point 0 it gives
            // -3, which the conversion keeps as the two's complement byte 0xFD of an Int8.
            codes.push_back(static_cast<uint8_t>(std::lround(value / kScale) + zeroPoint));
        }
        return codes;
    }

    static constexpr float kScale = 0.25f;
    const Shape kState{DataType(DataType::UInt8, true, true), {1, 1, 1, 8}, kScale, 128};
    const Shape kNext{DataType(DataType::Int8, true, true), {1, 1, 1, 8}, kScale, 0};
};

TEST_F(QVMStateTest, AnUpdatedInputHoldsTheNewStateForTheNextRun) {
    std::vector<testing::Array> t;
    std::vector<std::vector<testing::Array>> expected;
    const testing::Array first = testing::RandomArray(kState, 3);
    for (uint32_t run = 0; run < 2; ++run) {
        t.push_back(testing::RandomArray(kNext, 4 + run));
        // The state of the second run is the first run's new state.
        const testing::Array state = run == 0 ? first : expected[0][1];
        // The evaluator keeps no state between calls, so the state is passed in. Result 0 is the
        // state read and result 1 the new state.
        expected.push_back(testing::Evaluate(*module, {state, t.back()}));
    }
    std::ostringstream report;
    compiler::CompilerBase compiler(*environment, optimizer);
    ASSERT_EQ(compiler.Compile(*module, report), compiler::Error::Success);
    ASSERT_TRUE(environment->NotifyExecutionStart());

    Executor& executor = environment->GetExecutor();
    // Filled once, before the loop. The second run reads what the first inference wrote into this
    // same buffer.
    std::vector<uint8_t> state = Codes(first, 128);
    for (uint32_t run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const std::vector<uint8_t> next = Codes(t[run], 0);
        // The filler makes bytes that the inference leaves unwritten likely to show in the
        // comparison.
        std::vector<uint8_t> read(8, 0xEE);
        std::vector<uint8_t> written(8, 0xEE);
        ASSERT_TRUE(executor.SetInferenceInput(0, state.data(), state.size(), nullptr, 0));
        ASSERT_TRUE(executor.SetInferenceInput(1, next.data(), next.size(), nullptr, 0));
        ASSERT_TRUE(executor.SetInferenceOutput(0, read.data(), read.size(), nullptr, 0));
        ASSERT_TRUE(executor.SetInferenceOutput(1, written.data(), written.size(), nullptr, 0));
        ASSERT_TRUE(environment->Inference({}));

        EXPECT_EQ(read, Codes(expected[run][0], 128));
        EXPECT_EQ(written, Codes(expected[run][1], 128));
        // The caller's state now holds the new state, ready for the next run.
        EXPECT_EQ(state, written);
    }
}

TEST_F(QVMStateTest, AnUpdateThatCannotBeWrittenFailsTheInference) {
    // A new state of half the state's size: the input it replaces takes no fewer bytes.
    qir::LayerBuilder builder(entry);
    const Shape half(kState.GetDataType(), {1, 1, 1, 4}, kScale, 128);
    qir::Input* const u = entry.CreateInput(half, 2, true);
    // A second update of s, beside the fitting one from the constructor. It supplies 4 bytes where
    // s takes 8.
    builder.CreateUpdateInput(builder.Create<qir::IdentityLayer>(half, u)->GetResult(0),
                              entry.GetInputs()[0]->GetLink());
    std::ostringstream report;
    compiler::CompilerBase compiler(*environment, optimizer);
    // The mismatch does not stop the compile; it is the inference that has to fail.
    ASSERT_EQ(compiler.Compile(*module, report), compiler::Error::Success);
    ASSERT_TRUE(environment->NotifyExecutionStart());

    Executor& executor = environment->GetExecutor();
    // One buffer serves all three inputs. As t, 0x80 is -128 and would become the new state 0, so
    // had the constructor's update been written, the bytes would no longer be 0x80.
    std::vector<uint8_t> bytes(8, 0x80);
    std::vector<uint8_t> read(8);
    std::vector<uint8_t> written(8);
    ASSERT_TRUE(executor.SetInferenceInput(0, bytes.data(), 8, nullptr, 0));
    ASSERT_TRUE(executor.SetInferenceInput(1, bytes.data(), 8, nullptr, 0));
    ASSERT_TRUE(executor.SetInferenceInput(2, bytes.data(), 4, nullptr, 0));
    ASSERT_TRUE(executor.SetInferenceOutput(0, read.data(), 8, nullptr, 0));
    ASSERT_TRUE(executor.SetInferenceOutput(1, written.data(), 8, nullptr, 0));
    const LogCapture log;
    EXPECT_FALSE(environment->Inference({}));
    EXPECT_THAT(log.Lines(),
                ::testing::Contains(::testing::HasSubstr("has 4 bytes, 8 are needed")));
    // Nor does the failed run write any new state.
    EXPECT_EQ(bytes, std::vector<uint8_t>(8, 0x80));
}

}  // namespace
}  // namespace qavren::test
