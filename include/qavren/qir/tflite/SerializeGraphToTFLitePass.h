#pragma once

#include "qavren/qir/pass/Pass.h"

namespace qavren::qir::pass {

/// Writes each graph that converts completely as a TFLite model to the working directory, named
/// "graph-<thread id>-<milliseconds since the epoch>.tflite". Never stops its pipeline.
class SerializeGraphToTFLitePass : public GraphPass {
public:
    using GraphPass::GraphPass;

    const char* GetPassName() const override { return "SerializeGraphToTFLitePass"; }

protected:
    bool Run(Graph& graph) override;
};

}  // namespace qavren::qir::pass
