#include <sstream>

#include "qavren/qir/Layer.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/CompositeLayer.h"
#include "qavren/qir/print/Printing.h"
#include "qir/print/TextParts.h"

namespace qavren::qir {
namespace {

/// The index of a location that names no source operation.
constexpr LayerIndex kUnknownIndex = 0xFFFFFFFF;

void PrintName(std::ostream& out, const Layer& layer, bool withLocation) {
    out << layer.GetName();
    const Location* const location = layer.GetLocation();
    if (!withLocation || location == nullptr) {
        return;
    }
    out << '<';
    if (location->GetLayerIndex() == kUnknownIndex) {
        out << "Unknown";
    } else {
        out << location->GetLayerIndex();
    }
    out << '>';
    const std::string_view name = location->GetName().GetText();
    if (!name.empty()) {
        out << '{' << name << '}';
    }
}

}  // namespace

std::string PrintLayerName(const Layer& layer, bool withLocation) {
    std::ostringstream out;
    PrintName(out, layer, withLocation);
    return out.str();
}

std::string Printing::PrettyLayer(const Layer& layer, bool withLocation) {
    std::ostringstream out;
    PrintName(out, layer, withLocation);
    if (const auto* const composite = dyn_cast<CompositeLayer>(&layer)) {
        out << ':';
        for (const Layer& subLayer : composite->GetSubLayers()) {
            out << ' ';
            PrintName(out, subLayer, withLocation);
        }
    }
    return out.str();
}

std::string Printing::PrettyTensor(const Tensor& tensor) {
    std::ostringstream out;
    if (const auto* const result = dyn_cast<OpResult>(&tensor)) {
        PrintName(out, *result->GetOwner(), true);
        out << ':' << result->GetResultId();
    } else {
        out << tensor.GetName();
        if (const auto* const input = dyn_cast<Input>(&tensor)) {
            out << ':' << input->GetLink().mLinkId;
        }
    }
    out << " TensorId: " << tensor.GetId();
    return out.str();
}

std::string Printing::PrettyLayout(const BasicShape& shape, const Pitch& pitch) {
    std::ostringstream out;
    if (!pitch.IsValid()) {
        out << shape.GetDimensions();
        return out.str();
    }
    out << '<';
    const ArrayRef<uint32_t> extents = shape.GetDimensions().GetDims();
    for (size_t index = 0; index + 3 < extents.size(); ++index) {
        PrintExtent(out, extents[index]) << " x ";
    }
    out << pitch.height << " x " << pitch.width << " x " << pitch.channel << '>';
    return out.str();
}

}  // namespace qavren::qir
