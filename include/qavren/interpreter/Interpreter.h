#pragma once

// The reference interpreter: evaluates a graph one layer at a time on the ordinary compiler and
// runtime. Each layer is cloned into a module of its own, compiled for the interpreter's targets
// under a small pipeline, and run once in a fresh environment whose inputs and outputs are the
// values that the interpreter keeps for the graph's tensors.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qavren/qir/Context.h"
#include "qavren/qir/pass/PassServices.h"
#include "qavren/qir/pass/Pipeline.h"
#include "qavren/target/CompilerOptions.h"
#include "qavren/target/Error.h"

namespace qavren {
class Environment;
}  // namespace qavren

namespace qavren::qir {
class Graph;
class Layer;
class Module;
class Tensor;
class Value;
}  // namespace qavren::qir

namespace qavren::interpreter {

/// Lives for the evaluation of one graph, which must outlive it. Values are set by the caller for
/// the graph's inputs, found for constants among the layer's own operands, and filled by Exec for
/// every layer result; the values, buffers and modules it makes stay in its own context until it
/// is destroyed. Runs on the caller's thread and starts none.
class Interpreter {
public:
    /// Over the module's entry graph, which it must have.
    explicit Interpreter(const qir::Module& module);
    /// With the options of a new environment without option words, which the interpreter owns.
    explicit Interpreter(const qir::Graph& graph);
    /// With the given options, whose parse result must outlive the interpreter.
    Interpreter(const qir::Graph& graph, compiler::CompilerOptions options);
    Interpreter(const Interpreter&) = delete;
    Interpreter& operator=(const Interpreter&) = delete;
    ~Interpreter();

    /// The options that the next Exec compiles with.
    const compiler::CompilerOptions& GetCompilerOptions() const { return mOptions; }
    /// Replaces the options, with the float16 relaxation off as always, and asks the new targets
    /// again which layers of the graph they run.
    void SetCompilerOptions(compiler::CompilerOptions options);

    /// On (the default), every value stays readable after a graph run. Off, a graph run forgets
    /// the value of a layer's result, and frees its bytes, once every layer that reads it has run
    /// and no graph output reads it.
    void SetKeepResults(bool keep) { mKeepResults = keep; }
    bool IsKeepingResults() const { return mKeepResults; }

    /// Records `value` for the tensor, in place of an earlier one. The value must outlive the
    /// interpreter.
    void SetValue(const qir::Tensor& tensor, qir::Value& value);
    /// The recorded value, which the tensor must have.
    qir::Value* GetValue(const qir::Tensor& tensor) const;
    bool HasValue(const qir::Tensor& tensor) const;
    bool HasValue(uint64_t id) const;

    /// A zero-filled buffer of `size` bytes that lives as long as the interpreter.
    void* AllocBuffer(uint64_t size);

    /// Whether some target of the options runs the layer. Never for If and While: their clone
    /// would name graphs that the one-layer module lacks.
    bool CanSupport(const qir::Layer& layer) const;

    /// Runs one layer of the graph and records the values of its results. NoExecPlan when no
    /// target runs it; Success at once for an output layer; the compiler's code when the one-layer
    /// module does not compile; Internal when the compiled network cannot be prepared, an operand
    /// has no value or the inference fails. Only Success leaves new values behind. The plan and
    /// the targets' messages go to `report`.
    compiler::Error Exec(const qir::Layer& layer, std::ostream& report);
    /// Runs every layer in list order, stopping at the first that does not succeed, whose code is
    /// the answer.
    compiler::Error Exec(std::ostream& report);

    /// A process-wide stream that discards everything.
    static std::ostream& DefaultReporter();

    // Steps of Exec, over the one-layer graph and the clone in it.
    /// Makes a frontend input for each distinct operand tensor that is not a constant, noting the
    /// tensor it stands for.
    void ReplaceOperandsByInputs(qir::Graph& graph, qir::Layer& clone);
    /// Makes a frontend output for each result of the clone, noting the result of `layer` it
    /// stands for, which gets a value when it has none.
    void ReplaceOpResultsByOutputs(const qir::Layer& layer, qir::Graph& graph, qir::Layer& clone);
    /// Binds the recorded values to the inputs and outputs of the environment's entry graph.
    bool SetInferenceIO(Environment& environment);

private:
    void Initialize();
    /// A value of the shape over bytes that the interpreter owns under the tensor's id.
    qir::Value* CreateResultValue(uint64_t id, const qir::Tensor& shapeOf);
    void Forget(uint64_t id);
    /// After a graph run reached `layer`: forgets the values of its operands and results that
    /// nothing later reads.
    void ForgetDeadValues(const qir::Layer& layer,
                          const std::unordered_set<const qir::Layer*>& ran);

    qir::Context mContext;
    const qir::Graph& mGraph;
    std::unique_ptr<Environment> mEnvironment;
    compiler::CompilerOptions mOptions;
    std::unordered_map<uint64_t, qir::Value*> mValues;
    std::vector<std::unique_ptr<uint8_t[]>> mBuffers;
    /// The bytes of result values that a graph run may free.
    std::unordered_map<uint64_t, std::unique_ptr<uint8_t[]>> mResultBuffers;
    std::vector<uint64_t> mInputIds;
    std::vector<uint64_t> mOutputIds;
    std::unordered_map<const qir::Layer*, bool> mSupported;
    bool mKeepResults = true;
};

/// The pipeline of one-layer modules, named "Interpreter QIR Passes".
class InterpreterPassBuilder : public qir::PassBuilder {
public:
    explicit InterpreterPassBuilder(const compiler::CompilerOptions& options)
        : qir::PassBuilder("Interpreter QIR Passes", options) {}

protected:
    void RegisterPrologue() override;
    void RegisterPasses() override;
};

class InterpreterOptimizer : public qir::Optimizer {
public:
    using qir::Optimizer::Optimizer;

    qir::Pipeline CreatePipeline(const compiler::CompilerOptions& options) const override;
};

/// Constant folding's view of an interpreter over the constants of one graph.
class InterpreterEvaluator : public qir::LayerEvaluator {
public:
    explicit InterpreterEvaluator(const qir::Graph& graph) : mInterpreter(graph) {}
    InterpreterEvaluator(const qir::Graph& graph, compiler::CompilerOptions options)
        : mInterpreter(graph, std::move(options)) {}

    bool CanSupport(const qir::Layer& layer) const override;
    int Exec(const qir::Layer& layer, std::ostream& reporter) override;
    const qir::Value& GetValue(const qir::Tensor& result) const override;
    std::ostream& DefaultReporter() const override;

private:
    Interpreter mInterpreter;
};

/// Makes the interpreter the layer evaluator of constant folding, before or after
/// compiler::Initialize, which keeps it.
void Initialize();

}  // namespace qavren::interpreter
