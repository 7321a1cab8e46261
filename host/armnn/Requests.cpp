/*
 * Turns the adapter's records into GPU tensors and checks single ops. TensorOf converts a record
 * or refuses a malformed one; Verify converts the records of a request, builds a throwaway network
 * around the one op and hands both to gpu::CheckOp. Constant data is not copied here.
 */
#include "host/armnn/Requests.h"

#include <cmath>

namespace host::armnn {
namespace {

// Caps the scale count before it sizes a copy; 2^20 is exact in a float.
constexpr float kMaxScales = 1 << 20;
constexpr size_t kMaxList = 64;

}  // namespace

std::optional<gpu::Tensor> TensorOf(const tensor_info* record) {
    if (record == nullptr) {
        return std::nullopt;
    }
    const std::optional<gpu::DataType> type = gpu::DataTypeOf(record->data_type);
    const float count = record->scale_count;
    // The count comes as a float: the negated test also refuses NaN, and the floor test refuses
    // 2.5.
    if (!type || record->rank < 1 || record->rank > gpu::kMaxRank || !(count >= 0.0f) ||
        count > kMaxScales || std::floor(count) != count ||
        (count > 0 && record->scales == nullptr) || (record->axis != 0 && record->axis != -1)) {
        return std::nullopt;
    }
    gpu::Tensor tensor;
    tensor.type = *type;
    tensor.rank = record->rank;
    std::copy(std::begin(record->dims), std::end(record->dims), tensor.dims.begin());
    tensor.bytes = record->size;
    tensor.scales.assign(record->scales, record->scales + static_cast<size_t>(count));
    tensor.zeroPoint = record->zero_point;
    // Axis 0 without scales does not count as per channel.
    tensor.perChannel = record->axis == 0 && !tensor.scales.empty();
    // 0 only marks a constant; Wire replaces it with the real index.
    tensor.constant = record->data != nullptr ? 0 : -1;
    if (!gpu::CheckTensor(tensor)) {
        return std::nullopt;
    }
    return tensor;
}

bool Verify(const Request& request) {
    if (!request.valid || request.params.list.size() > kMaxList) {
        return false;
    }
    // A network of the op alone, each record a tensor of its own.
    gpu::Network network;
    gpu::Op op = request.params;
    op.kind = request.kind;
    op.inputs.clear();
    op.outputs.clear();
    for (const auto* records : {&request.inputs, &request.outputs}) {
        for (const tensor_info* record : *records) {
            std::optional<gpu::Tensor> tensor = TensorOf(record);
            if (!tensor) {
                return false;
            }
            // An op cannot write to a constant.
            if (tensor->IsConstant() && records == &request.outputs) {
                return false;
            }
            auto& operands = records == &request.inputs ? op.inputs : op.outputs;
            operands.push_back(static_cast<uint32_t>(network.tensors.size()));
            network.tensors.push_back(std::move(*tensor));
        }
    }
    return gpu::CheckOp(network, op);
}

}  // namespace host::armnn
