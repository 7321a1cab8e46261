#pragma once

// Supernode rewriting of the legacy graph optimizer: per output tile, a copy of every leaf layer
// that computes only that tile, fed by loads that cut the region it reads out of its inputs; the
// tiles are joined by concatenations, and the supernode's layers are replaced only when the cost
// model can compile what was generated.

#include <cstddef>
#include <deque>
#include <unordered_map>

#include "qavren/dla/MemoryMap.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Dimensions.h"
#include "qavren/qir/LayerList.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/Visitor.h"

namespace qavren::qir::pass::graphite_legacy {

class Engine;
class GQOContext;
class TLayer;
class TSupernode;

/// One per turn. Context and engine must outlive it.
class GraphManipulator {
public:
    GraphManipulator(GQOContext& context, Engine& engine) : mContext(&context), mEngine(&engine) {}

    /// Rewrites every supernode of the context in order; one that the engine refuses stays.
    void Run();
    /// True when the engine accepted the generated layers and they replaced the supernode's.
    bool Process(const TSupernode& supernode);

    /// Joins groups of `count` queued tensors along `dim`, in order.
    void Join(std::deque<Tensor*>& queue, uint32_t count, Dimensions::Index dim,
              const TSupernode& supernode);
    /// The results of `generated` stand for those of `source` (none for a load); appends it.
    void UpdateGraphAndResults(const Layer* source, Layer* generated);
    /// Records where every result of the layer lives; the first record of a tensor stays.
    void UpdateMemory(const Layer& layer, dla::MemoryMap::MemoryType type);

    const Context& GetIRContext() const;
    GQOContext& GetContext() { return *mContext; }
    LayerList& GetGenerated() { return mGenerated; }
    std::unordered_map<const Tensor*, Tensor*>& GetDerivedMap() { return mDerived; }

private:
    GQOContext* mContext;
    Engine* mEngine;
    LayerList mGenerated;
    /// What stands for a source tensor in the tile being generated.
    std::unordered_map<const Tensor*, Tensor*> mDerived;
};

/// The copy of one leaf layer for one tile. The composite form also makes the copies of a
/// composite's sub-layers and records no memory type of its own copies.
template <bool IsComposite>
class QIRGenerator : public Visitor {
public:
    QIRGenerator(GraphManipulator& manipulator, Tensor* mainInput, size_t tile)
        : mManipulator(manipulator), mMainInput(mainInput), mTile(tile) {}

    void VisitLayer(const Layer& layer) override;

    /// The tensor that stands for operand `operand` of the node's layer in the tile.
    Tensor* DerivedInput(const TLayer& node, size_t operand, Tensor* tensor);
    /// The constant cut to the tile of the operand's matrix along `dim`; null for no constant.
    Tensor* DerivedConst(Tensor* tensor, const TLayer& node, size_t operand, Dimensions::Index dim);
    /// `shape` with the extents of the node's output tile.
    Shape DerivedShape(const Shape& shape, const TLayer& node) const;

private:
    Layer* MakeCopy(const Layer& layer, const TLayer& node) const;
    void AddCopy(const Layer& source, Layer* copy, const TLayer& node);
    void GenerateResize(const Layer& layer, const TLayer& node);
    void GenerateComposite(const Layer& layer, const TLayer& node);

    GraphManipulator& mManipulator;
    Tensor* mMainInput;
    size_t mTile;
};

extern template class QIRGenerator<false>;
extern template class QIRGenerator<true>;

}  // namespace qavren::qir::pass::graphite_legacy
