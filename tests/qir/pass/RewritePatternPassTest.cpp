#include "qavren/qir/pass/RewritePatternPass.h"

#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/pass/PassServices.h"
#include "qavren/target/CompilerOptions.h"
#include "tests/support/WellFormed.h"

namespace qavren::qir::pass {
namespace {

using ::testing::ElementsAre;
using ::testing::Pointwise;
using Kind = Layer::Kind;

/// The float values of a graph of the kinds these patterns use, by plain loops over row-major
/// elements with broadcasting; the output of the graph's first output layer.
class FloatEvaluator {
public:
    std::vector<float> Run(const Graph& graph, const Tensor* input, std::vector<float> values) {
        mValues[input] = std::move(values);
        for (const Layer& layer : graph) {
            if (layer.GetKind() == Kind::OutputLayer) {
                return Of(layer.GetOperand(0));
            }
            mValues[layer.GetResult(0)] = Evaluate(layer);
        }
        ADD_FAILURE() << "the graph has no output";
        return {};
    }

private:
    const std::vector<float>& Of(const Tensor* tensor) {
        if (!mValues.contains(tensor)) {
            const ArrayRef<float> data = cast<Constant>(tensor)->GetData<float>();
            mValues[tensor].assign(data.begin(), data.end());
        }
        return mValues.at(tensor);
    }

    static std::vector<uint32_t> Extents(const Tensor* tensor) {
        const auto dims = tensor->GetShape().GetDimensions().GetDims();
        return {dims.begin(), dims.end()};
    }

    /// The element of `from` that element `index` of `to` reads under broadcasting.
    static size_t Source(size_t index, const std::vector<uint32_t>& to,
                         const std::vector<uint32_t>& from, const std::vector<bool>& reduced = {}) {
        size_t source = 0;
        size_t stride = 1;
        for (size_t axis = 0; axis < from.size(); ++axis) {
            const size_t fromAxis = from.size() - 1 - axis;
            const size_t toAxis = to.size() - 1 - axis;
            const size_t coordinate = (index / Stride(to, toAxis)) % to[toAxis];
            const bool keep = from[fromAxis] != 1 && (reduced.empty() || !reduced[fromAxis]);
            source += (keep ? coordinate : 0) * stride;
            stride *= from[fromAxis];
        }
        return source;
    }

    static size_t Stride(const std::vector<uint32_t>& extents, size_t axis) {
        size_t stride = 1;
        for (size_t inner = axis + 1; inner < extents.size(); ++inner) {
            stride *= extents[inner];
        }
        return stride;
    }

    std::vector<float> Evaluate(const Layer& layer) {
        const std::vector<uint32_t> out = Extents(layer.GetResult(0));
        const size_t count = layer.GetResult(0)->GetShape().GetDimensions().GetSize();
        const std::vector<float>& a = Of(layer.GetOperand(0));
        std::vector<float> result(count);
        const auto unary = [&](float (*function)(float)) {
            for (size_t index = 0; index < count; ++index) {
                result[index] = function(a[index]);
            }
        };
        const auto binary = [&](const std::function<float(float, float)>& function) {
            const std::vector<float>& b = Of(layer.GetOperand(1));
            const auto first = Extents(layer.GetOperand(0));
            const auto second = Extents(layer.GetOperand(1));
            for (size_t index = 0; index < count; ++index) {
                result[index] =
                    function(a[Source(index, out, first)], b[Source(index, out, second)]);
            }
        };
        switch (layer.GetKind()) {
            case Kind::LogLayer:
                unary([](float x) { return std::log(x); });
                break;
            case Kind::TanhLayer:
                unary([](float x) { return std::tanh(x); });
                break;
            case Kind::RSqrtLayer:
                unary([](float x) { return 1.0f / std::sqrt(x); });
                break;
            case Kind::ElementWiseAddLayer:
                binary(std::plus<float>());
                break;
            case Kind::ElementWiseSubLayer:
                binary(std::minus<float>());
                break;
            case Kind::ElementWiseMulLayer:
                binary(std::multiplies<float>());
                break;
            case Kind::ElementWiseDivLayer:
                binary(std::divides<float>());
                break;
            case Kind::MeanLayer:
                return Mean(cast<MeanLayer>(layer), a);
            case Kind::LayerNormLayer:
                return LayerNorm(layer, a);
            default:
                ADD_FAILURE() << "no rule for " << layer.GetName();
        }
        return result;
    }

    /// Over the given axes, which the result keeps with extent 1.
    std::vector<float> Mean(const MeanLayer& mean, const std::vector<float>& input) {
        const auto in = Extents(mean.GetOperand(0));
        std::vector<bool> reduced(in.size(), false);
        for (const int32_t axis : mean.GetAxisData()) {
            reduced[axis < 0 ? axis + in.size() : axis] = true;
        }
        const size_t count = mean.GetResult(0)->GetShape().GetDimensions().GetSize();
        std::vector<double> sums(count, 0.0);
        std::vector<float> result(count);
        const auto out = Extents(mean.GetResult(0));
        for (size_t index = 0; index < input.size(); ++index) {
            sums[Source(index, in, out, reduced)] += input[index];
        }
        const double per = static_cast<double>(input.size()) / count;
        for (size_t index = 0; index < count; ++index) {
            result[index] = static_cast<float>(sums[index] / per);
        }
        return result;
    }

    /// Over the last axis, without epsilon.
    std::vector<float> LayerNorm(const Layer& layer, const std::vector<float>& input) {
        const std::vector<float>& gamma = Of(layer.GetOperand(1));
        const std::vector<float>& beta = Of(layer.GetOperand(2));
        const size_t row = gamma.size();
        std::vector<float> result(input.size());
        for (size_t begin = 0; begin < input.size(); begin += row) {
            double mean = 0.0;
            double variance = 0.0;
            for (size_t column = 0; column < row; ++column) {
                mean += input[begin + column] / static_cast<double>(row);
            }
            for (size_t column = 0; column < row; ++column) {
                variance += std::pow(input[begin + column] - mean, 2) / row;
            }
            for (size_t column = 0; column < row; ++column) {
                result[begin + column] = static_cast<float>(
                    (input[begin + column] - mean) / std::sqrt(variance) * gamma[column] +
                    beta[column]);
            }
        }
        return result;
    }

    std::map<const Tensor*, std::vector<float>> mValues;
};

class RewritePatternPassTest : public ::testing::Test {
protected:
    RewritePatternPassTest() : module(Module::Create(context)), graph(module->CreateGraph()) {}

    void SetUp() override {
        SetPassServices({.isSupportedByAnyTarget = [this](const compiler::CompilerOptions&,
                                                          const LayerList&) { return supported; }});
    }
    void TearDown() override { SetPassServices({}); }

    Input* MakeInput(const Shape& shape) { return graph->CreateInput(shape, 0, true); }

    Constant* Scalar(float value) {
        return Constant::Create(context, Shape(DataType::Float32, {1}), value);
    }

    Constant* Axes(std::initializer_list<int64_t> axes) {
        return Constant::Create(context, Shape(DataType::Int32, {uint32_t(axes.size())}), axes);
    }

    /// Runs the pass and, unless the graph was never complete, checks what it left.
    void RunPass(bool checkGraph = true) {
        const compiler::CompilerOptions options;
        auto pass = Pass::Create<RewritePatternPass>(options);
        EXPECT_TRUE(pass->RunOnGraph(*graph));
        if (checkGraph) {
            test::ExpectWellFormed(*module);
        }
    }

    std::vector<Kind> Kinds() const {
        std::vector<Kind> kinds;
        for (const Layer& layer : *graph) {
            kinds.push_back(layer.GetKind());
        }
        return kinds;
    }

    std::vector<float> Evaluate(const Tensor* input, const std::vector<float>& values) {
        return FloatEvaluator().Run(*graph, input, values);
    }

    static std::vector<float> RandomValues(size_t count, float low, float high) {
        std::mt19937 generator(7);
        std::uniform_real_distribution<float> distribution(low, high);
        std::vector<float> values(count);
        for (float& value : values) {
            value = distribution(generator);
        }
        return values;
    }

    Context context;
    std::unique_ptr<Module, ModuleDeleter> module;
    Graph* graph;
    bool supported = true;
};

TEST_F(RewritePatternPassTest, RewritesLogThenTanhOfFloatsAndKeepsTheValues) {
    const Shape shape(DataType::Float32, {2, 8});
    Input* const input = MakeInput(shape);
    LayerBuilder builder(*graph);
    builder.SetLocation(3, "mish");
    Layer* const log = builder.CreateLog(shape, input);
    Layer* const tanh = builder.CreateTanh(shape, log->GetResult(0));
    builder.SetOutput(tanh->GetResult(0), 0, true);
    const std::vector<float> values = RandomValues(16, 0.05f, 4.0f);
    const std::vector<float> before = Evaluate(input, values);

    RunPass();

    EXPECT_THAT(Kinds(), ElementsAre(Kind::ElementWiseMulLayer, Kind::ElementWiseAddLayer,
                                     Kind::ElementWiseSubLayer, Kind::ElementWiseDivLayer,
                                     Kind::OutputLayer));
    EXPECT_EQ(graph->GetLayers().front().GetSourceName(), "mish");
    // tanh(log x) against (x^2 - 1) / (x^2 + 1) in float: a few units in the last place.
    EXPECT_THAT(Evaluate(input, values), Pointwise(::testing::FloatNear(1e-6f), before));
}

TEST_F(RewritePatternPassTest, LeavesLogThenTanhWithoutAFloatingOrAKnownLastExtent) {
    const Shape shapes[] = {
        Shape(DataType(DataType::Int8, true), {2, 8}, 0.1f, 0),
        Shape(DataType::Float32, {2, Dimensions::kDynamic}),
    };
    for (const Shape& shape : shapes) {
        module = Module::Create(context);
        graph = module->CreateGraph();
        LayerBuilder builder(*graph);
        Layer* const log = builder.CreateLog(shape, MakeInput(shape));
        builder.CreateTanh(shape, log->GetResult(0));
        RunPass(false);
        EXPECT_THAT(Kinds(), ElementsAre(Kind::LogLayer, Kind::TanhLayer));
    }
}

/// Mean, Sub, Mul, Mean, Add, RSqrt, Mul over x [1, 2, 3, 8], and the variations that must keep
/// it from becoming a LayerNorm.
struct NormalizationCase {
    const char* name;
    bool overHeightAndWidth;
    float epsilon;
    bool reversedSub;
    bool becomesLayerNorm;
};

const NormalizationCase kNormalizationCases[] = {
    {"LastAxis", false, 1e-6f, false, true},
    {"HeightAndWidth", true, 1e-6f, false, false},
    {"LargeEpsilon", false, 1e-3f, false, false},
    {"ReversedSub", false, 1e-6f, true, false},
};

class NormalizationTest : public RewritePatternPassTest,
                          public ::testing::WithParamInterface<NormalizationCase> {};

TEST_P(NormalizationTest, BecomesALayerNormOnlyWhenItNormalisesTheLastAxis) {
    const NormalizationCase& param = GetParam();
    const Shape shape(DataType::Float32, {1, 2, 3, 8});
    const Shape reduced(DataType::Float32, param.overHeightAndWidth
                                               ? std::initializer_list<uint32_t>{1, 1, 1, 8}
                                               : std::initializer_list<uint32_t>{1, 2, 3, 1});
    Constant* const axes = param.overHeightAndWidth ? Axes({1, 2}) : Axes({-1});
    Input* const x = MakeInput(shape);
    LayerBuilder builder(*graph);
    Layer* const mean = builder.CreateMean(reduced, x, axes, true);
    Layer* const centred = param.reversedSub
                               ? builder.CreateElementWiseSub(shape, mean->GetResult(0), x)
                               : builder.CreateElementWiseSub(shape, x, mean->GetResult(0));
    Layer* const square =
        builder.CreateElementWiseMul(shape, centred->GetResult(0), centred->GetResult(0));
    Layer* const variance = builder.CreateMean(reduced, square->GetResult(0), axes, true);
    Layer* const add =
        builder.CreateElementWiseAdd(reduced, variance->GetResult(0), Scalar(param.epsilon));
    Layer* const rsqrt = builder.CreateRSqrt(reduced, add->GetResult(0));
    Layer* const scaled =
        builder.CreateElementWiseMul(shape, centred->GetResult(0), rsqrt->GetResult(0));
    builder.SetOutput(scaled->GetResult(0), 0, true);
    const std::vector<float> values = RandomValues(48, -2.0f, 2.0f);
    const std::vector<float> before = Evaluate(x, values);

    RunPass();

    if (param.becomesLayerNorm) {
        EXPECT_THAT(Kinds(), ElementsAre(Kind::LayerNormLayer, Kind::OutputLayer));
    } else {
        EXPECT_EQ(Kinds().size(), 8u);
    }
    // The dropped epsilon of 1e-6 against variances near 1 moves results by about 1e-6; the
    // float rounding of the two ways adds a few units in the last place.
    EXPECT_THAT(Evaluate(x, values), Pointwise(::testing::FloatNear(1e-5f), before));
}

INSTANTIATE_TEST_SUITE_P(Cases, NormalizationTest, ::testing::ValuesIn(kNormalizationCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RewritePatternPassTest, KeepsAPatternThatNoTargetSupports) {
    supported = false;
    const Shape shape(DataType::Float32, {2, 8});
    Input* const input = MakeInput(shape);
    LayerBuilder builder(*graph);
    Layer* const log = builder.CreateLog(shape, input);
    Layer* const tanh = builder.CreateTanh(shape, log->GetResult(0));
    builder.SetOutput(tanh->GetResult(0), 0, true);

    RunPass();

    EXPECT_THAT(Kinds(), ElementsAre(Kind::LogLayer, Kind::TanhLayer, Kind::OutputLayer));
}

}  // namespace
}  // namespace qavren::qir::pass
