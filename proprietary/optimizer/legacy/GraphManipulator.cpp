/*
 * Replaces the layers of each supernode by copies that work on one tile at a time, followed by
 * concats that restore the full result. Process lets a QIRGenerator visit the leaves once per
 * output tile; the generator clones a layer, gives it the tile's shape and connects it to inputs
 * cut to size. Two members carry the state: mGenerated collects the new layers in order, and
 * mDerived maps an original tensor to its copy for the current tile. The new layers enter the
 * graph only after the engine accepts them, and Run then removes the originals. Tile matrices and
 * memory preferences must already be set on the nodes.
 */
#include "qavren/proprietary/optimizer/legacy/GraphManipulator.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "proprietary/optimizer/TensorFacts.h"
#include "qavren/common/Logging.h"
#include "qavren/proprietary/optimizer/ConstCropper.h"
#include "qavren/proprietary/optimizer/Meta.h"
#include "qavren/proprietary/optimizer/OptimizerUtils.h"
#include "qavren/proprietary/optimizer/legacy/Engine.h"
#include "qavren/proprietary/optimizer/legacy/GQOContext.h"
#include "qavren/proprietary/optimizer/legacy/LegacyKindRules.h"
#include "qavren/proprietary/optimizer/legacy/Tiler.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::qir::pass::graphite_legacy {

namespace {

using Dims = Dimensions;
using MemoryType = dla::MemoryMap::MemoryType;

// The number was stored by the engine when it tried to place the node's result in on-chip memory.
MemoryType PreferenceOf(const TLayer& node) {
    return static_cast<MemoryType>(node.mMemoryPreference);
}

template <bool IsComposite>
constexpr std::string_view InstanceName() {
    return IsComposite ? "QIRGenerator<true>" : "QIRGenerator<false>";
}

template <bool IsComposite>
constexpr std::string_view InstanceFlag() {
    return IsComposite ? "[IsComposite = true]" : "[IsComposite = false]";
}

template <bool IsComposite>
void Unimplemented(std::string_view method, std::string_view parameter, const Layer& layer) {
    QAVREN_LOG(FATAL) << "virtual void qavren::qir::pass::graphite_legacy::"
                      << InstanceName<IsComposite>() << "::" << method << "(" << parameter << ") "
                      << InstanceFlag<IsComposite>() << " unimplemented " << layer.GetName();
}

}  // namespace

const Context& GraphManipulator::GetIRContext() const {
    return mContext->GetIRContext();
}

void GraphManipulator::Run() {
    LayerList& graph = mContext->GetGraph()->GetLayers();
    for (const TSupernode* supernode : mContext->GetSupernodes()) {
        // When Process refuses a supernode, its original layers stay in the graph and keep working
        // untiled.
        if (!Process(*supernode)) {
            continue;
        }
        std::vector<Layer*> leaves;
        for (const TLayer* leaf : supernode->GetLeafLayers()) {
            leaves.push_back(leaf->GetLayer());
        }
        // Leaves use each other's results, so the references of all of them are dropped before the
        // first is erased. Erasing in a single pass would remove a layer whose result a later leaf
        // still uses.
        for (Layer* layer : leaves) {
            layer->DropReferences();
        }
        for (Layer* layer : leaves) {
            graph.erase(layer->getIterator());
        }
    }
}

bool GraphManipulator::Process(const TSupernode& supernode) {
    const Context& context = GetIRContext();
    mGenerated.clear();
    mDerived.clear();
    Tensor* mainInput = UnaryInputExtractor().Extract(supernode.mHead);
    Tensor* placeholder = context.CreateTensor<Auxiliary>(mainInput->GetShape());
    mDerived[mainInput] = placeholder;

    const TTileMatrix& output = *supernode.mTail->GetOPTiles();
    std::deque<Tensor*> queue;
    // A tile passes through all leaves before the next one starts. Each leaf overwrites its entry
    // in mDerived, so a consumer finds its producer's copy for the same tile.
    for (size_t tile = 0; tile < output.GetTileCount(); ++tile) {
        for (const TLayer* leaf : supernode.GetLeafLayers()) {
            const Layer& layer = *leaf->GetLayer();
            if (isa<CompositeLayer>(layer)) {
                QIRGenerator<true> generator(*this, mainInput, tile);
                layer.Accept(generator);
            } else {
                QIRGenerator<false> generator(*this, mainInput, tile);
                layer.Accept(generator);
            }
        }
        // The last layer generated in this round computes the tail's result for the tile, so the
        // queue ends up in tile order.
        queue.push_back(mGenerated.back().GetResult(0));
    }
    const Dims& counts = output.GetCounts();
    // Channels vary fastest in the tile order, so neighbours in the queue differ in channels and
    // are joined first. With 2 rows and 3 channel cuts, six tensors become two along C and then
    // one along H.
    for (const Dims::Index dim : {Dims::C, Dims::W, Dims::H, Dims::N}) {
        Join(queue, counts[dim], dim, supernode);
    }
    if (!mEngine->CheckCompilable(mGenerated)) {
        return false;
    }
    placeholder->ReplaceAllUsesWith(mainInput);
    Layer& tail = *supernode.mTail->GetTail()->GetLayer();
    tail.GetResult(0)->ReplaceAllUsesWith(mGenerated.back().GetResult(0));
    mContext->GetGraph()->GetLayers().splice(std::next(tail.getIterator()), mGenerated);
    return true;
}

// Replaces every run of count neighbouring tensors by their concat along dim, leaving one tensor
// per run in the queue. With a count of 1 there is nothing to join and the queue stays as it is.
void GraphManipulator::Join(std::deque<Tensor*>& queue, uint32_t count, Dims::Index dim,
                            const TSupernode& supernode) {
    if (count <= 1) {
        return;
    }
    TLayer& tail = *supernode.mTail->GetTail();
    std::deque<Tensor*> joined;
    while (queue.size() >= count) {
        std::vector<Tensor*> group(queue.begin(), queue.begin() + count);
        queue.erase(queue.begin(), queue.begin() + count);
        Shape shape = group.front()->GetShape();
        Dims extents = shape.GetDimensions();
        // The front tensor's shape serves as the pattern, and its extent along dim is summed anew:
        // parts of 3, 3 and 2 rows give 8.
        extents[dim] = 0;
        for (const Tensor* tensor : group) {
            extents[dim] += tensor->GetShape().GetDimensions()[dim];
        }
        shape.SetDimensions(extents);
        ConcatLayer* concat =
            ConcatLayer::Create(GetIRContext(), shape, group, static_cast<int32_t>(dim));
        concat->SetLocation(tail.GetLayer()->GetLocation());
        mGenerated.push_back(concat);
        // The concat stands in for part or all of the tail's result, so it takes the tail's memory
        // preference.
        UpdateMemory(*concat, PreferenceOf(tail));
        joined.push_back(concat->GetResult(0));
    }
    queue = std::move(joined);
}

void GraphManipulator::UpdateGraphAndResults(const Layer* source, Layer* generated) {
    // A null source means a helper layer, such as a load for one consumer. It joins the list but
    // not mDerived, so other consumers still find the producer's copy.
    if (source != nullptr) {
        for (size_t result = 0; result < source->GetNumResults(); ++result) {
            mDerived[source->GetResult(result)] = generated->GetResult(result);
        }
        generated->SetLocation(source->GetLocation());
    }
    mGenerated.push_back(generated);
}

void GraphManipulator::UpdateMemory(const Layer& layer, MemoryType type) {
    for (const OpResult& result : layer.GetResults()) {
        mContext->GetMemoryTypes().emplace(GQOContext::GetTensorId(result), type);
    }
}

// Returns the part of an original tensor that one operand of the node needs for the current tile,
// adding a load layer where the available copy doesn't fit.
template <bool IsComposite>
Tensor* QIRGenerator<IsComposite>::DerivedInput(const TLayer& node, size_t operand,
                                                Tensor* tensor) {
    GQOContext& context = mManipulator.GetContext();
    const TTile& tile = *node.GetInTiles(operand)->GetTile(mTile);
    const auto found = mManipulator.GetDerivedMap().find(tensor);
    QAVREN_CHECK(found != mManipulator.GetDerivedMap().end());
    Tensor* derived = found->second;
    TOffsets offset = tile.offset;
    MemoryType type = MemoryType::DRAM;
    // The main input is available whole, so the tile's offset applies to it unchanged and a load
    // is added even if the tile covers all of it. A copy made by another layer is used directly
    // when its shape already matches.
    if (tensor != mMainInput) {
        if (derived->GetShape().GetDimensions() == tile.shape) {
            return derived;
        }
        // A copy holds only its producer's output tile.
        const TLayer& producer = *context.GetMap().QirToTn(tensor);
        // Both offsets count from the start of the full tensor. If the producer's tile begins at
        // row 6 and the consumer needs data from row 7 on, the load starts at row 1 of the copy.
        const TOffsets& origin = producer.GetOPTiles()->GetTile(mTile)->offset;
        for (size_t dim = 0; dim < offset.values.size(); ++dim) {
            offset.values[dim] -= origin.values[dim];
        }
        type = PreferenceOf(producer);
    }
    Shape shape = derived->GetShape();
    shape.SetDimensions(tile.shape);
    auto* load = new (mManipulator.GetIRContext().GetAllocator().allocate<LoadLayer>())
        LoadLayer(shape, derived);
    load->mOffset =
        NNTesseract{offset.values[0], offset.values[1], offset.values[2], offset.values[3]};
    load->SetLocation(node.GetLayer()->GetLocation());
    mManipulator.UpdateGraphAndResults(nullptr, load);
    // Within a composite the load gets no memory type of its own; GenerateComposite records one
    // for the composite.
    if constexpr (!IsComposite) {
        mManipulator.UpdateMemory(*load, type);
    }
    return load->GetResult(0);
}

// Cuts a constant to the node's current tile along the one dimension dim. Null means that the
// tensor isn't a constant, and the convolution case then leaves the clone's operand in place.
template <bool IsComposite>
Tensor* QIRGenerator<IsComposite>::DerivedConst(Tensor* tensor, const TLayer& node, size_t operand,
                                                Dims::Index dim) {
    auto* constant = dyn_cast<Constant>(tensor);
    if (constant == nullptr) {
        return nullptr;
    }
    const TTile& tile = *node.GetInTiles(operand)->GetTile(mTile);
    // A tile that covers the constant from its start shares the original, which avoids a copy per
    // tile.
    if (tile.shape == constant->GetShape().GetDimensions() && tile.offset == TOffsets{}) {
        return constant;
    }
    // If 32 filters are split in two along N, the second tile takes 16 entries from offset 16.
    return graphite::CropConst(mManipulator.GetIRContext(), *constant, tile.shape[dim],
                               tile.offset[dim], dim);
}

template <bool IsComposite>
Shape QIRGenerator<IsComposite>::DerivedShape(const Shape& shape, const TLayer& node) const {
    Shape derived = shape;
    derived.SetDimensions(node.GetOPTiles()->GetTile(mTile)->shape);
    return derived;
}

// The clone still has the operands of the original layer, so the caller must replace the ones that
// are tiled before the original is erased.
template <bool IsComposite>
Layer* QIRGenerator<IsComposite>::MakeCopy(const Layer& layer, const TLayer& node) const {
    Layer* copy = layer.Clone(mManipulator.GetIRContext());
    copy->GetResult(0)->SetShape(DerivedShape(layer.GetResult(0)->GetShape(), node));
    return copy;
}

// Takes the source as well, so that mDerived leads later leaves to the copy. The memory type is
// recorded outside composites, just as for loads.
template <bool IsComposite>
void QIRGenerator<IsComposite>::AddCopy(const Layer& source, Layer* copy, const TLayer& node) {
    mManipulator.UpdateGraphAndResults(&source, copy);
    if constexpr (!IsComposite) {
        mManipulator.UpdateMemory(*copy, PreferenceOf(node));
    }
}

template <bool IsComposite>
void QIRGenerator<IsComposite>::GenerateResize(const Layer& layer, const TLayer& node) {
    const auto& resize = cast<ResizeLayer>(layer);
    const TTileMatrix& matrix = *node.GetOPTiles();
    const TTile& tile = *matrix.GetTile(mTile);
    // Enlarging a tile that isn't the last along a dimension yields some extra output, which is
    // cut off again below. The extra is 1 with aligned corners and otherwise the whole-number
    // scale: from 10 rows to 20, a tile of 8 becomes 8 + 20 / 10 = 10. Shrinking, an uncut
    // dimension and the last tile keep their extent. The test for zero guards the division.
    const auto extent = [&](uint32_t input, uint32_t output, Dims::Index dim, bool last) {
        const uint32_t own = tile.shape[dim];
        if (input >= output || output == own || last) {
            return own;
        }
        const uint32_t smaller = std::min(input, output);
        return own +
               (resize.mAlignCorners ? 1 : (smaller == 0 ? 0 : std::max(input, output) / smaller));
    };
    Dims shape = tile.shape;
    shape[Dims::H] = extent(resize.GetInputHeight(), resize.GetOutputHeight(), Dims::H,
                            matrix.IsEdge<Dims::H>(mTile));
    shape[Dims::W] = extent(resize.GetInputWidth(), resize.GetOutputWidth(), Dims::W,
                            matrix.IsEdge<Dims::W>(mTile));
    Layer* copy = layer.Clone(mManipulator.GetIRContext());
    Shape result = layer.GetResult(0)->GetShape();
    result.SetDimensions(shape);
    copy->GetResult(0)->SetShape(result);
    copy->SetOperand(0, DerivedInput(node, 0, layer.GetOperand(0)));
    // The factor is input size over output size, so 10 rows enlarged to 20 give 0.5 without
    // aligned corners.
    const auto factor = [&](uint32_t input, uint32_t output) {
        return resize.mAlignCorners ? double(GetResizeFactor<true>(input, output))
                                    : double(float(input) / float(output));
    };
    const double factorW = factor(resize.GetInputWidth(), resize.GetOutputWidth());
    const double factorH = factor(resize.GetInputHeight(), resize.GetOutputHeight());
    const Context& context = mManipulator.GetIRContext();
    // A tile may begin between two input samples, so its fractional start is stored along with the
    // factors of the full layer; factors taken from the tile's own sizes could differ. The order
    // is start W, start H, factor W, factor H.
    const Attribute* const values[] = {
        AttrDouble::Create(context, graphite::GetFractionalStart(factorW, tile.offset[Dims::W])),
        AttrDouble::Create(context, graphite::GetFractionalStart(factorH, tile.offset[Dims::H])),
        AttrDouble::Create(context, factorW),
        AttrDouble::Create(context, factorH),
    };
    graphite::Meta::SetAttr<graphite::Meta::Kind::ResizeParameter>(context, *copy, values);
    AddCopy(layer, copy, node);
    // This second AddCopy for the same source overwrites the entry in mDerived, so consumers read
    // the cut result and not the enlarged one.
    if (shape != tile.shape) {
        Shape cut = result;
        cut.SetDimensions(tile.shape);
        auto* load =
            new (context.GetAllocator().allocate<LoadLayer>()) LoadLayer(cut, copy->GetResult(0));
        AddCopy(layer, load, node);
    }
}

template <bool IsComposite>
void QIRGenerator<IsComposite>::GenerateComposite(const Layer& layer, const TLayer& node) {
    const auto& source = cast<CompositeLayer>(layer);
    size_t count = 0;
    for (const Layer& subLayer : source.GetSubLayers()) {
        // The members are visited with this same generator, so their copies first land in
        // mGenerated like those of other layers.
        subLayer.Accept(*this);
        ++count;
    }
    CompositeLayer* composite = CompositeLayer::Create(mManipulator.GetIRContext());
    LayerList& generated = mManipulator.GetGenerated();
    auto first = generated.end();
    for (size_t index = 0; index < count; ++index) {
        --first;
    }
    // The splice moves the layers into the composite's own list without cloning them; first was
    // found by stepping back one layer per member from the end.
    composite->GetSubLayers().splice(composite->GetSubLayers().end(), generated, first,
                                     generated.end());
    // The results of the members are now internal to the composite. Their entries are removed
    // before UpdateGraphAndResults enters the composite's own results.
    for (const Layer& subLayer : source.GetSubLayers()) {
        mManipulator.GetDerivedMap().erase(subLayer.GetResult(0));
    }
    UpdateDefineUseForComposite(composite);
    mManipulator.UpdateGraphAndResults(&source, composite);
    mManipulator.UpdateMemory(*composite, PreferenceOf(node));
}

template <bool IsComposite>
void QIRGenerator<IsComposite>::VisitLayer(const Layer& layer) {
    const TLayer& node = *mManipulator.GetContext().GetMap().GetTn(&layer);
    // Composites are handled before the rule lookup, since their members are generated by their
    // own rules.
    if (isa<CompositeLayer>(layer)) {
        GenerateComposite(layer, node);
        return;
    }
    const auto input = [&](size_t operand) {
        return DerivedInput(node, operand, layer.GetOperand(operand));
    };
    switch (GetKindRules(layer.GetKind()).generate) {
        case GenerateRule::Unary: {
            Layer* copy = MakeCopy(layer, node);
            copy->SetOperand(0, input(0));
            AddCopy(layer, copy, node);
            return;
        }
        case GenerateRule::Channel: {
            Layer* copy = MakeCopy(layer, node);
            copy->SetOperand(0, input(0));
            for (size_t operand = 1; operand < layer.GetNumOperands(); ++operand) {
                // The operands after the first hold one value per channel, so they are cropped
                // along C to the channels of this tile.
                copy->SetOperand(operand,
                                 DerivedConst(layer.GetOperand(operand), node, operand, Dims::C));
            }
            AddCopy(layer, copy, node);
            return;
        }
        case GenerateRule::Concat: {
            Layer* copy = MakeCopy(layer, node);
            for (size_t operand = 0; operand < layer.GetNumOperands(); ++operand) {
                if (!graphite::IsDataTensor(layer.GetOperand(operand))) {
                    Unimplemented<IsComposite>("VisitConcatLayer", "const qir::ConcatLayer &",
                                               layer);
                }
                // Each operand of a concat has its own input tile matrix, chosen by the operand's
                // number.
                copy->SetOperand(operand, input(operand));
            }
            AddCopy(layer, copy, node);
            return;
        }
        case GenerateRule::Conv:
        case GenerateRule::Depthwise: {
            // An ordinary convolution has its filters split along N, while a depthwise one has a
            // channel of its filter per output channel and is split along C. The bias is cropped
            // along N in both cases.
            const Dims::Index filterDim =
                GetKindRules(layer.GetKind()).generate == GenerateRule::Depthwise ? Dims::C
                                                                                  : Dims::N;
            auto* copy = cast<Convolution2DBase>(MakeCopy(layer, node));
            copy->SetOperand(0, input(0));
            // A filter that isn't constant gives null, and the operand that came with the clone
            // stays.
            if (Tensor* filter = DerivedConst(layer.GetOperand(1), node, 1, filterDim)) {
                copy->SetOperand(1, filter);
            }
            if (Tensor* bias = DerivedConst(layer.GetOperand(2), node, 2, Dims::N)) {
                copy->SetOperand(2, bias);
            }
            // The clone brings the padding of the full layer; the tile's own padding replaces it,
            // as a tile inside the image may need a different one.
            copy->mPadding = node.GetInTiles(0)->GetTile(mTile)->padding;
            AddCopy(layer, copy, node);
            return;
        }
        case GenerateRule::Pool: {
            auto* copy = cast<Pool2DBase>(MakeCopy(layer, node));
            copy->SetOperand(0, input(0));
            copy->mPadding = node.GetInTiles(0)->GetTile(mTile)->padding;
            AddCopy(layer, copy, node);
            return;
        }
        case GenerateRule::ElementWise: {
            Layer* copy = MakeCopy(layer, node);
            Tensor* first = layer.GetOperand(0);
            for (size_t operand = 0; operand < layer.GetNumOperands(); ++operand) {
                Tensor* tensor = layer.GetOperand(operand);
                // An operand equal to the first one shares its tiles, so adding a tensor to itself
                // uses matrix 0 twice. Any other operand uses matrix 1.
                copy->SetOperand(operand, DerivedInput(node, tensor == first ? 0 : 1, tensor));
            }
            AddCopy(layer, copy, node);
            return;
        }
        case GenerateRule::Resize:
            GenerateResize(layer, node);
            return;
        case GenerateRule::None:
            break;
    }
    // Kinds without a generate rule end up here and are reported at FATAL level, under the visitor
    // name of the nearest base class.
    if (isa<ChannelWiseBase>(layer)) {
        Unimplemented<IsComposite>("VisitChannelWiseBase", "const qir::ChannelWiseBase &", layer);
    } else if (isa<ElementWiseBase>(layer)) {
        Unimplemented<IsComposite>("VisitElementWiseBase", "const qir::ElementWiseBase &", layer);
    } else {
        Unimplemented<IsComposite>("VisitLayer", "const Layer &", layer);
    }
}

// Process creates both forms, and the member templates are defined in this source file, so both
// are instantiated here.
template class QIRGenerator<false>;
template class QIRGenerator<true>;

}  // namespace qavren::qir::pass::graphite_legacy
