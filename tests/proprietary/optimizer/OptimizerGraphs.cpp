/*
 * Builds a small chain of five layers with a branch and two outputs, filled with constants from
 * fixed seeds so that its results can be repeated. The constructor creates the layers in the order
 * in which they read each other and gathers them in `members`, which then drives both the naming
 * and CreateTileInfos. Evaluate runs the graph through the reference evaluator, and HasNoTileInfo
 * checks that no layer is left with a record.
 */
#include "tests/proprietary/optimizer/OptimizerGraphs.h"

#include "qavren/proprietary/optimizer/Meta.h"
#include "qavren/proprietary/optimizer/Tiles.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::qir::pass::graphite {

namespace {

// The same shape and seed are meant to give the same weights; each call below uses a different
// seed, 11 to 16, so no two constants share one.
Constant* RandomConstant(const Context& context, const Shape& shape, uint32_t seed) {
    return testing::ConstantFromArray(context, shape, testing::RandomArray(shape, seed));
}

}  // namespace

ChainGraph::ChainGraph(uint32_t batch) {
    const DataType type = DataType::Float32;
    input = graph.CreateInput(Shape(type, {batch, 13, 11, 3}), 0, true);
    // With dilation 2 the 3 x 3 filter spans 5, so the height is (13 + 4 - 5) / 2 + 1 = 7 and the
    // width (11 + 4 - 5) / 2 + 1 = 6.
    conv = builder.CreateConv2D(Shape(type, {batch, 7, 6, 4}), input,
                                RandomConstant(context, Shape(type, {4, 3, 3, 3}), 11),
                                RandomConstant(context, Shape(type, {4}), 12), NNSize{2, 2},
                                NNPadding{2, 2, 2, 2}, NNSize{2, 2});
    depthwise =
        builder.CreateDepthwiseConv2D(Shape(type, {batch, 7, 6, 4}), conv->GetResult(0),
                                      RandomConstant(context, Shape(type, {1, 3, 3, 4}), 13),
                                      RandomConstant(context, Shape(type, {4}), 14), NNSize{1, 1},
                                      NNPadding{1, 1, 1, 1}, NNSize{1, 1});
    builder.SetOutput(depthwise->GetResult(0), 0, true);
    pool = builder.CreateAvgPool2D(Shape(type, {batch, 7, 6, 4}), depthwise->GetResult(0),
                                   NNSize{3, 3}, NNSize{1, 1}, NNPadding{1, 1, 1, 1});
    add = builder.CreateElementWiseAdd(Shape(type, {batch, 7, 6, 4}), pool->GetResult(0),
                                       depthwise->GetResult(0));
    // Undoes the reduction of the first convolution: (7 - 1) * 2 + 3 - 2 = 13 and (6 - 1) * 2 + 3
    // - 2 = 11.
    transposed =
        builder.CreateTransposeConv2D(Shape(type, {batch, 13, 11, 3}), add->GetResult(0),
                                      RandomConstant(context, Shape(type, {3, 3, 3, 4}), 15),
                                      RandomConstant(context, Shape(type, {3}), 16), NNSize{2, 2},
                                      NNPadding{1, 1, 1, 1}, NNSize{1, 1});
    builder.SetOutput(transposed->GetResult(0), 1, true);
    members = {conv, depthwise, pool, add, transposed};
    const char* const names[] = {"conv", "depthwise", "pool", "add", "transposed"};
    // A layer's index is its place in `members`, from 0 for conv to 4 for transposed, so `names`
    // must keep the same order.
    for (size_t index = 0; index < members.size(); ++index) {
        members[index]->SetLocation(
            Location::Create(context, static_cast<LayerIndex>(index), names[index]));
    }
}

void ChainGraph::CreateTileInfos() const {
    for (Layer* layer : members) {
        TTileInfo* info =
            TTileInfo::Create(context, layer->GetNumOperands(), layer->GetNumResults());
        Meta::SetAttr<Meta::Kind::TileInfo>(context, *layer, info);
    }
}

std::vector<testing::Array> ChainGraph::Evaluate(const std::vector<testing::Array>& inputs) const {
    return testing::Evaluate(graph, inputs);
}

bool HasNoTileInfo(const Graph& graph) {
    for (const Layer& layer : graph.GetLayers()) {
        if (Meta::HasAttr<Meta::Kind::TileInfo>(graph.GetContext(), layer)) {
            return false;
        }
    }
    return true;
}

}  // namespace qavren::qir::pass::graphite
