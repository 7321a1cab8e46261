/*
 * Builds the condition and body graphs of a loop over four flags and two values, plus the two
 * branch graphs that the body's If calls. Both loop graphs take the same six inputs from
 * ShiftingLoopInputs, and the body sets outputs 0 to 3 to flags and output 4 to the value.
 */
#include "tests/support/LoopGraphs.h"

#include <algorithm>

#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::test {
namespace {

const qir::Shape kFlag(qir::DataType::Boolean, {1});

}  // namespace

std::vector<qir::Input*> ShiftingLoopInputs(qir::Graph& graph, const qir::Shape& values) {
    std::vector<qir::Input*> inputs;
    for (uint32_t i = 0; i < 6; ++i) {
        inputs.push_back(graph.CreateInput(i < 4 ? kFlag : values, i, true));
    }
    return inputs;
}

ShiftingLoop BuildShiftingLoop(qir::Module& module, const qir::Shape& values) {
    qir::Graph& condition = *module.CreateGraph();
    qir::Graph& body = *module.CreateGraph();
    qir::Graph& twice = *module.CreateGraph();
    qir::Graph& once = *module.CreateGraph();
    {
        qir::LayerBuilder builder(condition);
        std::vector<qir::Input*> in = ShiftingLoopInputs(condition, values);
        builder.SetOutput(builder.Create<qir::IdentityLayer>(kFlag, in[0])->GetResult(0), 0, true);
    }
    for (qir::Graph* branch : {&twice, &once}) {
        qir::LayerBuilder builder(*branch);
        qir::Input* const x = branch->CreateInput(values, 0, true);
        qir::Layer* const sum =
            branch == &twice ? static_cast<qir::Layer*>(builder.CreateElementWiseAdd(values, x, x))
                             : builder.Create<qir::IdentityLayer>(values, x);
        builder.SetOutput(sum->GetResult(0), 0, true);
    }
    qir::LayerBuilder builder(body);
    std::vector<qir::Input*> in = ShiftingLoopInputs(body, values);
    for (uint32_t i = 0; i < 4; ++i) {
        // Output i takes the flag after it, and the clamp lets the last flag feed itself: flags
        // (1, 1, 1, 0) become (1, 1, 0, 0).
        qir::Tensor* const flag = in[std::min(i + 1, 3U)];
        builder.SetOutput(builder.Create<qir::IdentityLayer>(kFlag, flag)->GetResult(0), i, true);
    }
    qir::Tensor* const doubled = builder.CreateElementWiseAdd(values, in[4], in[4])->GetResult(0);
    // The If reads in[2] as this turn received it, before the shift, and works on the sum already
    // doubled.
    qir::Layer* const inner = builder.CreateIf({values}, {in[2], doubled}, &once, &twice);
    builder.SetOutput(inner->GetResult(0), 4, true);
    return {&condition, &body};
}

}  // namespace qavren::test
