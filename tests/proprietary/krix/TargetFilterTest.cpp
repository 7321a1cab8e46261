#include "qavren/proprietary/krix/codegen/TargetFilter.h"

#include <vector>

#include <gmock/gmock.h>

#include "qavren/proprietary/krix/codegen/CIPassPipeline.h"
#include "qavren/proprietary/krix/codegen/ConvEngine.h"
#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/ConvolutionLayers.h"
#include "tests/proprietary/krix/KrixLayers.h"

namespace qavren::krix::V1_X {
namespace {

using compiler::TargetId;
using qir::DataType;

const DataType kSym8(DataType::Int8, true);

class TargetFilterTest : public ::testing::Test {
protected:
    TargetFilterTest() {
        for (int index = 0; index < 16 * 64; ++index) {
            mValues.push_back(static_cast<int8_t>(index % 7 - 3));
        }
    }

    /// A weight [16, 64] of varied values, which compression does not pay for.
    qir::Constant* Weight() {
        return qir::Constant::Create(layers.GetContext(), qir::Shape(kSym8, {16, 64}, 0.5f),
                                     mValues.data());
    }

    qir::FullyConnectedLayer* FullyConnected(qir::Tensor* weight, uint32_t batch) {
        qir::Tensor* const input = layers.Activation(kSym8, {batch, 1, 1, 64});
        return layers.Make<qir::FullyConnectedLayer>(qir::Shape(kSym8, {batch, 16}), input, weight,
                                                     layers.Constant(DataType::Int32, {16}));
    }

    std::vector<int8_t> mValues;
    test::KrixLayers layers;
    ci::CommandInfoList list{TargetId::KRIX_2_1};
    ci::CIBuilder builder{layers.GetContext(), list};
};

/// The bytes that a layout makes of a weight, packed here on the test's thread.
std::vector<uint8_t> Packed(const FilterLayout& layout, const qir::Constant& weight) {
    FilterData filter = GetFilterGeometry(weight.GetShape());
    filter.elements = weight.GetRawData().data();
    FilterLayout plain = layout;
    plain.compressed = false;
    std::vector<uint8_t> bytes(ComputeFilterTargetSize(layout, filter));
    Repack(plain, filter, bytes.data(), ComputeFilterTargetSize(plain, filter));
    return bytes;
}

TEST_F(TargetFilterTest, ChoosesTheLayoutAndCompressionOfEachKind) {
    qir::Tensor* const input = layers.Activation(kSym8, {1, 8, 8, 8});
    auto* const conv = layers.Conv(input, kSym8);
    auto* const dilated = layers.Make<qir::Conv2DLayer>(
        qir::Shape(kSym8, {1, 4, 4, 8}), input, layers.Constant(kSym8, {8, 3, 3, 8}),
        layers.Constant(DataType::Int32, {8}), NNSize{1, 1}, NNPadding{}, NNSize{2, 2});
    auto* const depthwise = layers.Make<qir::DepthwiseConv2DLayer>(
        qir::Shape(kSym8, {1, 8, 8, 8}), input, layers.Constant(kSym8, {1, 3, 3, 8}),
        layers.Constant(DataType::Int32, {8}), NNSize{1, 1}, NNPadding{}, NNSize{1, 1});
    auto* const group = layers.Make<qir::GroupConv2DLayer>(
        qir::Shape(kSym8, {1, 8, 8, 8}), input, layers.Constant(kSym8, {8, 1, 1, 4}),
        layers.Constant(DataType::Int32, {8}), NNSize{1, 1}, NNPadding{}, NNSize{1, 1});
    struct Case {
        const qir::ConvolutionBase* layer;
        bool oneChannel;
        TargetId::Kind kind;
        FilterFamily family;
        bool compressed;
    } const kCases[] = {
        {conv, false, TargetId::KRIX_2_1, FilterFamily::Conv, true},
        {conv, true, TargetId::KRIX_2_1, FilterFamily::OC4Conv, true},
        {conv, true, TargetId::KRIX_1_7, FilterFamily::OC4Conv, false},
        {dilated, true, TargetId::KRIX_2_1, FilterFamily::Conv, true},
        {depthwise, false, TargetId::KRIX_2_1, FilterFamily::DW1To1, false},
    };
    for (const Case& test : kCases) {
        const std::optional<FilterLayout> layout =
            ChooseRepackLayout(*test.layer, test.oneChannel, false, 2, test.kind);
        ASSERT_TRUE(layout.has_value());
        EXPECT_EQ(layout->family, test.family);
        EXPECT_EQ(layout->compressed, test.compressed);
        EXPECT_EQ(layout->invalidC, 2u);
    }
    EXPECT_FALSE(ChooseRepackLayout(*group, false, false, 0, TargetId::KRIX_2_1).has_value());
}

class TargetFilterWorkersTest : public TargetFilterTest,
                                public ::testing::WithParamInterface<size_t> {};

// With no workers, the reader packs what it reads and the pass the rest when it goes. The tests
// share filters of any size, small as theirs are, so that the workers start.
INSTANTIATE_TEST_SUITE_P(Workers, TargetFilterWorkersTest, ::testing::Values(0, 2));

TEST_P(TargetFilterWorkersTest, GivesEachLayoutOfASharedWeightItsOwnPackingAndSharesEqualOnes) {
    qir::Constant* const weight = Weight();
    qir::FullyConnectedLayer* const single = FullyConnected(weight, 1);
    qir::FullyConnectedLayer* const batched = FullyConnected(weight, 4);
    qir::FullyConnectedLayer* const again = FullyConnected(weight, 1);
    for (qir::FullyConnectedLayer* layer : {single, batched, again}) {
        builder.LowerQIR(layer, layer->GetInput());
    }
    {
        ci::FilterRepackingPass pass(0, layers.GetContext(), GetParam(), 0);
        ASSERT_TRUE(pass.Run(list));

        EXPECT_EQ(single->GetFilter(), again->GetFilter());
        EXPECT_NE(single->GetFilter(), batched->GetFilter());
        EXPECT_NE(single->GetFilter(), weight);
        EXPECT_EQ(single->GetFilter()->GetShape().GetDimensions().GetDims().size(), 2u);
        EXPECT_TRUE(weight->GetUses().empty());

        const auto& first = TargetFilter::Get(*qir::cast<qir::Constant>(single->GetFilter()));
        EXPECT_EQ(first.mTask, nullptr);
        EXPECT_EQ(&TargetFilter::Get(*qir::cast<qir::Constant>(single->GetFilter())), &first);
        EXPECT_EQ(first.mLayout.family, FilterFamily::FCBatch1);
        EXPECT_EQ(first.mSource, weight->GetRawData().data());
        EXPECT_EQ(first.mWtHeader, nullptr);
        EXPECT_EQ(first.mWtHeaderSize, 0u);
        EXPECT_EQ(first.mPivot, 0u);
        EXPECT_EQ(std::vector<uint8_t>(first.mTarget, first.mTarget + first.mTargetSize),
                  Packed(first.mLayout, *weight));
    }
    // The pass finished the packing it was not asked for before it went.
    const auto& second = TargetFilter::Get(*qir::cast<qir::Constant>(batched->GetFilter()));
    EXPECT_EQ(second.mLayout.family, FilterFamily::FCBatch8);
    EXPECT_EQ(std::vector<uint8_t>(second.mTarget, second.mTarget + second.mTargetSize),
              Packed(second.mLayout, *weight));
}

TEST_F(TargetFilterTest, PacksBesideTheLaterPassesOfItsPipeline) {
    // The pipeline keeps the pass with its results: the packing is joined when they go, not when
    // the pass has run, and the readers meanwhile wait for the filters they read.
    qir::Constant* const weight = Weight();
    qir::FullyConnectedLayer* const layer = FullyConnected(weight, 1);
    builder.LowerQIR(layer, layer->GetInput());
    ci::CIPipeline pipeline("KRIX CI Pass", false);
    pipeline.AddPass(
        ci::CIPass::Create<ci::FilterRepackingPass>(layers.GetContext(), size_t{2}, 0));
    auto [succeeded, results] = pipeline.Run(list);
    ASSERT_TRUE(succeeded);
    EXPECT_NE(results.Get<ci::FilterRepackingPass>(), nullptr);
    const auto& record = TargetFilter::Get(*qir::cast<qir::Constant>(layer->GetFilter()));
    EXPECT_EQ(std::vector<uint8_t>(record.mTarget, record.mTarget + record.mTargetSize),
              Packed(record.mLayout, *weight));
}

TEST_F(TargetFilterTest, CompressesWhereItPaysAndLeavesRunTimeWeights) {
    mValues.assign(mValues.size(), 0);
    mValues[5] = 9;
    qir::Constant* const weight = Weight();
    qir::FullyConnectedLayer* const layer = FullyConnected(weight, 1);
    builder.LowerQIR(layer, layer->GetInput());
    qir::Tensor* const runTime = layers.Activation(kSym8, {16, 64});
    qir::FullyConnectedLayer* const dynamic = FullyConnected(runTime, 1);
    builder.LowerQIR(dynamic, dynamic->GetInput());

    ci::FilterRepackingPass pass(0, layers.GetContext(), 1, 0);
    ASSERT_TRUE(pass.Run(list));
    EXPECT_EQ(dynamic->GetFilter(), runTime);
    const TargetFilter& filter = TargetFilter::Get(*qir::cast<qir::Constant>(layer->GetFilter()));
    ASSERT_NE(filter.mWtHeader, nullptr);
    EXPECT_EQ(filter.mWtHeaderSize, filter.mTargetSize / 16);
    EXPECT_EQ(filter.mPivot, 0u);
    EXPECT_GT(filter.mCompressedSize, 0u);
    EXPECT_LT(filter.mCompressedSize, filter.mTargetSize);
    std::vector<uint8_t> bytes(filter.mTargetSize);
    ConvEngineImpl::FillConvFilter(bytes.data(), bytes.size(), *layer);
    EXPECT_EQ(bytes, std::vector<uint8_t>(filter.mTarget, filter.mTarget + filter.mTargetSize));
    std::vector<uint8_t> headerBytes(filter.mWtHeaderSize);
    ConvEngineImpl::FillWtHeader(headerBytes.data(), headerBytes.size(), *layer);
    EXPECT_EQ(headerBytes,
              std::vector<uint8_t>(filter.mWtHeader, filter.mWtHeader + filter.mWtHeaderSize));
    qir::Auxiliary* const header = filter.GetWtHeaderAux(layers.GetContext());
    EXPECT_EQ(filter.GetWtHeaderAux(layers.GetContext()), header);
    EXPECT_EQ(header->GetShape().GetDimensions().GetDims()[0], filter.mWtHeaderSize);
}

}  // namespace
}  // namespace qavren::krix::V1_X
