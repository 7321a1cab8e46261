#include "qavren/qir/tflite/TFLiteModelBuilder.h"

#include <cmath>
#include <fstream>

#include <flatbuffers/flexbuffers.h>

namespace qavren::qir {
namespace {

constexpr size_t kInitialSize = 1024;
constexpr uint32_t kSchemaVersion = 3;
constexpr int32_t kOperatorVersion = 1;
/// Readers expect buffer data aligned for any element type.
constexpr size_t kBufferAlignment = 16;
constexpr float kMaxLevel = 255;

}  // namespace

TFLiteModelBuilder::TFLiteModelBuilder() : mBuilder(kInitialSize) {}

int32_t TFLiteModelBuilder::AddTensor(Indices shape, const void* data, uint32_t size,
                                      const char* name, tflite::TensorType type,
                                      ArrayRef<float> scales, ArrayRef<int64_t> zeroPoints,
                                      int32_t quantizedDimension) {
    if (mBuffers.empty()) {
        mBuilder.ForceVectorAlignment(0, 1, kBufferAlignment);
        mBuffers.push_back(tflite::CreateBuffer(mBuilder, mBuilder.CreateVector<uint8_t>({})));
    }
    // A tensor without bytes gets a buffer without a data vector: readers take a data vector,
    // even an empty one, as the tensor's constant contents and refuse it for its size.
    flatbuffers::Offset<flatbuffers::Vector<uint8_t>> bytes;
    if (size != 0) {
        mBuilder.ForceVectorAlignment(size, 1, kBufferAlignment);
        bytes = mBuilder.CreateVector(static_cast<const uint8_t*>(data), size);
    }
    mBuffers.push_back(tflite::CreateBuffer(mBuilder, bytes));
    const auto buffer = static_cast<uint32_t>(mBuffers.size() - 1);

    std::vector<float> mins(scales.size());
    std::vector<float> maxes(scales.size());
    for (size_t index = 0; index < scales.size(); ++index) {
        mins[index] = -(scales[index] * static_cast<float>(zeroPoints[index]));
        maxes[index] = scales[index] * kMaxLevel + mins[index];
    }
    const auto min = mBuilder.CreateVector(mins);
    const auto max = mBuilder.CreateVector(maxes);
    const auto scale = mBuilder.CreateVector(scales.data(), scales.size());
    const auto zeroPoint = mBuilder.CreateVector(zeroPoints.data(), scales.size());
    const auto quantization = tflite::CreateQuantizationParameters(
        mBuilder, min, max, scale, zeroPoint, tflite::QuantizationDetails_NONE, 0,
        quantizedDimension);

    const auto dims = mBuilder.CreateVector(shape.data(), shape.size());
    const auto tensorName = mBuilder.CreateString(name);
    mTensors.push_back(tflite::CreateTensor(mBuilder, dims, type, buffer, tensorName, quantization,
                                            /*is_variable=*/false));
    return static_cast<int32_t>(mTensors.size() - 1);
}

uint32_t TFLiteModelBuilder::AddOperatorCode(tflite::BuiltinOperator builtinCode,
                                             flatbuffers::Offset<flatbuffers::String> customCode) {
    // The builtin code is left at its default: codes below 127 travel in the older field.
    mOperatorCodes.push_back(tflite::CreateOperatorCode(mBuilder, static_cast<int8_t>(builtinCode),
                                                        customCode, kOperatorVersion));
    return static_cast<uint32_t>(mOperatorCodes.size() - 1);
}

flatbuffers::Offset<flatbuffers::Vector<int32_t>> TFLiteModelBuilder::CreateIndices(
    Indices indices) {
    return indices.empty() ? 0 : CreateList(indices);
}

flatbuffers::Offset<flatbuffers::Vector<int32_t>> TFLiteModelBuilder::CreateList(
    ArrayRef<int32_t> values) {
    return mBuilder.CreateVector(values.data(), values.size());
}

int32_t TFLiteModelBuilder::AddCustomOperator(Indices inputs, Indices outputs,
                                              const char* customCode, ArrayRef<uint8_t> options) {
    const uint32_t opcodeIndex =
        AddOperatorCode(tflite::BuiltinOperator_CUSTOM, mBuilder.CreateString(customCode));
    const auto inputList = CreateIndices(inputs);
    const auto outputList = CreateIndices(outputs);
    const auto customOptions = mBuilder.CreateVector(options.data(), options.size());
    mOperators.push_back(tflite::CreateOperator(mBuilder, opcodeIndex, inputList, outputList,
                                                tflite::BuiltinOptions_NONE, 0, customOptions,
                                                tflite::CustomOptionsFormat_FLEXBUFFERS));
    return static_cast<int32_t>(opcodeIndex);
}

template <typename AddEntries>
int32_t TFLiteModelBuilder::AddFlexBuffersOperator(Indices inputs, Indices outputs,
                                                   const char* customCode, AddEntries addEntries) {
    flexbuffers::Builder options;
    const size_t map = options.StartMap();
    addEntries(options);
    options.EndMap(map);
    options.Finish();
    return AddCustomOperator(inputs, outputs, customCode, options.GetBuffer());
}

int32_t TFLiteModelBuilder::AddTvxExtCastOperator(Indices inputs, Indices outputs,
                                                  const char* customCode) {
    return AddFlexBuffersOperator(inputs, outputs, customCode, [](flexbuffers::Builder&) {});
}

int32_t TFLiteModelBuilder::AddTvxEluOperator(Indices inputs, Indices outputs,
                                              const char* customCode) {
    return AddFlexBuffersOperator(inputs, outputs, customCode, [](flexbuffers::Builder&) {});
}

int32_t TFLiteModelBuilder::AddTvxLayerNormalizationOperator(Indices inputs, Indices outputs,
                                                             const char* customCode) {
    return AddFlexBuffersOperator(inputs, outputs, customCode, [](flexbuffers::Builder&) {});
}

int32_t TFLiteModelBuilder::AddRequantizeOperator(Indices inputs, Indices outputs,
                                                  const char* customCode) {
    return AddFlexBuffersOperator(inputs, outputs, customCode, [](flexbuffers::Builder&) {});
}

int32_t TFLiteModelBuilder::AddTvxDepthToSpaceOperator(Indices inputs, Indices outputs,
                                                       const char* customCode, int32_t blockSize) {
    return AddFlexBuffersOperator(inputs, outputs, customCode,
                                  [blockSize](flexbuffers::Builder& options) {
                                      options.Int("block_size", int64_t{blockSize});
                                  });
}

template <typename MakeOptions>
int32_t TFLiteModelBuilder::AddBuiltinOperator(tflite::BuiltinOperator code, Indices inputs,
                                               Indices outputs, tflite::BuiltinOptions optionsType,
                                               MakeOptions makeOptions) {
    const uint32_t opcodeIndex = AddOperatorCode(code);
    const auto inputList = CreateIndices(inputs);
    const auto outputList = CreateIndices(outputs);
    const flatbuffers::Offset<void> options = makeOptions();
    mOperators.push_back(
        tflite::CreateOperator(mBuilder, opcodeIndex, inputList, outputList, optionsType, options));
    return static_cast<int32_t>(opcodeIndex);
}

#define QAVREN_UNPARENTHESIZE(...) __VA_ARGS__
#define QAVREN_TFLITE_OPERATOR(Adder, Operator)                                        \
    int32_t TFLiteModelBuilder::Adder(Indices inputs, Indices outputs) {               \
        return AddBuiltinOperator(tflite::BuiltinOperator_##Operator, inputs, outputs, \
                                  tflite::BuiltinOptions_NONE,                         \
                                  [] { return flatbuffers::Offset<void>(); });         \
    }
#define QAVREN_TFLITE_EMPTY_OPTIONS(Adder, Operator, Options)                                    \
    int32_t TFLiteModelBuilder::Adder(Indices inputs, Indices outputs) {                         \
        return AddBuiltinOperator(tflite::BuiltinOperator_##Operator, inputs, outputs,           \
                                  tflite::BuiltinOptions_##Options,                              \
                                  [this] { return tflite::Create##Options(mBuilder).Union(); }); \
    }
#define QAVREN_TFLITE_OPTIONS(Adder, Operator, Options, Parameters, Fields)                        \
    int32_t TFLiteModelBuilder::Adder(Indices inputs, Indices outputs,                             \
                                      QAVREN_UNPARENTHESIZE Parameters) {                          \
        return AddBuiltinOperator(                                                                 \
            tflite::BuiltinOperator_##Operator, inputs, outputs, tflite::BuiltinOptions_##Options, \
            [&] {                                                                                  \
                return tflite::Create##Options(mBuilder, QAVREN_UNPARENTHESIZE Fields).Union();    \
            });                                                                                    \
    }
#include "qavren/qir/tflite/BuiltinOperators.def"
#undef QAVREN_UNPARENTHESIZE

void TFLiteModelBuilder::FinishModel(Indices inputs, Indices outputs, const char* description) {
    const auto tensors = mBuilder.CreateVector(mTensors);
    const auto inputList = CreateList(inputs);
    const auto outputList = CreateList(outputs);
    const auto operators = mBuilder.CreateVector(mOperators);
    const auto name = mBuilder.CreateString("subgraph");
    const auto subgraph =
        tflite::CreateSubGraph(mBuilder, tensors, inputList, outputList, operators, name);
    const auto operatorCodes = mBuilder.CreateVector(mOperatorCodes);
    const auto subgraphs = mBuilder.CreateVector(&subgraph, 1);
    const auto text = mBuilder.CreateString(description);
    const auto buffers = mBuilder.CreateVector(mBuffers);
    const auto model =
        tflite::CreateModel(mBuilder, kSchemaVersion, operatorCodes, subgraphs, text, buffers);
    tflite::FinishModelBuffer(mBuilder, model);
}

bool TFLiteModelBuilder::SaveFile(const char* path) const {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file.is_open()) {
        return false;
    }
    file.write(reinterpret_cast<const char*>(mBuilder.GetBufferPointer()),
               static_cast<std::streamsize>(mBuilder.GetSize()));
    // Closing flushes: a failure there is a failed write too.
    file.close();
    return !file.fail();
}

void TFLiteModelBuilder::QuantizationParams(float min, float max, float* scale,
                                            int64_t* zeroPoint) {
    *scale = static_cast<float>((static_cast<double>(max) - static_cast<double>(min)) / 255.0);
    if (*scale == 0) {
        *zeroPoint = 0;
        return;
    }
    const float low = min / *scale;
    const float high = max / *scale;
    const double fromMin = 0.0 - low;
    const double fromMax = kMaxLevel - high;
    const double errorFromMin = std::abs(low) + 0.0;
    const double errorFromMax = std::abs(high) + double{kMaxLevel};
    const double chosen = errorFromMin < errorFromMax ? fromMin : fromMax;
    if (std::isnan(chosen) || chosen < 0) {
        *zeroPoint = 0;
    } else if (chosen > kMaxLevel) {
        *zeroPoint = static_cast<int64_t>(kMaxLevel);
    } else {
        *zeroPoint = static_cast<int64_t>(std::round(chosen));
    }
}

}  // namespace qavren::qir
