#pragma once

namespace qavren::qir {

class Graph;
class Layer;

/// The call of a graph by a control-flow layer, linked into the graph's list of references as a
/// use is into a tensor's. It has a fixed address: it is neither copied nor moved. Destroying it
/// unlinks it.
class GraphRef {
public:
    /// Links the reference in at the head of the graph's list.
    GraphRef(Layer* user, Graph* graph);
    GraphRef(const GraphRef&) = delete;
    GraphRef& operator=(const GraphRef&) = delete;
    ~GraphRef() { Unlink(); }

    Layer* GetUser() const { return mUser; }
    Graph* GetGraph() const { return mGraph; }

    /// The next reference to the same graph, an older one; null after the last.
    GraphRef* GetNext() const { return mNext; }

    bool IsLinked() const { return mBackLink != nullptr; }

    /// Takes the reference out of its graph's list, if it is in it.
    void Unlink();

private:
    Layer* mUser;
    Graph* mGraph;
    GraphRef* mNext = nullptr;
    GraphRef** mBackLink = nullptr;
};

}  // namespace qavren::qir
