#include "qavren/qir/Layer.h"

#include <array>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/qir/Visitor.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/support/LayerCatalog.h"

namespace qavren::qir {
namespace {

using test::LayerCatalog;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Kind = Layer::Kind;

/// Records every operation that it passes through, and passes the layer on as the default does.
class RecordingVisitor : public Visitor {
public:
    void VisitLayer(const Layer&) override { calls.push_back("VisitLayer"); }

#define QAVREN_LAYER_FAMILY(Family, Parent)            \
    void Visit##Family(const Family& layer) override { \
        calls.push_back("Visit" #Family);              \
        Visitor::Visit##Family(layer);                 \
    }
#define QAVREN_LAYER(number, Class, ...)             \
    void Visit##Class(const Class& layer) override { \
        calls.push_back("Visit" #Class);             \
        Visitor::Visit##Class(layer);                \
    }
#include "qavren/qir/LayerKinds.def"
#undef QAVREN_LAYER

    std::vector<std::string> calls;
};

std::vector<std::string> ExpectedChain(const LayerCatalog::Entry& entry) {
    std::vector<std::string> chain = {"Visit" + std::string(LayerKindId::GetKindName(entry.kind))};
    if (entry.family != "Layer") {
        chain.push_back("Visit" + std::string(entry.family));
    }
    if (entry.family == "Convolution2DBase" || entry.family == "Convolution3DBase") {
        chain.push_back("VisitConvolutionBase");
    }
    chain.push_back("VisitLayer");
    return chain;
}

template <typename Class>
bool HaveEqualAttributes(const Class& left, const Class& right) {
    return std::apply(
        [&](const auto&... attributes) {
            return ((left.*attributes.member == right.*attributes.member) && ...);
        },
        Class::kAttributes);
}

bool IsCloneable(Kind kind) {
    switch (kind) {
        case Kind::BackendCustomLayer:
        case Kind::CommonCustomLayer:
        case Kind::CVCommonLayer:
        case Kind::OutputLayer:
        case Kind::CompositeLayer:
        case Kind::UnknownLayer:
            return false;
        default:
            return true;
    }
}

class EveryKindTest : public ::testing::TestWithParam<LayerCatalog::Entry> {
protected:
    LayerCatalog catalog;
};

TEST_P(EveryKindTest, HasTheNameFormsAndVisitsOfItsKind) {
    const LayerCatalog::Entry& entry = GetParam();
    LayerPtr layer(catalog.Make(entry.kind));

    EXPECT_EQ(layer->GetKind(), entry.kind);
    EXPECT_EQ(layer->GetName(), LayerKindId::GetKindName(entry.kind));
    EXPECT_EQ(layer->GetNumOperands(), entry.operandCount);
    EXPECT_EQ(layer->GetNumResults(), entry.resultCount);
    for (const OpResult& result : layer->GetResults()) {
        EXPECT_EQ(result.GetOwner(), layer.get());
    }

    RecordingVisitor visitor;
    layer->Accept(visitor);
    EXPECT_THAT(visitor.calls, ElementsAreArray(ExpectedChain(entry)));
}

TEST_P(EveryKindTest, ClonesWithTheSameOperandsShapesAndAttributes) {
    const LayerCatalog::Entry& entry = GetParam();
    if (!IsCloneable(entry.kind)) {
        GTEST_SKIP() << "cannot be cloned";
    }
    LayerPtr source(catalog.Make(entry.kind));
    const Location* const location = Location::Create(catalog.GetContext(), 7, "conv");
    source->SetLocation(location);

    LayerPtr clone(source->Clone(catalog.GetContext()));

    ASSERT_EQ(clone->GetKind(), entry.kind);
    EXPECT_NE(clone.get(), source.get());
    EXPECT_EQ(clone->GetLocation(), location);
    EXPECT_EQ(clone->GetParent(), nullptr);
    EXPECT_EQ(clone->GetInputTensors(), source->GetInputTensors());
    EXPECT_EQ(clone->GetOutputShapes(), source->GetOutputShapes());
    for (size_t index = 0; index < clone->GetNumResults(); ++index) {
        EXPECT_NE(clone->GetResult(index)->GetId(), source->GetResult(index)->GetId());
        EXPECT_EQ(clone->GetResult(index)->GetOwner(), clone.get());
    }
    const bool equal = dispatch(*clone, [&](const auto& layer) {
        using Class = std::remove_cvref_t<decltype(layer)>;
        return HaveEqualAttributes(layer, cast<Class>(*source));
    });
    EXPECT_TRUE(equal);
}

TEST_P(EveryKindTest, DestructionUnlinksEveryOperand) {
    LayerPtr layer(catalog.Make(GetParam().kind));
    layer.reset();
    EXPECT_FALSE(catalog.Input()->HasUses());
    EXPECT_FALSE(catalog.IntConstant()->HasUses());
    EXPECT_FALSE(catalog.Filter()->HasUses());
    EXPECT_EQ(catalog.Branch(0)->GetReferences(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Layers, EveryKindTest, ::testing::ValuesIn(LayerCatalog::Entries()),
                         [](const auto& info) {
                             return std::string(LayerKindId::GetKindName(info.param.kind));
                         });

TEST(LayerKindTest, NamesAndFlagsFollowTheNumbers) {
    EXPECT_EQ(LayerKindId::GetKindName(static_cast<Kind>(41)), "ElementWiseRSubLayer");
    EXPECT_EQ(LayerKindId::GetKindName(static_cast<Kind>(128)), "CompositeLayer");
    EXPECT_EQ(LayerKindId::GetKindName(static_cast<Kind>(133)), "");
    EXPECT_EQ(LayerAttr::kLayerAttrTable[116], 1u);
    EXPECT_EQ(LayerAttr::kLayerAttrTable[127], 1u);
    EXPECT_EQ(LayerAttr::kLayerAttrTable[15], 2u);
    EXPECT_EQ(LayerAttr::kLayerAttrTable[55], 2u);
    EXPECT_EQ(LayerAttr::kLayerAttrTable[130], 8u);
    std::vector<size_t> commutative;
    for (size_t kind = 0; kind < Layer::kKindCount; ++kind) {
        if (LayerAttr::kLayerAttrTable[kind] == 4) {
            commutative.push_back(kind);
        }
    }
    EXPECT_THAT(commutative, ElementsAre(36, 38, 39, 40, 46, 47, 51, 52));
}

TEST(LayerKindTest, CloningAnUncloneableKindIsFatal) {
    const struct {
        Kind kind;
        const char* text;
    } kCases[] = {
        {Kind::BackendCustomLayer,
         "FATAL: BackendCustomLayer \\*qavren::qir::BackendCustomLayer::CloneImpl\\(const Context "
         "&\\) const unimplemented "},
        {Kind::OutputLayer,
         "FATAL: OutputLayer \\*qavren::qir::OutputLayer::CloneImpl\\(const Context &\\) const "
         "unimplemented Invalid operation for OutputLayer"},
        {Kind::CompositeLayer,
         "CompositeLayer::CloneImpl\\(const Context &\\) const unimplemented"},
        {Kind::UnknownLayer, "UnknownLayer::CloneImpl\\(const Context &\\) const unimplemented"},
    };
    for (const auto& testCase : kCases) {
        EXPECT_DEATH(
            {
                LayerCatalog catalog;
                catalog.Make(testCase.kind)->Clone(catalog.GetContext());
            },
            testCase.text);
    }
}

class LayerTest : public ::testing::Test {
protected:
    template <typename T, typename... Arguments>
    T* Make(Arguments&&... arguments) {
        return new (catalog.GetContext().GetAllocator().allocate<T>())
            T(std::forward<Arguments>(arguments)...);
    }

    Tensor* MakeTensor(std::initializer_list<uint32_t> extents) {
        return catalog.GetContext().CreateTensor<Auxiliary>(Shape(DataType::Float32, extents));
    }

    LayerCatalog catalog;
};

TEST_F(LayerTest, ACloneIsOneMoreUserOfTheInput) {
    Tensor* const input = catalog.Input();
    LayerPtr first(Make<ReLULayer>(LayerCatalog::ResultShape(), input));
    LayerPtr second(Make<ReLULayer>(LayerCatalog::ResultShape(), input));
    LayerPtr third(Make<ReLULayer>(LayerCatalog::ResultShape(), input));
    third->SetAttr(Identifier::Get(catalog.GetContext(), "hint"), nullptr);

    LayerPtr clone(third->Clone(catalog.GetContext()));

    EXPECT_EQ(std::distance(input->GetUses().begin(), input->GetUses().end()), 4);
    EXPECT_EQ(clone->GetMetadata(), nullptr);
    EXPECT_FALSE(clone->GetResult(0)->HasUses());
}

TEST_F(LayerTest, SwappingInputsFollowsTheKind) {
    Tensor* const a = MakeTensor({4});
    Tensor* const b = MakeTensor({4});
    LayerPtr sub(Make<ElementWiseSubLayer>(LayerCatalog::ResultShape(), a, b));
    LayerPtr div(Make<ElementWiseDivLayer>(LayerCatalog::ResultShape(), a, b));
    LayerPtr add(Make<ElementWiseAddLayer>(LayerCatalog::ResultShape(), a, b));

    auto& subtraction = cast<ElementWiseBase>(*sub);
    EXPECT_TRUE(subtraction.TrySwapInputs());
    EXPECT_EQ(sub->GetKind(), Kind::ElementWiseRSubLayer);
    EXPECT_EQ(subtraction.GetInput1(), b);
    EXPECT_EQ(subtraction.GetInput2(), a);
    EXPECT_EQ(sub->GetOperand(0), a);
    EXPECT_TRUE(subtraction.TrySwapInputs());
    EXPECT_EQ(sub->GetKind(), Kind::ElementWiseSubLayer);

    EXPECT_FALSE(cast<ElementWiseBase>(*div).TrySwapInputs());
    EXPECT_EQ(cast<ElementWiseBase>(*div).GetInput1(), a);

    auto& addition = cast<ElementWiseBase>(*add);
    EXPECT_TRUE(addition.TrySwapInputs());
    EXPECT_EQ(addition.GetInput1(), b);
    EXPECT_TRUE(addition.TrySwapInputs());
    EXPECT_EQ(addition.GetInput1(), a);
}

TEST_F(LayerTest, ASwappedLayerClonesWithItsInputsInOrder) {
    Tensor* const a = MakeTensor({4});
    Tensor* const b = MakeTensor({4});
    LayerPtr mul(Make<ElementWiseMulLayer>(LayerCatalog::ResultShape(), a, b));
    cast<ElementWiseBase>(*mul).TrySwapInputs();

    LayerPtr clone(mul->Clone(catalog.GetContext()));

    EXPECT_THAT(clone->GetInputTensors(), ElementsAre(b, a));
    EXPECT_EQ(cast<ElementWiseBase>(*clone).GetOrder()[0], 0);
    EXPECT_EQ(cast<ElementWiseBase>(*clone).GetInput1(), b);
}

TEST_F(LayerTest, ConstructorsNormaliseAxesAndComputeTheirFields) {
    Tensor* const input = MakeTensor({1, 10, 6, 32});
    LayerPtr argMax(Make<ArgMaxLayer>(LayerCatalog::ResultShape(), input, -1));
    EXPECT_EQ(cast<ArgMaxLayer>(*argMax).mAxis, 3u);

    LayerPtr concat(ConcatLayer::Create(catalog.GetContext(), Shape(DataType::Float32, {2, 3, 4}),
                                        {input, input}, -1));
    EXPECT_EQ(cast<ConcatLayer>(*concat).mAxis, 2u);

    LayerPtr norm(Make<LayerNormLayer>(LayerCatalog::ResultShape(), input, catalog.Bias(),
                                       catalog.Bias(), 3, 0));
    EXPECT_EQ(cast<LayerNormLayer>(*norm).mBeginNormAxis, -1);
    EXPECT_EQ(cast<LayerNormLayer>(*norm).mBeginParamsAxis, 0);

    const struct {
        uint32_t filterChannels;
        uint32_t groups;
    } kGroupCases[] = {{8, 4}, {0, 0}};
    for (const auto& testCase : kGroupCases) {
        Tensor* const filter = MakeTensor({8, 3, 3, testCase.filterChannels});
        LayerPtr group(Make<GroupConv2DLayer>(LayerCatalog::ResultShape(), input, filter,
                                              catalog.Bias(), NNSize{1, 1}, NNPadding{},
                                              NNSize{1, 1}));
        EXPECT_EQ(cast<GroupConv2DLayer>(*group).mNumGroups, testCase.groups);
    }

    LayerPtr resize(Make<ResizeLayer>(Shape(DataType::Float32, {1, 25, 6, 32}), input,
                                      ResizeLayer::Mode::BILINEAR, false, false));
    EXPECT_EQ(cast<ResizeLayer>(*resize).mHeightScale, 2.5);
    EXPECT_EQ(cast<ResizeLayer>(*resize).mWidthScale, 1.0);
    Tensor* const dynamic = MakeTensor({1, Dimensions::kDynamic, 6, 32});
    LayerPtr dynamicResize(Make<ResizeLayer>(Shape(DataType::Float32, {1, 25, 6, 32}), dynamic,
                                             ResizeLayer::Mode::BILINEAR, false, false));
    EXPECT_EQ(cast<ResizeLayer>(*dynamicResize).mHeightScale, 4294967295.0);
}

TEST_F(LayerTest, TheVariantPadsForTheDilatedFilter) {
    const struct {
        uint32_t kernel;
        NNPadding padding;
        NNSize dilation;
        NNPadding expected;
    } kCases[] = {
        {3, {0, 0, 0, 0}, {1, 1}, {2, 2, 2, 2}},
        {3, {1, 1, 1, 1}, {1, 1}, {1, 1, 1, 1}},
        {3, {1, 0, 0, 0}, {1, 1}, {1, 2, 2, 2}},
        {3, {0, 0, 0, 0}, {2, 2}, {4, 4, 4, 4}},
    };
    for (const auto& testCase : kCases) {
        Tensor* const filter = MakeTensor({8, testCase.kernel, testCase.kernel, 8});
        LayerPtr transpose(Make<TransposeConv2DLayer>(LayerCatalog::ResultShape(), catalog.Input(),
                                                      filter, catalog.Bias(), NNSize{2, 3},
                                                      testCase.padding, testCase.dilation));
        const auto& source = cast<TransposeConv2DLayer>(*transpose);
        EXPECT_EQ(TransposeConv2DVariant::ComputePadding(source), testCase.expected);

        LayerPtr variant(Make<TransposeConv2DVariant>(source));
        const auto& built = cast<TransposeConv2DVariant>(*variant);
        EXPECT_EQ(built.mDeconvRate, (NNSize{1, 2}));
        EXPECT_EQ(built.mStride, TransposeConv2DVariant::kStride);
        EXPECT_EQ(built.mDilationRate, testCase.dilation);
        EXPECT_EQ(built.GetInputTensors(), source.GetInputTensors());
    }
}

TEST_F(LayerTest, ShapeQueries) {
    LayerPtr nms(catalog.Make(Kind::BoxNmsLimitLayer));
    EXPECT_TRUE(nms->HasDynamicShape());
    LayerPtr relu(catalog.Make(Kind::ReLULayer));
    EXPECT_FALSE(relu->HasDynamicShape());
    LayerPtr output(catalog.Make(Kind::OutputLayer));
    EXPECT_THAT(output->GetOutputShapes(), IsEmpty());
    EXPECT_FALSE(output->HasResult());
    EXPECT_EQ(GetFirstLayer(relu.get()), relu.get());
    EXPECT_TRUE(catalog.Input()->IsOutput());

    LayerPtr split(catalog.Make(Kind::SplitLayer));
    EXPECT_EQ(split->GetResult(1)->GetResultId(), 1u);
    LayerPtr unpack(catalog.Make(Kind::UnpackLayer));
    EXPECT_EQ(unpack->GetResult(2)->GetResultId(), 2u);
}

TEST_F(LayerTest, ConvolutionAccessorsReadTheCurrentOperands) {
    LayerPtr conv(Make<Conv2DLayer>(LayerCatalog::ResultShape(), catalog.Input(), catalog.Filter(),
                                    catalog.Bias(), NNSize{1, 1}, NNPadding{}, NNSize{1, 1}));
    const auto& convolution = cast<ConvolutionBase>(*conv);
    EXPECT_FALSE(convolution.HasDynamicWeight());
    EXPECT_EQ(convolution.GetConstBias(), catalog.Bias());
    EXPECT_FALSE(convolution.UseHybridQuant());

    conv->SetOperand(1, catalog.GetContext().CreateTensor<Auxiliary>(
                            Shape(DataType(DataType::Int8, true), {8, 3, 3, 2}, 0.5f)));
    conv->SetOperand(2, MakeTensor({8}));
    EXPECT_TRUE(convolution.HasDynamicWeight());
    EXPECT_EQ(convolution.GetConstBias(), nullptr);

    // Hybrid: a floating-point input, of any of the five floating-point kinds, and a quantised
    // filter.
    const struct {
        DataType::Kind input;
        bool hybrid;
    } kHybridCases[] = {
        {DataType::Float16, true}, {DataType::DLFloat16, true}, {DataType::Float32, true},
        {DataType::UInt64, false}, {DataType::Int8, false},
    };
    for (const auto& testCase : kHybridCases) {
        conv->SetOperand(
            0, catalog.GetContext().CreateTensor<Auxiliary>(Shape(testCase.input, {1, 4, 4, 8})));
        EXPECT_EQ(convolution.UseHybridQuant(), testCase.hybrid) << DataType(testCase.input);
    }

    LayerPtr depthwise(Make<DepthwiseConv2DLayer>(Shape(DataType::Float32, {1, 4, 4, 16}),
                                                  catalog.Input(), catalog.Filter(), catalog.Bias(),
                                                  NNSize{1, 1}, NNPadding{}, NNSize{1, 1}));
    EXPECT_EQ(cast<DepthwiseConv2DLayer>(*depthwise).GetMultiplier(), 2u);
    depthwise->SetOperand(0, MakeTensor({1, 4, 4, 0}));
    EXPECT_EQ(cast<DepthwiseConv2DLayer>(*depthwise).GetMultiplier(), 0u);

    Tensor* const weights = MakeTensor({6, 8});
    LayerPtr fixed(Make<FullyConnectedLayer>(Shape(DataType::Float32, {2, 6}), catalog.Input(),
                                             weights, catalog.Bias()));
    LayerPtr dynamic(Make<FullyConnectedLayer>(Shape(DataType::Float32, {Dimensions::kDynamic, 6}),
                                               catalog.Input(), weights, catalog.Bias()));
    EXPECT_EQ(cast<FullyConnectedLayer>(*fixed).GetFilterBatchSize(), 6u);
    EXPECT_EQ(cast<FullyConnectedLayer>(*fixed).GetFilterChannelSize(), 8u);
    EXPECT_FALSE(cast<FullyConnectedLayer>(*fixed).IsDynamicBatch());
    EXPECT_TRUE(cast<FullyConnectedLayer>(*dynamic).IsDynamicBatch());
}

TEST_F(LayerTest, QLSTMTellsDynamicWeightsFromDynamicBiases) {
    const std::vector<Shape> shapes(2, LayerCatalog::ResultShape());
    const struct {
        size_t dynamicSlot;
        bool dynamicWeight;
        bool dynamicBias;
    } kCases[] = {
        {0, false, false}, {1, true, false},  {8, true, false},
        {9, false, true},  {12, false, true}, {13, false, false},
    };
    for (const auto& testCase : kCases) {
        std::array<Tensor*, 15> operands;
        operands.fill(catalog.Bias());
        operands[testCase.dynamicSlot] = catalog.Input();
        LayerPtr qlstm(Make<QLSTMLayer>(shapes, operands));
        EXPECT_EQ(cast<QLSTMLayer>(*qlstm).HasDynamicWeight(), testCase.dynamicWeight)
            << "slot " << testCase.dynamicSlot;
        EXPECT_EQ(cast<QLSTMLayer>(*qlstm).HasDynamicBias(), testCase.dynamicBias)
            << "slot " << testCase.dynamicSlot;
    }
}

TEST_F(LayerTest, AUserIsKnownThroughTheResultsItReads) {
    LayerPtr producer(catalog.Make(Kind::ReLULayer));
    LayerPtr consumer(
        Make<PReluLayer>(LayerCatalog::ResultShape(), producer->GetResult(0), catalog.Bias()));
    EXPECT_TRUE(producer->IsUsedBy(*consumer));
    EXPECT_FALSE(consumer->IsUsedBy(*producer));
    EXPECT_FALSE(cast<PReluLayer>(*consumer).IsLeakyRelu());
    consumer->SetOperand(1, MakeTensor({1}));
    EXPECT_TRUE(cast<PReluLayer>(*consumer).IsLeakyRelu());
    consumer.reset();
    EXPECT_FALSE(producer->GetResult(0)->HasUses());
}

TEST_F(LayerTest, AConcatOfNothingHasNoOperands) {
    LayerPtr concat(ConcatLayer::Create(catalog.GetContext(), LayerCatalog::ResultShape(), {}, 0));
    EXPECT_EQ(concat->GetNumOperands(), 0u);
}

TEST_F(LayerTest, ModesPrintTheirNames) {
    std::ostringstream text;
    text << LSTMLayer::Mode::SIGNBIT << ' ' << BayerToRGBLayer::Mode::BAYER_12_TO_RGGB_16 << ' '
         << static_cast<ResizeLayer::Mode>(7) << '.';
    EXPECT_EQ(text.str(), "SIGNBIT BAYER_12_TO_RGGB_16 .");
}

}  // namespace
}  // namespace qavren::qir
