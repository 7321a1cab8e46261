#pragma once

#include <array>
#include <tuple>

#include "qavren/qir/GraphRef.h"
#include "qavren/qir/IOLink.h"
#include "qavren/qir/LayerStorage.h"

namespace qavren::qir {

/// A layer that calls two graphs of its module, which know it through their references.
class ControlFlowBase : public TailAllocatedOpResultList,
                        public FamilyTest<LayerFamily::ControlFlowBase> {
public:
    using FamilyTest::classof;
    static constexpr OperandForm kOperandForm = OperandForm::SmallVector;

    Graph* GetGraph(size_t index) const { return mGraphs[index].GetGraph(); }
    std::array<Graph*, 2> GetGraphs() const { return {GetGraph(0), GetGraph(1)}; }

    std::span<Use> GetOperandsImpl() { return mOperands.Get(); }
    std::span<const Use> GetOperandsImpl() const { return mOperands.Get(); }

    /// Takes the layer out of both graphs' references.
    void DropGraphReferences();

protected:
    ControlFlowBase(Kind kind, ArrayRef<Tensor*> operands, const std::array<Graph*, 2>& graphs)
        : TailAllocatedOpResultList(kind),
          mGraphs{GraphRef(this, graphs[0]), GraphRef(this, graphs[1])},
          mOperands(this, operands) {}

private:
    GraphRef mGraphs[2];
    SmallVectorOperandList mOperands;
};

/// Operands: the condition, then the values passed to the branches. Graph 0 runs when the
/// condition holds, graph 1 otherwise.
class IfLayer : public KindLayerBase<Layer::Kind::IfLayer, ControlFlowBase> {
public:
    static IfLayer* Create(const Context& context, ArrayRef<Shape> shapes, ArrayRef<Tensor*> inputs,
                           Graph* graph0, Graph* graph1) {
        return ConstructIn(context, BytesWithTail<OpResult>(shapes.size()), shapes, inputs,
                           std::array{graph0, graph1});
    }

    Tensor* GetCondition() const { return GetOperand(0); }

    /// A clone calls the same graphs.
    IfLayer* CloneImpl(const Context& context) const {
        return Create(context, GetOutputShapes(), GetInputTensors(), GetGraph(0), GetGraph(1));
    }

private:
    friend KindLayerBase;

    IfLayer(ArrayRef<Shape> shapes, ArrayRef<Tensor*> operands, const std::array<Graph*, 2>& graphs)
        : KindLayerBase(shapes, operands, graphs) {}
};

/// Operands: the loop values. Graph 0 is the condition, graph 1 the body.
class WhileLayer : public KindLayerBase<Layer::Kind::WhileLayer, ControlFlowBase> {
public:
    static WhileLayer* Create(const Context& context, ArrayRef<Shape> shapes,
                              ArrayRef<Tensor*> inputs, Graph* graph0, Graph* graph1) {
        return ConstructIn(context, BytesWithTail<OpResult>(shapes.size()), shapes, inputs,
                           std::array{graph0, graph1});
    }

    /// A clone calls the same graphs.
    WhileLayer* CloneImpl(const Context& context) const {
        return Create(context, GetOutputShapes(), GetInputTensors(), GetGraph(0), GetGraph(1));
    }

private:
    friend KindLayerBase;

    WhileLayer(ArrayRef<Shape> shapes, ArrayRef<Tensor*> operands,
               const std::array<Graph*, 2>& graphs)
        : KindLayerBase(shapes, operands, graphs) {}
};

/// Makes its operand the graph input `mLink` of the next run.
class UpdateInputLayer : public UnaryLayerBase<Layer::Kind::UpdateInputLayer, NoOutputLayer> {
public:
    UpdateInputLayer(Operand operand, IOLink link)
        : FixedOperandLayerBase({operand}), mLink(link) {}

    IOLink mLink;

    static constexpr auto kAttributes =
        std::tuple{MakeAttribute("mLink", &UpdateInputLayer::mLink, "link")};
};

/// Marks its operand as the graph output `mLink`, which the graph sets when it makes the layer.
class OutputLayer : public UnaryLayerBase<Layer::Kind::OutputLayer, NoOutputLayer> {
public:
    explicit OutputLayer(Operand operand) : FixedOperandLayerBase({operand}) {}

    /// Fatal: an output belongs to one graph.
    OutputLayer* CloneImpl(const Context& context) const;

    IOLink mLink;

    static constexpr auto kAttributes = std::tuple{
        MakeAttribute<AttributeRole::kAssigned>("mLink", &OutputLayer::mLink, "link"),
    };
};

class WaitLayer : public HeaderOnlyLayerBase<Layer::Kind::WaitLayer> {};

class WakeLayer : public HeaderOnlyLayerBase<Layer::Kind::WakeLayer> {};

class NopLayer : public HeaderOnlyLayerBase<Layer::Kind::NopLayer> {};

}  // namespace qavren::qir
