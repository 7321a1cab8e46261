#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "qavren/proprietary/krix/target/DynamicWeightRepacking.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix::V1_X {
namespace {

using compiler::TargetId;
using qir::DataType;
using qir::Layer;
using qir::Shape;

const DataType kSymInt8(DataType::Int8, true, false);
const DataType kQuantInt32(DataType::Int32, true, false);

class DynamicWeightRepackTest : public ::testing::Test {
protected:
    qir::Tensor* In(const Shape& shape) { return graph.CreateInput(shape, inputs++, true); }

    qir::Layer* Conv(qir::Tensor* input, qir::Tensor* filter, const Shape& result) {
        const uint32_t outputs = result.GetDimensions().GetLastSize();
        return builder.CreateConv2D(
            result, input, filter,
            qir::Constant::Create(context, Shape(kQuantInt32, {outputs}, 0.25f, 0), 0.0f), {1, 1},
            {}, {1, 1});
    }

    /// The kinds and result extents of the layers, "R[1,9,2,32]" for a reshape, "T" for a
    /// transpose, the kind number for any other.
    std::vector<std::string> Chain() const {
        std::vector<std::string> chain;
        for (const Layer& layer : graph.GetLayers()) {
            std::string text = layer.GetKind() == Layer::Kind::ReshapeLayer     ? "R"
                               : layer.GetKind() == Layer::Kind::TransposeLayer ? "T"
                                                                                : "";
            if (text.empty()) {
                chain.push_back(std::to_string(static_cast<int>(layer.GetKind())));
                continue;
            }
            text += "[";
            for (const uint32_t extent : layer.GetResult(0)->GetShape().GetDimensions().GetDims()) {
                text += std::to_string(extent) + ",";
            }
            text.back() = ']';
            chain.push_back(text);
        }
        return chain;
    }

    const qir::Context context;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> module = qir::Module::Create(context);
    qir::Graph& graph = *module->CreateGraph();
    qir::LayerBuilder builder{graph};
    uint64_t inputs = 0;
};

TEST_F(DynamicWeightRepackTest, ADepthwiseFilterIsRepackedJustBeforeItsLayer) {
    qir::Tensor* filter = In(Shape(kSymInt8, {1, 3, 3, 64}, 0.5f, 0));
    qir::Layer* depthwise = builder.CreateDepthwiseConv2D(
        Shape(kSymInt8, {1, 4, 4, 64}, 0.5f, 0), In(Shape(kSymInt8, {1, 4, 4, 64}, 0.5f, 0)),
        filter, qir::Constant::Create(context, Shape(kQuantInt32, {64}, 0.25f, 0), 0.0f), {1, 1},
        {}, {1, 1});
    ASSERT_TRUE(qir::Pass::Create<pass::DWConv2DDynamicWeightRepackPass>(TargetId::KRIX_2_1)
                    ->RunOnGraph(graph));
    EXPECT_EQ(Chain(), (std::vector<std::string>{
                           "R[1,9,2,32]", "T[1,2,9,32]", "R[1,3,3,64]",
                           std::to_string(static_cast<int>(Layer::Kind::DepthwiseConv2DLayer))}));
    EXPECT_EQ(depthwise->GetOperand(1), std::next(graph.GetLayers().begin(), 2)->GetResult(0));
}

TEST_F(DynamicWeightRepackTest, ConvolutionsSharingAnEightBitFilterShareOneChain) {
    qir::Tensor* filter = In(Shape(kSymInt8, {64, 3, 3, 32}, 0.5f, 0));
    const Shape result(kSymInt8, {1, 4, 4, 64}, 0.5f, 0);
    qir::Layer* first = Conv(In(Shape(kSymInt8, {1, 6, 6, 32}, 0.5f, 0)), filter, result);
    qir::Layer* second = Conv(In(Shape(kSymInt8, {1, 6, 6, 32}, 0.5f, 0)), filter, result);
    ASSERT_TRUE(qir::Pass::Create<pass::Conv2DDynamicWeightRepackPass>()->RunOnGraph(graph));
    const std::string conv = std::to_string(static_cast<int>(Layer::Kind::Conv2DLayer));
    EXPECT_EQ(Chain(), (std::vector<std::string>{"R[64,9,16,2]", "T[64,2,9,16]", "R[128,3,3,16]",
                                                 "R[4,32,9,16]", "T[4,16,9,32]", "R[4,8,2,288]",
                                                 "T[4,2,8,288]", "R[64,3,3,32]", conv, conv}));
    EXPECT_EQ(first->GetOperand(1), second->GetOperand(1));
    EXPECT_EQ(first->GetOperand(1)->GetShape().GetDimensions(), filter->GetShape().GetDimensions());
}

TEST_F(DynamicWeightRepackTest, AHalfPrecisionFilterGetsTheFivePackingLayers) {
    qir::Tensor* filter = In(Shape(DataType::Float16, {32, 1, 1, 16}));
    Conv(In(Shape(DataType::Float16, {1, 4, 4, 16})), filter,
         Shape(DataType::Float16, {1, 4, 4, 32}));
    ASSERT_TRUE(qir::Pass::Create<pass::Conv2DDynamicWeightRepackPass>()->RunOnGraph(graph));
    EXPECT_EQ(Chain(),
              (std::vector<std::string>{
                  "R[2,16,1,16]", "T[2,16,1,16]", "R[2,8,2,16]", "T[2,2,8,16]", "R[32,1,1,16]",
                  std::to_string(static_cast<int>(Layer::Kind::Conv2DLayer))}));
}

TEST_F(DynamicWeightRepackTest, ConstantFiltersAreLeftAlone) {
    Conv(In(Shape(kSymInt8, {1, 4, 4, 16}, 0.5f, 0)),
         qir::Constant::Create(context, Shape(kSymInt8, {16, 1, 1, 16}, 0.5f, 0), 1.0f),
         Shape(kSymInt8, {1, 4, 4, 16}, 0.5f, 0));
    ASSERT_TRUE(qir::Pass::Create<pass::Conv2DDynamicWeightRepackPass>()->RunOnGraph(graph));
    ASSERT_TRUE(qir::Pass::Create<pass::DWConv2DDynamicWeightRepackPass>(TargetId::KRIX_2_1)
                    ->RunOnGraph(graph));
    EXPECT_EQ(graph.GetLayers().size(), 1U);
}

}  // namespace
}  // namespace qavren::krix::V1_X
