#include "qavren/proprietary/krix/target/RequantizeLowering.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "qavren/proprietary/krix/target/InputMapper.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix {
namespace {

using ::testing::ElementsAre;
using Kind = qir::Layer::Kind;

/// A graph to rewrite, with quantised Int8 shapes of one scale.
struct Bench {
    static qir::Shape Int8(float scale, int32_t zeroPoint = 0) {
        const float scales[] = {scale};
        const int32_t offsets[] = {zeroPoint};
        return qir::Shape(qir::DataType(qir::DataType::Int8, true, true), {1, 4, 4, 8},
                          qir::QuantParams(scales, offsets));
    }

    qir::Tensor* Input(const qir::Shape& shape) {
        return graph.CreateInput(shape, graph.GetNumInputs(), true);
    }

    std::vector<Kind> Kinds() {
        std::vector<Kind> kinds;
        for (const qir::Layer& layer : graph) {
            kinds.push_back(layer.GetKind());
        }
        return kinds;
    }

    qir::Context context;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> module = qir::Module::Create(context);
    qir::Graph& graph = *module->CreateGraph();
    qir::LayerBuilder builder{graph};
};

qir::LayerList::iterator At(qir::Layer* layer) {
    return qir::LayerList::iterator(layer);
}

float ScaleOf(const qir::Tensor* tensor) {
    return tensor->GetShape().GetQuantParams().GetScale();
}

const qir::Location* LocationOfProducer(const qir::Tensor* tensor) {
    return qir::cast<qir::OpResult>(tensor)->GetOwner()->GetLocation();
}

TEST(RequantizeLowering, ConcatOfOneQuantisationConvertsBehindIt) {
    Bench bench;
    qir::Tensor* const inputs[] = {bench.Input(Bench::Int8(0.5f)), bench.Input(Bench::Int8(0.5f))};
    qir::ConcatLayer* const concat = bench.builder.CreateConcat(Bench::Int8(0.25f, 3), inputs, 3);
    concat->SetLocation(qir::Location::Create(bench.context, 7, "cat"));
    qir::Layer* const user = bench.builder.CreateAbs(Bench::Int8(0.25f, 3), concat->GetResult(0));
    detail::RequantizeOutputImpl(bench.graph, *concat);

    EXPECT_THAT(bench.Kinds(),
                ElementsAre(Kind::ConcatLayer, Kind::RequantizeLayer, Kind::AbsLayer));
    EXPECT_EQ(ScaleOf(concat->GetResult(0)), 0.5f);
    const qir::Tensor* const converted = user->GetOperand(0);
    EXPECT_EQ(ScaleOf(converted), 0.25f);
    EXPECT_EQ(converted->GetShape().GetQuantParams().GetOffset(), 3);
    EXPECT_EQ(LocationOfProducer(converted), concat->GetLocation());
}

TEST(RequantizeLowering, ConcatOfMixedQuantisationsConvertsItsInputs) {
    Bench bench;
    qir::Tensor* const inputs[] = {bench.Input(Bench::Int8(0.5f)), bench.Input(Bench::Int8(0.25f)),
                                   bench.Input(Bench::Int8(0.125f))};
    qir::ConcatLayer* const concat = bench.builder.CreateConcat(Bench::Int8(0.25f), inputs, 3);
    concat->SetLocation(qir::Location::Create(bench.context, 2, "cat"));
    detail::RequantizeOutputImpl(bench.graph, *concat);

    EXPECT_THAT(bench.Kinds(),
                ElementsAre(Kind::RequantizeLayer, Kind::RequantizeLayer, Kind::ConcatLayer));
    for (size_t index = 0; index < 3; ++index) {
        EXPECT_EQ(ScaleOf(concat->GetOperand(index)), 0.25f) << index;
    }
    EXPECT_EQ(concat->GetOperand(1), inputs[1]);
    EXPECT_EQ(LocationOfProducer(concat->GetOperand(0)), concat->GetLocation());
}

TEST(RequantizeLowering, ElementWiseMaxRequantisesOnlyWhatDiffers) {
    Bench bench;
    qir::Tensor* const same = bench.Input(Bench::Int8(0.5f));
    qir::Layer* const alike = bench.builder.CreateElementWiseMax(Bench::Int8(0.25f), same, same);
    EXPECT_TRUE(RequantizeElementWiseMax(bench.graph, At(alike)));
    EXPECT_EQ(bench.Kinds().size(), 1u);
    EXPECT_FALSE(RequantizeElementWiseMin(bench.graph, At(alike)));

    // The tensor read twice, quantised unlike the output, gets a Requantize per use.
    EXPECT_TRUE((Requantize<qir::ElementWiseMaxLayer, false>(bench.graph, At(alike))));
    EXPECT_THAT(bench.Kinds(), ElementsAre(Kind::RequantizeLayer, Kind::RequantizeLayer,
                                           Kind::ElementWiseMaxLayer));
    EXPECT_NE(alike->GetOperand(0), alike->GetOperand(1));
    EXPECT_EQ(ScaleOf(alike->GetOperand(1)), 0.25f);

    Bench mixed;
    qir::Layer* const max = mixed.builder.CreateElementWiseMax(
        Bench::Int8(0.25f), mixed.Input(Bench::Int8(0.25f)), mixed.Input(Bench::Int8(0.5f)));
    EXPECT_TRUE(RequantizeElementWiseMax(mixed.graph, At(max)));
    EXPECT_THAT(mixed.Kinds(), ElementsAre(Kind::RequantizeLayer, Kind::ElementWiseMaxLayer));
}

TEST(RequantizeLowering, LoadsResizesAndPoolingsReadTheirInputInTheOutputsQuantisation) {
    using Matcher = bool (*)(qir::Graph&, qir::LayerList::iterator);
    struct Case {
        const char* name;
        Matcher matcher;
        qir::Layer* (*make)(qir::LayerBuilder&, qir::Tensor*);
    };
    const Case kCases[] = {
        {"load", &Requantize<qir::LoadLayer, false>,
         [](qir::LayerBuilder& builder, qir::Tensor* input) -> qir::Layer* {
             return builder.CreateLoad(Bench::Int8(0.25f), input, NNTesseract());
         }},
        {"resize", &Requantize<qir::ResizeBase, false>,
         [](qir::LayerBuilder& builder, qir::Tensor* input) -> qir::Layer* {
             return builder.CreateResize(Bench::Int8(0.25f), input,
                                         qir::ResizeLayer::Mode::BILINEAR, false, false);
         }},
        {"pooling", &Requantize<qir::Pool2DBase, false>,
         [](qir::LayerBuilder& builder, qir::Tensor* input) -> qir::Layer* {
             return builder.CreateMaxPool2D(Bench::Int8(0.25f), input, {1, 1}, {1, 1}, {});
         }},
    };
    for (const Case& test : kCases) {
        SCOPED_TRACE(test.name);
        Bench bench;
        qir::Layer* const layer = test.make(bench.builder, bench.Input(Bench::Int8(0.5f)));
        qir::Layer* const other = bench.builder.CreateAbs(Bench::Int8(0.5f), layer->GetResult(0));

        EXPECT_FALSE(test.matcher(bench.graph, At(other)));
        EXPECT_EQ(bench.Kinds().size(), 2u);
        EXPECT_TRUE(test.matcher(bench.graph, At(layer)));
        EXPECT_THAT(bench.Kinds(),
                    ElementsAre(Kind::RequantizeLayer, layer->GetKind(), Kind::AbsLayer));
        EXPECT_EQ(ScaleOf(layer->GetOperand(0)), 0.25f);
    }

    Bench concat;
    qir::Tensor* const inputs[] = {concat.Input(Bench::Int8(0.5f)),
                                   concat.Input(Bench::Int8(0.5f))};
    qir::Layer* const layer = concat.builder.CreateConcat(Bench::Int8(0.25f), inputs, 3);
    EXPECT_TRUE((Requantize<qir::ConcatLayer, true>(concat.graph, At(layer))));
    EXPECT_THAT(concat.Kinds(), ElementsAre(Kind::ConcatLayer, Kind::RequantizeLayer));
}

TEST(RequantizeLowering, AccumulatorScaleOfAConvolution) {
    Bench bench;
    const float weightScales[] = {0.5f, 0.75f, 0.25f};
    const int32_t zeroPoints[] = {0, 0, 0};
    const qir::Shape weightShape(qir::DataType(qir::DataType::Int8, true), {3, 1, 1, 8},
                                 qir::QuantParams(weightScales, zeroPoints));
    std::vector<int8_t> weights(24, 1);
    qir::Constant* const filter = qir::Constant::Create(bench.context, weightShape, weights.data());
    qir::Layer* const conv = bench.builder.CreateConv2D(
        Bench::Int8(0.1f, 7), bench.Input(Bench::Int8(0.5f)), filter, nullptr, {1, 1}, {}, {1, 1});
    qir::Layer* const user = bench.builder.CreateAbs(Bench::Int8(0.1f, 7), conv->GetResult(0));
    detail::RequantizeOutputImpl(bench.graph, *conv);

    EXPECT_EQ(ScaleOf(conv->GetResult(0)),
              std::nextafter(0.375f, std::numeric_limits<float>::infinity()));
    EXPECT_EQ(conv->GetResult(0)->GetShape().GetQuantParams().GetOffset(), 7);
    EXPECT_EQ(ScaleOf(user->GetOperand(0)), 0.1f);
    EXPECT_EQ(user->GetOperand(0)->GetShape().GetQuantParams().GetOffset(), 7);
}

TEST(RequantizeLowering, MultiplicationWhoseShiftIsOutOfRange) {
    Bench bench;
    // 2^-17 x 2^-16 / 1 needs shift 63 on 16-bit data.
    const auto int16 = [](float scale) {
        const float scales[] = {scale};
        return qir::Shape(qir::DataType(qir::DataType::Int16, true), {1, 2, 2, 4},
                          qir::QuantParams(scales));
    };
    qir::Layer* const mul = bench.builder.CreateElementWiseMul(
        int16(1.0f), bench.Input(int16(0x1p-17f)), bench.Input(int16(0x1p-16f)));
    EXPECT_TRUE(RequantizeElementWiseMul(bench.graph, At(mul)));
    EXPECT_THAT(bench.Kinds(), ElementsAre(Kind::ElementWiseMulLayer, Kind::RequantizeLayer));
    EXPECT_EQ(ScaleOf(mul->GetResult(0)),
              std::nextafter(0x1p-33f, std::numeric_limits<float>::infinity()));

    Bench fits;
    qir::Layer* const small = fits.builder.CreateElementWiseMul(
        int16(1.0f), fits.Input(int16(0x1p-16f)), fits.Input(int16(0x1p-16f)));
    EXPECT_TRUE(RequantizeElementWiseMul(fits.graph, At(small)));
    EXPECT_EQ(fits.Kinds().size(), 1u);
}

TEST(InputMapper, ListsDataOperands) {
    Bench bench;
    qir::Tensor* const input = bench.Input(Bench::Int8(0.5f));
    qir::Tensor* const other = bench.Input(Bench::Int8(0.5f));
    const qir::Shape matrix(qir::DataType(qir::DataType::Int8, true), {4, 8});
    qir::Tensor* const weights = bench.Input(matrix);
    qir::Layer* const dynamic =
        bench.builder.CreateFullyConnected(Bench::Int8(1.0f), input, weights, nullptr);
    std::vector<int8_t> data(32, 1);
    qir::Layer* const fixed = bench.builder.CreateFullyConnected(
        Bench::Int8(1.0f), input, qir::Constant::Create(bench.context, matrix, data.data()),
        nullptr);
    qir::Layer* const max = bench.builder.CreateElementWiseMax(Bench::Int8(0.5f), input, other);

    InputMapper mapper;
    EXPECT_THAT(mapper.GetInputs(*dynamic), ElementsAre(input, weights));
    EXPECT_THAT(mapper.GetInputs(*fixed), ElementsAre(input));
    EXPECT_THAT(mapper.GetInputs(*max), ElementsAre(input, other));
}

}  // namespace
}  // namespace qavren::krix
