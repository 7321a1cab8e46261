#pragma once

// IR graphs compiled for the accelerator through the compile driver, in an environment of their
// own, run on the functional model through the runtime and held against the reference
// evaluator: the way to prove layer kinds that no operation of the C interface makes.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qavren/compiler/CompilerBase.h"
#include "qavren/compiler/CompilerOptimizer.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/runtime/Environment.h"
#include "tests/support/ReferenceEvaluator.h"

namespace qavren::test {

class KrixGraph {
public:
    KrixGraph();

    /// A graph input of `shape`, with the next input index.
    qir::Tensor* Input(const qir::Shape& shape);
    /// The tensor becomes the graph's next output.
    void Output(qir::Tensor* tensor);

    /// Takes the outputs' shapes and the reference evaluator's values for `inputs`, then
    /// compiles the module. The report keeps the plan and the compile's words.
    compiler::Error Compile(const std::vector<testing::Array>& inputs);

    /// Why the targets refuse each layer of the graph, before it is compiled: one text per
    /// layer, empty for a layer some target runs.
    std::vector<std::string> Reasons() const;

    /// Whether every compiled result of the installed network runs on the accelerator.
    bool OnlyKrix() const;

    /// Runs the installed network once and gives its outputs; empty when the run fails.
    std::vector<testing::Array> Run(const std::vector<testing::Array>& inputs);

    std::unique_ptr<Environment> environment;
    compiler::CompilerOptions options;
    compiler::CompilerOptimizer optimizer{options};
    const qir::Context context;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> module = qir::Module::Create(context);
    qir::Graph& graph = *module->CreateGraph();
    qir::LayerBuilder builder{graph};
    std::vector<qir::Shape> outputShapes;
    std::vector<testing::Array> expected;
    std::ostringstream report;

private:
    uint64_t mInputs = 0;
    uint64_t mOutputs = 0;
};

}  // namespace qavren::test
