/*
 * Serves layer evaluation for graphs by forwarding to an interpreter, through a factory that
 * Initialize registers.
 */
#include <memory>
#include <ostream>

#include "qavren/interpreter/Interpreter.h"
#include "qavren/qir/pass/PassServices.h"

namespace qavren::interpreter {

bool InterpreterEvaluator::CanSupport(const qir::Layer& layer) const {
    return mInterpreter.CanSupport(layer);
}

// The error converts to its code, so success is returned as 1, not 0.
int InterpreterEvaluator::Exec(const qir::Layer& layer, std::ostream& reporter) {
    return mInterpreter.Exec(layer, reporter);
}

// The result needs a value first, from Exec or set beforehand.
const qir::Value& InterpreterEvaluator::GetValue(const qir::Tensor& result) const {
    return *mInterpreter.GetValue(result);
}

std::ostream& InterpreterEvaluator::DefaultReporter() const {
    return Interpreter::DefaultReporter();
}

void Initialize() {
    qir::SetLayerEvaluatorFactory(
        [](const qir::Graph& graph) { return std::make_unique<InterpreterEvaluator>(graph); });
}

}  // namespace qavren::interpreter
