/*
 * Small helpers shared by the tiling code: layer ids and group tests, output tensors, slice
 * creation and fixed-point arithmetic. GetFractionalStart builds on Float64To36BitFixPoint, and
 * the supernode form of IsSameGroup builds on the one for two layers. Apart from allocating slices
 * and constants through the context, they keep no state.
 */
#include "qavren/proprietary/optimizer/OptimizerUtils.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <new>

#include "qavren/proprietary/optimizer/Meta.h"
#include "qavren/proprietary/optimizer/Supernode.h"
#include "qavren/qir/Shape.h"
#include "qavren/qir/layers/ControlFlowLayers.h"
#include "qavren/qir/layers/DataMovementLayers.h"

namespace qavren::qir::pass::graphite {
namespace {

/// An Int32 constant of four values.
Constant* CreateQuad(const Context& context, const std::array<uint32_t, 4>& values) {
    return Constant::Create(context, Shape(DataType::Int32, {4}),
                            {values[0], values[1], values[2], values[3]});
}

}  // namespace

Dimensions::Index GetHistoryDim() {
    constexpr std::string_view kHistoryDimension = "W";
    return kHistoryDimension == "H" ? Dimensions::H : Dimensions::W;
}

// Layers without a location share kUnknownLocationId, so an id need not name a single layer.
uint32_t GetLocationId(const Layer& layer) {
    const Location* const location = layer.GetLocation();
    return location != nullptr ? location->GetLayerIndex() : kUnknownLocationId;
}

bool IsSameGroup(const Context& context, const Layer& first, const Layer& second) {
    const AttrInt64* const firstGroup = Meta::GetAttr<Meta::Kind::GroupId>(context, first);
    const AttrInt64* const secondGroup = Meta::GetAttr<Meta::Kind::GroupId>(context, second);
    if (firstGroup == nullptr || secondGroup == nullptr) {
        // Two layers without a group match, since both pointers are null; a grouped and an
        // ungrouped layer do not.
        return firstGroup == secondGroup;
    }
    return firstGroup->GetValue() == secondGroup->GetValue();
}

bool IsSameGroup(const Context& context, const TSupernode& supernode) {
    const std::vector<Layer*>& layers = supernode.GetLayers();
    return std::all_of(layers.begin(), layers.end(), [&](const Layer* layer) {
        return IsSameGroup(context, *layers.front(), *layer);
    });
}

std::vector<Tensor*> GetOutputTensors(const Graph& graph) {
    std::vector<Tensor*> tensors;
    for (const OutputLayer* output : graph.GetOutputs()) {
        tensors.push_back(output->GetOperand(0));
    }
    return tensors;
}

SliceLayer* CreateSlice(const Context& context, Tensor* tensor, const Dimensions& shape,
                        const TOffsets& offsets) {
    // Copying the tensor's shape first keeps its data type; just the dimensions are replaced. The
    // new layer is not inserted anywhere, which is left to the caller.
    Shape sliced = tensor->GetShape();
    sliced.SetDimensions(shape);
    const std::array<uint32_t, 4> extents = {shape[Dimensions::N], shape[Dimensions::H],
                                             shape[Dimensions::W], shape[Dimensions::C]};
    return new (context.GetAllocator().allocate<SliceLayer>()) SliceLayer(
        sliced, tensor, CreateQuad(context, offsets.values), CreateQuad(context, extents));
}

uint64_t Float64To36BitFixPoint(double value) {
    const double scaled = value * double(1 << 23);
    const double whole = std::trunc(scaled);
    // Rounds away from zero, so a nonzero fraction is never dropped.
    const double rounded = whole == scaled ? whole : whole + (scaled < 0 ? -1.0 : 1.0);
    const auto bits = static_cast<uint64_t>(static_cast<int64_t>(rounded));
    // The low 32 bits go to the top and bits 32 to 35 to the lowest four. For 0.5, bits is
    // 0x400000 and the result 0x0040000000000000.
    return ((bits & 0xFFFFFFFF) << 32) | ((bits >> 32) & 0xF);
}

double GetFractionalStart(double factor, uint32_t offset) {
    const auto low = static_cast<uint32_t>(Float64To36BitFixPoint(factor) >> 32);
    // The product may wrap at 2^32 without harm, because 2^23 divides 2^32 and the remainder stays
    // the same. For factor 0.5 and offset 3, 4194304 * 3 leaves 4194304, which gives 0.5.
    const uint32_t product = low * offset;
    return double(product % (1u << 23)) / double(1u << 23);
}

}  // namespace qavren::qir::pass::graphite
