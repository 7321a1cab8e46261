#pragma once

// Seeded quantised networks of the C interface, of the kinds the accelerator takes, each
// described twice: as the tensors and operations that a caller hands to QavrenModel_*, and as a
// QIR graph of the same meaning for the reference evaluator, built here from the C semantics of
// each operation and never by the library's model mapper.
//
// A network is a chain of 2 to 8 operations over [N, H, W, C] tensors (batch 1 or 2, channels
// 1, 3, 17 or 24) whose element-wise operations and concatenations may read an earlier result, a
// constant or a further input: convolutions (1x1 and one-channel ones among them) and depthwise
// convolutions, some with a scale per output channel, fully connected layers, pools, sums,
// differences and products, activations, softmax, reshape, concatenation and pad. Its output is
// the last operation's result.
//
// Every quantised operation of the library may round its result one step away from the
// reference. The scales are drawn so that such a step never grows on the way to the output: an
// operation whose input may be a step off has an output step at least 1.25 times what a step of
// its inputs can move its result, and operations whose slope the output grid fixes (logistic,
// tanh, softmax) and averages read only values that are exact. So the whole network's output
// lies within one step of the reference whenever each operation does.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "qavren/qir/Graph.h"
#include "qavren/qir/Module.h"
#include "tests/proprietary/krix/KrixRun.h"
#include "tests/support/ReferenceEvaluator.h"

namespace qavren::test {

class RandomNetwork {
public:
    /// The same network for the same seed and type on every machine. With `operations`, the
    /// network stops after that many operations: the first ones of the whole network's, so that
    /// a failure can be cut to the shortest prefix that shows it.
    RandomNetwork(uint32_t seed, Type type, uint32_t operations = 0);
    ~RandomNetwork();

    RandomNetwork(const RandomNetwork&) = delete;
    RandomNetwork& operator=(const RandomNetwork&) = delete;

    Type GetType() const { return mType; }
    const std::vector<TensorSpec>& GetTensors() const { return mTensors; }
    const std::vector<NetworkOperation>& GetOperations() const { return mOperations; }

    /// The QIR graph of the same meaning, whose inputs follow the model's.
    const qir::Graph& GetGraph() const { return *mGraph; }
    /// The values of the model's inputs, in order.
    const std::vector<testing::Array>& GetInputValues() const { return mInputValues; }
    qir::Shape GetOutputShape() const;

    /// One line per operation, such as
    /// "%4 = CONV_2D(%0, %2 [3, 1, 1, 17], %3, pad 0 0 0 0, stride 1 1, relu) : [1, 5, 5, 3]
    /// scale 0.0625 zero 128", the inputs and constants first.
    std::string ToString() const;

private:
    friend class RandomNetworkBuilder;

    Type mType;
    std::vector<TensorSpec> mTensors;
    std::vector<NetworkOperation> mOperations;
    std::vector<std::string> mLines;
    std::vector<testing::Array> mInputValues;
    /// The per-channel scales that the shapes of the tensors view.
    std::deque<std::vector<float>> mScales;
    std::unique_ptr<qir::Context> mContext;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> mModule;
    qir::Graph* mGraph = nullptr;
};

}  // namespace qavren::test
