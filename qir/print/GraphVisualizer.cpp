#include "qavren/qir/print/GraphVisualizer.h"

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "qavren/qir/Graph.h"
#include "qavren/qir/layers/Layers.h"
#include "qir/print/TextParts.h"

namespace qavren::qir {
namespace {

/// "{name}_{id}" of a node.
constexpr const char* kNodeName = "{}_{}";

constexpr const char* kNodeLine = "    {nodeName}{nodeLabel}{nodeOtherAttrs};\n\n";

constexpr const char* kLayerLabel =
    "[label =<<TABLE BORDER =\"0\" CELLBORDER =\"1\" CELLSPACING =\"0\" CELLPADDING =\"4\">\n"
    "<TR>{inputFields}</TR>\n"
    "<TR><TD BGCOLOR =\"{bcolor}\"><FONT POINT-SIZE =\"18\" COLOR =\"white\">\n"
    "<B>{labelNodeName}</B></FONT></TD></TR>\n"
    "<TR><TD>{labelOtherContents}</TD></TR>\n"
    "<TR>{outputFields}</TR>\n"
    "</TABLE>>]";

/// The layer label without its attribute row.
constexpr const char* kCompositeLabel =
    "[label =<<TABLE BORDER =\"0\" CELLBORDER =\"1\" CELLSPACING =\"0\" CELLPADDING =\"4\">\n"
    "<TR>{inputFields}</TR>\n"
    "<TR><TD BGCOLOR =\"{bcolor}\"><FONT POINT-SIZE =\"18\" COLOR =\"white\">\n"
    "<B>{labelNodeName}</B></FONT></TD></TR>\n"
    "<TR>{outputFields}</TR>\n"
    "</TABLE>>]";

constexpr const char* kTensorLabel =
    "[label =<<TABLE BORDER =\"1\" CELLBORDER =\"0\" CELLSPACING =\"0\" CELLPADDING =\"4\" "
    "STYLE =\"ROUNDED\">\n"
    "<TR><TD STYLE =\"ROUNDED\" BGCOLOR =\"{bcolor}\"><FONT POINT-SIZE =\"18\" COLOR "
    "=\"white\">\n"
    "<B>{labelNodeName}</B></FONT></TD></TR><HR/>\n"
    "<TR><TD>{labelOtherContents}</TD></TR>\n"
    "</TABLE>>]";

constexpr const char* kPortRowStart =
    "<TD CELLPADDING =\"0\" CELLSPACING =\"0\">\n"
    "<TABLE BORDER =\"0\" CELLBORDER =\"0\" CELLSPACING =\"0\" CELLPADDING=\"0\" COLUMNS "
    "=\"*\"><TR>";
constexpr const char* kPortRowEnd = "</TR></TABLE></TD>";

/// Graphviz refuses a row without cells, which a layer without operands or results would have.
constexpr const char* kEmptyPortRow = "<TD></TD>";

constexpr const char* kConvolutionPorts =
    "<TD PORT = \"FI_0\">Input</TD><TD PORT = \"FI_1\">Weight</TD><TD PORT = \"FI_2\">Bias</TD>";

constexpr const char* kCompositeEdge = "[color=\"{color}\"]";

std::string AttributeLine(std::string_view attr, std::string_view value) {
    return fmt::format("{attr}: {value}<BR ALIGN=\"LEFT\"/>", fmt::arg("attr", attr),
                       fmt::arg("value", value));
}

/// The kinds from Conv2D to FullyConnected, whose ports are named after their operands.
bool HasConvolutionPorts(const Layer& layer) {
    const auto kind = static_cast<uint16_t>(layer.GetKind());
    return kind >= static_cast<uint16_t>(Layer::Kind::Conv2DLayer) &&
           kind <= static_cast<uint16_t>(Layer::Kind::FullyConnectedLayer);
}

uint64_t LayerId(const Layer& layer) {
    return reinterpret_cast<uintptr_t>(&layer) >> 3;
}

std::string CompositeEdgeAttribute(const Layer& layer) {
    return isa<CompositeLayer>(&layer)
               ? fmt::format(kCompositeEdge, fmt::arg("color", GraphVisualizer::kCompositeColor))
               : std::string();
}

template <typename T>
std::string Streamed(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

}  // namespace

GraphVisualizer::GraphVisualizer(VisitedSet& visited, bool edges, WriteNodePhase phase,
                                 bool detailed)
    : mVisited(visited), mPhase(phase), mEdges(edges), mDetailed(detailed) {}

std::string GraphVisualizer::PrintList(const LayerList& list, VisitedSet& visited,
                                       WriteNodePhase phase, bool edges, bool detailed) {
    GraphVisualizer visualizer(visited, edges, phase, detailed);
    for (const Layer& layer : list) {
        if (const auto* composite = dyn_cast<CompositeLayer>(&layer)) {
            visualizer.WriteCompositeLayer(*composite);
        } else {
            visualizer.WriteOtherLayer(layer);
        }
    }
    return visualizer.mOut.str();
}

std::string GraphVisualizer::PrintList(const LayerList& list, WriteNodePhase phase) {
    return PrintList(list, mVisited, phase, mEdges, mDetailed);
}

void GraphVisualizer::WriteOtherLayer(const Layer& layer) {
    if (mPhase != kLayerNodes) {
        WriteTensor(layer);
    }
    if (mPhase == kTensorNodes || mEdges) {
        return;
    }
    const std::string label = fmt::format(
        kLayerLabel, fmt::arg("inputFields", WriteTopLabelField(layer)),
        fmt::arg("bcolor", kLayerBgColor), fmt::arg("labelNodeName", WriteLayerName(layer)),
        fmt::arg("labelOtherContents", mDetailed ? layer.Visualize() : std::string()),
        fmt::arg("outputFields", WriteBottomLabelField(layer)));
    mOut << fmt::format(kNodeLine, fmt::arg("nodeName", WriteNodeName(layer)),
                        fmt::arg("nodeLabel", label), fmt::arg("nodeOtherAttrs", ""));
}

void GraphVisualizer::WriteTensor(const Layer& layer) {
    const std::string layerName = WriteNodeName(layer);
    const std::string compositeEdge = CompositeEdgeAttribute(layer);
    const std::span<const Use> operands = layer.GetOperands();
    for (size_t index = 0; index < operands.size(); ++index) {
        const Tensor& tensor = *operands[index].GetDefTensor();
        if (mEdges) {
            mOut << fmt::format("{}:s -> {}:FI_{}{};\n", WriteNodeName(tensor), layerName, index,
                                compositeEdge);
        } else {
            WriteTensorNode(tensor, kTensorBgColor);
        }
    }
    const std::span<const OpResult> results = layer.GetResults();
    for (size_t index = 0; index < results.size(); ++index) {
        const OpResult& result = results[index];
        if (mEdges) {
            mOut << fmt::format("{}:FO_{} -> {}:n[label=\"{}\"]{};\n", layerName, index,
                                WriteNodeName(result), WriteShapeOnEdge(result.GetShape()),
                                compositeEdge);
        } else {
            WriteTensorNode(result, kOpResultBgColor);
        }
    }
}

void GraphVisualizer::WriteTensorNode(const Tensor& tensor, const char* color) {
    if (!mVisited.insert(tensor.GetId()).second) {
        return;
    }
    const std::string name = WriteNodeName(tensor);
    const std::string label =
        fmt::format(kTensorLabel, fmt::arg("bcolor", color), fmt::arg("labelNodeName", name),
                    fmt::arg("labelOtherContents", WriteBaseInfo(tensor)));
    mOut << fmt::format(kNodeLine, fmt::arg("nodeName", name), fmt::arg("nodeLabel", label),
                        fmt::arg("nodeOtherAttrs", ""));
}

void GraphVisualizer::WriteCompositeLayer(const CompositeLayer& composite) {
    const LayerList& subLayers = composite.GetSubLayers();
    WriteTensor(composite);
    mOut << PrintList(subLayers, kTensorNodes);
    if (mEdges) {
        mOut << WriteComposInvisEdge(composite);
        return;
    }
    // A composite without sub-layers has no operands either: its top row is empty.
    const Layer& top = subLayers.empty() ? static_cast<const Layer&>(composite) : subLayers.front();
    const std::string label = fmt::format(
        kCompositeLabel, fmt::arg("inputFields", WriteTopLabelField(top)),
        fmt::arg("bcolor", kCompositeColor), fmt::arg("labelNodeName", WriteLayerName(composite)),
        fmt::arg("outputFields", WriteBottomLabelField(composite)));
    const std::string compositeNode = fmt::format(
        kNodeLine, fmt::arg("nodeName", WriteNodeName(composite)), fmt::arg("nodeLabel", label),
        fmt::arg("nodeOtherAttrs",
                 fmt::format(kCompositeEdge, fmt::arg("color", kCompositeColor))));
    const uint64_t clusterId = LayerId(composite);
    std::string nodes = PrintList(subLayers, kLayerNodes);
    for (size_t dummy = 0; dummy + 1 < subLayers.size(); ++dummy) {
        nodes += fmt::format("    dummy_{}_{}[shape=point, style=invis];\n", clusterId, dummy);
    }
    mOut << fmt::format(
        "\n    subgraph cluster_{compositeLayerId} {{\n        style=filled;\n"
        "        color=lightgrey;\n        node [style=filled, color=black, fillcolor=white];\n"
        "    {compositeNode}\n{nodes}\n    }}\n",
        fmt::arg("compositeLayerId", clusterId), fmt::arg("compositeNode", compositeNode),
        fmt::arg("nodes", nodes));
}

std::string GraphVisualizer::WriteComposInvisEdge(const CompositeLayer& composite) const {
    const LayerList& subLayers = composite.GetSubLayers();
    if (subLayers.empty()) {
        // A chain of the composite's node alone would be a node statement that hides it.
        return std::string();
    }
    std::string chain = WriteNodeName(composite);
    size_t position = 0;
    for (const Layer& layer : subLayers) {
        chain += "->" + WriteNodeName(layer);
        if (position + 1 < subLayers.size()) {
            chain += "->" + fmt::format("dummy_{}_{}", LayerId(composite), position);
        }
        ++position;
    }
    return chain + fmt::format("[style=\"{style}\"];\n", fmt::arg("style", "invis"));
}

std::string GraphVisualizer::WriteNodeName(const Tensor& tensor) const {
    return fmt::format(kNodeName, tensor.GetName(), tensor.GetId());
}

std::string GraphVisualizer::WriteNodeName(const Layer& layer) const {
    return fmt::format(kNodeName, layer.GetName(), LayerId(layer));
}

std::string GraphVisualizer::WriteLayerName(const Layer& layer) const {
    const Location* const location = layer.GetLocation();
    constexpr LayerIndex kNoIndex = 0xFFFFFFFF;
    if (location == nullptr || location->GetLayerIndex() == kNoIndex) {
        return fmt::format(kNodeName, layer.GetName(), "Unknown");
    }
    return fmt::format(kNodeName, layer.GetName(), location->GetLayerIndex());
}

std::string GraphVisualizer::WriteTopLabelField(const Layer& layer) const {
    std::string cells;
    if (HasConvolutionPorts(layer)) {
        cells = kConvolutionPorts;
    } else {
        for (size_t index = 0; index < layer.GetNumOperands(); ++index) {
            cells += fmt::format("<TD PORT = \"FI_{}\">Input_{}</TD>", index, index + 1);
        }
    }
    return kPortRowStart + (cells.empty() ? kEmptyPortRow : cells) + kPortRowEnd;
}

std::string GraphVisualizer::WriteBottomLabelField(const Layer& layer) const {
    std::string cells;
    for (size_t index = 0; index < layer.GetNumResults(); ++index) {
        cells += fmt::format("<TD PORT = \"FO_{}\">Result_{}</TD>", index, index + 1);
    }
    return kPortRowStart + (cells.empty() ? kEmptyPortRow : cells) + kPortRowEnd;
}

std::string GraphVisualizer::WriteBaseInfo(const Tensor& tensor) const {
    if (!mDetailed) {
        return std::string();
    }
    std::string info = WriteShapeInfo(tensor.GetShape());
    if (const auto* input = dyn_cast<Input>(&tensor)) {
        info += AttributeLine("IO index", Streamed(input->GetLink()));
    }
    return info;
}

std::string GraphVisualizer::WriteShapeInfo(const Shape& shape) const {
    const DataType type = shape.GetDataType();
    if (type.GetKind() == DataType::Invalid) {
        return AttributeLine("Shape", "invalid");
    }
    std::string info = AttributeLine("Shape", WriteDimensionsInfo(shape.GetDimensions()));
    info += AttributeLine("data_type", Streamed(type));
    if (type.IsQuantized()) {
        info += WriteQuantParamsInfo(shape.GetQuantParams());
    }
    return info;
}

std::string GraphVisualizer::WriteDimensionsInfo(const Dimensions& dims) const {
    std::ostringstream out;
    out << '(';
    const char* separator = "";
    for (const uint32_t extent : dims) {
        out << separator;
        PrintExtent(out, extent);
        separator = " x ";
    }
    out << ')';
    return out.str();
}

// A quantised type without parameters shows no line for what it lacks.
std::string GraphVisualizer::WriteQuantParamsInfo(const QuantParams& quantParams) const {
    std::string info;
    if (quantParams.HasScalePerChannel()) {
        info += AttributeLine("scale", "per-channel");
    } else if (!quantParams.GetScales().empty()) {
        info += AttributeLine("scale", fmt::format("{}", quantParams.GetScale()));
    }
    if (quantParams.HasOffsetPerChannel()) {
        info += AttributeLine("offset", "per-channel");
    } else if (!quantParams.GetOffsets().empty()) {
        info += AttributeLine("offset", fmt::format("{}", quantParams.GetOffset()));
    }
    return info;
}

std::string GraphVisualizer::WriteShapeOnEdge(const Shape& shape) const {
    if (shape.GetDataType().GetKind() == DataType::Invalid) {
        return "invalid";
    }
    return WriteDimensionsInfo(shape.GetDimensions());
}

void Graph::Visualize(std::ostream& out, bool detailed) const {
    GraphVisualizer::VisitedSet visited;
    const std::string nodes = GraphVisualizer::PrintList(
        GetLayers(), visited, GraphVisualizer::kAllNodes, false, detailed);
    const std::string edges = GraphVisualizer::PrintList(
        GetLayers(), visited, GraphVisualizer::kAllNodes, true, detailed);
    out << fmt::format(
        "\ndigraph G{{\n    node [shape=none, margin=0];\n    compound=true;\n{nodes}\n{edges}\n}}",
        fmt::arg("nodes", nodes), fmt::arg("edges", edges));
}

}  // namespace qavren::qir
