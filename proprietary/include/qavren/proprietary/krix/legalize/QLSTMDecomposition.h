#pragma once

// A quantised LSTM cell, which no engine of the accelerator computes, as one fully connected
// layer for all four gates followed by 16-bit fixed-point activations, products and sums.

#include <cstdint>
#include <utility>

#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix {

/// Appends the decomposition of the cell; the tensors of the new cell state and of the new
/// output. With `useBiasScale` the gates are computed at the input gate bias's scale and
/// requantised when that is not 2^-12.
std::pair<qir::Tensor*, qir::Tensor*> DecomposeQLSTM(const qir::QLSTMLayer& qlstm,
                                                     qir::LayerBuilder& builder, bool useBiasScale);

/// Copies the two-dimensional 8-bit matrix of `weight` (its last two extents) into `fused`,
/// whose rows are `rowLength` long, from row `row` and column `column` on.
void CreateQLstmFcWeight(const qir::Constant& weight, int8_t* fused, uint32_t rowLength,
                         uint32_t row, uint32_t column);

}  // namespace qavren::krix
