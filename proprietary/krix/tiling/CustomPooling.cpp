#include "qavren/proprietary/krix/tiling/CustomPooling.h"

#include <string_view>

#include "qavren/common/Logging.h"
#include "qavren/qir/layers/CustomLayers.h"

namespace qavren::krix {
namespace {

void RequirePoolingOp(const qir::BackendCustomLayer& layer, std::string_view query) {
    if (!IsPoolingOp(layer)) {
        QAVREN_LOG(FATAL) << "Undefined " << query << " for BackendCustomLayer: " << layer.mOpName;
    }
}

}  // namespace

bool IsPoolingOp(const qir::BackendCustomLayer& layer) {
    return layer.mOpName == "Recip2DSum" || layer.mOpName == "RecipSqrtOf2DMean";
}

NNPadding GetPadding(const qir::BackendCustomLayer& layer) {
    RequirePoolingOp(layer, "GetPadding");
    return {};
}

NNSize GetStride(const qir::BackendCustomLayer& layer) {
    RequirePoolingOp(layer, "GetStride");
    return {1, 1};
}

const qir::Shape& GetInputShape(const qir::BackendCustomLayer& layer) {
    RequirePoolingOp(layer, "GetInputShape");
    return layer.GetOperand(0)->GetShape();
}

NNSize GetFilterShape(const qir::BackendCustomLayer& layer) {
    RequirePoolingOp(layer, "GetFilterShape");
    const qir::Shape& input = layer.GetOperand(0)->GetShape();
    return {input.GetSizeOf(qir::Dimensions::W), input.GetSizeOf(qir::Dimensions::H)};
}

bool IsGlobalPoolingOnly(const qir::BackendCustomLayer& layer, uint32_t min, uint32_t max) {
    const NNSize filter = GetFilterShape(layer);
    const NNSize stride = GetStride(layer);
    const auto outside = [&](uint32_t extent) { return extent < min || extent > max; };
    return outside(filter.width) || outside(filter.height) || stride.width == 0 ||
           stride.height == 0 || stride.width > filter.width || stride.height > filter.height;
}

}  // namespace qavren::krix
