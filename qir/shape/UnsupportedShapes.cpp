// Kinds that refuse to derive: their result shapes do not follow from their operands' (tiling
// and filling by data, compression, control flow and custom kinds).

#include "qir/shape/ShapeCheck.h"
#include "qir/shape/ShapeRules.h"

namespace qavren::qir::shape {
namespace {

Derived Refuse(const Layer& layer) {
    ShapeCheck(layer).Unsupported();
    return std::nullopt;
}

}  // namespace

Derived DeriveShapeImpl(const TileLayer& layer, ArrayRef<Dimensions>) {
    return Refuse(layer);
}

Derived DeriveShapeImpl(const FillLayer& layer, ArrayRef<Dimensions>) {
    return Refuse(layer);
}

Derived DeriveShapeImpl(const AfbcCompressLayer& layer, ArrayRef<Dimensions>) {
    return Refuse(layer);
}

Derived DeriveShapeImpl(const AfbcDecompressLayer& layer, ArrayRef<Dimensions>) {
    return Refuse(layer);
}

Derived DeriveShapeImpl(const ControlFlowBase& layer, ArrayRef<Dimensions>) {
    return Refuse(layer);
}

Derived DeriveShapeImpl(const UnknownLayer& layer, ArrayRef<Dimensions>) {
    return Refuse(layer);
}

Derived DeriveShapeImpl(const CustomLayerBase& layer, ArrayRef<Dimensions>) {
    return Refuse(layer);
}

}  // namespace qavren::qir::shape
