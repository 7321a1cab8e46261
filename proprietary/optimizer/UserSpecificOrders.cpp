/*
 * Creates user-specific order objects by name and keeps at most one per kind for a graph. The
 * objects are built in the context's allocator, so the holder runs their destructors itself when
 * an order is replaced or the holder goes away. The holder hangs on the graph as an opaque
 * attribute: GetUSOs reads it back, and ClearUSOs destroys it and then removes the attribute. One
 * order also turns split counts into tile sizes for the graph's outputs.
 */
#include "qavren/proprietary/optimizer/UserSpecificOrders.h"

#include <algorithm>
#include <utility>

#include "qavren/common/Logging.h"
#include "qavren/proprietary/optimizer/Meta.h"
#include "qavren/proprietary/optimizer/OptimizerUtils.h"

namespace qavren::qir::pass::graphite {
namespace {

template <typename T>
USO* CreateOrder(const Context& context) {
    return context.GetAllocator().create<T>();
}

struct OrderName {
    std::string_view name;
    USO* (*create)(const Context& context);
};

/// In the order in which names are compared.
const OrderName kOrderNames[] = {
    {"ConfigAgent", CreateUSOConfigAgent}, {"DCAgent", CreateUSODCAgent},
    {"NDFAgent", CreateUSONDFAgent},       {"SMPAgent", CreateUSOSMPAgent},
    {"SplitAgent", CreateUSOSplitAgent},   {"SliceAgent", CreateUSOSliceAgent},
};

/// The location id of the layer that defines the tensor; kUnknownLocationId for a tensor that
/// no layer defines.
int64_t DefiningLayerId(const Tensor& tensor) {
    const auto* const result = dyn_cast<OpResult>(&tensor);
    return result != nullptr ? GetLocationId(*result->GetOwner()) : kUnknownLocationId;
}

}  // namespace

USO* USO::Create(const Context& context, std::string_view name) {
    for (const OrderName& order : kOrderNames) {
        if (order.name == name) {
            return order.create(context);
        }
    }
    QAVREN_LOG(ERROR) << "No match type of USO: " << name;
    return nullptr;
}

USO* CreateUSOConfigAgent(const Context& context) {
    return CreateOrder<ConfigAgentUSO>(context);
}

USO* CreateUSODCAgent(const Context& context) {
    return CreateOrder<DCAgentUSO>(context);
}

USO* CreateUSONDFAgent(const Context& context) {
    return CreateOrder<NDFAgentUSO>(context);
}

USO* CreateUSOSMPAgent(const Context& context) {
    return CreateOrder<SMPAgentUSO>(context);
}

USO* CreateUSOSplitAgent(const Context& context) {
    return CreateOrder<SplitAgentUSO>(context);
}

USO* CreateUSOSliceAgent(const Context& context) {
    return CreateOrder<SliceAgentUSO>(context);
}

// Consumes the split counts: the exchange empties them before they are checked, so a second call
// adds nothing even if the first one rejected them.
void SplitAgentUSO::InitOutTileConfigs(const Graph& graph) {
    if (!mSplitCounts) {
        return;
    }
    const Dimensions counts = *std::exchange(mSplitCounts, std::nullopt);
    // The sizes below are indexed by four dimensions, and a zero count would divide by zero.
    if (counts.GetRank() != 4 || std::find(counts.begin(), counts.end(), 0u) != counts.end()) {
        return;
    }
    for (const Tensor* tensor : GetOutputTensors(graph)) {
        const Dimensions& extents = tensor->GetShape().GetDimensions();
        // Counts name N, H, W and C: an output of another rank gets no pieces.
        if (extents.GetRank() != 4) {
            continue;
        }
        OutTileConfig config{DefiningLayerId(*tensor), {}};
        for (const Dimensions::Index dimension : kAllDimensions) {
            std::vector<uint32_t>& sizes = config.sizes[dimension];
            // Equal pieces with the remainder on the last, so the sizes add up to the extent: 10
            // over 4 gives 2, 2, 2 and 4.
            sizes.assign(counts[dimension], extents[dimension] / counts[dimension]);
            sizes.back() += extents[dimension] % counts[dimension];
        }
        mOutTileConfigs.push_back(std::move(config));
    }
}

USOs* USOs::Create(const Context& context) {
    return context.GetAllocator().create<USOs>(context);
}

USOs::~USOs() {
    for (USO* order : mOrders) {
        if (order != nullptr) {
            mArena->GetAllocator().runDestructorFor(order);
        }
    }
}

// Takes a non-null order and files it under its kind. A displaced order is destroyed, but setting
// the one already held must not destroy it, or the slot would keep a dead object.
void USOs::SetUSO(USO* order) {
    USO*& slot = mOrders[static_cast<size_t>(order->GetKind())];
    if (slot != nullptr && slot != order) {
        mArena->GetAllocator().runDestructorFor(slot);
    }
    slot = order;
}

USOs* GetUSOs(const Context& context, const Graph& graph) {
    const AttrOpaque* const attribute =
        Meta::GetAttr<Meta::Kind::UserSpecificOrders>(context, graph);
    return attribute != nullptr ? static_cast<USOs*>(const_cast<void*>(attribute->GetValue()))
                                : nullptr;
}

void ClearUSOs(const Context& context, Graph& graph) {
    USOs* const orders = GetUSOs(context, graph);
    if (orders == nullptr) {
        return;
    }
    context.GetAllocator().runDestructorFor(orders);
    // Goes last because the attribute holds only a bare pointer; if it stayed, GetUSOs would
    // return the destroyed object.
    Meta::RemoveAttr<Meta::Kind::UserSpecificOrders>(context, graph);
}

}  // namespace qavren::qir::pass::graphite
