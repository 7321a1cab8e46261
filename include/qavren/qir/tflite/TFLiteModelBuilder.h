#pragma once

// Brings in flatbuffers and the generated model schema: include it only where a model is built or
// read.

#include <cstdint>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "qavren/common/ArrayRef.h"
#include "qir/tflite/schema_generated.h"

namespace qavren::qir {

/// Builds one TFLite model of one subgraph in memory and writes it to a file. Every tensor gets a
/// data buffer of its own and every operator an operator code of its own, so an operator's index
/// is also its code's. Nothing is verified: tensor indices, types and quantisation lists are used
/// as they come, and an operator may name tensors added after it. Strings must not be null.
///
/// Add tensors and operators in any order, call FinishModel once, then SaveFile as often as
/// wanted; adding after FinishModel is not supported.
class TFLiteModelBuilder {
public:
    using Indices = ArrayRef<int32_t>;

    TFLiteModelBuilder();
    TFLiteModelBuilder(const TFLiteModelBuilder&) = delete;
    TFLiteModelBuilder& operator=(const TFLiteModelBuilder&) = delete;

    /// A tensor over a copy of the `size` bytes at `data` (which may be null for size 0), in a
    /// buffer of its own, with one min and max per scale: the real values of the levels 0 and
    /// 255. `zeroPoints` has at least as many elements as `scales`. Returns its index.
    int32_t AddTensor(Indices shape, const void* data, uint32_t size, const char* name,
                      tflite::TensorType type, ArrayRef<float> scales, ArrayRef<int64_t> zeroPoints,
                      int32_t quantizedDimension);

    /// An operator outside the builtin set, with `options` stored as they are. Returns its index.
    int32_t AddCustomOperator(Indices inputs, Indices outputs, const char* customCode,
                              ArrayRef<uint8_t> options);

    /// Custom operators whose options are an empty FlexBuffers map.
    int32_t AddTvxExtCastOperator(Indices inputs, Indices outputs, const char* customCode);
    int32_t AddTvxEluOperator(Indices inputs, Indices outputs, const char* customCode);
    int32_t AddTvxLayerNormalizationOperator(Indices inputs, Indices outputs,
                                             const char* customCode);
    int32_t AddRequantizeOperator(Indices inputs, Indices outputs, const char* customCode);

    /// A custom operator whose options are the FlexBuffers map {"block_size": blockSize}.
    int32_t AddTvxDepthToSpaceOperator(Indices inputs, Indices outputs, const char* customCode,
                                       int32_t blockSize);

    // One adder per builtin operator: each adds the operator with its options table, the
    // parameters setting its fields in order, and returns the operator's index. An empty input
    // or output list leaves that field of the operator out.
#define QAVREN_UNPARENTHESIZE(...) __VA_ARGS__
#define QAVREN_TFLITE_OPERATOR(Adder, Operator) int32_t Adder(Indices inputs, Indices outputs);
#define QAVREN_TFLITE_EMPTY_OPTIONS(Adder, Operator, Options) \
    int32_t Adder(Indices inputs, Indices outputs);
#define QAVREN_TFLITE_OPTIONS(Adder, Operator, Options, Parameters, Fields) \
    int32_t Adder(Indices inputs, Indices outputs, QAVREN_UNPARENTHESIZE Parameters);
#include "qavren/qir/tflite/BuiltinOperators.def"
#undef QAVREN_UNPARENTHESIZE

    /// Writes the subgraph "subgraph" with the model's input and output tensors, and the model
    /// around it with `description`.
    void FinishModel(Indices inputs, Indices outputs, const char* description);

    /// Writes the finished model to `path`, replacing any file there; false when the file could
    /// not be opened or written completely.
    bool SaveFile(const char* path) const;

    /// The scale and zero point that map [min, max] onto the levels 0 to 255. A range of width 0
    /// has scale 0 and zero point 0.
    static void QuantizationParams(float min, float max, float* scale, int64_t* zeroPoint);

private:
    /// Appends an operator code of its own for the operator, and returns its index.
    uint32_t AddOperatorCode(tflite::BuiltinOperator builtinCode,
                             flatbuffers::Offset<flatbuffers::String> customCode = 0);

    /// The vector of the indices; absent for none.
    flatbuffers::Offset<flatbuffers::Vector<int32_t>> CreateIndices(Indices indices);

    /// The vector of the values, also when there are none.
    flatbuffers::Offset<flatbuffers::Vector<int32_t>> CreateList(ArrayRef<int32_t> values);

    /// Adds a builtin operator; `makeOptions` makes its options table after its tensor lists.
    template <typename MakeOptions>
    int32_t AddBuiltinOperator(tflite::BuiltinOperator code, Indices inputs, Indices outputs,
                               tflite::BuiltinOptions optionsType, MakeOptions makeOptions);

    /// AddCustomOperator with a FlexBuffers map of the entries that `addEntries` adds.
    template <typename AddEntries>
    int32_t AddFlexBuffersOperator(Indices inputs, Indices outputs, const char* customCode,
                                   AddEntries addEntries);

    flatbuffers::FlatBufferBuilder mBuilder;
    std::vector<flatbuffers::Offset<tflite::Operator>> mOperators;
    std::vector<flatbuffers::Offset<tflite::OperatorCode>> mOperatorCodes;
    std::vector<flatbuffers::Offset<tflite::Tensor>> mTensors;
    /// Entry 0 is the empty buffer; tensor k owns entry k + 1.
    std::vector<flatbuffers::Offset<tflite::Buffer>> mBuffers;
};

}  // namespace qavren::qir
