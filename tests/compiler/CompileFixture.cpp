/*
 * Sets up two scripted targets and an environment for compiler tests, builds small addition graphs
 * for the steps of a plan, and runs inference on the compiled result. SumStep writes a link under
 * its tensor id and LinkReaderStep reads it under the same id, which is how separate graphs are
 * connected.
 */
#include "tests/compiler/CompileFixture.h"

#include <gtest/gtest.h>

#include "qavren/runtime/Executor.h"

namespace qavren::test {

CompileFixture::CompileFixture(TargetScript scriptA, TargetScript scriptB,
                               std::vector<std::string> args) {
    TestDevice::Register();
    ScriptTarget(kTargetA, std::move(scriptA));
    ScriptTarget(kTargetB, std::move(scriptB));
    // Goes in front of the caller's arguments, which keep their own order behind it.
    args.insert(args.begin(), {"", "--no-parallel"});
    environment = Environment::Create(ArrayRef<std::string>(args), false);
    options = environment->GetCompilerOptions();
    EXPECT_TRUE(options.AddTarget(kTargetA));
    EXPECT_TRUE(options.AddTarget(kTargetB));
}

CompileFixture::LinkStep CompileFixture::SumStep() {
    qir::Graph& graph = *module->CreateGraph();
    qir::LayerBuilder builder(graph);
    qir::Tensor* const x = graph.CreateInput(Floats(), 0, true);
    qir::Tensor* const y = graph.CreateInput(Floats(), 1, true);
    qir::Tensor* const link = builder.CreateElementWiseAdd(Floats(), x, y)->GetResult(0);
    // False marks the key as a link and not a model output number.
    builder.SetOutput(link, link->GetId(), false);
    return {&graph, link};
}

qir::Graph& CompileFixture::LinkReaderStep(const qir::Tensor& link, uint64_t other,
                                           uint64_t output) {
    qir::Graph& graph = *module->CreateGraph();
    qir::LayerBuilder builder(graph);
    // Created first on purpose of position: callers find the link as graph input 0.
    qir::Tensor* const linked = graph.CreateInput(Floats(), link.GetId(), false);
    qir::Tensor* const input = graph.CreateInput(Floats(), other, true);
    builder.SetOutput(builder.CreateElementWiseAdd(Floats(), linked, input)->GetResult(0), output,
                      true);
    return graph;
}

std::vector<float> CompileFixture::InputValues(uint32_t index) {
    std::vector<float> values;
    for (uint32_t k = 0; k < kElements; ++k) {
        // Index 1 and k = 2 give 2 + 0.5 = 2.5, so different inputs never start alike.
        values.push_back(static_cast<float>(index + 1) + static_cast<float>(k) / 4);
    }
    return values;
}

std::vector<std::vector<float>> CompileFixture::RunInference(uint32_t inputCount,
                                                             uint32_t outputCount) {
    if (!environment->NotifyExecutionStart()) {
        return {};
    }
    Executor& executor = environment->GetExecutor();
    std::vector<std::vector<float>> inputs;
    for (uint32_t i = 0; i < inputCount; ++i) {
        inputs.push_back(InputValues(i));
        // Growing the outer list moves the inner vectors without moving their elements, so
        // pointers handed over earlier stay valid.
        executor.SetInferenceInput(i, inputs[i].data(), kElements * sizeof(float), nullptr, 0);
    }
    // Sums of these inputs are positive, so a remaining -1 reveals an element that was never
    // written.
    std::vector<std::vector<float>> outputs(outputCount, std::vector<float>(kElements, -1.0F));
    for (uint32_t i = 0; i < outputCount; ++i) {
        executor.SetInferenceOutput(i, outputs[i].data(), kElements * sizeof(float), nullptr, 0);
    }
    int32_t status = 0;
    if (!environment->Inference({.status = &status}) || status != 0) {
        return {};
    }
    return outputs;
}

}  // namespace qavren::test
