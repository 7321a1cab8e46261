#pragma once

// Conversion graphs between the parts of one graph: wherever a tensor passes between two parts,
// or between the user and a part, and the two sides lay it out (pitch) or hold it (element type)
// differently, a small graph of an input, an optional cast, a relayout and an output converts
// it. The same decision serves the paused steps of a graph, read from their tensor records, and
// the results of a compiled graph, read from their memory maps; each supplies a view.

#include <bitset>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "qavren/dla/IOMap.h"
#include "qavren/qir/DataType.h"
#include "qavren/qir/Dimensions.h"

namespace qavren::qir {
class Graph;
class Module;
}  // namespace qavren::qir

namespace qavren::compiler {

/// The crossing that one conversion graph serves. Parts are numbered by their position in the
/// graph's list of steps or results; ordered by type, source and destination.
struct Edge {
    enum Type : uint8_t {
        /// From part `source` to part `destination`.
        kLink = 0,
        /// From model input `source` to part `destination`.
        kModelInput = 1,
        /// From part `source` to model output `destination`.
        kModelOutput = 2,
    };

    /// Source in bits 72-135, destination in bits 8-71, type in bits 0-7.
    using Key = std::bitset<136>;

    Edge(uint64_t source, uint64_t destination, uint8_t type)
        : source(source), destination(destination), type(type) {}
    explicit Edge(const Key& key)
        : source(CalcSrcIdx(key)), destination(CalcDstIdx(key)), type(CalcEdgeType(key)) {}

    Key Encode() const;
    static uint64_t CalcSrcIdx(const Key& key);
    static uint64_t CalcDstIdx(const Key& key);
    static uint8_t CalcEdgeType(const Key& key);

    bool operator==(const Edge&) const = default;
    bool operator<(const Edge& other) const;

    uint64_t source;
    uint64_t destination;
    uint8_t type;
};

/// How one side holds a tensor.
struct TensorLayout {
    /// Four extents.
    qir::Dimensions dims;
    /// The element type the tensor means, and the one its bytes are held in.
    qir::DataType dataType;
    qir::DataType rawDataType;
    /// The side's pitch, and the natural pitch of the extents.
    qir::Pitch pitch;
    qir::Pitch natural;
};

/// The conversion graphs made, by the crossing they serve. The module owns the graphs.
using ConversionGraphMap = std::map<Edge, qir::Graph*>;

/// What the conversion graphs need to know of the parts of a graph.
class PartsView {
public:
    virtual ~PartsView() = default;

    virtual size_t size() const = 0;
    /// The part's IO map, which the builder re-keys where a conversion graph comes between.
    virtual dla::IOOpndToTensorMap& GetIOMap(size_t part) = 0;
    /// How the part holds the tensor of the record; none when the part does not describe it,
    /// or when its dimensions have no 4-D layout.
    virtual std::optional<TensorLayout> GetLayout(size_t part,
                                                  const dla::IOTensorInfo& info) const = 0;
    /// The keys of one side of the part's IO map, in an order that does not depend on tensor
    /// ids where the part knows one. The base gives frontend keys by index, then the links by
    /// the layout of their first record, ties by key.
    virtual std::vector<uint64_t> GetKeys(size_t part, bool inputs);
};

/// Decides which crossings of the parts of a view need conversion and builds their graphs in
/// the module. Crossings are met in part order and, within a part, in the view's key order, so
/// that the graphs and their layers come out the same on every run.
class ConversionGraphBuilder {
public:
    /// A part's position in the view, or the conversion graph of an edge.
    using Slot = std::variant<size_t, Edge>;

    /// The view and the module outlive the builder.
    ConversionGraphBuilder(PartsView& view, qir::Module& module);

    /// Builds the graphs; model inputs and outputs only when asked. Empty, with an ERROR, when
    /// a part does not describe a tensor it exchanges; the graphs made by then stay in the module.
    /// A builder serves one call, of Build or of RequireNone.
    std::optional<ConversionGraphMap> Build(bool modelInputs, bool modelOutputs);

    /// Meets the crossings as Build does but builds no graph and re-keys nothing, for a compile
    /// without graph bridging: true when none needs conversion; otherwise false, with an ERROR
    /// naming the tensor and the two sides of each crossing that does.
    bool RequireNone(bool modelInputs, bool modelOutputs);

    /// The order of parts and conversion graphs: model-input graphs first, each link graph right
    /// after its producer, model-output graphs last; graphs of one place in the map's order.
    static std::vector<Slot> Schedule(size_t partCount, const std::vector<Edge>& edges);

    /// The keys of an edge map, in its order.
    template <typename Map>
    static std::vector<Edge> EdgesOf(const Map& map) {
        std::vector<Edge> edges;
        for (const auto& entry : map) {
            edges.push_back(entry.first);
        }
        return edges;
    }

    /// Moves the records of `oldKey` to the link key of `newId`. False, with nothing moved, when
    /// `oldKey` is absent; false, with the records of `oldKey` dropped, when the new key is
    /// present already: a tensor that is also a link keeps that link's records.
    static bool UpdateIOLink(dla::IOOpndToTensorMap::MapType& side, uint64_t oldKey,
                             uint64_t newId);

private:
    struct Endpoint {
        size_t part;
        dla::IOTensorInfo info;
    };

    /// How one side of a crossing holds its tensor.
    struct Holding {
        qir::Pitch pitch;
        qir::DataType type;
    };

    void CollectLinks();
    bool AddModelInputGraphs();
    bool AddModelOutputGraphs();
    bool AddLinkGraphs();
    std::optional<TensorLayout> LayoutOf(const Endpoint& endpoint) const;
    /// Whether the crossing of `tensor` that needs conversion may have a graph: always while
    /// building; never, with its ERROR, while refusing.
    bool Admit(const Edge& edge, uint64_t tensor, const Holding& from, const Holding& to);
    qir::Graph& GraphOf(const Edge& edge);

    PartsView& mView;
    qir::Module& mModule;
    std::map<uint64_t, std::vector<Endpoint>> mFrontendInputConsumers;
    std::map<uint64_t, std::vector<Endpoint>> mFrontendOutputProducers;
    /// Link keys in the order their producers were met.
    std::vector<uint64_t> mLinks;
    std::unordered_map<uint64_t, Endpoint> mLinkProducers;
    std::unordered_map<uint64_t, std::vector<Endpoint>> mLinkConsumers;
    ConversionGraphMap mGraphs;
    bool mRefusing = false;
    bool mRefused = false;
};

}  // namespace qavren::compiler
