/*
 * Replaces each tiled supernode with one branch of layer copies per tile and concatenates the tile
 * results into its outputs. Transform walks the context's supernodes, CanProcess turns away those
 * that cannot be tiled, and Process builds the branches, joins them, redirects outside users and
 * splices the new layers in behind the old ones, which Transform then erases. While a supernode is
 * processed, mDerived maps original tensors to their copies for the current tile and mGenerated
 * collects new layers in their final order; both are emptied before the next one.
 */
#include "qavren/proprietary/optimizer/Graphian.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "proprietary/optimizer/TensorFacts.h"
#include "qavren/proprietary/optimizer/GQOContext.h"
#include "qavren/proprietary/optimizer/Meta.h"
#include "qavren/proprietary/optimizer/OptimizerUtils.h"
#include "qavren/proprietary/optimizer/QIRGenerator.h"
#include "qavren/proprietary/optimizer/Supernode.h"
#include "qavren/proprietary/optimizer/Tiles.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/pass/GraphLinearizer.h"

namespace qavren::qir::pass::graphite {

namespace {

using Dims = Dimensions;
using MemoryType = dla::MemoryMap::MemoryType;

/// The identity of a layer in the optimizer's records: its address divided by 8.
int64_t LayerIdentity(const Layer& layer) {
    return static_cast<int64_t>(reinterpret_cast<uintptr_t>(&layer) / 8);
}

// Tiles are laid out with N outermost and C innermost. With counts N=1, H=2, W=3, C=1, the tile at
// h=1, w=2 is at ((0*2+1)*3+2)*1+0 = 5. Widening n first keeps the whole product in size_t.
size_t PositionOf(const TTileMatrix& matrix, uint32_t n, uint32_t h, uint32_t w, uint32_t c) {
    const Dims& counts = matrix.GetCounts();
    return ((size_t{n} * counts[Dims::H] + h) * counts[Dims::W] + w) * counts[Dims::C] + c;
}

// The tensor must be a layer's result; the cast does not allow for any other kind.
const Layer& DefinerOf(const Tensor* tensor) {
    return *cast<OpResult>(tensor)->GetOwner();
}

}  // namespace

// Static and not reset between supernodes or agents, so branches from separate rewrites get
// different ids until the 32-bit counter wraps.
std::atomic<uint32_t> BasicGraphian::mBranchId{0};

Graphian::~Graphian() = default;

std::unique_ptr<Graphian> Graphian::Create(std::string_view name, GQOContext& context) {
    if (name == "Basic") {
        return CreateGraphianBasic(context);
    }
    QAVREN_LOG(FATAL) << "No match type of Graphian: " << name;
    return nullptr;
}

std::unique_ptr<Graphian> CreateGraphianBasic(GQOContext& context) {
    return std::make_unique<BasicGraphian>(context);
}

const Context& BasicGraphian::GetIRContext() const {
    return mContext->GetIRContext();
}

bool BasicGraphian::Transform() {
    Graph& graph = *mContext->GetGraph();
    // UpdateSupernodeIntervals replaces entries in this list by position, so the list must exist
    // at full length before the first Process.
    InitSupernodeIntervals();
    for (const TSupernode* supernode : mContext->GetSupernodes()) {
        if (!CanProcess(*supernode)) {
            QAVREN_LOG(WARNING) << "Supernode from " << supernode->GetFront()->GetName()
                                << " is left untiled: a tile reads nothing of an operand.";
            // A skipped supernode keeps its layers, its tile info and an empty interval entry;
            // GQOPass::Clear frees the tile info later.
            continue;
        }
        Process(*supernode);
        // References are dropped from all members before the first erase. Erasing in the same loop
        // would remove a producer while a later member still uses its result.
        for (Layer* layer : supernode->GetLayers()) {
            ClearTileInfo(*layer);
            layer->DropReferences();
        }
        for (Layer* layer : supernode->GetLayers()) {
            graph.GetLayers().erase(layer->getIterator());
        }
    }
    // Branches follow their supernode's last member, so an output layer inside its range may
    // now precede its producer.
    return DefUseOrderChecker::Verify(graph) || GraphLinearizer::Linearize(graph);
}

// Process uses one tile index for all members, so each must have as many output tiles as the last
// member. If the last has 4 and another has 2, the supernode is refused, as it is when the count
// is 0.
bool BasicGraphian::CanProcess(const TSupernode& supernode) const {
    const Context& context = GetIRContext();
    const size_t tiles = GetTileInfo(context, *supernode.GetBack())->OutTileAt(0)->GetTileCount();
    for (const Layer* layer : supernode.GetLayers()) {
        const TTileInfo& info = *GetTileInfo(context, *layer);
        if (tiles == 0 || info.OutTileAt(0)->GetTileCount() != tiles) {
            return false;
        }
        for (size_t operand = 0; operand < layer->GetNumOperands(); ++operand) {
            const Tensor* tensor = layer->GetOperand(operand);
            // Non-data operands and one-dimensional ones are exempt from the tile check.
            if (!IsDataTensor(tensor) || tensor->GetShape().GetDimensions().GetSize() == 1) {
                continue;
            }
            const TTileMatrix& matrix = *info.InTileAt(operand);
            for (size_t tile = 0; tile < tiles; ++tile) {
                // The count is compared first, so GetTile is not reached with an index beyond a
                // shorter input matrix.
                if (matrix.GetTileCount() != tiles || HoldsNoElement(matrix.GetTile(tile)->shape) ||
                    HoldsNoElement(info.OutTileAt(0)->GetTile(tile)->shape)) {
                    return false;
                }
            }
        }
    }
    return true;
}

// Expects a supernode that passed CanProcess. The old members stay in the graph on return;
// Transform removes them.
bool BasicGraphian::Process(const TSupernode& supernode) {
    const Context& context = GetIRContext();
    mGenerated.clear();
    mDerived.Clear();
    const std::vector<OpResult*>& outputs = supernode.GetOutputs();
    std::vector<std::deque<Tensor*>> queues(outputs.size());

    std::vector<std::pair<Tensor*, Tensor*>> placeholders;
    // Placeholders stand in for the supernode's inputs while branches are generated. Being
    // Auxiliary tensors, they let SetMetaForLayersInBranch recognise the layers where a branch
    // starts.
    for (Tensor* input : supernode.Inputs()) {
        Tensor* placeholder = context.CreateTensor<Auxiliary>(input->GetShape());
        mDerived.EmplaceDerived(input, placeholder);
        placeholders.emplace_back(input, placeholder);
    }

    const TTileMatrix& matrix = *GetTileInfo(context, *supernode.GetBack())->OutTileAt(0);
    // Tiles form the outer loop, so one branch is complete, with its layers adjacent in
    // mGenerated, before the next begins.
    for (size_t tile = 0; tile < matrix.GetTileCount(); ++tile) {
        mCurrentBranch = mBranchId.fetch_add(1);
        for (const Layer* layer : supernode.GetLayers()) {
            std::vector<Layer*> layers;
            std::vector<DerivedKind> kinds;
            // The generator fills layers and kinds in step: kinds[i] says what layers[i] is for.
            QIRGenerator generator(context, mDerived, tile, layers, kinds);
            layer->Accept(generator);
            UpdateGraphAndResults(*layer, layers, kinds, tile);
            SetMetaForLayersInBranch(layers, matrix, tile);
        }
        // Outputs must be queued now, because the next tile maps the same original tensors to its
        // own copies.
        for (size_t output = 0; output < outputs.size(); ++output) {
            queues[output].push_back(mDerived.GetDerived(outputs[output]));
        }
    }

    // Each queue shrinks to a single tensor covering the full output, which is read from its front
    // below.
    for (size_t output = 0; output < outputs.size(); ++output) {
        ConcatAllDerived(queues[output], *outputs[output]);
    }
    // Real inputs go in only after the last branch has been flagged, since the start-layer test
    // depends on seeing the placeholders.
    for (const auto& [input, placeholder] : placeholders) {
        placeholder->ReplaceAllUsesWith(input);
        SetMemPref(*input, MemoryType::DRAM);
    }
    for (size_t output = 0; output < outputs.size(); ++output) {
        // Uses by members are left alone because those layers are about to be erased; only users
        // outside the supernode move to the joined tensor.
        outputs[output]->ReplaceUsesWithIf(queues[output].front(), [&](const Use& use) {
            return !supernode.HasLayer(*use.GetUser());
        });
    }
    const std::vector<TSupernode*>& supernodes = mContext->GetSupernodes();
    // This has to precede the splice, which empties mGenerated and with it the front and back
    // layers being recorded.
    UpdateSupernodeIntervals(std::find(supernodes.begin(), supernodes.end(), &supernode) -
                             supernodes.begin());
    LayerList& graph = mContext->GetGraph()->GetLayers();
    // Inserting right behind the last member puts the new layers after the producers of everything
    // the supernode read.
    graph.splice(std::next(supernode.GetBack()->getIterator()), mGenerated);
    return true;
}

// Starts with one empty array per supernode, so a position in the list matches a position in the
// context's supernode list.
void BasicGraphian::InitSupernodeIntervals() {
    const Context& context = GetIRContext();
    const std::vector<const Attribute*> entries(mContext->GetSupernodes().size(),
                                                AttrArray::Create(context, {}));
    Meta::SetAttr<Meta::Kind::SupernodeIntervals>(context, *mContext->GetGraph(), entries);
}

// Copies the whole list, changes one entry and stores the list again. The entry becomes the
// identities of the first and last generated layers, so mGenerated must not be empty.
void BasicGraphian::UpdateSupernodeIntervals(size_t position) {
    const Context& context = GetIRContext();
    Graph& graph = *mContext->GetGraph();
    const ArrayRef<const Attribute*> old =
        Meta::GetValue<Meta::Kind::SupernodeIntervals>(context, graph);
    std::vector<const Attribute*> entries(old.begin(), old.end());
    const Attribute* const pair[] = {
        AttrInt64::Create(context, LayerIdentity(mGenerated.front())),
        AttrInt64::Create(context, LayerIdentity(mGenerated.back())),
    };
    entries.at(position) = AttrArray::Create(context, pair);
    Meta::SetAttr<Meta::Kind::SupernodeIntervals>(context, graph, entries);
}

// The order of calls becomes the order in the graph, so a layer must be added after the generated
// layers it reads.
void BasicGraphian::AddGenerated(Layer* layer, const Layer& source) {
    layer->SetLocation(source.GetLocation());
    mGenerated.push_back(layer);
}

void BasicGraphian::UpdateGraphAndResults(const Layer& source, const std::vector<Layer*>& layers,
                                          const std::vector<DerivedKind>& kinds, size_t tile) {
    const Context& context = GetIRContext();
    for (size_t index = 0; index < layers.size(); ++index) {
        Layer& layer = *layers[index];
        CloneLayerMeta(source, layer);
        // A Copy takes the source's place: later members of this branch find its results through
        // mDerived. A HistPattern layer is not mapped here; it gets history attributes and the
        // source's result metadata. Other kinds receive just the layer metadata.
        if (kinds[index] == DerivedKind::Copy) {
            CloneResultMeta(source, layer);
            for (size_t result = 0; result < source.GetNumResults(); ++result) {
                mDerived.EmplaceDerived(source.GetResult(result), layer.GetResult(result));
            }
            GetTileInfo(context, source)->OutTileAt(0)->GetTile(tile)->derived = layer.GetResult(0);
        } else if (kinds[index] == DerivedKind::HistPattern) {
            SetMetaForHistPattern(layer);
            CloneResultMeta(source, layer);
        }
        AddGenerated(&layer, source);
    }
}

// Must run while the placeholders are still in place. Operand 0 alone decides whether a layer
// counts as a branch start.
void BasicGraphian::SetMetaForLayersInBranch(const std::vector<Layer*>& layers,
                                             const TTileMatrix& matrix, size_t tile) {
    const Context& context = GetIRContext();
    for (Layer* layer : layers) {
        if (layer->GetNumOperands() > 0 && isa<Auxiliary>(layer->GetOperand(0))) {
            Meta::SetAttr<Meta::Kind::IsBranchStartLayer>(context, *layer, true);
        }
        SetBranchId(*layer, mCurrentBranch);
        // L1 is the default inside a branch; a tensor that a slice or concat later reads is
        // switched to DRAM.
        SetResultsMemPref(*layer, MemoryType::L1);
        SetTileIndex(*layer, matrix, tile);
    }
}

// Overlaps are cut first, since joining untrimmed tiles would repeat elements. Joining then goes
// from C outwards to N because C neighbours are adjacent in the queue. With counts H=2, W=3 and
// distinct offsets, 6 tensors become 2 after W and 1 after H.
void BasicGraphian::ConcatAllDerived(std::deque<Tensor*>& queue, const OpResult& output) {
    const Layer& definer = *output.GetOwner();
    const TTileMatrix& matrix = *GetTileInfo(GetIRContext(), definer)->OutTileAt(0);
    SliceOverlappedTiles(queue, matrix);
    const Dims counts = GetNumTileToConcat(matrix);
    for (const Dims::Index axis : {Dims::C, Dims::W, Dims::H, Dims::N}) {
        ConcatDerivedInDim(queue, counts[axis], axis, definer);
    }
}

// Shortens each tile so that it ends where its next neighbour in W and H begins. A tile at W
// offset 0 with width 10, followed by one at offset 8, is cut to width 8; the last tile on an axis
// keeps its extent. Offsets must not decrease along an axis, or the subtraction goes wrong.
void BasicGraphian::SliceOverlappedTiles(std::deque<Tensor*>& queue, const TTileMatrix& matrix) {
    const Dims& counts = matrix.GetCounts();
    // With a single tile in both W and H there is no neighbour to overlap.
    if (counts[Dims::W] == 1 && counts[Dims::H] == 1) {
        return;
    }
    const Context& context = GetIRContext();
    const Layer& first = DefinerOf(queue.front());
    std::deque<Tensor*> kept;
    for (size_t position = 0; position < matrix.GetTileCount(); ++position) {
        Tensor* tensor = queue[position];
        const TTile& tile = *matrix.GetTile(position);
        Dims shape = tile.shape;
        if (!matrix.IsEdge<Dims::W>(position)) {
            const size_t next = position + matrix.GetPitch(Dims::W);
            shape[Dims::W] = matrix.GetTile(next)->offset[Dims::W] - tile.offset[Dims::W];
        }
        if (!matrix.IsEdge<Dims::H>(position)) {
            const size_t next = position + matrix.GetPitch(Dims::H);
            shape[Dims::H] = matrix.GetTile(next)->offset[Dims::H] - tile.offset[Dims::H];
        }
        // No overlap, so the tile's tensor is used as it is and no slice is added.
        if (shape == tile.shape) {
            kept.push_back(tensor);
            continue;
        }
        // This happens when the neighbour starts at the same offset. GetNumTileToConcat leaves
        // such tiles out of its count as well, and the two must agree for Join to find full
        // groups.
        if (HoldsNoElement(shape)) {
            continue;  // the next tile covers it whole
        }
        SliceLayer* slice = CreateSlice(context, tensor, shape, TOffsets{});
        CloneLayerMeta(first, *slice);
        CloneResultMeta(first, *slice);
        const Layer& trimmed = DefinerOf(tensor);
        // The metadata was cloned from the first tile's layer, so the id is set again from the
        // branch that this slice really trims.
        SetBranchId(*slice,
                    static_cast<uint32_t>(Meta::GetValue<Meta::Kind::BranchId>(context, trimmed)));
        SetInputsMemPref(*slice, MemoryType::DRAM);
        SetResultsMemPref(*slice, MemoryType::DRAM);
        SetTileIndex(*slice, matrix, position);
        AddGenerated(slice, first);
        kept.push_back(slice->GetResult(0));
    }
    for (size_t position = matrix.GetTileCount(); position < queue.size(); ++position) {
        kept.push_back(queue[position]);
    }
    queue = std::move(kept);
}

// Counts the tiles that remain after slicing by counting changes of offset. W offsets 0, 8, 8 give
// a width of 2: the middle tile was dropped as empty. Only the first row and column are read,
// which relies on the other rows and columns having the same offsets. N and C are not trimmed, so
// their counts stand.
Dims BasicGraphian::GetNumTileToConcat(const TTileMatrix& matrix) const {
    const Dims& counts = matrix.GetCounts();
    uint32_t width = 1;
    for (uint32_t index = 0; index + 1 < counts[Dims::W]; ++index) {
        width += matrix.GetTile(PositionOf(matrix, 0, 0, index, 0))->offset[Dims::W] !=
                 matrix.GetTile(PositionOf(matrix, 0, 0, index + 1, 0))->offset[Dims::W];
    }
    uint32_t height = 1;
    for (uint32_t index = 0; index + 1 < counts[Dims::H]; ++index) {
        height += matrix.GetTile(PositionOf(matrix, 0, index, 0, 0))->offset[Dims::H] !=
                  matrix.GetTile(PositionOf(matrix, 0, index + 1, 0, 0))->offset[Dims::H];
    }
    return Dims(counts[Dims::N], height, width, counts[Dims::C]);
}

// A count of 1 leaves the queue alone instead of adding a concat with one input.
void BasicGraphian::ConcatDerivedInDim(std::deque<Tensor*>& queue, uint32_t count,
                                       Dimensions::Index axis, const Layer& definer) {
    if (count > 1) {
        Join(queue, count, axis, definer);
    }
}

// Takes consecutive groups of count tensors and replaces each with one concat, keeping the order.
// Six tensors with count 3 and widths 8, 8, 4 in each group become two tensors of width 20. The
// count must not be 0, or the loop would never end; ConcatDerivedInDim passes only counts above 1.
void BasicGraphian::Join(std::deque<Tensor*>& queue, uint32_t count, Dimensions::Index axis,
                         const Layer& definer) {
    const Context& context = GetIRContext();
    std::deque<Tensor*> joined;
    while (queue.size() >= count) {
        std::vector<Tensor*> group(queue.begin(), queue.begin() + count);
        queue.erase(queue.begin(), queue.begin() + count);
        // Extents on the other axes come from the group's first tensor, so the group must agree on
        // them.
        Shape shape = group.front()->GetShape();
        uint32_t extent = 0;
        for (const Tensor* tensor : group) {
            extent += tensor->GetShape().GetDimensions()[axis];
        }
        shape.GetDimensions()[axis] = extent;
        ConcatLayer* concat =
            ConcatLayer::Create(context, shape, group, static_cast<int32_t>(axis));
        CloneLayerMeta(definer, *concat);
        CloneResultMeta(definer, *concat);
        SetBranchJointLayerFlag(*concat);
        SetInputsMemPref(*concat, MemoryType::DRAM);
        SetResultsMemPref(*concat, MemoryType::DRAM);
        AddGenerated(concat, definer);
        joined.push_back(concat->GetResult(0));
    }
    // Leftovers mean the queue was not a multiple of count, for example 5 tensors with count 2.
    QAVREN_CHECK(queue.empty());
    queue = std::move(joined);
}

void BasicGraphian::ClearTileInfo(Layer& layer) {
    const Context& context = GetIRContext();
    // Layers without tile info are passed over, so a repeated call does nothing.
    if (Meta::HasAttr<Meta::Kind::TileInfo>(context, layer)) {
        TTileInfo::Destroy(GetTileInfo(context, layer));
        Meta::RemoveAttr<Meta::Kind::TileInfo>(context, layer);
    }
}

void BasicGraphian::CloneLayerMeta(const Layer& source, Layer& target) {
    source.PropagateMetadata<false>(target);
    // The copied attribute would point to the source's TTileInfo, which ClearTileInfo destroys
    // along with the source; keeping it would leave the copy with a dangling pointer.
    Meta::RemoveAttr<Meta::Kind::TileInfo>(GetIRContext(), target);
}

// Covers result 0 only, so further results get no metadata from here.
void BasicGraphian::CloneResultMeta(const Layer& source, Layer& target) {
    source.GetResult(0)->PropagateMetadata<false>(*target.GetResult(0));
}

// Stored as a 64-bit integer; SliceOverlappedTiles narrows it back to uint32_t when reading.
void BasicGraphian::SetBranchId(Layer& layer, uint32_t branchId) {
    Meta::SetAttr<Meta::Kind::BranchId>(GetIRContext(), layer, int64_t{branchId});
}

// Records the tile's place on the four axes in the order GetIndexes returns them.
void BasicGraphian::SetTileIndex(Layer& layer, const TTileMatrix& matrix, size_t tile) {
    const Context& context = GetIRContext();
    const std::array<uint32_t, 4> indexes = matrix.GetIndexes(tile);
    const Attribute* const values[] = {
        AttrUint32::Create(context, indexes[0]),
        AttrUint32::Create(context, indexes[1]),
        AttrUint32::Create(context, indexes[2]),
        AttrUint32::Create(context, indexes[3]),
    };
    Meta::SetAttr<Meta::Kind::TileIndex>(context, layer, values);
}

void BasicGraphian::SetBranchJointLayerFlag(Layer& layer) {
    Meta::SetAttr<Meta::Kind::IsBranchJointLayer>(GetIRContext(), layer, true);
}

// Constants carry no preference. For other tensors the later call decides, which is how a branch
// result first marked L1 ends up as DRAM.
void BasicGraphian::SetMemPref(Tensor& tensor, MemoryType type) {
    if (!isa<Constant>(&tensor)) {
        Meta::SetAttr<Meta::Kind::MemoryPreference>(GetIRContext(), tensor,
                                                    static_cast<uint8_t>(type));
    }
}

void BasicGraphian::SetInputsMemPref(Layer& layer, MemoryType type) {
    for (size_t operand = 0; operand < layer.GetNumOperands(); ++operand) {
        SetMemPref(*layer.GetOperand(operand), type);
    }
}

void BasicGraphian::SetResultsMemPref(Layer& layer, MemoryType type) {
    for (size_t result = 0; result < layer.GetNumResults(); ++result) {
        SetMemPref(*layer.GetResult(result), type);
    }
}

// The history type goes on slices only and depends on the history axis: 3 for W, 0 otherwise. The
// walker mode is set to 0 on slices and other history layers alike.
void BasicGraphian::SetMetaForHistPattern(Layer& layer) {
    if (isa<SliceLayer>(&layer)) {
        SetSWHistoryType(layer, GetHistoryDim() == Dims::W ? 3 : 0);
    }
    SetSWTileWalkerMode(layer, 0);
}

void BasicGraphian::SetSWHistoryType(Layer& layer, uint8_t type) {
    Meta::SetAttr<Meta::Kind::SWHistoryType>(GetIRContext(), layer, type);
}

void BasicGraphian::SetSWTileWalkerMode(Layer& layer, uint8_t mode) {
    Meta::SetAttr<Meta::Kind::SWTileWalkerMode>(GetIRContext(), layer, mode);
}

}  // namespace qavren::qir::pass::graphite
