/*
 * Checks how a composite derives its result shapes by running its sub-layers in order and handing
 * results on to later ones. A test appends sub-layers with Append, closes the composite with
 * Finish, and compares the results and log of Derive with the expected ones. The shapes given to
 * Append often differ from those expected from Derive, which shows whether a value came from the
 * operand list or from a tensor's own shape.
 */
#include <gmock/gmock.h>

#include "qavren/qir/layers/CompositeLayer.h"
#include "tests/qir/shape/DerivationTesting.h"
#include "tests/support/LayerCatalog.h"

namespace qavren::qir {
namespace {

using Kind = Layer::Kind;

/// Builds composites whose sub-layers take their shapes as built, in one context.
class CompositeShapesTest : public ::testing::Test {
protected:
    // Constructs the sub-layer in memory from the context's allocator, with `result` as its stored
    // shape, and adds it at the end of the composite. The returned pointer lets the next sub-layer
    // take its result as an operand, so producers must be appended before their users.
    template <typename T, typename... Arguments>
    T* Append(CompositeLayer& composite, std::initializer_list<uint32_t> result,
              Arguments&&... arguments) {
        auto* const layer = new (context().GetAllocator().allocate<T>())
            T(Shape(DataType::Float32, result), std::forward<Arguments>(arguments)...);
        composite.GetSubLayers().push_back(layer);
        return layer;
    }

    // Call this after the last Append, since the define-use update works on the sub-layers present
    // at that time. The returned pointer takes ownership of the composite.
    LayerPtr Finish(CompositeLayer* composite) {
        UpdateDefineUseForComposite(composite);
        return LayerPtr(composite);
    }

    const Context& context() const { return maker.GetContext(); }

    // As a fixture member it outlives the LayerPtr locals of a test, whose layers lie in the
    // memory of its context.
    LayerMaker maker;
};

TEST_F(CompositeShapesTest, AChainDerivesEachSubLayerFromItsPredecessor) {
    test::LayerCatalog catalog;
    LayerPtr composite(catalog.Make(Kind::CompositeLayer));
    // The 3 x 3 kernel takes 10 to 10 - 3 + 1 = 8, and the activation passes that shape on.
    EXPECT_EQ(Derive(*composite, {{2, 10, 10, 8}, {4, 3, 3, 8}, {4}}), Derived({{2, 8, 8, 4}}));
    // The message carries the name of the sub-layer that failed, not that of the composite.
    EXPECT_EQ(Derive(*composite, {{2, 10, 10, 8}, {4, 3, 3, 8}, {5}}),
              Failed("Conv2DLayer: output channel should be equal to bias dim, got 4 != 5."));
}

TEST_F(CompositeShapesTest, AnEmptyCompositeReturnsItsOperands) {
    LayerPtr composite(CompositeLayer::Create(context()));
    // With no sub-layer to run, the operand list itself is the result, in number and order.
    EXPECT_EQ(Derive(*composite, {{2, 3}, {4}}), Derived({{2, 3}, {4}}));
    EXPECT_EQ(Derive(*composite, {}), Derived({}));
}

// The addition's second operand is not a result of the convolution: it is read from the
// composite's operands when the chain starts with it, else from its own shape.
TEST_F(CompositeShapesTest, FusedSubLayersReadTheirOwnOperands) {
    Tensor* const image = maker.Input({1, 8, 8, 3});
    Tensor* const filter = maker.Input({4, 3, 3, 3});
    Tensor* const bias = maker.Input({4});
    Tensor* const addend = maker.Input({4});
    CompositeLayer* const composite = CompositeLayer::Create(context());
    auto* const conv = Append<Conv2DLayer>(*composite, {1, 6, 6, 4}, image, filter, bias,
                                           NNSize{1, 1}, NNPadding{}, NNSize{1, 1});
    auto* const add =
        Append<ChannelWiseAddLayer>(*composite, {1, 6, 6, 4}, conv->GetResult(0), addend);
    // Its second operand is the result of the convolution, two steps back, so results must stay
    // available beyond the next sub-layer.
    auto* const prelu =
        Append<PReluLayer>(*composite, {1, 6, 6, 4}, add->GetResult(0), conv->GetResult(0));
    Append<ReLULayer>(*composite, {1, 6, 6, 4}, prelu->GetResult(0));
    LayerPtr fused = Finish(composite);

    // Three entries are given for the convolution and none for the addend, whose own extent of 4
    // matches the four output channels.
    EXPECT_EQ(Derive(*fused, {{2, 10, 10, 3}, {4, 3, 3, 3}, {4}}), Derived({{2, 8, 8, 4}}));
    // Here the derivation starts from the shapes of the operand tensors: 8 - 3 + 1 = 6, which
    // agrees with the shapes given to Append.
    EXPECT_TRUE(Layer::DeriveOutputShapes(*fused));
    EXPECT_EQ(fused->GetResult(0)->GetShape().GetDimensions(), Dimensions({1, 6, 6, 4}));

    // The same addend against a convolution of eight channels.
    EXPECT_EQ(Derive(*fused, {{2, 10, 10, 3}, {8, 3, 3, 3}, {8}}),
              Failed("input 2 size should be equal to input 1 last size or 1."));
}

TEST_F(CompositeShapesTest, AnInputUsedLaterKeepsTheEntryGivenForIt) {
    Tensor* const lhs = maker.Input({2, 3});
    CompositeLayer* const composite = CompositeLayer::Create(context());
    auto* const relu = Append<ReLULayer>(*composite, {2, 3}, lhs);
    // Reads the composite's input again after the activation. It must see the given {5, 7}; the
    // tensor's own {2, 3} would not be compatible with the activation's result.
    Append<ElementWiseAddLayer>(*composite, {2, 3}, relu->GetResult(0), lhs);
    LayerPtr residual = Finish(composite);
    EXPECT_EQ(Derive(*residual, {{5, 7}}), Derived({{5, 7}}));
}

TEST_F(CompositeShapesTest, AFailingSubLayerEndsTheDerivation) {
    Tensor* const input = maker.Input({2, 3});
    CompositeLayer* const composite = CompositeLayer::Create(context());
    auto* const tile = Append<TileLayer>(*composite, {2, 3}, input, maker.Ints({1, 1}));
    // Must not be reached: a result from it, or a second log record, would differ from the single
    // failure expected below.
    Append<ReshapeLayer>(*composite, {7}, tile->GetResult(0));
    LayerPtr refused = Finish(composite);
    EXPECT_EQ(Derive(*refused, {{2, 3}, {2}}),
              Failed("TileLayer shape derivation is not supported."));
}

}  // namespace
}  // namespace qavren::qir
