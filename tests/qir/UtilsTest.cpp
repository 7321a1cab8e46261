#include "qavren/qir/Utils.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/common/Float16.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/support/LogCapture.h"

namespace qavren::qir {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;

class UtilsTest : public ::testing::Test {
protected:
    Tensor* Make(const Shape& shape) const { return context.CreateTensor<Auxiliary>(shape); }

    Constant* Ints(std::initializer_list<int64_t> values) const {
        return Constant::Create(
            context, Shape(DataType::Int32, {static_cast<uint32_t>(values.size())}), values);
    }

    static std::vector<int32_t> Values(const Constant* constant) {
        const ArrayRef<int32_t> data = constant->GetData<int32_t>();
        return {data.begin(), data.end()};
    }

    const Context context;
    std::unique_ptr<Module, ModuleDeleter> module = Module::Create(context);
    Graph* graph = module->CreateGraph();
    LayerBuilder builder{*graph};
};

TEST_F(UtilsTest, ChannelWiseOperandsHoldOneValuePerChannel) {
    constexpr uint32_t kAny = Dimensions::kDynamic;
    struct Case {
        Dimensions input;
        Dimensions operand;
        bool isChannelWise;
    };
    const Case kCases[] = {
        {{1, 8, 8, 16}, {16}, true},       {{1, 8, 8, 16}, {1, 1, 1, 16}, true},
        {{1, 8, 8, 16}, {8}, false},       {{1, 8, 8, 16}, {1}, true},
        {{1, 8, 8, 16}, {}, true},         {{1, 8, 8, 16}, {2, 16}, false},
        {{1, 8, 8, kAny}, {1}, false},     {{kAny, 8, 8, 16}, {16}, true},
        {{1, 8, 8, 16}, {1, kAny}, false},
    };
    for (const Case& test : kCases) {
        Tensor* const input = Make(Shape(DataType::Float32, test.input));
        Tensor* const operand = Make(Shape(DataType::Float32, test.operand));
        EXPECT_EQ(IsChannelWise(input, operand), test.isChannelWise)
            << test.input.GetRank() << " " << test.operand.GetRank();
    }
    Tensor* const input = Make(Shape(DataType::Float32, {1, 2, 2, 4}));
    EXPECT_TRUE(IsChannelWiseMulAdd(input, Make(Shape(DataType::Float32, {4})),
                                    Make(Shape(DataType::Float32, {1}))));
    EXPECT_FALSE(IsChannelWiseMulAdd(input, Make(Shape(DataType::Float32, {4})),
                                     Make(Shape(DataType::Float32, {2}))));
}

TEST_F(UtilsTest, ConvertAxisMovesDropsRepeatsAndWrapsNegativeAxes) {
    struct Case {
        std::initializer_list<int64_t> axes;
        int32_t offset;
        uint32_t rank;
        std::vector<int32_t> converted;
    };
    const Case kCases[] = {
        {{3, -1, 3}, 1, 3, {2, 2}},
        {{0, -1}, 0, 4, {0, 3}},
        {{2, 1, 2, 1}, 1, 4, {1, 0}},
        {{}, 0, 4, {}},
    };
    for (const Case& test : kCases) {
        const Constant* const converted =
            ConvertAxis(context, Ints(test.axes), test.offset, test.rank);
        EXPECT_EQ(converted->GetShape(),
                  Shape(DataType::Int32, {static_cast<uint32_t>(test.converted.size())}));
        EXPECT_EQ(Values(converted), test.converted);
    }
}

TEST_F(UtilsTest, MultipliersAreFractionsInQ31WithTheirShift) {
    struct Case {
        float a;
        float b;
        double c;
        std::pair<int32_t, int32_t> multiplier;
    };
    const Case kCases[] = {
        {0.5f, 0.5f, 1.0, {1073741824, 1}},
        {1.0f, 3.0f, 1.0, {1610612736, -2}},
        {0.0f, 2.0f, 1.0, {0, 0}},
        {-0.5f, 1.0f, 1.0, {-1073741824, 0}},
        // 1 - 2^-40: the fraction rounds up to 2^31, which does not fit, so it halves.
        {1.0f, 1.0f, 1.0 / (1.0 - std::ldexp(1.0, -40)), {1073741824, -1}},
    };
    for (const Case& test : kCases) {
        EXPECT_EQ(GenerateMultiplier(test.a, test.b, test.c, nullptr, 0), test.multiplier)
            << test.a << " x " << test.b << " / " << test.c;
    }
    EXPECT_EQ(GenerateUnroundedMultiplier(0.5f, 0.5f, 1.0, nullptr, 0), std::make_pair(0.5, -1));
    EXPECT_EQ(GenerateUnroundedMultiplier(0.0f, 0.5f, 1.0, nullptr, 0), std::make_pair(0.0, 0));
    EXPECT_DEATH(GenerateMultiplier(1.0f, 1.0f, 0.0, nullptr, 0), HasSubstr("Check failed"));
}

TEST_F(UtilsTest, NonZeroDataIsFoundByBytesForIntegersAndByValueForFloats) {
    const int8_t int8s[] = {0, 0, 1};
    const int8_t zeros[] = {0, 0, 0, 0, 0, 0};
    const int16_t int16s[] = {0, 0, 0, 0, 0, 0, 0, 256};
    const float negativeZero[] = {-0.0f, 0.0f};
    const float nan[] = {0.0f, std::numeric_limits<float>::quiet_NaN()};
    const double tiny[] = {0.0, 1e-300};
    const Float16 halves[] = {Float16(0.0f), Float16(-0.0f), Float16(0.5f)};

    EXPECT_TRUE(HasNonZeroData(DataType::Int8, int8s, 3));
    EXPECT_FALSE(HasNonZeroData(DataType(DataType::UInt8, true), zeros, 6));
    EXPECT_TRUE(HasNonZeroData(DataType::Int16, int16s, 8));
    EXPECT_FALSE(HasNonZeroData(DataType::Int16, int16s, 7));
    EXPECT_FALSE(HasNonZeroData(DataType::Float32, negativeZero, 2));
    EXPECT_TRUE(HasNonZeroData(DataType::Float32, nan, 2));
    EXPECT_TRUE(HasNonZeroData(DataType::Double, tiny, 2));
    EXPECT_FALSE(HasNonZeroData(DataType::Float16, halves, 2));
    EXPECT_TRUE(HasNonZeroData(DataType::Float16, halves, 3));
    EXPECT_TRUE(HasNonZeroData(Constant::Create(context, Shape(DataType::Int8, {3}), int8s)));
    EXPECT_DEATH(HasNonZeroData(DataType::Boolean, int8s, 3),
                 HasSubstr(" Unsupported data type: Boolean"));
}

TEST_F(UtilsTest, AConstantIsReadOnlyAsFarAsItsBytesGo) {
    // Two equal zero bytes, then a shape that claims eight elements.
    const int8_t zeros[] = {0, 0};
    Constant* const constant = Constant::Create(context, Shape(DataType::Int8, {2}), zeros);
    constant->SetShape(Shape(DataType::Int8, {8}));

    EXPECT_TRUE(IsUniformConstant(constant));
    EXPECT_FALSE(HasNonZeroData(constant));
}

TEST_F(UtilsTest, UniformConstantsRepeatTheirFirstElement) {
    EXPECT_TRUE(IsUniformConstant(Ints({7})));
    EXPECT_TRUE(IsUniformConstant(Ints({7, 7, 7})));
    EXPECT_FALSE(IsUniformConstant(Ints({7, 7, 8})));
}

TEST_F(UtilsTest, ADummyBiasIsAZeroPerOutputChannel) {
    const Shape output(DataType::Float32, {1, 7, 7, 32});
    Tensor* const input = Make(Shape(DataType::Float32, {1, 7, 7, 3}));
    Tensor* const filter = Make(Shape(DataType::Float32, {32, 3, 3, 3}));

    auto* const bias =
        cast<Constant>(CreateDummyBiasIfNeeded(context, output, input, filter, nullptr));
    EXPECT_EQ(bias->GetShape(), Shape(DataType::Float32, {32}));
    EXPECT_FALSE(HasNonZeroData(bias));

    Tensor* const given = Make(Shape(DataType::Float32, {32}));
    EXPECT_EQ(CreateDummyBiasIfNeeded(context, output, input, filter, given), given);
    EXPECT_TRUE(isa<Constant>(
        CreateDummyBiasIfNeeded(context, output, input, filter, context.CreateTensor<Invalid>())));
}

TEST_F(UtilsTest, AQuantisedDummyBiasTakesTheInputScaleTimesEachFilterScale) {
    const Shape output(DataType(DataType::Int8, true), {1, 4, 4, 2});
    Tensor* const input = Make(Shape(DataType(DataType::Int8, true), {1, 4, 4, 3}, 0.5f, 0));
    const float filterScales[] = {0.1f, 0.4f};
    Tensor* const perChannel = Make(Shape(DataType(DataType::Int8, true), {2, 1, 1, 3},
                                          QuantParams(ArrayRef<float>(filterScales))));
    Tensor* const perTensor = Make(Shape(DataType(DataType::Int8, true), {2, 1, 1, 3}, 0.25f, 0));

    const Shape& perChannelBias =
        CreateDummyBiasIfNeeded(context, output, input, perChannel, nullptr)->GetShape();
    EXPECT_EQ(perChannelBias.GetDataType().GetValue(), 0x8E);
    EXPECT_EQ(perChannelBias.GetDimensions(), Dimensions{2});
    EXPECT_THAT(perChannelBias.GetQuantParams().GetScales(), ElementsAre(0.05f, 0.2f));

    const Shape& perTensorBias =
        CreateDummyBiasIfNeeded(context, output, input, perTensor, nullptr)->GetShape();
    EXPECT_EQ(perTensorBias, Shape(DataType(DataType::Int32, true), {2}, 0.125f, 0));
}

TEST_F(UtilsTest, BiasScalesAreCheckedPairByPair) {
    const DataType int8(DataType::Int8, true);
    const float weights[] = {0.1f, 0.2f, 0.3f};
    const float biases[] = {1.0f, 2.0f, 3.0f};
    const Shape perChannelWeight(int8, {3}, QuantParams(ArrayRef<float>(weights)));
    const Shape perChannelBias(DataType(DataType::Int32, true), {3},
                               QuantParams(ArrayRef<float>(biases)));
    const Shape singleBias(DataType(DataType::Int32, true), {3}, 9.0f, 0);
    const Shape singleWeight(int8, {3}, 0.5f, 0);

    const auto Pairs = [](const Shape& weight, const Shape& bias) {
        std::vector<std::pair<float, float>> pairs;
        CheckScales(weight, bias, [&](float w, float b) {
            pairs.emplace_back(w, b);
            return true;
        });
        return pairs;
    };
    EXPECT_THAT(Pairs(perChannelWeight, perChannelBias),
                ElementsAre(Pair(0.1f, 1.0f), Pair(0.2f, 2.0f), Pair(0.3f, 3.0f)));
    EXPECT_THAT(Pairs(perChannelWeight, singleBias),
                ElementsAre(Pair(0.1f, 9.0f), Pair(0.2f, 9.0f), Pair(0.3f, 9.0f)));
    EXPECT_THAT(Pairs(singleWeight, perChannelBias),
                ElementsAre(Pair(0.5f, 1.0f), Pair(0.5f, 2.0f), Pair(0.5f, 3.0f)));
    EXPECT_THAT(Pairs(singleWeight, singleBias), ElementsAre(Pair(0.5f, 9.0f)));

    const Shape shortBias(DataType(DataType::Int32, true), {2},
                          QuantParams(ArrayRef<float>(biases, 2)));
    EXPECT_FALSE(CheckScales(perChannelWeight, shortBias, [](float, float) { return true; }));
}

TEST_F(UtilsTest, ConvolutionBiasScalesAreComparedWithInputTimesWeightScales) {
    const DataType int8(DataType::Int8, true);
    const DataType int32(DataType::Int32, true);
    struct Case {
        float weightScale;
        float biasScale;
        float outputScale;
        bool almostEqual;
        bool legalizable;
    };
    const Case kCases[] = {
        {0.1f, 0.05f, 1.0f, true, true},
        {0.1f, 0.051f, 1.0f, false, true},
        {0.1f, 0.051f, 0.01f, false, false},
        // Zero scales pass by the absolute bound alone.
        {0.0f, 0.0f, 1.0f, true, true},
    };
    for (const Case& test : kCases) {
        Tensor* const input = Make(Shape(int8, {1, 4, 4, 2}, 0.5f, 0));
        Tensor* const weight = Make(Shape(int8, {2, 1, 1, 2}, test.weightScale, 0));
        Constant* const bias =
            Constant::Create(context, Shape(int32, {2}, test.biasScale, 0), int32_t{0});
        const Conv2DLayer* const conv =
            builder.CreateConv2D(Shape(int8, {1, 4, 4, 2}, test.outputScale, 0), input, weight,
                                 bias, {1, 1}, {}, {1, 1});
        EXPECT_EQ(IsConvBiasScaleAlmostEqual(*conv), test.almostEqual)
            << test.weightScale << " " << test.biasScale;
        EXPECT_EQ(CanLegalizeConvBiasScale(*conv), test.legalizable) << test.outputScale;
    }
    Tensor* const input = Make(Shape(int8, {1, 4, 4, 2}, 0.5f, 0));
    const Conv2DLayer* const dynamicBias = builder.CreateConv2D(
        Shape(int8, {1, 4, 4, 2}), input, Make(Shape(int8, {2, 1, 1, 2}, 0.1f, 0)),
        Make(Shape(int32, {2}, 0.05f, 0)), {1, 1}, {}, {1, 1});
    EXPECT_FALSE(CanLegalizeConvBiasScale(*dynamicBias));
}

TEST_F(UtilsTest, OnlyCopyingPoolsOfUnitWindowAndStrideAreRedundant) {
    const Shape shape(DataType::Float32, {1, 4, 4, 8});
    Tensor* const input = Make(shape);
    EXPECT_TRUE(
        IsRedundantPool(*builder.CreateMaxPool2D(shape, input, {1, 1}, {1, 1}, {1, 1, 1, 1})));
    EXPECT_TRUE(IsRedundantPool(*builder.CreateAvgPool2D(shape, input, {1, 1}, {1, 1}, {})));
    EXPECT_TRUE(IsRedundantPool(*builder.CreateMinPool2D(shape, input, {1, 1}, {1, 1}, {})));
    EXPECT_FALSE(IsRedundantPool(*builder.CreateL2Pool2D(shape, input, {1, 1}, {1, 1}, {})));
    EXPECT_FALSE(IsRedundantPool(*builder.CreateMaxPool2D(shape, input, {2, 1}, {1, 1}, {})));
    EXPECT_FALSE(IsRedundantPool(*builder.CreateMaxPool2D(shape, input, {1, 1}, {1, 2}, {})));
    EXPECT_FALSE(IsRedundantPool(*builder.CreateMaxPool2D(Shape(DataType::Float32, {1, 4, 4, 4}),
                                                          input, {1, 1}, {1, 1}, {})));
    EXPECT_TRUE(IsRedundantPool(*builder.CreateAvgPool3D(shape, input, {1, 1, 1}, {1, 1, 1}, {})));
    EXPECT_FALSE(IsRedundantPool(*builder.CreateMaxPool3D(shape, input, {1, 2, 1}, {1, 1, 1}, {})));
    EXPECT_FALSE(IsRedundantPool(*builder.Create<L2Pool3DLayer>(shape, input, NNSize3D{1, 1, 1},
                                                                NNSize3D{1, 1, 1}, NNPadding3D{})));
}

TEST_F(UtilsTest, BatchesCompareTheirFixedNExtents) {
    constexpr uint32_t kAny = Dimensions::kDynamic;
    EXPECT_TRUE(IsBatch1(Shape(DataType::Float32, {1, 3})));
    EXPECT_FALSE(IsBatch1(Shape(DataType::Float32, {2, 3})));
    EXPECT_TRUE(
        HasSameBatch(Shape(DataType::Float32, {2, 3, 4, 5}), Shape(DataType::Int8, {2, 1, 1, 9})));
    // Extents of lower rank are normalised with an N of 1.
    EXPECT_FALSE(
        HasSameBatch(Shape(DataType::Float32, {2, 3, 4, 5}), Shape(DataType::Int8, {2, 9})));
    EXPECT_TRUE(
        HasSameBatch(Shape(DataType::Float32, {3, 5}), Shape(DataType::Int8, {1, 1, 1, 7})));
    EXPECT_FALSE(
        HasSameBatch(Shape(DataType::Float32, {2, 5, 1, 1}), Shape(DataType::Int8, {3, 5, 1, 1})));
    EXPECT_FALSE(HasSameBatch(Shape(DataType::Float32, {kAny, 5, 1, 1}),
                              Shape(DataType::Int8, {kAny, 5, 1, 1})));
}

TEST_F(UtilsTest, OutputsAreTheUsersThatAreOutputLayers) {
    Tensor* const input = graph->CreateInput(Shape(DataType::Float32, {4}), 0, true);
    builder.CreateReLU(input->GetShape(), input);
    OutputLayer* const first = builder.SetOutput(input, 0, true);
    OutputLayer* const second = builder.SetOutput(input, 1, true);

    EXPECT_THAT(GetOutputs(input), ElementsAre(second, first));
    EXPECT_THAT(GetOutputs(Make(Shape(DataType::Float32, {4}))), IsEmpty());
}

TEST_F(UtilsTest, TheEndOfAStridedSliceIsBeginPlusStrideTimesExtent) {
    Tensor* const input = Make(Shape(DataType::Float32, {1, 8, 8, 4}));
    const StridedSliceLayer* const slice = builder.CreateStridedSlice(
        Shape(DataType::Float32, {1, 3, 4, 4}), input, Ints({0, 1, 2, -1}), Ints({1, 2, -1, 1}));

    const Constant* const end = GetStridedSliceEnd(context, *slice);
    EXPECT_EQ(end->GetShape(), Shape(DataType::Int32, {4}));
    EXPECT_THAT(Values(end), ElementsAre(1, 7, -2, 3));
}

TEST_F(UtilsTest, NormalisedShapesOfValuesUseTheNormalizerAndOfResultsTheirLayer) {
    const auto Collapse = [](const Dimensions& dims) {
        return Dimensions(1, 1, 1, static_cast<uint32_t>(dims.GetSize()));
    };
    Tensor* const input = graph->CreateInput(Shape(DataType::Float32, {2, 3}), 0, true);
    const Constant* const constant = Ints({1, 2, 3, 4});
    Tensor* const auxiliary = Make(Shape(DataType::Float32, {2, 3}));
    const ReLULayer* const relu = builder.CreateReLU(Shape(DataType::Float32, {2, 3}), input);

    EXPECT_EQ(TryGetNormalizedShape(input, Collapse), Shape(DataType::Float32, {1, 1, 1, 6}));
    EXPECT_EQ(TryGetNormalizedShape(constant, Collapse), Shape(DataType::Int32, {1, 1, 1, 4}));
    EXPECT_EQ(TryGetNormalizedShape(auxiliary, Collapse), Shape(DataType::Float32, {2, 3}));
    EXPECT_EQ(TryGetNormalizedShape(relu->GetResult(0), Collapse),
              Shape(DataType::Float32, {1, 1, 2, 3}));
    const Constant* const rank4 =
        Constant::Create(context, Shape(DataType::Int32, {1, 2, 1, 2}), {1, 2, 3, 4});
    EXPECT_EQ(TryGetNormalizedShape(rank4, Collapse), rank4->GetShape());
}

TEST_F(UtilsTest, TransferSizesAddUpPerTensor) {
    TransferSizeMap sizes;
    sizes.AddReadSize(1, 10);
    sizes.AddReadSize(1, 5);
    sizes.AddWriteSize(1, 7);
    sizes.AddWriteSize(2, 3);

    EXPECT_EQ(sizes.GetReadSize(1), 15u);
    EXPECT_EQ(sizes.GetWriteSize(1), 7u);
    EXPECT_EQ(sizes.GetAccessSize(1), 22u);
    EXPECT_EQ(sizes.GetReadSize(2), 0u);
    EXPECT_EQ(sizes.GetAccessSize(2), 3u);
    EXPECT_EQ(sizes.GetAccessSize(3), 0u);
}

TEST_F(UtilsTest, NamesAndPaddingCodes) {
    EXPECT_EQ(GetLayerKindName(Layer::Kind::ElementWiseRSubLayer), "ElementWiseRSubLayer");
    EXPECT_EQ(GetLayerKindName(Layer::Kind::CompositeLayer), "CompositeLayer");
    EXPECT_EQ(ConvertPadding(0, 0, 0, 0), 1);
    EXPECT_EQ(ConvertPadding(0, 0, 1, 0), 0);
}

class ConsistentAttributeTest : public UtilsTest {
protected:
    /// A layer of the graph carrying `attribute` under the key, when there is one.
    void AddLayer(const Attribute* attribute) {
        ReLULayer* const layer = builder.CreateReLU(input->GetShape(), input);
        if (attribute != nullptr) {
            layer->SetAttr(key, attribute);
        }
    }

    std::optional<long> Get() const {
        return GetAttributeIfConsistent<long, AttrInt64>(*graph, key);
    }

    Tensor* const input = Make(Shape(DataType::Float32, {4}));
    const Identifier key = Identifier::Get(context, "groupId");
};

TEST_F(ConsistentAttributeTest, AgreeingLayersGiveTheirValue) {
    test::LogCapture log;
    EXPECT_EQ(Get(), std::nullopt);
    AddLayer(AttrInt64::Create(context, 7));
    AddLayer(nullptr);
    AddLayer(AttrInt64::Create(context, 7));
    AddLayer(AttrInt64::Create(context, 7));

    EXPECT_EQ(Get(), 7);
    EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST_F(ConsistentAttributeTest, DisagreeingLayersWarnAndGiveNothing) {
    AddLayer(AttrInt64::Create(context, 7));
    AddLayer(AttrInt64::Create(context, 8));
    test::LogCapture log;

    EXPECT_EQ(Get(), std::nullopt);
    EXPECT_THAT(log.Lines(), ElementsAre("WARNING: groupId has inconsistent values in graph"));
}

TEST_F(ConsistentAttributeTest, AnAttributeOfAnotherClassWarnsAndGivesNothing) {
    AddLayer(AttrInt64::Create(context, 7));
    AddLayer(AttrUint32::Create(context, 7));
    test::LogCapture log;

    EXPECT_EQ(Get(), std::nullopt);
    EXPECT_THAT(log.Lines(),
                ElementsAre("WARNING: Failed to assert groupId to be a qavren::qir::AttrInt64"));
}

}  // namespace
}  // namespace qavren::qir
