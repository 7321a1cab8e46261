/*
 * Writes tensors into the operand table; DefLayer and the ResultMapper destructor both go through
 * Set, so its range check covers their writes too.
 */
#include "adapter/mapper/TensorMap.h"

#include <algorithm>

#include "qavren/common/Logging.h"

namespace qavren {

void TensorMap::Set(uint32_t operandIndex, qir::Tensor* tensor) {
    QAVREN_CHECK_LT(operandIndex, mTensors.size());
    mTensors[operandIndex] = tensor;
}

void TensorMap::DefLayer(uint32_t operandIndex, qir::Layer* layer) {
    Set(operandIndex, layer->GetResult(0));
}

TensorMap::ResultMapper::~ResultMapper() {
    // A surplus on either side is dropped: three indexes against two results bind only the first
    // two.
    const size_t count = std::min<size_t>(mIndexes.size(), mLayer->GetNumResults());
    for (size_t i = 0; i < count; ++i) {
        mMap->Set(mIndexes[i], mLayer->GetResult(i));
    }
}

}  // namespace qavren
