#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/qir/Context.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/support/ReferenceEvaluator.h"

namespace qavren::testing {

/// A graph to build small layers in, with constants from plain numbers and a run of the graph
/// whose outputs are the given layers' first results.
struct GraphBench {
    static qir::Shape Float(std::initializer_list<uint32_t> extents) {
        return qir::Shape(qir::DataType(qir::DataType::Float32), extents);
    }

    qir::Tensor* Input(const qir::Shape& shape) {
        return graph.CreateInput(shape, graph.GetNumInputs(), true);
    }

    /// A constant whose elements are `values` stored as T, in the context's arena.
    template <typename T>
    qir::Constant* Stored(const qir::Shape& shape, const std::vector<T>& values) {
        T* const data = context.GetAllocator().allocate<T>(values.size());
        std::memcpy(data, values.data(), values.size() * sizeof(T));
        return qir::Constant::Create(context, shape, data);
    }

    qir::Constant* Floats(std::initializer_list<uint32_t> extents,
                          const std::vector<float>& values) {
        return Stored(Float(extents), values);
    }

    qir::Constant* Ints(std::initializer_list<uint32_t> extents,
                        const std::vector<int32_t>& values) {
        return Stored(qir::Shape(qir::DataType(qir::DataType::Int32), extents), values);
    }

    /// The outputs of a graph whose outputs are the first results of `outputs`, in order.
    std::vector<Array> Outputs(const std::vector<qir::Layer*>& outputs,
                               const std::vector<Array>& inputs) {
        for (qir::Layer* layer : outputs) {
            builder.SetOutput(layer->GetResult(0), graph.GetOutputs().size(), true);
        }
        return Evaluate(graph, inputs);
    }

    /// The one output of a graph whose output is `layer`'s first result.
    Array Output(qir::Layer* layer, const std::vector<Array>& inputs) {
        return Outputs({layer}, inputs).at(0);
    }

    qir::Context context;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> module = qir::Module::Create(context);
    qir::Graph& graph = *module->CreateGraph();
    qir::LayerBuilder builder{graph};
};

/// The first result of a layer, as an operand of the next.
inline qir::Tensor* Out(qir::Layer* layer) {
    return layer->GetResult(0);
}

class EvaluatorTest : public ::testing::Test, public GraphBench {};

/// The values of an array, for matchers.
inline std::vector<double> Values(const Array& array) {
    return array.values;
}

}  // namespace qavren::testing
