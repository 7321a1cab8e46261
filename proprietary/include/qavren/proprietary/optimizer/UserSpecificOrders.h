#pragma once

// User-specific orders: per-agent instructions that the caller who builds a graph attaches to it
// as its "UserSpecificOrders" metadata (a USOs collection, at most one order per kind): which
// runs of layers to fuse and how to cut their outputs, or the parameters of an automatic agent.
// Layers are named by their location id (GetLocationId). Orders and collections live in the
// graph's context's arena; the optimizer releases them at the end of a successful run.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qavren/proprietary/optimizer/Tiles.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Dimensions.h"
#include "qavren/qir/Graph.h"

namespace qavren::qir::pass::graphite {

/// The base of the orders; its kind tells the record.
class USO {
public:
    enum class Kind : uint8_t {
        ConfigAgent = 0,
        DCAgent = 1,
        NDFAgent = 2,
        SMPAgent = 3,
        SplitAgent = 4,
        SliceAgent = 5,
    };
    static constexpr size_t kKindCount = 6;

    /// A new order of the record that `name` ("ConfigAgent", "DCAgent", "NDFAgent", "SMPAgent",
    /// "SplitAgent" or "SliceAgent") names, with its defaults; null after an ERROR record for any
    /// other name. Released when the context dies, or with the collection that lists it.
    static USO* Create(const Context& context, std::string_view name);

    USO(const USO&) = delete;
    USO& operator=(const USO&) = delete;
    virtual ~USO() = default;

    Kind GetKind() const { return mKind; }

protected:
    explicit USO(Kind kind) : mKind(kind) {}

private:
    Kind mKind;
};

/// Extents per dimension, N, H, W, C.
using USOSizes = std::array<std::vector<uint32_t>, 4>;

/// Supernodes between given front and back layers, with the extents of each output's tiles.
class ConfigAgentUSO : public USO {
public:
    static constexpr Kind kKind = Kind::ConfigAgent;

    struct OutTileConfig {
        int64_t outputId = 0;  ///< the producing layer
        USOSizes sizes;
    };

    struct SNConfig {
        int64_t frontId = 0;
        int64_t backId = 0;
        std::vector<OutTileConfig> outTileConfigs;
    };

    ConfigAgentUSO() : USO(kKind) {}

    std::vector<SNConfig> mSNConfigs;
};

/// The parameters of the tile-count search.
class NDFAgentUSO : public USO {
public:
    static constexpr Kind kKind = Kind::NDFAgent;
    static constexpr char kDefaultMinTileParams[] = "1:32:32:1";

    NDFAgentUSO() : USO(kKind) {}

    /// The smallest tile, "n:h:w:c".
    std::string mMinTileParams = kDefaultMinTileParams;
    uint32_t mMaxFusionDepth = 1000;

protected:
    explicit NDFAgentUSO(Kind kind) : USO(kind) {}
};

/// Direct-couple supernodes, cut in H and W only. The search parameters it inherits are not read.
class DCAgentUSO : public NDFAgentUSO {
public:
    static constexpr Kind kKind = Kind::DCAgent;

    /// Extents along H and along W.
    using SizesType = std::array<std::vector<uint32_t>, 2>;

    struct OutTileConfig {
        int64_t outputId = 0;
        SizesType sizes;
    };

    struct DCConfig {
        int64_t frontId = 0;
        int64_t backId = 0;
        std::vector<OutTileConfig> outTileConfigs;
    };

    DCAgentUSO() : NDFAgentUSO(kKind) {}

    std::vector<DCConfig> mDCConfigs;
};

/// The parameters of the multi-core split.
class SMPAgentUSO : public USO {
public:
    static constexpr Kind kKind = Kind::SMPAgent;
    static constexpr char kDefaultMinTileParams[] = "1:24:24:24";

    SMPAgentUSO() : USO(kKind) {}

    std::string mMinTileParams = kDefaultMinTileParams;
    bool mEnableFusion = true;
    bool mDisableChannelAlign = false;
    uint32_t mChannelAlign = 16;
    uint32_t mMaxFusionDepth = 1;
};

/// The whole graph as one supernode, each graph output cut by given extents, or into near-equal
/// pieces by given counts.
class SplitAgentUSO : public USO {
public:
    static constexpr Kind kKind = Kind::SplitAgent;

    using SizesType = USOSizes;

    struct OutTileConfig {
        int64_t outputId = 0;
        SizesType sizes;
    };

    SplitAgentUSO() : USO(kKind) {}

    /// Appends, for each graph output in order, the extents that cut it by the split counts (the
    /// last piece takes the remainder), then drops the counts. Nothing without counts; with a
    /// count of 0 the counts are dropped and nothing is appended, so that the order holds no
    /// configuration for them.
    void InitOutTileConfigs(const Graph& graph);

    /// Pieces per dimension, N, H, W, C.
    std::optional<Dimensions> mSplitCounts;
    std::vector<OutTileConfig> mOutTileConfigs;
};

/// The whole graph as one supernode, each graph output cut to one slice.
class SliceAgentUSO : public USO {
public:
    static constexpr Kind kKind = Kind::SliceAgent;

    struct OutTileConfig {
        int64_t outputId = 0;
        TOffsets offset;
        Dimensions shape;
    };

    SliceAgentUSO() : USO(kKind) {}

    std::vector<OutTileConfig> mOutTileConfigs;
};

USO* CreateUSOConfigAgent(const Context& context);
USO* CreateUSODCAgent(const Context& context);
USO* CreateUSONDFAgent(const Context& context);
USO* CreateUSOSMPAgent(const Context& context);
USO* CreateUSOSplitAgent(const Context& context);
USO* CreateUSOSliceAgent(const Context& context);

/// The orders of one graph, at most one per kind.
class USOs {
public:
    /// An empty collection in the context's arena, released when the context dies or by
    /// ClearUSOs once it is attached.
    static USOs* Create(const Context& context);

    explicit USOs(const Context& context) : mArena(&context) {}
    USOs(const USOs&) = delete;
    USOs& operator=(const USOs&) = delete;
    /// Releases every order it lists.
    ~USOs();

    /// Lists the order, in place of one of its kind that is released.
    void SetUSO(USO* order);

    bool HasUSO(USO::Kind kind) const { return mOrders[static_cast<size_t>(kind)] != nullptr; }
    /// Null when there is none of the kind.
    USO* GetUSO(USO::Kind kind) const {
        return HasUSO(kind) ? mOrders[static_cast<size_t>(kind)] : nullptr;
    }

private:
    const Context* mArena;
    std::array<USO*, USO::kKindCount> mOrders{};
};

/// The graph's collection; null when it has none.
USOs* GetUSOs(const Context& context, const Graph& graph);

/// The graph's order of record T; null when it has none.
template <typename T>
T* GetUSO(const Context& context, const Graph& graph) {
    const USOs* const orders = GetUSOs(context, graph);
    return orders != nullptr ? static_cast<T*>(orders->GetUSO(T::kKind)) : nullptr;
}

/// Releases the graph's collection with its orders and removes the metadata.
void ClearUSOs(const Context& context, Graph& graph);

}  // namespace qavren::qir::pass::graphite
