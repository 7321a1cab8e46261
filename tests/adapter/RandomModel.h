#pragma once

// Seeded random models of the C interface, each described twice: as the operands and operations
// that a caller hands to QavrenModel_*, and as a QIR graph of the same meaning for the reference
// evaluator. The graph is built here, from the C semantics of each operation (implicit padding,
// broadcast, fused activation), and never by the library's model mapper, so that the two answers
// stay independent.
//
// A model has 5 to 40 operations over [N, H, W, C] tensors with odd extents among them: chains
// and branches of element-wise arithmetic with broadcast and fused activations, activations,
// convolutions (depthwise too), pools, fully connected layers, concatenation, reshape, transpose,
// softmax, pad and mean, with one to three inputs and one to three outputs.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qavren/Qavren.h"
#include "qavren/qir/Module.h"
#include "tests/support/ReferenceEvaluator.h"

namespace qavren::test {

/// How the model's floating-point tensors are stored and computed.
enum class Precision {
    kFloat32,
    /// Float32 tensors, with QavrenModel_relaxComputationFloat32toFloat16.
    kRelaxed,
    kFloat16,
};

const char* PrecisionName(Precision precision);

/// The name of an operation code that random models use, such as "CONV_2D".
const char* OperationName(int32_t code);

class RandomModel {
public:
    struct Operand {
        int32_t type = QAVREN_TENSOR_FLOAT32;
        std::vector<uint32_t> dims;
        /// The bytes of a constant; empty for inputs and results.
        std::vector<uint8_t> value;
    };

    struct Operation {
        int32_t code = 0;
        std::vector<uint32_t> inputs;
        std::vector<uint32_t> outputs;
    };

    /// The same model for the same seed and precision on every machine.
    RandomModel(uint32_t seed, Precision precision);
    ~RandomModel();

    RandomModel(const RandomModel&) = delete;
    RandomModel& operator=(const RandomModel&) = delete;

    Precision GetPrecision() const { return mPrecision; }
    const std::vector<Operand>& GetOperands() const { return mOperands; }
    const std::vector<Operation>& GetOperations() const { return mOperations; }
    const std::vector<uint32_t>& GetInputs() const { return mInputs; }
    const std::vector<uint32_t>& GetOutputs() const { return mOutputs; }

    /// The number of operations on the longest path from an input to output `index`.
    uint32_t GetDepth(size_t index) const { return mDepths[index]; }

    /// The QIR graph of the same meaning, whose inputs and outputs follow the model's.
    const qir::Graph& GetGraph() const { return *mGraph; }

    /// One line per input and operation, such as
    /// "%7 = CONV_2D(%3, f32[2, 3, 3, 1]{0.25, ...}, f32[2]{...}, 1, 1, 1, 0) : f32[1, 5, 5, 2]",
    /// scalars by value, then the outputs.
    std::string ToString() const;

private:
    friend class RandomModelBuilder;

    Precision mPrecision;
    std::vector<Operand> mOperands;
    std::vector<Operation> mOperations;
    std::vector<uint32_t> mInputs;
    std::vector<uint32_t> mOutputs;
    std::vector<uint32_t> mDepths;
    std::unique_ptr<qir::Context> mContext;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> mModule;
    qir::Graph* mGraph = nullptr;
};

/// The number of elements of a tensor of extents `dims`.
size_t ElementCount(const std::vector<uint32_t>& dims);

}  // namespace qavren::test
