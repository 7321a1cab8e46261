#pragma once

// The Graphviz dump of a graph: every layer a node drawn as a table with one port per operand on
// top and one per result at the bottom, every tensor a node of its own, edges from tensors into
// layer input ports and from layer output ports to tensors, and composite layers as clusters of
// their sub-layers. Graph::Visualize writes a whole document. The dump only reads the graph, and
// escapes nothing: every text it writes is a kind name, a number, an attribute name or a value.

#include <cstdint>
#include <sstream>
#include <string>
#include <unordered_set>

namespace qavren::qir {

class CompositeLayer;
class Dimensions;
class Layer;
class LayerList;
class QuantParams;
class Shape;
class Tensor;

/// Writes the nodes or the edges of the layers of one list. A visualizer serves one PrintList.
class GraphVisualizer {
public:
    /// What the node pass writes of each layer.
    enum WriteNodePhase : uint8_t {
        kTensorNodes = 0,  ///< only the nodes of its operands and results
        kLayerNodes = 1,   ///< only its own node
        kAllNodes = 2,
    };

    /// The identifiers of the tensors whose nodes are written, shared by every visualizer of one
    /// document so that each tensor gets one node.
    using VisitedSet = std::unordered_set<uint64_t>;

    static constexpr const char* kLayerBgColor = "#335588";
    static constexpr const char* kCompositeColor = "#cc3300";
    /// Of a tensor whose node is first written as an operand.
    static constexpr const char* kTensorBgColor = "#339966";
    /// Of a tensor whose node is first written as a result.
    static constexpr const char* kOpResultBgColor = "#996633";

    /// With `edges` the visualizer writes edges, else nodes; `detailed` adds shapes, data types,
    /// quantisation and layer attributes to the nodes.
    GraphVisualizer(VisitedSet& visited, bool edges, WriteNodePhase phase, bool detailed);

    /// The text of every layer of `list`, in list order.
    static std::string PrintList(const LayerList& list, VisitedSet& visited, WriteNodePhase phase,
                                 bool edges, bool detailed);

    /// PrintList with this visualizer's set and flags.
    std::string PrintList(const LayerList& list, WriteNodePhase phase);

    void WriteCompositeLayer(const CompositeLayer& composite);
    void WriteOtherLayer(const Layer& layer);

    /// The nodes, or the edges, of the layer's operands and results.
    void WriteTensor(const Layer& layer);

    /// "{kind}_{id}": the tensor kind's name and its identifier.
    std::string WriteNodeName(const Tensor& tensor) const;
    /// "{kind}_{id}": the class name and the layer's address divided by 8, the scheme of tensors.
    std::string WriteNodeName(const Layer& layer) const;
    /// "{kind}_{index}": the class name and the frontend layer index, or "Unknown".
    std::string WriteLayerName(const Layer& layer) const;

    /// The cell of the input ports: FI_i for operand i.
    std::string WriteTopLabelField(const Layer& layer) const;
    /// The cell of the output ports: FO_i for result i.
    std::string WriteBottomLabelField(const Layer& layer) const;

    /// The detail lines of a tensor node; empty unless detailed.
    std::string WriteBaseInfo(const Tensor& tensor) const;
    std::string WriteShapeInfo(const Shape& shape) const;
    /// "(1 x ? x 3)".
    std::string WriteDimensionsInfo(const Dimensions& dims) const;
    std::string WriteQuantParamsInfo(const QuantParams& quantParams) const;
    /// The label of a result edge: the extents, or "invalid" without a data type.
    std::string WriteShapeOnEdge(const Shape& shape) const;
    /// The invisible edges that stack a composite's node and its sub-layers in its cluster.
    std::string WriteComposInvisEdge(const CompositeLayer& composite) const;

private:
    /// The node of a tensor not written yet, with `color` in its title.
    void WriteTensorNode(const Tensor& tensor, const char* color);

    std::ostringstream mOut;
    VisitedSet& mVisited;
    WriteNodePhase mPhase;
    bool mEdges;
    bool mDetailed;
};

}  // namespace qavren::qir
