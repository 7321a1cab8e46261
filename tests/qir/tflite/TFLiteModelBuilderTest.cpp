/*
 * Checks the model builder on its own, without a graph. A test adds tensors and operators, calls
 * FinishModel once after the last of them, and reads the saved file back through ModelFile. The
 * calls that add something return its index, and tensors, buffers, operators and codes are found
 * again by those indices. Many expectations concern the stored form and not only the values:
 * whether a vector is absent or empty, and whether a field is written or left at its default. The
 * last test covers the mapping of a real range onto quantised levels, which needs no model.
 */
#include "qavren/qir/tflite/TFLiteModelBuilder.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <flatbuffers/flexbuffers.h>
#include <gmock/gmock.h>

#include "tests/qir/tflite/ModelFile.h"
#include "tests/support/ScratchDirectory.h"

namespace qavren::qir {
namespace {

using test::ModelFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Null and empty both come out as an empty list. Tests that have to tell them apart look at the
// pointer itself.
std::vector<int32_t> ToVector(const flatbuffers::Vector<int32_t>* values) {
    return values == nullptr ? std::vector<int32_t>()
                             : std::vector<int32_t>(values->begin(), values->end());
}

/// Adds a Float32 tensor without data or quantisation.
int32_t AddPlainTensor(TFLiteModelBuilder& builder, const char* name) {
    // The shape is {1, 2}, the null pointer goes with a size of 0, and the two empty lists are the
    // scales and the zero points.
    return builder.AddTensor({1, 2}, nullptr, 0, name, tflite::TensorType_FLOAT32, {}, {}, 0);
}

TEST(TFLiteModelBuilderTest, WritesAModelOfOneSubgraph) {
    TFLiteModelBuilder builder;
    builder.FinishModel({}, {}, "");
    const ModelFile file(builder);

    // The file identifier stands after the root offset of four bytes.
    EXPECT_EQ(file.Bytes().substr(4, 4), "TFL3");
    EXPECT_EQ(file.Model().version(), 3u);
    ASSERT_NE(file.Model().description(), nullptr);
    EXPECT_EQ(file.Model().description()->str(), "");
    ASSERT_EQ(file.Model().subgraphs()->size(), 1u);
    EXPECT_EQ(file.Subgraph().name()->str(), "subgraph");
    // Both lists were given empty and are still written. An operator, in contrast, leaves out its
    // empty lists.
    ASSERT_NE(file.Subgraph().inputs(), nullptr);
    ASSERT_NE(file.Subgraph().outputs(), nullptr);
    EXPECT_EQ(file.Subgraph().inputs()->size(), 0u);
    // Without tensors there is not even the empty buffer.
    EXPECT_EQ(file.Model().buffers()->size(), 0u);
}

// Buffer 0 is reserved, so the tensor with index n uses buffer n + 1. Two tensors therefore make
// three buffers.
TEST(TFLiteModelBuilderTest, GivesEachTensorABufferOfItsOwnAfterTheEmptyOne) {
    TFLiteModelBuilder builder;
    const uint8_t bytes[] = {1, 2, 3};
    EXPECT_EQ(builder.AddTensor({3}, bytes, 3, "data", tflite::TensorType_UINT8, {}, {}, 0), 0);
    EXPECT_EQ(AddPlainTensor(builder, "empty"), 1);
    builder.FinishModel({0}, {1}, "model");
    const ModelFile file(builder);

    const auto& buffers = *file.Model().buffers();
    ASSERT_EQ(buffers.size(), 3u);
    // This one has a data vector of length 0, while the buffer of a tensor without bytes has no
    // vector at all.
    EXPECT_EQ(buffers.Get(0)->data()->size(), 0u);
    // A tensor without bytes has no data vector, which a runtime would read as its contents.
    EXPECT_EQ(buffers.Get(2)->data(), nullptr);
    const auto* const data = buffers.Get(1)->data();
    EXPECT_THAT(std::vector<uint8_t>(data->begin(), data->end()), ElementsAre(1, 2, 3));
    // The alignment is measured from the start of the file, so it does not depend on where the
    // string that holds the bytes lies in memory.
    EXPECT_EQ((data->data() - file.Data()) % 16, 0);

    EXPECT_EQ(file.Tensor(0).buffer(), 1u);
    EXPECT_EQ(file.Tensor(1).buffer(), 2u);
    EXPECT_EQ(file.Tensor(1).name()->str(), "empty");
    EXPECT_THAT(ToVector(file.Tensor(1).shape()), ElementsAre(1, 2));
    EXPECT_FALSE(file.Tensor(1).is_variable());
    EXPECT_THAT(ToVector(file.Subgraph().inputs()), ElementsAre(0));
    EXPECT_THAT(ToVector(file.Subgraph().outputs()), ElementsAre(1));
    EXPECT_EQ(file.Model().description()->str(), "model");

    // Without scales the quantisation table is still there, with four empty vectors.
    const tflite::QuantizationParameters& quantization = *file.Tensor(1).quantization();
    ASSERT_NE(quantization.min(), nullptr);
    EXPECT_EQ(quantization.min()->size(), 0u);
    EXPECT_EQ(quantization.scale()->size(), 0u);
    EXPECT_EQ(quantization.zero_point()->size(), 0u);
}

// The range follows from the levels 0 to 255 of the type: min is -zeroPoint x scale and max is
// (255 - zeroPoint) x scale. With scale 0.25 and zero point 10 that is -2.5 and 245 x 0.25 =
// 61.25; with 0.5 and 0 the maximum is 127.5.
TEST(TFLiteModelBuilderTest, StoresTheRealRangeOfTheLevels) {
    TFLiteModelBuilder builder;
    builder.AddTensor({2}, nullptr, 0, "q", tflite::TensorType_UINT8, {0.5f, 0.25f}, {0, 10}, 3);
    builder.FinishModel({}, {}, "");
    const ModelFile file(builder);

    const tflite::QuantizationParameters& quantization = *file.Tensor(0).quantization();
    const auto* const min = quantization.min();
    ASSERT_EQ(min->size(), 2u);
    EXPECT_EQ(min->Get(0), 0.0f);
    // The minimum for zero point 0 is stored as -0.0. EXPECT_EQ takes that as equal to 0.0, so
    // only the sign bit shows it.
    EXPECT_TRUE(std::signbit(min->Get(0)));
    EXPECT_EQ(min->Get(1), -2.5f);
    EXPECT_THAT(std::vector<float>(quantization.max()->begin(), quantization.max()->end()),
                ElementsAre(127.5f, 61.25f));
    EXPECT_THAT(std::vector<float>(quantization.scale()->begin(), quantization.scale()->end()),
                ElementsAre(0.5f, 0.25f));
    EXPECT_THAT(
        std::vector<int64_t>(quantization.zero_point()->begin(), quantization.zero_point()->end()),
        ElementsAre(0, 10));
    // Stored as given, although the tensor has a single axis: the builder does not compare the
    // two.
    EXPECT_EQ(quantization.quantized_dimension(), 3);
    EXPECT_EQ(quantization.details_type(), tflite::QuantizationDetails_NONE);
}

// Two additions make two entries in the code table instead of sharing one, which keeps the index
// of an operator equal to that of its code.
TEST(TFLiteModelBuilderTest, GivesEveryOperatorACodeOfItsOwn) {
    TFLiteModelBuilder builder;
    EXPECT_EQ(builder.AddAddOperator({0, 1}, {2}, tflite::ActivationFunctionType_NONE, true), 0);
    EXPECT_EQ(builder.AddAddOperator({}, {}, tflite::ActivationFunctionType_RELU, true), 1);
    builder.FinishModel({}, {}, "");
    const ModelFile file(builder);

    const auto& codes = *file.Model().operator_codes();
    ASSERT_EQ(codes.size(), 2u);
    for (const tflite::OperatorCode* code : codes) {
        // ADD is number 0 in TFLite's schema. The number is held in two fields, the older narrow
        // one and its wider successor, and both have to agree.
        EXPECT_EQ(code->deprecated_builtin_code(), 0);
        EXPECT_EQ(code->builtin_code(), tflite::BuiltinOperator_ADD);
        EXPECT_EQ(code->version(), 1);
        EXPECT_EQ(code->custom_code(), nullptr);
    }
    EXPECT_EQ(file.Operator(0).opcode_index(), 0u);
    EXPECT_EQ(file.Operator(1).opcode_index(), 1u);
    EXPECT_THAT(ToVector(file.Operator(0).inputs()), ElementsAre(0, 1));
    // Empty operand lists are not written, so the fields read as null.
    EXPECT_EQ(file.Operator(1).inputs(), nullptr);
    EXPECT_EQ(file.Operator(1).outputs(), nullptr);
    EXPECT_EQ(file.Operator(1).builtin_options_as_AddOptions()->fused_activation_function(),
              tflite::ActivationFunctionType_RELU);
}

struct OperatorCase {
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    int32_t (*add)(TFLiteModelBuilder& builder);
    int operatorNumber;
    // 0 means that the operator has no options table.
    int optionsNumber;
};

// The numbers are written out instead of taken from the generated enums, so a change in that
// header cannot pass unnoticed. They are part of the file format, and a reader picks the operator
// and its options by them.
TEST(TFLiteModelBuilderTest, WritesTheOperatorAndOptionsNumbersOfTheSchema) {
    using Builder = TFLiteModelBuilder;
    const OperatorCase kCases[] = {
        {[](Builder& b) { return b.AddRelu1Operator({0}, {1}); }, 20, 0},
        {[](Builder& b) { return b.AddFloorOperator({0}, {1}); }, 8, 0},
        {[](Builder& b) { return b.AddHardSwishOperator({0}, {1}); }, 117, 91},
        {[](Builder& b) { return b.AddDequantizeOperator({0}, {1}); }, 6, 38},
        {[](Builder& b) { return b.AddMinimumOperator({0}, {1}); }, 57, 39},
        {[](Builder& b) { return b.AddSumOperator({0}, {1}, true); }, 74, 27},
        {[](Builder& b) { return b.AddL2NormOperator({0}, {1}, {}); }, 11, 12},
        {[](Builder& b) { return b.AddUnidirectionalSequenceRnnOperator({0}, {1}, {}, {}, {}); },
         35, 31},
        {[](Builder& b) { return b.AddUniqueOperator({0}, {1}, tflite::TensorType_INT32); }, 103,
         80},
        {[](Builder& b) { return b.AddReverseSequenceOperator({0}, {1}, 1, 0); }, 112, 87},
        {[](Builder& b) { return b.AddMatrixSetDiagOperator({0}, {1}); }, 115, 90},
        {[](Builder& b) {
             return b.AddBidirectionalSequenceLSTMOperator({0}, {1}, {}, 0, 0, {}, true, {});
         },
         52, 69},
    };
    TFLiteModelBuilder builder;
    for (size_t index = 0; index < std::size(kCases); ++index) {
        // The index returned has to equal the place in the table, because the second loop pairs
        // operators with cases by it.
        EXPECT_EQ(kCases[index].add(builder), static_cast<int32_t>(index));
    }
    builder.FinishModel({}, {}, "");
    const ModelFile file(builder);
    for (size_t index = 0; index < std::size(kCases); ++index) {
        const tflite::Operator& op = file.Operator(index);
        EXPECT_EQ(file.Code(op), kCases[index].operatorNumber) << index;
        EXPECT_EQ(file.Model().operator_codes()->Get(index)->version(), 1) << index;
        EXPECT_EQ(op.builtin_options_type(), kCases[index].optionsNumber) << index;
        // A table without fields is still written; an operator without a table has none.
        EXPECT_EQ(op.builtin_options() != nullptr, kCases[index].optionsNumber != 0) << index;
    }
}

/// The raw slot of a field: its table's vtable offset 4 + 2 x slot. A reader finds fields by
/// slot alone, and a field at its default is not stored.
bool HasSlot(const void* table, int slot) {
    // Slot 2, for example, has its entry at 4 + 2 x 2 = 8. The lookup gives 0 when the entry is 0
    // and also when the table's vtable ends before it. `table` must point to a flatbuffers table,
    // as nothing here checks that.
    return static_cast<const flatbuffers::Table*>(table)->GetOptionalFieldOffset(
               static_cast<flatbuffers::voffset_t>(4 + 2 * slot)) != 0;
}

// The accessors of the generated header find a field by the same slot that wrote it, so they
// cannot show that the slot itself is right. The raw checks do, using defaults: a value equal to
// its default leaves the slot empty, any other fills it.
TEST(TFLiteModelBuilderTest, PutsOptionFieldsInTheSlotsThatReadersExpect) {
    TFLiteModelBuilder builder;
    // The strides and dilations all differ, width before height, so that two exchanged arguments
    // would be noticed.
    builder.AddConv2DOperator({0}, {1}, tflite::Padding_VALID, 2, 3,
                              tflite::ActivationFunctionType_RELU6, 1, 4);
    builder.AddResizeBilinearOperator({0}, {1}, true, false);
    builder.AddAddOperator({0}, {1}, tflite::ActivationFunctionType_NONE, true);
    builder.AddBidirectionalSequenceLSTMOperator({0}, {1}, tflite::ActivationFunctionType_NONE, 0,
                                                 0, false, false, false);
    builder.FinishModel({}, {}, "");
    const ModelFile file(builder);

    const tflite::Operator& conv = file.Operator(0);
    EXPECT_EQ(file.Code(conv), 3);
    EXPECT_EQ(conv.builtin_options_type(), 1);
    const tflite::Conv2DOptions& options = *conv.builtin_options_as_Conv2DOptions();
    EXPECT_EQ(options.padding(), tflite::Padding_VALID);
    EXPECT_EQ(options.stride_w(), 2);
    EXPECT_EQ(options.stride_h(), 3);
    EXPECT_EQ(options.fused_activation_function(), tflite::ActivationFunctionType_RELU6);
    EXPECT_EQ(options.dilation_w_factor(), 1);
    EXPECT_EQ(options.dilation_h_factor(), 4);
    EXPECT_FALSE(HasSlot(&options, 4));  // dilation_w_factor 1
    // The dilation of 4 in height is not the default of 1, so it is stored.
    EXPECT_TRUE(HasSlot(&options, 5));

    const void* const resize = file.Operator(1).builtin_options();
    EXPECT_FALSE(HasSlot(resize, 0));
    EXPECT_FALSE(HasSlot(resize, 1));
    EXPECT_TRUE(HasSlot(resize, 2));  // align_corners, after two retired fields
    EXPECT_TRUE(file.Operator(1).builtin_options_as_ResizeBilinearOptions()->align_corners());

    // These two flags have true as their default, so true leaves the slot empty and false has to
    // be written.
    EXPECT_FALSE(HasSlot(file.Operator(2).builtin_options(), 1));  // pot_scale_int16 true
    EXPECT_TRUE(HasSlot(file.Operator(3).builtin_options(), 4));   // time_major false
}

// An empty new shape is written as a vector of length 0 and not left out, so a reader can rely on
// the pointer. The -1 in the other list, which stands for a dimension to be inferred, passes
// through unchanged.
TEST(TFLiteModelBuilderTest, WritesListOptionsAlsoWhenEmpty) {
    TFLiteModelBuilder builder;
    builder.AddReshapeOperator({0}, {1}, {});
    builder.AddReshapeOperator({0}, {1}, {2, -1});
    builder.FinishModel({}, {}, "");
    const ModelFile file(builder);

    const auto* const empty = file.Operator(0).builtin_options_as_ReshapeOptions()->new_shape();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->size(), 0u);
    EXPECT_THAT(ToVector(file.Operator(1).builtin_options_as_ReshapeOptions()->new_shape()),
                ElementsAre(2, -1));
}

TEST(TFLiteModelBuilderTest, WritesCustomOperatorsWithFlexBuffersMaps) {
    using Builder = TFLiteModelBuilder;
    using Adder = int32_t (Builder::*)(Builder::Indices, Builder::Indices, const char*);
    // The four share one signature and write a map without entries, so one loop covers them
    // through member pointers.
    const Adder kEmptyMapAdders[] = {&Builder::AddTvxExtCastOperator, &Builder::AddTvxEluOperator,
                                     &Builder::AddTvxLayerNormalizationOperator,
                                     &Builder::AddRequantizeOperator};
    TFLiteModelBuilder builder;
    // Takes a block size as well, so it is called by itself. It comes first and thus is operator
    // 0, which the checks below single out.
    EXPECT_EQ(builder.AddTvxDepthToSpaceOperator({0}, {1}, "TVX_DEPTH_TO_SPACE", 2), 0);
    for (const Adder adder : kEmptyMapAdders) {
        (builder.*adder)({0}, {1}, "NAME");
    }
    builder.FinishModel({}, {}, "");
    const ModelFile file(builder);

    ASSERT_EQ(file.Subgraph().operators()->size(), 5u);
    for (size_t index = 0; index < 5; ++index) {
        const tflite::Operator& op = file.Operator(index);
        const tflite::OperatorCode& code = *file.Model().operator_codes()->Get(index);
        EXPECT_EQ(code.deprecated_builtin_code(), 32);
        // Custom operators share one builtin code; this name tells a runtime which one is meant.
        EXPECT_EQ(code.custom_code()->str(), index == 0 ? "TVX_DEPTH_TO_SPACE" : "NAME");
        EXPECT_EQ(op.builtin_options_type(), tflite::BuiltinOptions_NONE);
        EXPECT_EQ(op.custom_options_format(), tflite::CustomOptionsFormat_FLEXBUFFERS);
        const auto* const bytes = op.custom_options();
        ASSERT_NE(bytes, nullptr);
        // A FlexBuffer is read from its end, where the type and width of the root are stored, so
        // the exact size matters.
        const flexbuffers::Map map = flexbuffers::GetRoot(bytes->data(), bytes->size()).AsMap();
        if (index == 0) {
            ASSERT_EQ(map.size(), 1u);
            EXPECT_EQ(map["block_size"].AsInt64(), 2);
        } else {
            EXPECT_EQ(map.size(), 0u) << index;
        }
    }
}

TEST(TFLiteModelBuilderTest, SaveFileFailsWhenTheFileCannotBeWritten) {
    TFLiteModelBuilder builder;
    builder.FinishModel({}, {}, "");
    test::ScratchDirectory directory;
    // The parent directory does not exist, and the list below shows that the builder does not
    // create it either.
    EXPECT_FALSE(builder.SaveFile(directory.PathOf("missing/model.tflite").c_str()));
    EXPECT_THAT(directory.List(), IsEmpty());
    // The device opens but takes no byte: the failure shows when the file is closed.
    EXPECT_FALSE(builder.SaveFile("/dev/full"));
}

struct RangeCase {
    float min;
    float max;
    float scale;
    int64_t zeroPoint;
};

// The scale is (max - min) / 255 and the zero point is the level of the real value 0, rounded and
// kept within 0 to 255. For -6 to 6 it is 6 x 255 / 12 = 127.5, rounded to 128. For 1 to 2 it
// would be -255 and becomes 0; for -2 to -1 it would be 510 and becomes 255.
TEST(TFLiteModelBuilderTest, QuantizationParamsMapsTheRangeOntoTheLevels) {
    const RangeCase kCases[] = {
        // min max  scale                   zero point
        {0, 1, static_cast<float>(1 / 255.0), 0},
        {-1, 1, static_cast<float>(2 / 255.0), 127},  // 127.49999 in single precision
        {-6, 6, static_cast<float>(12 / 255.0), 128},
        {1, 2, static_cast<float>(1 / 255.0), 0},      // clamped
        {-2, -1, static_cast<float>(1 / 255.0), 255},  // clamped
        {3, 3, 0, 0},                                  // no width: nothing to divide by
    };
    for (const RangeCase& entry : kCases) {
        // Neither start value occurs as a result, so the case without width also proves that both
        // outputs are written.
        float scale = -1;
        int64_t zeroPoint = -1;
        TFLiteModelBuilder::QuantizationParams(entry.min, entry.max, &scale, &zeroPoint);
        // Compared exactly: the expected scale is divided in double precision and then narrowed,
        // and the builder has to arrive at the same float.
        EXPECT_EQ(scale, entry.scale) << entry.min << " " << entry.max;
        EXPECT_EQ(zeroPoint, entry.zeroPoint) << entry.min << " " << entry.max;
    }
}

}  // namespace
}  // namespace qavren::qir
