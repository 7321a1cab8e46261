#pragma once

// An environment with the scripted targets A and B among its compile options, and a module to
// compile in it.

#include <memory>
#include <string>
#include <vector>

#include "qavren/compiler/CompilerOptimizer.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/runtime/Environment.h"
#include "tests/compiler/ScriptedTarget.h"

namespace qavren::test {

class CompileFixture {
public:
    static constexpr uint32_t kElements = 8;

    /// The scripts are given before the targets are added to the options.
    explicit CompileFixture(TargetScript scriptA = {}, TargetScript scriptB = {},
                            std::vector<std::string> args = {});

    /// Float32 values of kElements.
    qir::Shape Floats() const { return qir::Shape(qir::DataType::Float32, {1, 1, 1, kElements}); }

    /// A new step graph over model inputs x and y whose one output is the link s = x + y, under
    /// the id of s.
    struct LinkStep {
        qir::Graph* graph;
        qir::Tensor* link;
    };
    LinkStep SumStep();

    /// A new step graph whose model output `output` is the link plus model input `other`.
    qir::Graph& LinkReaderStep(const qir::Tensor& link, uint64_t other, uint64_t output);

    /// Input i holds i + 1 + k / 4 at element k.
    static std::vector<float> InputValues(uint32_t index);

    /// Binds the inputs' values and outputs of kElements each, runs one inference and gives the
    /// outputs; empty when preparation or the inference fails.
    std::vector<std::vector<float>> RunInference(uint32_t inputCount, uint32_t outputCount);

    std::unique_ptr<Environment> environment;
    compiler::CompilerOptions options;
    compiler::CompilerOptimizer optimizer{options};
    const qir::Context context;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> module = qir::Module::Create(context);
};

}  // namespace qavren::test
