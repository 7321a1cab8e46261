#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "qavren/qir/Context.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::qir {
namespace {

std::string KeyOf(const Layer& layer) {
    std::string key;
    layer.AppendAttributeKey(key);
    return key;
}

/// Layers of one kind have equal keys exactly when the dump shows them with equal attributes.
void ExpectKeysFollowTheDump(const std::vector<LayerPtr>& layers) {
    for (size_t first = 0; first < layers.size(); ++first) {
        for (size_t second = 0; second < layers.size(); ++second) {
            EXPECT_EQ(KeyOf(*layers[first]) == KeyOf(*layers[second]),
                      layers[first]->Visualize() == layers[second]->Visualize())
                << "layers " << first << " and " << second << ": " << layers[first]->Visualize()
                << " and " << layers[second]->Visualize();
        }
    }
}

class AttributeKeyTest : public ::testing::Test {
protected:
    template <typename T, typename... Arguments>
    LayerPtr Make(Arguments&&... arguments) {
        return LayerPtr(new (context.GetAllocator().allocate<T>()) T(arguments...));
    }

    Context context;
    const Shape shape{DataType::Float32, {1, 4}};
    Tensor* const tensor = context.CreateTensor<Auxiliary>(shape);
    Tensor* const image = context.CreateTensor<Auxiliary>(Shape(DataType::Float32, {1, 4, 4, 8}));
};

TEST_F(AttributeKeyTest, TellsNumbersAndFlagsApart) {
    std::vector<LayerPtr> softmaxes;
    softmaxes.push_back(Make<SoftMaxLayer>(shape, tensor, 1.0f, 3));
    softmaxes.push_back(Make<SoftMaxLayer>(shape, tensor, 1.0f, 3));
    softmaxes.push_back(Make<SoftMaxLayer>(shape, tensor, 0.5f, 3));
    softmaxes.push_back(Make<SoftMaxLayer>(shape, tensor, 1.0f, 1));
    softmaxes.push_back(Make<SoftMaxLayer>(shape, tensor, 1.0e-7f, 3));
    ExpectKeysFollowTheDump(softmaxes);

    std::vector<LayerPtr> sums;
    sums.push_back(Make<SumLayer>(shape, tensor, tensor, false));
    sums.push_back(Make<SumLayer>(shape, tensor, tensor, true));
    sums.push_back(Make<SumLayer>(shape, tensor, tensor, false));
    ExpectKeysFollowTheDump(sums);
}

TEST_F(AttributeKeyTest, TellsRecordsApartAndLeavesOutWhatOperandsGive) {
    // The group count is computed from the operands: convolutions over other operands with the
    // same stride, padding and dilation have one key.
    Tensor* const wide = context.CreateTensor<Auxiliary>(Shape(DataType::Float32, {1, 4, 4, 16}));
    std::vector<LayerPtr> convolutions;
    convolutions.push_back(Make<GroupConv2DLayer>(shape, image, image, image, NNSize{2, 1},
                                                  NNPadding{1, 2, 3, 4}, NNSize{1, 1}));
    convolutions.push_back(Make<GroupConv2DLayer>(shape, wide, image, image, NNSize{2, 1},
                                                  NNPadding{1, 2, 3, 4}, NNSize{1, 1}));
    convolutions.push_back(Make<GroupConv2DLayer>(shape, image, image, image, NNSize{1, 2},
                                                  NNPadding{1, 2, 3, 4}, NNSize{1, 1}));
    convolutions.push_back(Make<GroupConv2DLayer>(shape, image, image, image, NNSize{2, 1},
                                                  NNPadding{1, 2, 4, 3}, NNSize{1, 1}));
    convolutions.push_back(Make<GroupConv2DLayer>(shape, image, image, image, NNSize{2, 1},
                                                  NNPadding{1, 2, 3, 4}, NNSize{2, 2}));
    ExpectKeysFollowTheDump(convolutions);
    EXPECT_EQ(KeyOf(*convolutions[0]), KeyOf(*convolutions[1]));
}

TEST_F(AttributeKeyTest, TellsListsApartByLengthAndElements) {
    Tensor* const inputs[] = {tensor, tensor, tensor};
    const NNMultiplier ones[] = {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}};
    const auto store = [&](std::vector<NNTesseract> offsets, size_t count) {
        return LayerPtr(StoreLayer::Create(context, shape, ArrayRef<Tensor*>(inputs, count),
                                           offsets, ArrayRef<NNMultiplier>(ones, count)));
    };
    std::vector<LayerPtr> stores;
    stores.push_back(store({{0, 0, 0, 0}, {0, 0, 0, 8}}, 2));
    stores.push_back(store({{0, 0, 0, 0}, {0, 0, 0, 8}}, 2));
    stores.push_back(store({{0, 0, 0, 0}, {0, 0, 8, 0}}, 2));
    stores.push_back(store({{0, 0, 0, 0}, {0, 0, 0, 8}, {0, 0, 0, 16}}, 3));
    ExpectKeysFollowTheDump(stores);
}

TEST_F(AttributeKeyTest, TellsCustomOperationsApartByNamesAndData) {
    // Custom layers keep no attribute list: their operation is their names and data alone.
    Tensor* const inputs[] = {image};
    const Shape shapes[] = {shape};
    const uint8_t one[] = {1};
    const uint8_t two[] = {2};
    const uint8_t oneTwo[] = {1, 2};
    const auto custom = [&](std::string_view op, std::string_view vendor, std::string_view target,
                            ArrayRef<uint8_t> data) {
        const LayerPtr layer(
            BackendCustomLayer::Create(context, shapes, inputs, op, vendor, target, data));
        return std::string(KeyOf(*layer));
    };
    const std::string base = custom("Recip2DSum", "krix", "npu", one);
    EXPECT_EQ(custom("Recip2DSum", "krix", "npu", one), base);
    const std::string others[] = {
        custom("RecipSqrtOf2DMean", "krix", "npu", one),
        custom("Recip2DSum", "other", "npu", one),
        custom("Recip2DSum", "krix", "gpu", one),
        custom("Recip2DSum", "krix", "npu", two),
        custom("Recip2DSum", "krix", "npu", oneTwo),
        // Where one name ends and the next begins is part of the key.
        custom("Recip2DSumk", "rix", "npu", one),
    };
    for (const std::string& other : others) {
        EXPECT_NE(other, base);
    }
}

}  // namespace
}  // namespace qavren::qir
