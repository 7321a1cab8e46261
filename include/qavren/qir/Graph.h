#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <utility>
#include <vector>

#include "qavren/common/ArrayRef.h"
#include "qavren/common/IntrusiveList.h"
#include "qavren/common/SmallVector.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/GraphRef.h"
#include "qavren/qir/IOLink.h"
#include "qavren/qir/LayerList.h"
#include "qavren/qir/Metadata.h"
#include "qavren/qir/Tensor.h"

namespace qavren::qir {

class Module;
class OutputLayer;

/// Layers in execution order, with the graph's inputs, its output layers and the control-flow
/// layers that call it. A graph lives in its module's arena and dies with its module.
class Graph : public ilist_node<Graph>, public MetadataTrait<Graph> {
public:
    explicit Graph(Module& module);
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;

    /// Destroys the metadata, the outputs, the inputs and then the layers. The layers' operand
    /// uses are unlinked first, so that none writes into an input or result already gone.
    ~Graph();

    /// Destroys the own layers, then takes over the layers, inputs and outputs of `other`. Module,
    /// references and metadata stay.
    Graph& operator=(Graph&& other);

    Module* GetModule() const { return mModule; }
    const Context& GetContext() const;

    LayerList& GetLayers() { return mLayers; }
    const LayerList& GetLayers() const { return mLayers; }
    LayerList::iterator begin() { return mLayers.begin(); }
    LayerList::iterator end() { return mLayers.end(); }
    LayerList::const_iterator begin() const { return mLayers.begin(); }
    LayerList::const_iterator end() const { return mLayers.end(); }

    /// Writes the graph as a Graphviz document (qavren/qir/print/GraphVisualizer.h); `detailed`
    /// adds shapes, data types, quantisation and layer attributes to the nodes.
    void Visualize(std::ostream& out, bool detailed) const;

    /// The first graph of its module.
    bool IsEntryGraph() const;

    /// CreateInputImpl with the link of `index`. An index with bit 63 set is fatal.
    Input* CreateInput(const Shape& shape, uint64_t index, bool isFrontend);

    /// A new input with `link`; null, with an ERROR record, when the graph is the entry graph and
    /// the link is not the number of inputs that it has: frontend inputs come in order.
    Input* CreateInputImpl(const Shape& shape, IOLink link);

    /// The input with `link`, whatever its shape, and false; else CreateInputImpl and true.
    std::pair<Input*, bool> GetOrCreateInput(const Shape& shape, IOLink link);

    /// Appends an input without the order check, for the reader of stored graphs.
    Input* RestoreInput(const Shape& shape, IOLink link, StoredImageKey);
    /// Takes over `input`, which lies in the context's arena, as the last input.
    void RestoreInput(Input* input, StoredImageKey);

    /// Appends the graph image: the tensors that the layers read, the layers in order with the
    /// sub-layers of composites in their place, and the grouping into composites; constant bytes
    /// only when `withConstData` is set, else only those that shape derivation reads. The stream
    /// must be able to seek back. False, with nothing appended and an ERROR record, for a graph
    /// that holds an If or While layer or a composite that the image cannot describe.
    bool Serialize(std::ostream& out, bool withConstData) const;

    /// Rebuilds the graph of an image into this graph, which must be empty. False, with the graph
    /// left empty and an ERROR record, for an image of another version or a damaged one.
    bool Deserialize(ArrayRef<uint8_t> image);

    /// A new output layer over `tensor`, which the caller inserts; null, with an ERROR record,
    /// when the graph is the entry graph and the link is not the number of outputs that it has.
    OutputLayer* CreateOutput(Tensor* tensor, uint64_t index, bool isFrontend);

    /// Appends every output layer of the list to the outputs, in list order, keeping those there.
    void CollectOutputs();

    /// In creation order.
    std::vector<Input*> GetInputs() const;
    size_t GetNumInputs() const { return mInputs.size(); }
    ArrayRef<OutputLayer*> GetOutputs() const { return mOutputs; }

    /// Gives the input with `link` the extents `dims`; false when there is none.
    bool ResetInputDimensions(IOLink link, const Dimensions& dims);

    bool HasUpdateInputLayer() const;

    /// Whether the inputs, the outputs, the top-level layers and their results verify. Every layer
    /// is verified, also after a failed one, unless one of the results checked so far fails.
    bool Verify() const;

    /// The layers read no more distinct inputs than the graph has, and every input verifies.
    bool VerifyInputs() const;

    /// The output list holds every output layer, and the graph has some output or UpdateInput
    /// layer.
    bool VerifyOutputs() const;

    /// Inserts `layer` before `position`, giving it the location of the layer there, and returns
    /// its position. At the end the layer keeps its own location.
    LayerList::iterator InsertAt(LayerList::iterator position, Layer* layer);

    /// Inserts `layer` after the layer at `position`, giving it that layer's location.
    LayerList::iterator InsertAfter(LayerList::iterator position, Layer* layer);

    /// The newest reference first.
    GraphRef* GetReferences() const { return mReferences; }

private:
    friend class GraphRef;

    /// The three blocks of an image, read into the empty graph; false when one is damaged.
    bool DeserializeImage(ArrayRef<uint8_t> tensorBlock, ArrayRef<uint8_t> layerBlock,
                          ArrayRef<uint8_t> compositionBlock);

    friend class MetadataTrait<Graph>;
    friend class Module;

    LayerList mLayers;
    Module* mModule;
    SmallVector<std::unique_ptr<Input, TensorDeleter>, 4> mInputs;
    SmallVector<OutputLayer*, 4> mOutputs;
    GraphRef* mReferences = nullptr;
    std::unique_ptr<MetadataList> mMetadata;
};

}  // namespace qavren::qir
