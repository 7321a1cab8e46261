#pragma once

// A module compiled for the GPU in an environment of its own, run through the runtime and held
// against the reference evaluator.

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

/// The bytes of an array in its element type: Float32, Float16, Int32, or one byte each for
/// Boolean and UInt8.
std::vector<uint8_t> ToBytes(const testing::Array& array);
testing::Array FromBytes(const qir::BasicShape& shape, const std::vector<uint8_t>& bytes);

/// Runs a network installed in `environment` once; empty when preparation or the inference
/// fails. The inputs are copied to fresh buffers that lie `offset` bytes into their blocks. The
/// inference's status word is left in `status` when it is given.
std::vector<testing::Array> RunNetwork(Environment& environment,
                                       const std::vector<testing::Array>& inputs,
                                       const std::vector<qir::BasicShape>& outputs,
                                       size_t offset = 0, uint32_t loopTimeout = 0,
                                       int32_t* status = nullptr);

class GpuModel {
public:
    /// Unless `virtualMachine`, QVM is replaced by a target that takes no layers, so that the GPU
    /// runs the whole graph.
    explicit GpuModel(std::vector<std::string> args = {}, bool virtualMachine = false);

    /// The outputs' shapes and the reference's answer are taken before the compile changes the
    /// graph.
    compiler::Error Compile(const std::vector<testing::Array>& inputs);

    std::vector<testing::Array> Run(const std::vector<testing::Array>& inputs, size_t offset = 0,
                                    uint32_t loopTimeout = 0, int32_t* status = nullptr) {
        return RunNetwork(*environment, inputs, outputShapes, offset, loopTimeout, status);
    }

    /// A constant of random values in [low, high) on the grid of `shape`.
    qir::Constant* RandomConstant(const qir::Shape& shape, uint32_t seed, double low = -1.0,
                                  double high = 1.0);

    std::unique_ptr<Environment> environment;
    compiler::CompilerOptions options;
    compiler::CompilerOptimizer optimizer{options};
    const qir::Context context;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> module = qir::Module::Create(context);
    qir::Graph& graph = *module->CreateGraph();
    qir::LayerBuilder builder{graph};
    std::vector<qir::BasicShape> outputShapes;
    std::vector<testing::Array> expected;
    std::ostringstream report;
};

}  // namespace qavren::test
