/*
 * Builds a graph, compiles it for the accelerator and runs it, keeping reference values to compare
 * with. Inputs and outputs are numbered in the order they are created, and arrays are matched to
 * them by position. Compile must come before Run, since it records the output shapes from which
 * Run sizes its buffers.
 */
#include "tests/proprietary/krix/KrixGraphRun.h"

#include <cstring>

#include <gtest/gtest.h>

#include "qavren/dla/CompiledGraph.h"
#include "qavren/dla/CompiledNetwork.h"
#include "qavren/runtime/Executor.h"
#include "tests/proprietary/krix/KrixRun.h"

namespace qavren::test {

using compiler::TargetId;

KrixGraph::KrixGraph() {
    std::vector<std::string> args = {"", "--no-parallel", "--show-exec-plan"};
    environment = Environment::Create(ArrayRef<std::string>(args), false);
    options = environment->GetCompilerOptions();
    // EXPECT is used because gtest's ASSERT macros return from the function, which a constructor
    // does not allow.
    EXPECT_TRUE(options.AddTarget(TargetId::KRIX_2_1));
}

qir::Tensor* KrixGraph::Input(const qir::Shape& shape) {
    return graph.CreateInput(shape, mInputs++, true);
}

void KrixGraph::Output(qir::Tensor* tensor) {
    builder.SetOutput(tensor, mOutputs++, true);
}

compiler::Error KrixGraph::Compile(const std::vector<testing::Array>& inputs) {
    // Shapes and reference values are taken first, so they describe the graph as built, whatever
    // compiling does to the module. The shapes are appended, so compile once per object.
    for (const qir::OutputLayer* output : graph.GetOutputs()) {
        outputShapes.push_back(output->GetOperand(0)->GetShape());
    }
    expected = testing::Evaluate(graph, inputs);
    compiler::CompilerBase compiler(*environment, optimizer);
    return compiler.Compile(*module, report);
}

std::vector<std::string> KrixGraph::Reasons() const {
    const compiler::CompilerBase compiler(*environment, optimizer);
    return compiler.GetTargetReport(graph);
}

bool KrixGraph::OnlyKrix() const {
    const dla::CompiledNetwork* network = environment->GetCompiledNetwork();
    // Without this check a network with no accelerator result at all could pass, because the loop
    // below also accepts ZOVSYS_1_0.
    if (network == nullptr || KrixResults(*network).empty()) {
        return false;
    }
    for (const std::unique_ptr<dla::CompiledGraph>& compiled : network->GetGraphs()) {
        for (const std::unique_ptr<dla::CompiledResult>& result : compiled->GetCompiledResults()) {
            const TargetId::Kind kind = result->GetTargetKind();
            if (kind != TargetId::KRIX_2_1 && kind != TargetId::ZOVSYS_1_0) {
                return false;
            }
        }
    }
    return true;
}

std::vector<testing::Array> KrixGraph::Run(const std::vector<testing::Array>& inputs) {
    if (!environment->NotifyExecutionStart()) {
        return {};
    }
    Executor& executor = environment->GetExecutor();
    std::vector<std::vector<uint8_t>> inputBytes;
    const std::vector<qir::Input*> graphInputs = graph.GetInputs();
    for (uint32_t i = 0; i < inputs.size(); ++i) {
        inputBytes.push_back(BytesOf(inputs[i], graphInputs[i]->GetShape()));
        // The executor gets raw pointers, so the buffers must live until Inference returns.
        // Growing the outer vector moves the inner ones, which keeps their storage in place.
        executor.SetInferenceInput(i, inputBytes[i].data(), inputBytes[i].size(), nullptr, 0);
    }
    std::vector<std::vector<uint8_t>> outputBytes;
    for (uint32_t i = 0; i < outputShapes.size(); ++i) {
        // Filling with 0xFF keeps bytes that the run never wrote from passing for zero results.
        outputBytes.emplace_back(outputShapes[i].GetPhysicalSize(), 0xFF);
        executor.SetInferenceOutput(i, outputBytes[i].data(), outputBytes[i].size(), nullptr, 0);
    }
    int32_t status = 0;
    if (!environment->Inference({.status = &status}) || status != 0) {
        return {};
    }
    std::vector<testing::Array> results;
    for (uint32_t i = 0; i < outputShapes.size(); ++i) {
        results.push_back(
            testing::MakeArray(outputShapes[i], ValuesOf(outputBytes[i], outputShapes[i])));
    }
    return results;
}

}  // namespace qavren::test
