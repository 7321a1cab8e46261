/*
 * Turns a QIR graph into a run of QVM nodes in a caller's buffer, and fills the binding table and
 * tensor record that go with them. ComputeCodeSize adds up the bytes the nodes take, and Map then
 * writes them in layer order. For each layer Map initialises the node at mCurrent, lets the
 * layer's Visit method set the kind and parameters there, writes the tensor ids, and has
 * BindAndMapThisLayer record bindings and sizes before mCurrent moves on. The Visit methods
 * therefore work only while Map has mCurrent and mBindings set. Output layers get no node in
 * either walk.
 */
#include "qavren/backends/qvm/CodeGenerator.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "qavren/common/Logging.h"
#include "qavren/compiler/GraphBindings.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/print/Printing.h"

namespace qavren::qvm {
namespace {

using platforms::qvm::AlignNode;
using platforms::qvm::CastRelayoutNode;
using platforms::qvm::ControlFlowNode;
using platforms::qvm::InitOnceNode;
using platforms::qvm::NodeKind;
using platforms::qvm::QVMNode;
using platforms::qvm::UpdateInputNode;
using Kind = qir::Layer::Kind;

[[noreturn]] void Unimplemented(std::string_view signature, std::string_view reason) {
    QAVREN_LOG(FATAL) << signature << " unimplemented " << reason;
    // Control must not get past the fatal log; callers rely on this, since they have no fallback
    // after the call.
    __builtin_unreachable();
}

/// The kind of node written for a layer of that kind; none for an Output layer.
std::optional<NodeKind> NodeKindFor(const qir::Layer& layer) {
    // The cases are generated from the node table, one for each row, so a layer kind added there
    // is accepted here without an edit. A kind that is neither in the table nor Output is fatal.
    switch (layer.GetKind()) {
#define QAVREN_QVM_NODE(number, kind, record, layerKind, entries) \
    case Kind::layerKind:                                         \
        return NodeKind::kind;
#include "qavren/platforms/qvm/QVMNodeKinds.def"
#undef QAVREN_QVM_NODE
        case Kind::OutputLayer:
            return std::nullopt;
        default:
            QAVREN_LOG(FATAL) << layer.GetName() << " in QVM backend is not supported";
            __builtin_unreachable();
    }
}

/// The batch count of both pitch records: the first extent of the result, 1 when dynamic.
uint32_t RelayoutBatch(const qir::RelayoutLayer& layer) {
    // With a result of {2, 64, 16, 16} this gives 2; a result of rank 0 has no first extent and
    // counts as one batch.
    const qir::Dimensions& dims = layer.GetResult(0)->GetShape().GetDimensions();
    if (dims.GetRank() == 0 || dims.GetDims()[0] == qir::Dimensions::kDynamic) {
        return 1;
    }
    return dims.GetDims()[0];
}

/// The layout of a relayout side; a pitch that was never set is the tensor's natural one.
qir::Pitch RelayoutPitch(const qir::Pitch& pitch, const qir::Tensor& tensor) {
    if (pitch.IsValid()) {
        return pitch;
    }
    const qir::Dimensions& dims = tensor.GetShape().GetDimensions();
    return qir::Pitch::FromDimensions(dims.GetRank() == 4 ? dims
                                                          : qir::Dimensions::NormalizeTo4D(dims));
}

struct Record {
    uint64_t size;
    dla::TensorInfoPitch pitch;
};

/// What the tensor record holds of one side of a node.
Record RecordOf(const qir::Layer& layer, const qir::Tensor& tensor, bool isInput) {
    const qir::Shape& shape = tensor.GetShape();
    const qir::Dimensions& dims = shape.GetDimensions();
    const auto* relayout = qir::dyn_cast<qir::RelayoutLayer>(&layer);
    // Dynamic extents have to be caught first, since the products below would otherwise multiply a
    // placeholder extent into the size. Such a tensor gets the marker size and an empty pitch,
    // even on a relayout.
    if (dims.IsDynamic()) {
        return {0xFFFFFFFF, {}};
    }
    if (relayout == nullptr) {
        return {shape.GetPhysicalSize(), {}};
    }
    // A relayout side is measured by its pitch, not its shape, so padding counts. With batch 1 and
    // a pitch of height 16, width 32 and channel 64 there are 32768 elements, or 65536 bytes for a
    // 2-byte type, and the pitch record receives 2048, 32768 and 64.
    const qir::Pitch pitch =
        RelayoutPitch(isInput ? relayout->mInputPitch : relayout->mOutputPitch, tensor);
    const uint64_t batch = qir::Dimensions::NormalizeTo4D(dims)[qir::Dimensions::N];
    const uint64_t elements = batch * pitch.height * pitch.width * pitch.channel;
    return {elements * shape.GetDataType().GetSize(),
            dla::TensorInfoPitch(pitch.width * pitch.channel,
                                 pitch.width * pitch.height * pitch.channel, pitch.channel)};
}

}  // namespace

// Has to agree with Map on which layers get a node, because the sum is meant for the buffer Map
// fills.
uint32_t ComputeCodeSize(const qir::LayerList& layers) {
    uint32_t size = 0;
    for (const qir::Layer& layer : layers) {
        if (const std::optional<NodeKind> kind = NodeKindFor(layer)) {
            const uint32_t header = platforms::qvm::GetHeaderSize(static_cast<uint16_t>(*kind));
            const uint64_t entries = layer.GetOperands().size() + layer.GetResults().size();
            // Each node is rounded up by itself, as the padding sits between nodes; rounding only
            // the total would come out too small.
            size += static_cast<uint32_t>(AlignNode(header + platforms::qvm::kEntrySize * entries));
        }
    }
    return size;
}

// Captures the operand's index instead of its bytes: the data is looked up through the layer when
// the filler runs, so the layer and its constant must still exist then. The operand has to be a
// qir::Value, or the cast fails.
compiler::Static::Filler FillConstant(uint32_t index) {
    return compiler::wrapAnyContextFiller<qir::Layer>(
        [index](uint8_t* destination, uint64_t length, const qir::Layer* layer) {
            const ArrayRef<uint8_t> data =
                qir::cast<qir::Value>(layer->GetOperand(index))->GetRawData();
            // The shorter length wins, so neither buffer is overrun; if the destination is longer,
            // its tail is left untouched.
            std::memcpy(destination, data.data(), std::min<uint64_t>(length, data.size()));
        });
}

void CodeGenerator::Map(const qir::Graph& graph, NodeBuffer nodes,
                        const compiler::GraphBindings& bindings) {
    mNodes = nodes;
    // Only the address is kept, for WriteGraphIds to look up subgraph ids during the walk, so it
    // must be set before the first Accept.
    mBindings = &bindings;
    mCurrent = nodes.start;
    for (const qir::Layer& layer : graph.GetLayers()) {
        if (layer.GetKind() == Kind::OutputLayer) {
            continue;
        }
        QVMNode node(mCurrent);
        // Init comes before Accept because the Visit method writes its kind and parameters into
        // the node that Init has set up.
        node.Init(layer);
        layer.Accept(*this);
        for (uint32_t index = 0; index < layer.GetOperands().size(); ++index) {
            node.SetInputId(index, layer.GetOperand(index)->GetId());
        }
        for (uint32_t index = 0; index < layer.GetResults().size(); ++index) {
            node.SetOutputId(index, layer.GetResult(index)->GetId());
        }
        // Must run before mCurrent advances, since AddBinding derives the node's offset from it.
        BindAndMapThisLayer(layer);
        mCurrent = QVMNode::GetNextNode(node, layer);
    }
}

void CodeGenerator::AddBinding(uint32_t entryOffset, const qir::Tensor& tensor, int32_t extra) {
    // The node is identified by its distance from the buffer start, so the binding table holds no
    // address into the buffer.
    const auto nodeOffset = static_cast<uint32_t>(mCurrent - mNodes.start);
    mBindingTable.AddBinding(nodeOffset, entryOffset, tensor, dla::Binding::LengthType::k64Bit,
                             extra);
}

void CodeGenerator::BindAndMapThisLayer(const qir::Layer& layer) {
    const QVMNode node(mCurrent);
    for (uint32_t index = 0; index < layer.GetOperands().size(); ++index) {
        const qir::Tensor& tensor = *layer.GetOperand(index);
        AddBinding(node.GetInputOffset(index), tensor, 0);
        const Record record = RecordOf(layer, tensor, true);
        const compiler::TensorRecord::TensorTrait trait(tensor);
        switch (tensor.GetKind()) {
            // Every operand gets a binding, but a result of another layer gets no record here: the
            // result loop below adds it when its producer is handled.
            case qir::Tensor::Kind::OpResult:
                break;
            case qir::Tensor::Kind::Input:
                mTensorRecord.Add(trait, record.size, tensor.GetShape().GetDataType(),
                                  record.pitch);
                break;
            // What is neither a layer result nor a graph input is treated as constant data and
            // recorded with a filler that copies its bytes.
            default:
                mTensorRecord.AddStatic(trait, &layer, FillConstant(index), record.size);
                break;
        }
    }
    for (uint32_t index = 0; index < layer.GetResults().size(); ++index) {
        const qir::Tensor& tensor = *layer.GetResult(index);
        AddBinding(node.GetOutputOffset(index), tensor, 0);
        const Record record = RecordOf(layer, tensor, false);
        mTensorRecord.Add(compiler::TensorRecord::TensorTrait(tensor), record.size,
                          tensor.GetShape().GetDataType(), record.pitch);
    }
}

// The parameter gives the direction: 1 for asymmetric int8 to uint8, 0 for the reverse. Any other
// pair is fatal; the verifier's bit-flip check admits just these two.
void CodeGenerator::VisitRequantizeLayer(const qir::RequantizeLayer& layer) {
    const qir::DataType from = layer.GetOperand(0)->GetShape().GetDataType();
    const qir::DataType to = layer.GetResult(0)->GetShape().GetDataType();
    const qir::DataType asymInt8(qir::DataType::Int8, true, true);
    const qir::DataType asymUInt8(qir::DataType::UInt8, true, true);
    QVMNode node(mCurrent);
    node.SetKind(NodeKind::Requant);
    if (from == asymInt8 && to == asymUInt8) {
        node.SetParameter(1);
    } else if (from == asymUInt8 && to == asymInt8) {
        node.SetParameter(0);
    } else {
        Unimplemented(
            "virtual void qavren::qvm::CodeGenerator::VisitRequantizeLayer(const "
            "qir::RequantizeLayer &)",
            "Unsupported requantization");
    }
}

// Both subgraphs must already have an id in the bindings passed to Map; a missing one is fatal,
// which is why the optional can be dereferenced afterwards.
void CodeGenerator::WriteGraphIds(const qir::ControlFlowBase& layer) {
    ControlFlowNode node(mCurrent);
    for (uint32_t index = 0; index < 2; ++index) {
        const std::optional<uint32_t> id = mBindings->Get(layer.GetGraph(index));
        if (!id) {
            QAVREN_LOG(FATAL) << "Graph " << index << " of " << layer << " has no graph id";
        }
        node.SetGraphId(index, *id);
    }
}

void CodeGenerator::VisitIfLayer(const qir::IfLayer& layer) {
    QVMNode(mCurrent).SetKind(NodeKind::If);
    WriteGraphIds(layer);
}

void CodeGenerator::VisitWhileLayer(const qir::WhileLayer& layer) {
    QVMNode(mCurrent).SetKind(NodeKind::While);
    WriteGraphIds(layer);
}

void CodeGenerator::VisitUpdateInputLayer(const qir::UpdateInputLayer& layer) {
    UpdateInputNode node(mCurrent);
    node.SetKind(NodeKind::UpdateInput);
    node.SetLink(layer.mLink.mLinkId);
}

void CodeGenerator::VisitInitOnceLayer(const qir::InitOnceLayer&) {
    InitOnceNode node(mCurrent);
    node.SetKind(NodeKind::InitOnce);
    node.SetFirstRunFlag(true);
}

void CodeGenerator::VisitConcatLayer(const qir::ConcatLayer&) {
    QVMNode node(mCurrent);
    node.SetKind(NodeKind::Concat);
    // A fixed value, not read from the layer; the verifier lets a Concat through only when its
    // mAxis is 1.
    node.SetParameter(1);
}

void CodeGenerator::VisitCastLayer(const qir::CastLayer& layer) {
    QVMNode node(mCurrent);
    node.SetKind(NodeKind::Cast);
    node.SetParameter(static_cast<uint16_t>(
        platforms::qvm::GetCastMode(layer.GetOperand(0)->GetShape().GetDataType(),
                                    layer.GetResult(0)->GetShape().GetDataType())));
}

void CodeGenerator::VisitRelayoutLayer(const qir::RelayoutLayer& layer) {
    CastRelayoutNode node(mCurrent);
    node.SetKind(NodeKind::CastRelayout);
    // The types can differ here because CastRelayoutFusionPass folds a neighbouring Cast into the
    // relayout; the mode then carries that conversion.
    node.SetParameter(static_cast<uint16_t>(
        platforms::qvm::GetCastMode(layer.GetOperand(0)->GetShape().GetDataType(),
                                    layer.GetResult(0)->GetShape().GetDataType())));
    // One batch count, taken from the result, serves both sides; the verifier requires their
    // dimensions to be equal.
    const uint32_t batch = RelayoutBatch(layer);
    node.SetInputPitch(RelayoutPitch(layer.mInputPitch, *layer.GetOperand(0)), batch);
    node.SetOutputPitch(RelayoutPitch(layer.mOutputPitch, *layer.GetResult(0)), batch);
}

void CodeGenerator::VisitIdentityLayer(const qir::IdentityLayer&) {
    QVMNode(mCurrent).SetKind(NodeKind::Identity);
}

// Fallback for layers without a Visit method of their own. It does not skip the layer, since
// Unimplemented never returns.
void CodeGenerator::VisitLayer(const qir::Layer& layer) {
    std::ostringstream text;
    text << "QVM CodeGenerator: Ignore a Layer: " << layer;
    Unimplemented("virtual void qavren::qvm::CodeGenerator::VisitLayer(const qir::Layer &)",
                  text.str());
}

}  // namespace qavren::qvm
