// Layers that reach the accelerator only as the legalizer rewrites them (grouped, transposed,
// split, batched, strided pointwise and dilated convolutions, means and the quantisation layers)
// compiled for KRIX through the C interface and run on the functional model, held against the
// reference evaluator.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/Qavren.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/proprietary/krix/KrixLayers.h"
#include "tests/proprietary/krix/KrixRun.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ProgramCommand.h"
#include "tests/support/ReferenceEvaluator.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScratchDirectory.h"

namespace qavren::test {
namespace {

using qir::DataType;
using qir::Shape;
using ::testing::HasSubstr;
using ::testing::Not;

/// One operation of the C interface and the IR layer that means the same, built operand by
/// operand, then compiled, run and compared.
class LayerRun {
public:
    /// A tensor of the model that the run feeds, of seeded values.
    qir::Tensor* Input(const Shape& shape, double low = -2.0, double high = 2.0) {
        return Input(shape, testing::RandomArray(shape, mSeed++, low, high));
    }

    /// A tensor of the model that the run feeds with `values`.
    qir::Tensor* Input(const Shape& shape, const testing::Array& values) {
        qir::Tensor* const tensor = mLayers.Activation(shape.GetDataType(), {1});
        tensor->SetShape(shape);
        Add(shape, values, false);
        return tensor;
    }

    /// A constant of the model holding `values`.
    qir::Constant* Constant(const Shape& shape, const testing::Array& values) {
        Add(shape, values, true);
        return testing::ConstantFromArray(mLayers.GetContext(), shape, values);
    }

    qir::Constant* Constant(const Shape& shape, double low = -0.5, double high = 0.5) {
        return Constant(shape, testing::RandomArray(shape, mSeed++, low, high));
    }

    /// Scalars after the tensors, in order.
    void Int(int32_t value) { mScalars.push_back(value); }
    void Bool(bool value) { mScalars.push_back(Scalar::Flag(value)); }

    /// The operation is the vendor operation of this name, which follows the other operands.
    void Vendor(std::string name) { mVendor = std::move(name); }

    /// Per-channel scales that live as long as the run.
    ArrayRef<float> Scales(std::vector<float> scales) {
        mScales.push_back(std::move(scales));
        return mScales.back();
    }

    KrixLayers& Layers() { return mLayers; }

    /// Whether the support query of the C interface gives operation `code` over the operands, into
    /// `output`, to the accelerator alone; the query's log in `log`.
    bool Supported(int32_t code, const Shape& output, std::string& log) const {
        const Model model(Tensors(output), {Operation(code)}, ModelType(false));
        EXPECT_EQ(model.finished, QAVREN_SUCCESS);
        const QavrenDevice* const krix = KrixDevice();
        bool supported = false;
        const LogCapture capture;
        EXPECT_EQ(QavrenModel_getSupportedOperationsForDevices(model.Get(), &krix, 1, &supported),
                  QAVREN_SUCCESS);
        log = capture.Text();
        return supported;
    }

    /// Compiles operation `code` over the operands for the accelerator alone, runs it on device
    /// memory filled with 0xFF between guard bytes, and holds its output against `layer`'s value
    /// within a step of the output's grid (of half-precision rounding for floats).
    void Check(int32_t code, const qir::Layer& layer, const char* options, bool relaxed) {
        const testing::Array expected = testing::EvaluateLayer(layer, mValues).front();
        const Shape& outputShape = layer.GetResult(0)->GetShape();
        const Model model(Tensors(outputShape), {Operation(code)}, ModelType(relaxed));
        ASSERT_EQ(model.finished, QAVREN_SUCCESS);
        const Compilation compilation(model.Get(), {.options = options});
        ASSERT_EQ(compilation.result, QAVREN_SUCCESS) << compilation.log;
        ASSERT_THAT(compilation.log, HasSubstr("Target: KRIX_1_7e"));
        EXPECT_GE(VerifiedSteps(compilation).size(), 1u);

        const size_t outputSize = expected.GetSize() * outputShape.GetDataType().GetSize();
        size_t poisoned = 0;
        const std::vector<uint8_t> output =
            RunOnce(compilation, model.Inputs(), outputSize, &poisoned);
        ASSERT_EQ(output.size(), outputSize);
        ExpectValues(output, outputShape, expected);
        // A second run over what the first left gives the same bytes.
        EXPECT_EQ(RunOnce(compilation, model.Inputs(), outputSize), output);
    }

    /// Compiles the operation for the accelerator alone into a compilation cache, stores it as a
    /// blob and holds its output against `layer`'s value; a fresh process then restores the blob
    /// and the cache, and both give the bytes of that output.
    void CheckRestored(int32_t code, const qir::Layer& layer, const char* options, bool relaxed) {
        constexpr const char* kStoredVariable = "QAVREN_TEST_KRIX_LEGALIZED_STORED";
        const Shape& outputShape = layer.GetResult(0)->GetShape();
        const testing::Array expected = testing::EvaluateLayer(layer, mValues).front();
        const size_t outputSize = expected.GetSize() * outputShape.GetDataType().GetSize();
        const Model model(Tensors(outputShape), {Operation(code)}, ModelType(relaxed));
        ASSERT_EQ(model.finished, QAVREN_SUCCESS);
        const std::array<uint8_t, 32> token{3};
        const auto compileCached = [&](const std::string& directory) {
            const QavrenDevice* krix = KrixDevice();
            QavrenCompilation* handle = nullptr;
            QavrenCompilation_createForDevices(model.Get(), &krix, 1, &handle);
            QavrenCompilation_setCaching(handle, directory.c_str(), token.data());
            QavrenCompilation_setOptimizationString(handle, options);
            auto compilation = std::make_unique<Compilation>(handle);
            const LogCapture capture;
            compilation->result = QavrenCompilation_finish(handle);
            compilation->log = capture.Text();
            return compilation;
        };
        if (const char* stored = std::getenv(kStoredVariable)) {
            ASSERT_TRUE(InChildProcess());
            const auto read = [directory = std::string(stored)](const char* name) {
                std::ifstream file(directory + "/" + name, std::ios::binary);
                return std::string(std::istreambuf_iterator<char>(file), {});
            };
            const std::string blob = read("blob");
            const std::string bytes = read("output");
            ASSERT_EQ(bytes.size(), outputSize);
            const std::vector<uint8_t> first(bytes.begin(), bytes.end());
            QavrenModel* restoredModel = nullptr;
            QavrenCompilation* restored = nullptr;
            ASSERT_EQ(QavrenModel_restoreFromCompiledNetwork(&restoredModel, &restored, blob.data(),
                                                             blob.size()),
                      QAVREN_SUCCESS);
            {
                const Compilation fromBlob(restored);
                EXPECT_GE(VerifiedSteps(fromBlob).size(), 1u);
                size_t poisoned = 0;
                EXPECT_EQ(RunOnce(fromBlob, model.Inputs(), outputSize, &poisoned), first);
            }
            QavrenModel_free(restoredModel);
            const std::unique_ptr<Compilation> fromCache = compileCached(stored);
            ASSERT_EQ(fromCache->result, QAVREN_SUCCESS);
            EXPECT_THAT(fromCache->log, Not(HasSubstr("Cache is not available")));
            EXPECT_GE(VerifiedSteps(*fromCache).size(), 1u);
            size_t poisoned = 0;
            EXPECT_EQ(RunOnce(*fromCache, model.Inputs(), outputSize, &poisoned), first);
            return;
        }
        const ScratchDirectory directory;
        {
            const std::unique_ptr<Compilation> compiled = compileCached(directory.Path());
            ASSERT_EQ(compiled->result, QAVREN_SUCCESS) << compiled->log;
            ASSERT_THAT(compiled->log, HasSubstr("Target: KRIX_1_7e"));
            EXPECT_GE(VerifiedSteps(*compiled).size(), 1u);
            // Stored before the first run: a network that has run is no longer stored.
            directory.Write("blob", compiled->Blob());
            size_t poisoned = 0;
            const std::vector<uint8_t> output =
                RunOnce(*compiled, model.Inputs(), outputSize, &poisoned);
            ASSERT_EQ(output.size(), outputSize);
            ExpectValues(output, outputShape, expected);
            directory.Write("output", std::string(output.begin(), output.end()));
        }
        const ScopedEnv child(kStoredVariable, directory.Path());
        EXPECT_FALSE(InChildProcess());
    }

private:
    /// The operands, then the output, as tensors of a model.
    std::vector<TensorSpec> Tensors(const Shape& output) const {
        std::vector<TensorSpec> tensors = mTensors;
        tensors.push_back({.shape = output});
        return tensors;
    }

    /// Operation `code` over the operands and the scalars.
    NetworkOperation Operation(int32_t code) const {
        std::vector<uint32_t> reads(mTensors.size());
        for (uint32_t index = 0; index < reads.size(); ++index) {
            reads[index] = index;
        }
        return {.code = code,
                .inputs = reads,
                .scalars = mScalars,
                .output = static_cast<uint32_t>(mTensors.size()),
                .vendor = mVendor.empty() ? nullptr : mVendor.c_str()};
    }

    /// The tensors' own shapes stand: the type of the model says only whether floats are relaxed.
    static Type ModelType(bool relaxed) { return relaxed ? Type::Relaxed : Type::Half; }

    void Add(const Shape& shape, const testing::Array& values, bool constant) {
        mValues.push_back(values);
        mTensors.push_back({.constant = constant, .values = values.values, .shape = shape});
    }

    KrixLayers mLayers;
    uint32_t mSeed = 11;
    std::vector<TensorSpec> mTensors;
    std::vector<Scalar> mScalars;
    std::vector<testing::Array> mValues;
    std::vector<std::vector<float>> mScales;
    std::string mVendor;
};

/// A convolution of the C interface: input [N, H, W, C], filter extents, stride and dilation
/// (one for both axes), explicit padding (left, right, top, bottom) and, for a grouped one, its
/// groups.
struct ConvSpec {
    std::vector<uint32_t> input;
    uint32_t outputs;
    uint32_t kernel;
    uint32_t stride;
    uint32_t pad[4];
    uint32_t dilation = 1;
    uint32_t groups = 1;
};

enum class Conv { Plain, Depthwise, Grouped, Transposed };

struct ConvCase {
    const char* name;
    Conv op;
    Type type;
    bool perChannel;
    ConvSpec spec;
    const char* options = "--show-exec-plan";
};

Shape ActivationShape(Type type, const std::vector<uint32_t>& dims, float scale, int32_t zero) {
    return ShapeOf({dims, zero, scale}, type);
}

/// The convolution's operands added to `run`; the C code of the operation and the layer that
/// means the same.
std::pair<int32_t, const qir::Layer*> MakeConvolution(LayerRun& run, const ConvCase& c) {
    const ConvSpec& s = c.spec;
    const uint32_t channels = s.input[3];
    // A depthwise filter takes one channel of each output's; its outputs are the input's channels.
    const uint32_t filterChannels = c.op == Conv::Grouped     ? channels / s.groups
                                    : c.op == Conv::Depthwise ? 1
                                                              : channels;
    const uint32_t reach = (s.kernel - 1) * s.dilation + 1;
    const auto extent = [&](uint32_t in, uint32_t before, uint32_t after) {
        return c.op == Conv::Transposed ? (in - 1) * s.stride + s.kernel - before - after
                                        : (in + before + after - reach) / s.stride + 1;
    };
    const std::vector<uint32_t> outputDims = {s.input[0], extent(s.input[1], s.pad[2], s.pad[3]),
                                              extent(s.input[2], s.pad[0], s.pad[1]), s.outputs};
    const uint32_t terms = s.kernel * s.kernel * filterChannels;
    // Codes over the whole range of 8 bits: the output's grid spreads the sums over it.
    const float inputScale = 1.0f / 32;
    const float outputScale = std::max(0.02f, 0.02f * std::sqrt(static_cast<float>(terms)));
    const Shape inputShape = ActivationShape(c.type, s.input, inputScale, -3);
    const Shape outputShape = ActivationShape(c.type, outputDims, outputScale, 5);
    const std::vector<uint32_t> filterDims =
        c.op == Conv::Depthwise
            ? std::vector<uint32_t>{1, s.kernel, s.kernel, s.outputs}
            : std::vector<uint32_t>{s.outputs, s.kernel, s.kernel, filterChannels};

    qir::Tensor* const input = run.Input(inputShape);
    qir::Constant* filter = nullptr;
    qir::Constant* bias = nullptr;
    if (IsQuantised(c.type)) {
        std::vector<float> filterScales(s.outputs, 1.0f / 256);
        if (c.perChannel) {
            for (uint32_t k = 0; k < s.outputs; ++k) {
                filterScales[k] = (1.0f + static_cast<float>(k % 3)) / 512;
            }
        }
        std::vector<float> biasScales;
        for (const float scale : filterScales) {
            biasScales.push_back(scale * inputShape.GetQuantParams().GetScale());
        }
        const ArrayRef<float> weights = run.Scales(filterScales);
        const ArrayRef<float> sums = run.Scales(biasScales);
        const DataType filterType =
            c.perChannel ? DataType(DataType::Int8, true, false) : inputShape.GetDataType();
        const Shape filterShape = c.perChannel ? Shape(filterType, qir::Dimensions(filterDims),
                                                       qir::QuantParams(weights, {0}))
                                               : Shape(filterType, qir::Dimensions(filterDims),
                                                       weights[0], c.type == Type::UInt8 ? 128 : 0);
        filter = run.Constant(filterShape, -127 * weights[0], 127 * weights[0]);
        const DataType biasType(DataType::Int32, true, false);
        const Shape biasShape = c.perChannel
                                    ? Shape(biasType, {s.outputs}, qir::QuantParams(sums, {0}))
                                    : Shape(biasType, {s.outputs}, sums[0], 0);
        std::vector<double> biasValues;
        for (uint32_t k = 0; k < s.outputs; ++k) {
            biasValues.push_back(sums[c.perChannel ? k : 0] *
                                 (static_cast<int32_t>(k * 37 % 601) - 300));
        }
        bias = run.Constant(biasShape, testing::MakeArray(biasShape, biasValues));
    } else {
        filter = run.Constant(ActivationShape(c.type, filterDims, 1.0f, 0));
        bias = run.Constant(ActivationShape(c.type, {s.outputs}, 1.0f, 0));
    }
    for (const uint32_t pad : s.pad) {
        run.Int(static_cast<int32_t>(pad));
    }
    run.Int(static_cast<int32_t>(s.stride));
    run.Int(static_cast<int32_t>(s.stride));
    if (c.op == Conv::Grouped) {
        run.Int(static_cast<int32_t>(s.groups));
    }
    if (c.op == Conv::Depthwise) {
        run.Int(static_cast<int32_t>(s.outputs / channels));
    }
    run.Int(QAVREN_FUSED_NONE);
    if (c.op != Conv::Plain || s.dilation != 1) {
        run.Bool(false);
    }
    if (s.dilation != 1) {
        run.Int(static_cast<int32_t>(s.dilation));
        run.Int(static_cast<int32_t>(s.dilation));
    }
    const NNSize stride{s.stride, s.stride};
    const NNPadding padding{s.pad[2], s.pad[1], s.pad[3], s.pad[0]};
    const NNSize dilation{s.dilation, s.dilation};
    KrixLayers& layers = run.Layers();
    qir::Layer* layer = nullptr;
    int32_t code = QAVREN_CONV_2D;
    if (c.op == Conv::Plain) {
        layer = layers.Make<qir::Conv2DLayer>(outputShape, input, filter, bias, stride, padding,
                                              dilation);
    } else if (c.op == Conv::Depthwise) {
        code = QAVREN_DEPTHWISE_CONV_2D;
        layer = layers.Make<qir::DepthwiseConv2DLayer>(outputShape, input, filter, bias, stride,
                                                       padding, dilation);
    } else if (c.op == Conv::Grouped) {
        code = QAVREN_GROUPED_CONV_2D;
        layer = layers.Make<qir::GroupConv2DLayer>(outputShape, input, filter, bias, stride,
                                                   padding, dilation);
    } else {
        code = QAVREN_TRANSPOSE_CONV_2D;
        layer = layers.Make<qir::TransposeConv2DLayer>(outputShape, input, filter, bias, stride,
                                                       padding, dilation);
    }
    return {code, layer};
}

constexpr const char* kSoftwareDilation = "--show-exec-plan --use-sw-dilated-conv";
constexpr const char* kSoftwareDeconvolution = "--show-exec-plan --use-sw-deconv";

// clang-format off
const ConvCase kConvolutions[] = {
    // name                          op               type          per-ch  input           K   k  s  pad (l r t b)  dil groups
    {"Grouped2UInt8",                Conv::Grouped,    Type::UInt8,   false, {{1, 6, 6, 8},   8,  3, 1, {1, 1, 1, 1}, 1, 2}},
    {"Grouped2Int8PerChannel",       Conv::Grouped,    Type::Int8,    true,  {{1, 6, 6, 8},   8,  3, 1, {1, 1, 1, 1}, 1, 2}},
    {"Grouped2Int16",                Conv::Grouped,    Type::Int16,   false, {{1, 6, 6, 8},   8,  3, 1, {1, 1, 1, 1}, 1, 2}},
    {"Grouped2Half",                 Conv::Grouped,    Type::Half,    false, {{1, 6, 6, 8},   8,  3, 1, {1, 1, 1, 1}, 1, 2}},
    {"Grouped2Relaxed",              Conv::Grouped,    Type::Relaxed, false, {{1, 6, 6, 8},   8,  3, 1, {1, 1, 1, 1}, 1, 2}},
    {"Grouped4UInt8PerChannel",      Conv::Grouped,    Type::UInt8,   true,  {{1, 5, 5, 16},  16, 3, 2, {0, 1, 0, 1}, 1, 4}},
    {"Grouped4Int8",                 Conv::Grouped,    Type::Int8,    false, {{1, 5, 5, 16},  16, 3, 2, {0, 1, 0, 1}, 1, 4}},
    {"Grouped4Half",                 Conv::Grouped,    Type::Half,    false, {{1, 5, 5, 16},  16, 3, 2, {0, 1, 0, 1}, 1, 4}},
    {"TransposedStride2UInt8",       Conv::Transposed, Type::UInt8,   false, {{1, 4, 4, 8},   4,  3, 2, {1, 0, 1, 0}}},
    {"TransposedStride2Int8PerChannel", Conv::Transposed, Type::Int8, true,  {{1, 4, 4, 8},   4,  3, 2, {1, 0, 1, 0}}},
    {"TransposedStride2Half",        Conv::Transposed, Type::Half,    false, {{1, 4, 4, 8},   4,  3, 2, {1, 0, 1, 0}}},
    {"TransposedStride2Relaxed",     Conv::Transposed, Type::Relaxed, false, {{1, 4, 4, 8},   4,  3, 2, {1, 0, 1, 0}}},
    {"TransposedStride2Int16",       Conv::Transposed, Type::Int16,   false, {{1, 4, 4, 8},   4,  3, 2, {1, 0, 1, 0}}},
    {"TransposedStride2Direct",      Conv::Transposed, Type::UInt8,   false, {{1, 4, 4, 8},   4,  3, 2, {1, 0, 1, 0}}, kSoftwareDeconvolution},
    {"TransposedStride3UInt8",       Conv::Transposed, Type::UInt8,   false, {{1, 4, 4, 4},   8,  4, 3, {1, 1, 1, 1}}},
    {"TransposedStride3UInt8PerChannel", Conv::Transposed, Type::UInt8, true, {{1, 4, 4, 4},   8,  4, 3, {1, 1, 1, 1}}},
    {"TransposedStride3Half",        Conv::Transposed, Type::Half,    false, {{1, 4, 4, 4},   8,  4, 3, {1, 1, 1, 1}}},
    {"TransposedStride4Int8",        Conv::Transposed, Type::Int8,    false, {{1, 3, 3, 4},   4,  4, 4, {1, 1, 1, 1}}},
    {"TransposedStride4Direct",      Conv::Transposed, Type::Half,    false, {{1, 3, 3, 4},   4,  4, 4, {1, 1, 1, 1}}, kSoftwareDeconvolution},
    // More input channels than a tile holds: partial sums over chunks of them (16-bit types
    // take at most 4095).
    {"SplitInputChannelsUInt8",      Conv::Plain,      Type::UInt8,   false, {{1, 3, 3, 4096}, 16, 3, 1, {1, 1, 1, 1}}},
    // Each of many chunks' sums rounded: on a grid as much finer.
    {"SplitInputChannelsManyInt8",   Conv::Plain,      Type::Int8,    false, {{1, 8, 8, 6000}, 16, 3, 1, {1, 1, 1, 1}}},
    {"SplitInputChannelsHalf",       Conv::Plain,      Type::Half,    false, {{1, 3, 3, 4000}, 16, 3, 1, {1, 1, 1, 1}}},
    {"BatchOf2UInt8",                Conv::Plain,      Type::UInt8,   false, {{2, 6, 6, 8},   12, 3, 1, {1, 1, 1, 1}}},
    {"BatchOf2Half",                 Conv::Plain,      Type::Half,    false, {{2, 6, 6, 8},   12, 3, 1, {1, 1, 1, 1}}},
    {"StridedPointwiseUInt8",        Conv::Plain,      Type::UInt8,   false, {{1, 8, 8, 16},  16, 1, 2, {0, 0, 0, 0}}},
    {"StridedPointwiseInt8PerChannel", Conv::Plain,    Type::Int8,    true,  {{1, 8, 8, 16},  16, 1, 2, {0, 0, 0, 0}}},
    {"DilatedInSoftwareUInt8",       Conv::Plain,      Type::UInt8,   false, {{1, 10, 10, 8}, 8,  3, 1, {0, 0, 0, 0}, 2}, kSoftwareDilation},
    {"DilatedInSoftwareHalf",        Conv::Plain,      Type::Half,    false, {{1, 10, 10, 8}, 8,  3, 1, {1, 1, 1, 1}, 2}, kSoftwareDilation},
    // Rates that are no power of two, which the hardware cannot dilate by.
    {"DilatedBy3InSoftwareUInt8",    Conv::Plain,      Type::UInt8,   false, {{1, 16, 16, 8}, 8,  3, 1, {1, 1, 1, 1}, 3}, kSoftwareDilation},
    {"DilatedBy5InSoftwareHalf",     Conv::Plain,      Type::Half,    false, {{1, 16, 16, 8}, 8,  3, 1, {1, 1, 1, 1}, 5}, kSoftwareDilation},
    {"DilatedBy6InSoftwareInt8PerChannel", Conv::Plain, Type::Int8,   true,  {{1, 16, 16, 8}, 8,  3, 1, {1, 1, 1, 1}, 6}, kSoftwareDilation},
    {"DepthwiseDilatedBy3InSoftwareUInt8", Conv::Depthwise, Type::UInt8, false, {{1, 16, 16, 4}, 4, 3, 1, {1, 1, 1, 1}, 3}, kSoftwareDilation},
    {"DepthwiseDilatedBy5InSoftwareInt8",  Conv::Depthwise, Type::Int8,  false, {{1, 16, 16, 4}, 4, 3, 1, {1, 1, 1, 1}, 5}, kSoftwareDilation},
    {"DepthwiseDilatedBy6InSoftwareHalf",  Conv::Depthwise, Type::Half,  false, {{1, 16, 16, 4}, 4, 3, 1, {1, 1, 1, 1}, 6}, kSoftwareDilation},
};
// clang-format on

class KRIXLegalizedConvolution : public ::testing::TestWithParam<ConvCase> {};

TEST_P(KRIXLegalizedConvolution, RunsOnTheAcceleratorWithTheReferenceValues) {
    const ConvCase& c = GetParam();
    LayerRun run;
    const auto [code, layer] = MakeConvolution(run, c);
    run.Check(code, *layer, c.options, c.type == Type::Relaxed);
}

INSTANTIATE_TEST_SUITE_P(Layers, KRIXLegalizedConvolution, ::testing::ValuesIn(kConvolutions),
                         [](const auto& info) { return std::string(info.param.name); });

const ConvCase& ConvolutionNamed(std::string_view name) {
    return *std::ranges::find(kConvolutions, name,
                              [](const ConvCase& c) { return std::string_view(c.name); });
}

class KRIXLegalizedConvolutionStored : public ::testing::TestWithParam<const char*> {};

TEST_P(KRIXLegalizedConvolutionStored, ABlobAndACacheRestoreInAFreshProcessToTheSameBytes) {
    const ConvCase& c = ConvolutionNamed(GetParam());
    LayerRun run;
    const auto [code, layer] = MakeConvolution(run, c);
    run.CheckRestored(code, *layer, c.options, c.type == Type::Relaxed);
}

INSTANTIATE_TEST_SUITE_P(Layers, KRIXLegalizedConvolutionStored,
                         ::testing::Values("Grouped4UInt8PerChannel", "Grouped2Half",
                                           "TransposedStride2Int8PerChannel",
                                           "TransposedStride3Half", "TransposedStride2Direct"),
                         [](const auto& info) { return std::string(info.param); });

// The hardware dilates by a power of two alone, stored as its shift: a rate of 3, 5 or 6 is
// refused unless the convolution is taken apart into plain ones in software.
TEST(KRIXLegalizedConvolutionDilation, ByARateThatIsNoPowerOfTwoIsRefusedWithoutSoftwareDilation) {
    for (const char* name :
         {"DilatedBy3InSoftwareUInt8", "DilatedBy5InSoftwareHalf",
          "DilatedBy6InSoftwareInt8PerChannel", "DepthwiseDilatedBy3InSoftwareUInt8",
          "DepthwiseDilatedBy5InSoftwareInt8", "DepthwiseDilatedBy6InSoftwareHalf"}) {
        SCOPED_TRACE(name);
        const ConvCase& c = ConvolutionNamed(name);
        LayerRun run;
        const auto [code, layer] = MakeConvolution(run, c);
        std::string log;
        EXPECT_FALSE(run.Supported(code, layer->GetResult(0)->GetShape(), log));
        const std::string rate = std::to_string(c.spec.dilation);
        EXPECT_THAT(log, HasSubstr("KRIX: dilation rate width (" + rate + ")"));
        EXPECT_THAT(log, HasSubstr("KRIX: dilation rate height (" + rate + ")"));
    }
}

/// Values of `shape` from `low` on, in `count` steps of `step`, in turn.
testing::Array Steps(const Shape& shape, double low, double step, uint32_t count) {
    std::vector<double> values(shape.GetDimensions().GetSize());
    for (size_t index = 0; index < values.size(); ++index) {
        values[index] = low + step * static_cast<double>(index * 7 % count);
    }
    return testing::MakeArray(shape, values);
}

// A 16 x 16 filter over 4096 channels is summed over chunks of them. Of positive inputs and
// weights, every sum lies near the top of an output whose zero point is its lowest code, which the
// grid of the partial sums must still hold.
TEST(KRIXLegalizedConvolutionRange, SumsOfManyChunksReachTheTopOfTheOutputsRange) {
    const uint32_t channels = 4096;
    const uint32_t kernel = 16;
    for (const Type type : kQuantised) {
        SCOPED_TRACE(TypeName(type));
        LayerRun run;
        const float inputScale = 1.0f / 32;
        const float filterScale = 1.0f / 256;
        const Shape inputShape =
            ActivationShape(type, {1, kernel, kernel, channels}, inputScale, -3);
        qir::Tensor* const input = run.Input(inputShape, Steps(inputShape, 1.5, inputScale, 17));
        const Shape filterShape =
            ActivationShape(type, {16, kernel, kernel, channels}, filterScale, 0);
        qir::Constant* const filter =
            run.Constant(filterShape, Steps(filterShape, 0.25, filterScale, 51));
        const Shape biasShape(DataType(DataType::Int32, true, false), {16},
                              inputScale * filterScale, 0);
        qir::Constant* const bias = run.Constant(biasShape, Steps(biasShape, 0.0, 0.0, 1));
        for (const int32_t scalar : {0, 0, 0, 0, 1, 1, int32_t{QAVREN_FUSED_NONE}}) {
            run.Int(scalar);
        }
        // 2^20 products of 0.61 on average: some 213 steps above the zero point.
        const Shape outputShape = ActivationShape(type, {1, 1, 1, 16}, 3000.0f, -128);
        const qir::Layer* const layer = run.Layers().Make<qir::Conv2DLayer>(
            outputShape, input, filter, bias, NNSize{1, 1}, NNPadding{}, NNSize{1, 1});
        run.Check(QAVREN_CONV_2D, *layer, "--show-exec-plan", false);
    }
}

// A 16 x 16 filter over 4096 channels with every input 1/32 and every weight 1/256: each 48
// channels of the window sum to 1.5, 0.2 of the output's step of 7.5, and the whole to 128, 17
// steps. Summed over chunks of 48 channels on a grid of half a step, every chunk would round to
// 0; the chunks' grid must be as fine as their number asks, however the layer is cut.
TEST(KRIXLegalizedConvolutionRange, PartialSumsThatRoundAlikeStayWithinAStep) {
    const uint32_t channels = 4096;
    const uint32_t kernel = 16;
    for (const Type type : {Type::UInt8, Type::Int8}) {
        SCOPED_TRACE(TypeName(type));
        LayerRun run;
        const float inputScale = 1.0f / 32;
        const float filterScale = 1.0f / 256;
        const Shape inputShape =
            ActivationShape(type, {1, kernel, kernel, channels}, inputScale, 0);
        qir::Tensor* const input = run.Input(inputShape, Steps(inputShape, inputScale, 0.0, 1));
        const Shape filterShape =
            ActivationShape(type, {16, kernel, kernel, channels}, filterScale, 0);
        qir::Constant* const filter =
            run.Constant(filterShape, Steps(filterShape, filterScale, 0.0, 1));
        const Shape biasShape(DataType(DataType::Int32, true, false), {16},
                              inputScale * filterScale, 0);
        qir::Constant* const bias = run.Constant(biasShape, Steps(biasShape, 0.0, 0.0, 1));
        for (const int32_t scalar : {0, 0, 0, 0, 1, 1, int32_t{QAVREN_FUSED_NONE}}) {
            run.Int(scalar);
        }
        const Shape outputShape = ActivationShape(type, {1, 1, 1, 16}, 7.5f, 0);
        const qir::Layer* const layer = run.Layers().Make<qir::Conv2DLayer>(
            outputShape, input, filter, bias, NNSize{1, 1}, NNPadding{}, NNSize{1, 1});
        run.Check(QAVREN_CONV_2D, *layer, "--show-exec-plan", false);
    }
}

struct ChunkCase {
    uint32_t channels;
    bool runTimeFilter;
    bool supported;
};

// Each partial sum of an 8-bit output is rounded on a grid at most 64 times finer than its steps:
// more than 128 chunks of input channels may together miss by more than a step, and such a
// convolution is refused as one that does not fit. Over a 16 x 16 plane a 16 x 16 filter of 8194
// channels, the most of an 8-bit input, fits a tile 32 channels at a time; a run-time one 24.
const ChunkCase kChunkCases[] = {
    // channels run-time supported
    {8194, false, false},  // 257 chunks
    {3072, true, true},    // 128
    {3104, true, false},   // 130
};

class KRIXLegalizedConvolutionChunks : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(KRIXLegalizedConvolutionChunks, OfAnEightBitOutputAreAtMost128) {
    const ChunkCase& c = GetParam();
    const uint32_t kernel = 16;
    LayerRun run;
    const float inputScale = 1.0f / 32;
    const float filterScale = 1.0f / 256;
    qir::Tensor* const input =
        run.Input(ActivationShape(Type::UInt8, {1, kernel, kernel, c.channels}, inputScale, -3));
    const Shape filterShape =
        ActivationShape(Type::UInt8, {16, kernel, kernel, c.channels}, filterScale, 0);
    qir::Tensor* const filter =
        c.runTimeFilter ? run.Input(filterShape, -0.5, 0.5) : run.Constant(filterShape, -0.5, 0.5);
    const Shape biasShape(DataType(DataType::Int32, true, false), {16}, inputScale * filterScale,
                          0);
    qir::Constant* const bias = run.Constant(biasShape, -1.0, 1.0);
    for (const int32_t scalar : {0, 0, 0, 0, 1, 1, int32_t{QAVREN_FUSED_NONE}}) {
        run.Int(scalar);
    }
    const uint32_t terms = kernel * kernel * c.channels;
    const float outputScale = 0.02f * std::sqrt(static_cast<float>(terms));
    const Shape outputShape = ActivationShape(Type::UInt8, {1, 1, 1, 16}, outputScale, 0);
    const qir::Layer* const layer = run.Layers().Make<qir::Conv2DLayer>(
        outputShape, input, filter, bias, NNSize{1, 1}, NNPadding{}, NNSize{1, 1});
    std::string log;
    EXPECT_EQ(run.Supported(QAVREN_CONV_2D, outputShape, log), c.supported);
    if (!c.supported) {
        EXPECT_THAT(log, HasSubstr("KRIX: cannot fit on internal buffers"));
        return;
    }
    run.Check(QAVREN_CONV_2D, *layer, "--show-exec-plan", false);
}

INSTANTIATE_TEST_SUITE_P(Chunks, KRIXLegalizedConvolutionChunks, ::testing::ValuesIn(kChunkCases),
                         [](const auto& info) {
                             return std::to_string(info.param.channels) +
                                    (info.param.runTimeFilter ? "RunTimeFilter" : "");
                         });

/// A mean over `axes` of an input of `input`.
void RunMean(Type type, const std::vector<uint32_t>& input, const std::vector<int32_t>& axes,
             bool keepDims, const std::vector<uint32_t>& output) {
    LayerRun run;
    qir::Tensor* const tensor = run.Input(ActivationShape(type, input, 0.125f, 4));
    const Shape axesShape(DataType(DataType::Int32), {static_cast<uint32_t>(axes.size())});
    qir::Constant* const axesConstant = run.Constant(
        axesShape, testing::MakeArray(axesShape, std::vector<double>(axes.begin(), axes.end())));
    run.Int(keepDims ? 1 : 0);
    const qir::Layer* const mean = run.Layers().Make<qir::MeanLayer>(
        ActivationShape(type, output, 0.25f, -2), tensor, axesConstant, keepDims);
    run.Check(QAVREN_MEAN, *mean, "--show-exec-plan", type == Type::Relaxed);
}

class KRIXLegalizedMean : public ::testing::TestWithParam<Type> {};

// The pool of each image's plane keeps the images apart.
TEST_P(KRIXLegalizedMean, OverThePlaneOfTwoImagesWithoutKeptExtents) {
    RunMean(GetParam(), {2, 5, 6, 16}, {1, 2}, false, {2, 16});
}

TEST_P(KRIXLegalizedMean, OverTheChannelsCountedFromTheEnd) {
    RunMean(GetParam(), {1, 4, 5, 24}, {-1}, true, {1, 4, 5, 1});
}

TEST_P(KRIXLegalizedMean, OverTheChannelsOfALowerRank) {
    RunMean(GetParam(), {6, 40}, {1}, false, {6});
}

INSTANTIATE_TEST_SUITE_P(Types, KRIXLegalizedMean,
                         ::testing::Values(Type::UInt8, Type::Int8, Type::Int16, Type::Half));

class KRIXLegalizedFloatMean : public ::testing::TestWithParam<Type> {};

// 5 x 5 local pools to 20 x 20, then the plane at once.
TEST_P(KRIXLegalizedFloatMean, OfAPlaneOf100By100) {
    RunMean(GetParam(), {1, 100, 100, 8}, {1, 2}, true, {1, 1, 1, 8});
}

// Local pools of 7 wide by 8 high to 10 x 12, then the plane at once: windows and extents keep
// their axes.
TEST_P(KRIXLegalizedFloatMean, OfATallPlane) {
    RunMean(GetParam(), {1, 96, 70, 8}, {1, 2}, true, {1, 1, 1, 8});
}

// 67 has no window to shrink it by: one pool of the whole plane.
TEST_P(KRIXLegalizedFloatMean, OfAPlaneOfAPrimeWidthAbove64) {
    RunMean(GetParam(), {1, 6, 67, 8}, {2, 1}, true, {1, 1, 1, 8});
}

INSTANTIATE_TEST_SUITE_P(Types, KRIXLegalizedFloatMean,
                         ::testing::Values(Type::Half, Type::Relaxed));

// Averaging inputs clipped to the output's narrower range would give a clipped average: the pool
// averages in its input's quantisation, a requantisation follows. (Into a finer step as well, no
// order stays within a step, and the verifier refuses it.)
TEST(KRIXLegalizedAveragePool, IntoANarrowerRange) {
    for (const auto& [scale, zeroPoint] : {std::pair{0.125f, 60}, std::pair{0.25f, 100}}) {
        LayerRun run;
        qir::Tensor* const input =
            run.Input(ActivationShape(Type::UInt8, {1, 5, 6, 16}, 0.125f, 4));
        // Explicit padding (left, right, top, bottom), stride and window, no activation.
        for (const int32_t scalar : {0, 0, 0, 0, 1, 1, 6, 5, 0}) {
            run.Int(scalar);
        }
        const qir::Layer* const pool = run.Layers().Make<qir::AvgPool2DLayer>(
            ActivationShape(Type::UInt8, {1, 1, 1, 16}, scale, zeroPoint), input, NNSize{6, 5},
            NNSize{1, 1}, NNPadding{});
        run.Check(QAVREN_AVERAGE_POOL_2D, *pool, "--show-exec-plan", false);
    }
}

/// A 3-D pool of a vendor operation: input [N, D, H, W, C], window and stride (depth, height,
/// width), no padding, and the output's scale; the output's zero point differs from the input's.
template <typename Pool>
void RunPool3D(const char* name, Type type, const std::vector<uint32_t>& input, NNSize3D window,
               NNSize3D stride, float outputScale) {
    LayerRun run;
    qir::Tensor* const tensor = run.Input(ActivationShape(type, input, 0.125f, 2));
    // The padding scheme (valid), strides and window from width to depth, no activation.
    for (const uint32_t scalar : {2u, stride.width, stride.height, stride.depth, window.width,
                                  window.height, window.depth, 0u}) {
        run.Int(static_cast<int32_t>(scalar));
    }
    run.Vendor(name);
    const auto out = [](uint32_t extent, uint32_t size, uint32_t step) {
        return (extent - size) / step + 1;
    };
    const std::vector<uint32_t> output = {input[0], out(input[1], window.depth, stride.depth),
                                          out(input[2], window.height, stride.height),
                                          out(input[3], window.width, stride.width), input[4]};
    const qir::Layer* const pool = run.Layers().Make<Pool>(
        ActivationShape(type, output, outputScale, -6), tensor, window, stride, NNPadding3D{});
    run.Check(0, *pool, "--show-exec-plan", type == Type::Relaxed);
}

class KRIXLegalizedPool3D : public ::testing::TestWithParam<Type> {};

TEST_P(KRIXLegalizedPool3D, MaximumAsTwoPlanePools) {
    RunPool3D<qir::MaxPool3DLayer>("TVXEXT_MAX_POOL_3D", GetParam(), {1, 4, 6, 6, 16}, {2, 2, 2},
                                   {2, 2, 2}, 0.125f);
}

TEST_P(KRIXLegalizedPool3D, AverageAsTwoPlanePools) {
    RunPool3D<qir::AvgPool3DLayer>("TVXEXT_AVERAGE_POOL_3D", GetParam(), {1, 5, 6, 4, 8}, {3, 2, 2},
                                   {1, 2, 1}, 0.125f);
}

INSTANTIATE_TEST_SUITE_P(Types, KRIXLegalizedPool3D,
                         ::testing::Values(Type::UInt8, Type::Int8, Type::Int16, Type::Half));

/// A quantisation operation of the C interface from `input` to `output`.
void RunQuantisation(int32_t code, const Shape& input, const Shape& output, bool relaxed) {
    LayerRun run;
    qir::Tensor* const tensor = run.Input(input, -4.0, 4.0);
    const qir::Layer* layer = nullptr;
    if (code == QAVREN_DEQUANTIZE) {
        layer = run.Layers().Make<qir::DequantizeLayer>(output, tensor);
    } else if (input.GetDataType().IsQuantized()) {
        layer = run.Layers().Make<qir::RequantizeLayer>(output, tensor);
    } else {
        layer = run.Layers().Make<qir::QuantizeLayer>(output, tensor);
    }
    run.Check(code, *layer, "--show-exec-plan", relaxed);
}

const qir::Dimensions kPlane = {1, 4, 5, 16};

TEST(KRIXLegalizedQuantisation, DequantisesInt16AtAScaleOf2ToTheMinus15) {
    const Shape input(DataType(DataType::Int16, true, false), kPlane, std::ldexp(1.0f, -15), 0);
    RunQuantisation(QAVREN_DEQUANTIZE, input, Shape(DataType(DataType::Float16), kPlane), false);
    RunQuantisation(QAVREN_DEQUANTIZE, input, Shape(DataType(DataType::Float32), kPlane), true);
}

TEST(KRIXLegalizedQuantisation, DequantisesEightBits) {
    for (const Type type : {Type::UInt8, Type::Int8}) {
        RunQuantisation(QAVREN_DEQUANTIZE,
                        ActivationShape(type, {kPlane.begin(), kPlane.end()}, 0.125f, 3),
                        Shape(DataType(DataType::Float16), kPlane), false);
    }
}

TEST(KRIXLegalizedQuantisation, QuantisesHalves) {
    for (const Type type : {Type::UInt8, Type::Int8, Type::Int16}) {
        RunQuantisation(QAVREN_QUANTIZE, Shape(DataType(DataType::Float16), kPlane),
                        ActivationShape(type, {kPlane.begin(), kPlane.end()}, 0.03125f, -7), false);
    }
}

TEST(KRIXLegalizedQuantisation, RequantisesWithinOneType) {
    for (const Type type : {Type::UInt8, Type::Int8}) {
        RunQuantisation(QAVREN_QUANTIZE,
                        ActivationShape(type, {kPlane.begin(), kPlane.end()}, 0.05f, 0),
                        ActivationShape(type, {kPlane.begin(), kPlane.end()}, 0.08f, -28), false);
    }
}

// Longer than one convolution over an identity filter of the row takes: the conversion runs over
// slices of the row, each through its own block of the identity, concatenated.
TEST(KRIXLegalizedQuantisation, QuantisesHalfRowsLongerThanOneConvolutionTakes) {
    for (const Type type : {Type::UInt8, Type::Int8}) {
        RunQuantisation(QAVREN_QUANTIZE, Shape(DataType(DataType::Float16), {1, 2100}),
                        ActivationShape(type, {1, 2100}, 0.03125f, -7), false);
    }
}

}  // namespace
}  // namespace qavren::test
