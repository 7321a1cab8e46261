#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qavren/common/SmallVector.h"
#include "qavren/qir/Layer.h"
#include "qavren/qir/Tensor.h"

namespace qavren {

/// The QIR tensor of each operand of one adapter graph, by operand index; null until a graph
/// input, a constant or a layer's result is bound to it. The tensors belong to the context.
class TensorMap {
public:
    explicit TensorMap(size_t operandCount) : mTensors(operandCount, nullptr) {}

    size_t size() const { return mTensors.size(); }

    /// Null for an operand without a tensor and for an index past the operands.
    qir::Tensor* Get(uint32_t operandIndex) const {
        return operandIndex < mTensors.size() ? mTensors[operandIndex] : nullptr;
    }

    /// The index must name an operand.
    void Set(uint32_t operandIndex, qir::Tensor* tensor);

    /// Binds result 0 of `layer` to the operand.
    void DefLayer(uint32_t operandIndex, qir::Layer* layer);

    /// Binds the results of one layer in result order: DefResult once per result, and the
    /// bindings are written when the mapper goes out of scope.
    class ResultMapper {
    public:
        ResultMapper(qir::Layer* layer, TensorMap& map) : mLayer(layer), mMap(&map) {}
        ResultMapper(const ResultMapper&) = delete;
        ResultMapper& operator=(const ResultMapper&) = delete;
        ~ResultMapper();

        void DefResult(uint32_t operandIndex) { mIndexes.push_back(operandIndex); }

    private:
        qir::Layer* mLayer;
        TensorMap* mMap;
        SmallVector<uint32_t, 4> mIndexes;
    };

private:
    std::vector<qir::Tensor*> mTensors;
};

}  // namespace qavren
