#include <array>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/qir/Graph.h"
#include "qavren/qir/Module.h"
#include "tests/qir/verify/RuleCase.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WithoutIds.h"

namespace qavren::qir {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr float kActivationScale = 0.0078125f;
constexpr float kCellStateScale = 0.00048828125f;

const DataType kSymmetricInt8(DataType::Int8, true, false);
const DataType kSymmetricInt16(DataType::Int16, true, false);
const DataType kSymmetricInt32(DataType::Int32, true, false);
const DataType kAsymmetricInt8(DataType::Int8, true, true);
const DataType kAsymmetricUInt8(DataType::UInt8, true, true);

std::string Invalid(std::string_view layer) {
    return "ERROR: Invalid " + std::string(layer) +
           ": check the messages above for the cause of the error";
}

/// The records, with the layers' identifiers taken out.
std::vector<std::string> LinesOf(const test::LogCapture& log) {
    std::vector<std::string> lines;
    for (const std::string& line : log.Lines()) {
        lines.push_back(test::WithoutIds(line));
    }
    return lines;
}

/// An LSTM of float `type` whose clips are of `clipType`.
LSTMLayer* LSTM(Maker& m, DataType type, DataType clipType) {
    std::array<Tensor*, 26> operands{};
    for (size_t index = 0; index < operands.size(); ++index) {
        const bool isList = (index >= 9 && index <= 15) || index == 17 || index >= 22;
        operands[index] = m.In(isList ? Shape(type, {4}) : Shape(type, {4, 4}));
    }
    operands[1] = m.In(Shape(DataType(), {2, 2, 2}));  // omitted
    operands[20] = m.In(Shape(clipType, Dimensions()));
    operands[21] = m.In(Shape(clipType, Dimensions()));
    const Shape state(type, {1, 4});
    return m.Make<LSTMLayer>(std::array{state, state, state, state}, operands,
                             LSTMLayer::Mode::TANH);
}

Shape Activation(Extents extents, float scale = kActivationScale) {
    return Shape(kAsymmetricUInt8, extents, scale, 128);
}

Shape CellState(Extents extents, float scale = kCellStateScale) {
    return Shape(kSymmetricInt16, extents, scale, 0);
}

QLSTMLayer* QLSTM(Maker& m, float cellScale) {
    std::array<Tensor*, 15> operands{};
    operands[0] = m.In(Activation({1, 4}));
    for (size_t index = 1; index <= 8; ++index) {
        operands[index] = m.In(Activation({4, 4}));
    }
    for (size_t index = 9; index <= 12; ++index) {
        operands[index] = m.In(Shape(kSymmetricInt32, {4}));
    }
    operands[13] = m.In(CellState({1, 4}, cellScale));
    operands[14] = m.In(Activation({1, 4}));
    return m.Make<QLSTMLayer>(std::array{CellState({1, 4}), Activation({1, 4})}, operands);
}

/// A QLSTMV2 without peepholes, projection or normalisation.
QLSTMV2Layer* QLSTMV2(Maker& m, float cellScale, Shape projection) {
    const Shape activation(kAsymmetricInt8, {1, 4}, kActivationScale, 0);
    std::array<Tensor*, 24> operands{};
    for (size_t index = 0; index < operands.size(); ++index) {
        operands[index] = m.context.CreateTensor<qir::Invalid>();
    }
    operands[0] = m.In(activation);
    for (size_t index = 1; index <= 8; ++index) {
        operands[index] = m.In(Shape(kSymmetricInt8, {4, 4}, 0.5f, 0));
    }
    for (size_t index = 12; index <= 15; ++index) {
        operands[index] = m.In(Shape(kSymmetricInt32, {4}));
    }
    if (projection.GetDataType().GetKind() != DataType::Invalid) {
        operands[16] = m.In(projection);
    }
    operands[18] = m.In(activation);
    operands[19] = m.In(CellState({1, 4}, cellScale));
    return m.Make<QLSTMV2Layer>(std::array{activation, CellState({1, 4}), activation}, operands,
                                0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0, kActivationScale, false);
}

BayerToRGBLayer* BayerToRGB(Maker& m, BayerToRGBLayer::Mode mode, uint32_t width) {
    return m.Make<BayerToRGBLayer>(F32({1, 4, width, 4}), Shape(DataType::Raw, {1, 4, width, 1}),
                                   mode, Pitch{width, 4, 1}, Pitch{width, 4, 4}, NNSize{});
}

AfbcCompressLayer* AfbcCompress(Maker& m, AfbcCompressLayer::Mode mode, uint32_t channels,
                                NNSize offset) {
    return m.Make<AfbcCompressLayer>(QU8({1, 8}), QU8({1, 4, 4, channels}), mode,
                                     Pitch{6, 4, channels}, offset);
}

const RuleCase kRecurrentCases[] = {
    {"LSTMOfHalfClips", [](Maker& m) { return LSTM(m, DataType::Float16, DataType::Float16); }, ""},
    {"LSTMOfFloatClipsForHalf",
     [](Maker& m) { return LSTM(m, DataType::Float16, DataType::Float32); },
     "input type is invalid"},
    {"LSTMOfQuantizedInputAndFloatClips",
     [](Maker& m) { return LSTM(m, kAsymmetricUInt8, DataType::Float32); }, ""},
    {"LSTMOfListInput",
     [](Maker& m) {
         LSTMLayer* const layer = LSTM(m, DataType::Float32, DataType::Float32);
         layer->SetOperand(0, m.In(F32({4})));
         return layer;
     },
     "input rank is invalid"},
    {"QLSTMOfFixedQuantization", [](Maker& m) { return QLSTM(m, kCellStateScale); }, ""},
    {"QLSTMOfOtherInputScale",
     [](Maker& m) {
         QLSTMLayer* const layer = QLSTM(m, kCellStateScale);
         layer->SetOperand(0, m.In(Activation({1, 4}, 0.5f)));
         return layer;
     },
     "Invalid input scale."},
    {"QLSTMOfFloatBias",
     [](Maker& m) {
         QLSTMLayer* const layer = QLSTM(m, kCellStateScale);
         layer->SetOperand(10, m.In(F32({4})));
         return layer;
     },
     "input type is invalid"},
    {"QLSTMV2WithoutProjection",
     [](Maker& m) { return QLSTMV2(m, kCellStateScale, Shape::Invalid()); }, ""},
    {"QLSTMV2OfFlatProjection",
     [](Maker& m) { return QLSTMV2(m, kCellStateScale, Shape(kSymmetricInt8, {16}, 0.5f, 0)); },
     "ProjectionWeight rank should be equal to 2."},
    {"QLSTMV2OfUnsignedProjection",
     [](Maker& m) {
         return QLSTMV2(m, kCellStateScale, Activation({4, 4}));
     },
     "ProjectionWeight should be I8."},
};

INSTANTIATE_TEST_SUITE_P(Recurrent, VerifyRulesTest, ::testing::ValuesIn(kRecurrentCases),
                         CaseName);

TEST(QLSTMVerifyTest, ACellStateOfOtherScaleFailsWithoutACause) {
    Maker maker;
    const LayerPtr layer(QLSTM(maker, 0.001f));
    test::LogCapture log;

    EXPECT_FALSE(layer->Verify());
    EXPECT_THAT(LinesOf(log), ElementsAre(Invalid(layer->GetName())));
}

TEST(QLSTMV2VerifyTest, ACellStateOfOtherScaleIsReportedAndPasses) {
    Maker maker;
    const LayerPtr layer(QLSTMV2(maker, 0.001f, Shape::Invalid()));
    test::LogCapture log;

    EXPECT_TRUE(layer->Verify());
    EXPECT_THAT(log.Lines(),
                ElementsAre("WARNING: PrevCellState scale = 0.001, it should be 0.000488281"));
}

const RuleCase kImageCases[] = {
    {"BayerOfWholeBytes",
     [](Maker& m) { return BayerToRGB(m, BayerToRGBLayer::Mode::BAYER_10_TO_RGGB_16, 4); }, ""},
    {"BayerOfPartByte",
     [](Maker& m) { return BayerToRGB(m, BayerToRGBLayer::Mode::BAYER_10_TO_RGGB_16, 6); },
     "Input width must be byte align"},
    {"WideBayerOfWholeBytes",
     [](Maker& m) { return BayerToRGB(m, BayerToRGBLayer::Mode::BAYER_12_TO_RGGB_16, 6); }, ""},
    {"BayerOfFloatInput",
     [](Maker& m) {
         return m.Make<BayerToRGBLayer>(F32({1, 4, 4, 4}), F32({1, 4, 4, 1}),
                                        BayerToRGBLayer::Mode::BAYER_10_TO_RGGB_16, Pitch{4, 4, 1},
                                        Pitch{4, 4, 4}, NNSize{});
     },
     "input type is invalid"},
    {"BayerBeyondOutputPitch",
     [](Maker& m) {
         return m.Make<BayerToRGBLayer>(F32({1, 4, 4, 4}), Shape(DataType::Raw, {1, 4, 4, 1}),
                                        BayerToRGBLayer::Mode::BAYER_10_TO_RGGB_16, Pitch{4, 4, 1},
                                        Pitch{4, 4, 4}, NNSize{1, 0});
     },
     "Invalid offset: (W:1, H:0)"},
    {"RGBToBayerOfNarrowInputPitch",
     [](Maker& m) {
         return m.Make<RGBToBayerLayer>(Shape(DataType::Raw, {1, 4, 4, 1}), F32({1, 4, 4, 4}),
                                        RGBToBayerLayer::Mode::RGGB_16_TO_BAYER_10, Pitch{2, 4, 4},
                                        Pitch{4, 4, 1}, NNSize{});
     },
     "Invalid input pitch: (H:32, W:8, C:4) smaller than (H:64, W:16, C:4)"},
    {"AfbcOfRGB",
     [](Maker& m) {
         return AfbcCompress(m, AfbcCompressLayer::Mode::RGB2UFBC, 3, NNSize{2, 0});
     },
     ""},
    {"AfbcOfRGBAsRGBA",
     [](Maker& m) {
         return AfbcCompress(m, AfbcCompressLayer::Mode::RGBA2UFBC, 3, NNSize{2, 0});
     },
     "The input channel of RGBA2UFBC must be 4"},
    {"AfbcBeyondPitchWidth",
     [](Maker& m) {
         return AfbcCompress(m, AfbcCompressLayer::Mode::RGB2UFBC, 3, NNSize{3, 0});
     },
     "Input width offset out of range."},
    {"AfbcDecompressIntoSmallPitch",
     [](Maker& m) {
         return m.Make<AfbcDecompressLayer>(QU8({1, 4, 4, 4}), QU8({1, 8}),
                                            AfbcDecompressLayer::Mode::UFBC2RGBA, Pitch{4, 4, 3},
                                            NNSize{});
     },
     "The output ROI size out of range."},
};

INSTANTIATE_TEST_SUITE_P(Image, VerifyRulesTest, ::testing::ValuesIn(kImageCases), CaseName);

UpdateInputLayer* UpdateInput(Maker& m, IOLink link) {
    return new (m.context.GetAllocator().allocate<UpdateInputLayer>())
        UpdateInputLayer(m.In(F32({2})), link);
}

const RuleCase kStateCases[] = {
    {"InitOnceOfSameShapes",
     [](Maker& m) { return m.Make<InitOnceLayer>(F32({2}), F32({2}), F32({2})); }, ""},
    {"InitOnceOfOtherInitialValue",
     [](Maker& m) { return m.Make<InitOnceLayer>(F32({2}), F32({2}), I32({2})); },
     "input shapes are incompatible with each other"},
    {"UpdateOfFrontendInput", [](Maker& m) { return UpdateInput(m, IOLink(3)); }, ""},
    {"UpdateOfInternalInput",
     [](Maker& m) { return UpdateInput(m, IOLink::SanityCheck(3, false)); },
     "Link should be frontend link."},
};

INSTANTIATE_TEST_SUITE_P(State, VerifyRulesTest, ::testing::ValuesIn(kStateCases), CaseName);

class ControlFlowVerifyTest : public ::testing::Test {
protected:
    ControlFlowVerifyTest() : module(Module::Create(maker.context)) {}

    /// A graph of `inputs` inputs that returns `output` once for each of `outputs`.
    Graph* MakeGraph(size_t inputs, size_t outputs, const Shape& output = F32({2})) {
        Graph* const graph = module->CreateGraph();
        for (uint64_t link = 0; link < inputs; ++link) {
            graph->CreateInput(F32({2}), link, true);
        }
        for (uint64_t link = 0; link < outputs; ++link) {
            graph->GetLayers().push_back(graph->CreateOutput(maker.In(output), link, true));
        }
        return graph;
    }

    Maker maker;
    std::unique_ptr<Module, ModuleDeleter> module;
};

TEST_F(ControlFlowVerifyTest, EachBranchTakesTheOperandsAfterTheCondition) {
    Tensor* const operands[] = {maker.In(Bool({1})), maker.In(F32({2})), maker.In(F32({2}))};
    const LayerPtr valid(
        IfLayer::Create(maker.context, {F32({2})}, operands, MakeGraph(2, 1), MakeGraph(2, 1)));
    const LayerPtr shortElse(
        IfLayer::Create(maker.context, {F32({2})}, operands, MakeGraph(2, 1), MakeGraph(1, 1)));
    test::LogCapture log;

    EXPECT_TRUE(valid->Verify());
    EXPECT_THAT(log.Lines(), IsEmpty());
    EXPECT_FALSE(shortElse->Verify());
    EXPECT_THAT(LinesOf(log), ElementsAre("WARNING: Incorrect number of subgraph inputs.",
                                          Invalid(shortElse->GetName())));
}

TEST_F(ControlFlowVerifyTest, TheCondGraphAnswersWithOneBoolean) {
    Tensor* const operands[] = {maker.In(F32({2})), maker.In(F32({2}))};
    const LayerPtr valid(WhileLayer::Create(maker.context, {F32({2})}, operands,
                                            MakeGraph(2, 1, Bool({1, 1})), MakeGraph(2, 1)));
    const LayerPtr twoAnswers(WhileLayer::Create(maker.context, {F32({2})}, operands,
                                                 MakeGraph(2, 1, Bool({2})), MakeGraph(2, 1)));
    const LayerPtr floatAnswer(WhileLayer::Create(maker.context, {F32({2})}, operands,
                                                  MakeGraph(2, 1, F32({1})), MakeGraph(2, 1)));
    const LayerPtr shortBody(WhileLayer::Create(maker.context, {F32({2}), F32({2})}, operands,
                                                MakeGraph(2, 1, Bool({1})), MakeGraph(2, 1)));
    test::LogCapture log;

    EXPECT_TRUE(valid->Verify());
    EXPECT_THAT(log.Lines(), IsEmpty());
    EXPECT_FALSE(twoAnswers->Verify());
    EXPECT_FALSE(floatAnswer->Verify());
    EXPECT_FALSE(shortBody->Verify());
    EXPECT_THAT(LinesOf(log),
                ElementsAre("WARNING: The size of the cond graph result should be 1.",
                            Invalid(twoAnswers->GetName()),
                            "WARNING: The data type of the cond graph result should be boolean.",
                            Invalid(floatAnswer->GetName()),
                            "WARNING: Incorrect number of body graph outputs.",
                            Invalid(shortBody->GetName())));
}

TEST(CompositeVerifyTest, EverySubLayerIsVerifiedBeforeTheComposite) {
    Maker maker;
    CompositeLayer* const composite = CompositeLayer::Create(maker.context);
    composite->GetSubLayers().push_back(maker.Make<TanhLayer>(F32({3}), F32({2})));
    composite->GetSubLayers().push_back(maker.Make<ReLULayer>(F32({2}), F32({2})));
    composite->GetSubLayers().push_back(maker.Make<AbsLayer>(I32({2}), F32({2})));
    const LayerPtr layer(composite);
    test::LogCapture log;

    EXPECT_FALSE(layer->Verify());
    EXPECT_THAT(
        LinesOf(log),
        ElementsAre("WARNING: output shape is incompatible with inputs", Invalid("TanhLayer"),
                    "WARNING: output type is incompatible with inputs", Invalid("AbsLayer"),
                    Invalid("CompositeLayer: TanhLayer ReLULayer AbsLayer")));
}

}  // namespace
}  // namespace qavren::qir
