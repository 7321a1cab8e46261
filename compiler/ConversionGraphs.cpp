/*
 * Builds graphs that convert tensors where a model input, a part or a model output holds them in
 * another pitch or element type than the other end. Build gathers the endpoints from the parts' IO
 * maps, compares layouts at model inputs, model outputs and links, and makes one graph per edge
 * that needs work. A conversion also renames a key in a part's IO map, so that part and graph meet
 * at the same link. RequireNone uses the same walk merely to report such tensors, and Schedule
 * merges parts and edges into one run order.
 */
#include "qavren/compiler/ConversionGraphs.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <tuple>

#include "qavren/common/Logging.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/IOLink.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::compiler {
namespace {

// A key packs the type in bits 0 to 7, the destination in 8 to 71 and the source in 72 to 135.
// Source 2 with destination 5 sets bit 73 and bits 8 and 10, beside the bits of the type.
constexpr unsigned kSourceShift = 72;
constexpr unsigned kDestinationShift = 8;

// Collects the bits one at a time, since the key is wider than a uint64_t. The width must not
// exceed 64, or the shift below is undefined.
uint64_t Field(const Edge::Key& key, unsigned shift, unsigned bits) {
    uint64_t value = 0;
    for (unsigned bit = 0; bit < bits; ++bit) {
        if (key.test(shift + bit)) {
            value |= uint64_t{1} << bit;
        }
    }
    return value;
}

// Writes zeros as well as ones, so no bit of an earlier value survives in the field.
void SetField(Edge::Key& key, unsigned shift, uint64_t value, unsigned bits) {
    for (unsigned bit = 0; bit < bits; ++bit) {
        key.set(shift + bit, ((value >> bit) & 1) != 0);
    }
}

/// What orders links whose parts know no order of their own: the layout, never the id.
auto LayoutRank(const TensorLayout& layout) {
    const ArrayRef<uint32_t> dims = layout.dims.GetDims();
    return std::tuple(std::vector<uint32_t>(dims.begin(), dims.end()),
                      layout.rawDataType.GetValue(), layout.dataType.GetValue(), layout.pitch.width,
                      layout.pitch.height, layout.pitch.channel);
}

std::string HoldingText(const qir::Pitch& pitch, qir::DataType type) {
    std::ostringstream text;
    text << type << ", pitch " << pitch.width << " " << pitch.height << " " << pitch.channel;
    return text.str();
}

/// A relayout of `input` from one pitch to another, after a cast when the element types differ;
/// its result is returned.
qir::Tensor* Convert(qir::LayerBuilder& builder, qir::Tensor* input, qir::DataType to,
                     const qir::Dimensions& dims, qir::Pitch from, qir::Pitch toPitch) {
    qir::Tensor* value = input;
    // Casting comes first, so the relayout reads and yields one element type. The relayout is
    // added even for equal pitches; callers skip tensors that need neither step.
    if (input->GetShape().GetDataType() != to) {
        value = builder.CreateCast(qir::Shape(to, dims), value)->GetResult(0);
    }
    return builder.CreateRelayout(qir::Shape(to, dims), value, from, toPitch)->GetResult(0);
}

}  // namespace

Edge::Key Edge::Encode() const {
    Key key;
    SetField(key, kSourceShift, source, 64);
    SetField(key, kDestinationShift, destination, 64);
    SetField(key, 0, type, 8);
    return key;
}

uint64_t Edge::CalcSrcIdx(const Key& key) {
    return Field(key, kSourceShift, 64);
}

uint64_t Edge::CalcDstIdx(const Key& key) {
    return Field(key, kDestinationShift, 64);
}

uint8_t Edge::CalcEdgeType(const Key& key) {
    return static_cast<uint8_t>(Field(key, 0, 8));
}

bool Edge::operator<(const Edge& other) const {
    return std::tie(type, source, destination) <
           std::tie(other.type, other.source, other.destination);
}

// Lists frontend keys first, in ascending order, then links by the layout of their first tensor.
// Links without a layout come last and the key breaks ties, so the result does not depend on the
// map's own iteration order.
std::vector<uint64_t> PartsView::GetKeys(size_t part, bool inputs) {
    const dla::IOOpndToTensorMap& map = GetIOMap(part);
    const dla::IOOpndToTensorMap::MapType& side = inputs ? map.GetInputMap() : map.GetOutputMap();
    std::vector<uint64_t> frontend;
    std::vector<std::pair<std::optional<TensorLayout>, uint64_t>> links;
    for (const auto& [key, infos] : side) {
        if (dla::IsFrontendKey(key)) {
            frontend.push_back(key);
        } else if (!infos.empty()) {
            links.emplace_back(GetLayout(part, infos.front()), key);
        } else {
            links.emplace_back(std::nullopt, key);
        }
    }
    std::sort(frontend.begin(), frontend.end());
    std::sort(links.begin(), links.end(), [](const auto& left, const auto& right) {
        if (left.first.has_value() != right.first.has_value()) {
            return left.first.has_value();
        }
        if (left.first && LayoutRank(*left.first) != LayoutRank(*right.first)) {
            return LayoutRank(*left.first) < LayoutRank(*right.first);
        }
        return left.second < right.second;
    });
    for (const auto& link : links) {
        frontend.push_back(link.second);
    }
    return frontend;
}

ConversionGraphBuilder::ConversionGraphBuilder(PartsView& view, qir::Module& module)
    : mView(view), mModule(module) {}

// Endpoints are added to the members, not reset, and the graphs are moved out at the end, so use a
// builder for one Build. The result is empty when a layout is missing or a conversion was refused.
std::optional<ConversionGraphMap> ConversionGraphBuilder::Build(bool modelInputs,
                                                                bool modelOutputs) {
    CollectLinks();
    if (modelInputs && !AddModelInputGraphs()) {
        return std::nullopt;
    }
    if (modelOutputs && !AddModelOutputGraphs()) {
        return std::nullopt;
    }
    // A refused edge does not stop the walks, so mRefused is tested after the last one and
    // conflicts from all three kinds of edge can be logged in one go.
    if (!AddLinkGraphs() || mRefused) {
        return std::nullopt;
    }
    return std::move(mGraphs);
}

// Admit turns down an edge before a graph is made or a key renamed, so the parts' maps stay as
// they were. True means that no checked tensor needs converting; a missing layout also gives
// false.
bool ConversionGraphBuilder::RequireNone(bool modelInputs, bool modelOutputs) {
    mRefusing = true;
    return Build(modelInputs, modelOutputs).has_value();
}

void ConversionGraphBuilder::CollectLinks() {
    for (size_t part = 0; part < mView.size(); ++part) {
        const dla::IOOpndToTensorMap& map = mView.GetIOMap(part);
        for (const uint64_t key : mView.GetKeys(part, true)) {
            for (const dla::IOTensorInfo& info : map.GetInputMap().at(key)) {
                // An unused input must not cause a conversion.
                if (info.IsUnused()) {
                    continue;
                }
                auto& consumers =
                    dla::IsFrontendKey(key) ? mFrontendInputConsumers[key] : mLinkConsumers[key];
                consumers.push_back({part, info});
            }
        }
        for (const uint64_t key : mView.GetKeys(part, false)) {
            for (const dla::IOTensorInfo& info : map.GetOutputMap().at(key)) {
                if (dla::IsFrontendKey(key)) {
                    mFrontendOutputProducers[key].push_back({part, info});
                } else if (mLinkProducers.insert_or_assign(key, Endpoint{part, info}).second) {
                    mLinks.push_back(key);
                }
            }
        }
    }
}

std::optional<TensorLayout> ConversionGraphBuilder::LayoutOf(const Endpoint& endpoint) const {
    std::optional<TensorLayout> layout = mView.GetLayout(endpoint.part, endpoint.info);
    if (!layout) {
        QAVREN_LOG(ERROR) << "Part " << endpoint.part << " does not describe tensor "
                          << endpoint.info.mId << " that it exchanges";
    }
    return layout;
}

bool ConversionGraphBuilder::Admit(const Edge& edge, uint64_t tensor, const Holding& from,
                                   const Holding& to) {
    if (!mRefusing) {
        return true;
    }
    const bool fromModel = edge.type == Edge::kModelInput;
    const bool toModel = edge.type == Edge::kModelOutput;
    QAVREN_LOG(ERROR) << "Tensor " << tensor << " needs converting from "
                      << (fromModel ? "model input " : "part ") << edge.source << " ("
                      << HoldingText(from.pitch, from.type) << ") to "
                      << (toModel ? "model output " : "part ") << edge.destination << " ("
                      << HoldingText(to.pitch, to.type) << "), but graph bridging is disabled";
    mRefused = true;
    return false;
}

qir::Graph& ConversionGraphBuilder::GraphOf(const Edge& edge) {
    // Indexing creates a null slot for a new edge, and the reference lets the new graph be stored
    // in it. Different tensors crossing the same edge therefore share one graph.
    qir::Graph*& graph = mGraphs[edge];
    if (graph == nullptr) {
        graph = mModule.CreateGraph();
    }
    return *graph;
}

bool ConversionGraphBuilder::AddModelInputGraphs() {
    for (const auto& [index, consumers] : mFrontendInputConsumers) {
        for (const Endpoint& consumer : consumers) {
            const std::optional<TensorLayout> layout = LayoutOf(consumer);
            if (!layout) {
                return false;
            }
            // The model side holds the natural pitch and dataType, the part side pitch and
            // rawDataType. A tensor that agrees in both keeps its key and needs no graph.
            if (layout->pitch == layout->natural && layout->dataType == layout->rawDataType) {
                continue;
            }
            const Edge edge(index, consumer.part, Edge::kModelInput);
            if (!Admit(edge, consumer.info.mId, {layout->natural, layout->dataType},
                       {layout->pitch, layout->rawDataType})) {
                continue;
            }
            qir::Graph& graph = GraphOf(edge);
            qir::LayerBuilder builder(graph);
            qir::Input* const input =
                graph
                    .GetOrCreateInput(qir::Shape(layout->dataType, layout->dims),
                                      qir::IOLink::SanityCheck(index, true))
                    .first;
            qir::Tensor* const converted = Convert(builder, input, layout->rawDataType,
                                                   layout->dims, layout->natural, layout->pitch);
            builder.SetOutput(converted, converted->GetId(), false);
            // The part now reads the converted tensor's id as a link, matching the output set
            // above, instead of the model input. The loops run over the collected consumers, not
            // over this map, so renaming here does not disturb them.
            UpdateIOLink(mView.GetIOMap(consumer.part).GetInputMap(), index, converted->GetId());
        }
    }
    return true;
}

bool ConversionGraphBuilder::AddModelOutputGraphs() {
    for (const auto& [index, producers] : mFrontendOutputProducers) {
        for (const Endpoint& producer : producers) {
            const std::optional<TensorLayout> layout = LayoutOf(producer);
            if (!layout) {
                return false;
            }
            if (layout->pitch == layout->natural && layout->dataType == layout->rawDataType) {
                continue;
            }
            const Edge edge(producer.part, index, Edge::kModelOutput);
            if (!Admit(edge, producer.info.mId, {layout->pitch, layout->rawDataType},
                       {layout->natural, layout->dataType})) {
                continue;
            }
            qir::Graph& graph = GraphOf(edge);
            qir::LayerBuilder builder(graph);
            // The graph reads the part's tensor id as a link, and the rename below gives the
            // part's output that same key. The model index moves to the output of the graph.
            qir::Input* const input =
                graph
                    .GetOrCreateInput(qir::Shape(layout->rawDataType, layout->dims),
                                      qir::IOLink::SanityCheck(producer.info.mId, false))
                    .first;
            qir::Tensor* const converted = Convert(builder, input, layout->dataType, layout->dims,
                                                   layout->pitch, layout->natural);
            builder.SetOutput(converted, index, true);
            UpdateIOLink(mView.GetIOMap(producer.part).GetOutputMap(), index, producer.info.mId);
        }
    }
    return true;
}

bool ConversionGraphBuilder::AddLinkGraphs() {
    // mLinks is ordered by producing part and then by GetKeys, which fixes the order in which
    // graphs are created.
    for (const uint64_t key : mLinks) {
        const auto consumers = mLinkConsumers.find(key);
        if (consumers == mLinkConsumers.end()) {
            continue;
        }
        const Endpoint& producer = mLinkProducers.at(key);
        const std::optional<TensorLayout> from = LayoutOf(producer);
        if (!from) {
            return false;
        }
        for (const Endpoint& consumer : consumers->second) {
            const std::optional<TensorLayout> to = LayoutOf(consumer);
            if (!to) {
                return false;
            }
            if (from->pitch == to->pitch && from->rawDataType == to->rawDataType) {
                continue;
            }
            const Edge edge(producer.part, consumer.part, Edge::kLink);
            if (!Admit(edge, producer.info.mId, {from->pitch, from->rawDataType},
                       {to->pitch, to->rawDataType})) {
                continue;
            }
            qir::Graph& graph = GraphOf(edge);
            qir::LayerBuilder builder(graph);
            qir::Input* const input =
                graph.GetOrCreateInput(qir::Shape(from->rawDataType, from->dims), qir::IOLink(key))
                    .first;
            // Unlike Convert, this handles two sets of dimensions: the cast keeps the producer's,
            // and the relayout's result takes the consumer's.
            qir::Tensor* value = input;
            if (from->rawDataType != to->rawDataType) {
                value = builder.CreateCast(qir::Shape(to->rawDataType, from->dims), value)
                            ->GetResult(0);
            }
            qir::Tensor* const converted =
                builder
                    .CreateRelayout(qir::Shape(to->rawDataType, to->dims), value, from->pitch,
                                    to->pitch)
                    ->GetResult(0);
            builder.SetOutput(converted, converted->GetId(), false);
            // Only this consumer is renamed. The producer goes on writing the old key, which
            // consumers with a matching layout still read directly.
            UpdateIOLink(mView.GetIOMap(consumer.part).GetInputMap(), key, converted->GetId());
        }
    }
    return true;
}

// Model input edges come first, each link edge right after its source part, and model output edges
// last. Parts 0 and 1 with an input edge to 0, a link from 0 to 1 and an output edge from 1 give:
// input edge, part 0, link edge, part 1, output edge. Parts must be numbered in run order, since a
// link edge precedes its consumer only if the consumer has the higher index.
std::vector<ConversionGraphBuilder::Slot> ConversionGraphBuilder::Schedule(
    size_t partCount, const std::vector<Edge>& edges) {
    std::vector<Slot> slots;
    for (const Edge& edge : edges) {
        if (edge.type == Edge::kModelInput) {
            slots.emplace_back(edge);
        }
    }
    for (size_t part = 0; part < partCount; ++part) {
        slots.emplace_back(part);
        for (const Edge& edge : edges) {
            if (edge.type == Edge::kLink && edge.source == part) {
                slots.emplace_back(edge);
            }
        }
    }
    for (const Edge& edge : edges) {
        if (edge.type == Edge::kModelOutput) {
            slots.emplace_back(edge);
        }
    }
    return slots;
}

bool ConversionGraphBuilder::UpdateIOLink(dla::IOOpndToTensorMap::MapType& side, uint64_t oldKey,
                                          uint64_t newId) {
    const auto old = side.find(oldKey);
    if (old == side.end()) {
        return false;
    }
    // The tensors are moved out before the erase destroys their entry, and erasing before
    // inserting allows the new key to equal the old. False means that the old key was absent or
    // the new one already taken.
    std::vector<dla::IOTensorInfo> infos = std::move(old->second);
    side.erase(old);
    return side.try_emplace(qir::IOLink::SanityCheck(newId, false).mLinkId, std::move(infos))
        .second;
}

}  // namespace qavren::compiler
