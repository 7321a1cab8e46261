/*
 * Maps hand-built command lists to memory and checks what the mapper binds to the address
 * registers: a table it generates, a constant laid out as data, or a tensor at an offset. A test
 * lowers layers into a list, sets the pitches of the tensors its commands use, and then calls the
 * mapper, in that order. Bindings name objects by id; an id found among the static tensors has a
 * size and a filler, which the tests run to get the bytes the hardware would read. Ids not found
 * there belong to tensors filled at run time.
 */
#include "qavren/proprietary/krix/target/MemoryMapper.h"

#include <cstring>
#include <map>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/proprietary/krix/command/Command.h"
#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "qavren/target/CompilerOptions.h"
#include "tests/proprietary/krix/KrixLayers.h"

namespace qavren::krix::V1_X {
namespace {

using qir::DataType;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const DataType kUInt8(DataType::UInt8, true, true);

// Bindings give a register by its byte offset, four bytes to a register, so the register's number
// has to be scaled before the two are compared.
constexpr uint32_t Offset(RegId reg) {
    return 4 * static_cast<uint32_t>(reg);
}

/// The static tables of one mapped command: each register's table as its filler writes it.
class MemoryMapperTest : public ::testing::Test {
protected:
    /// An activation that another command produces, so that this one records nothing for it.
    qir::Tensor* Produced(const qir::Shape& shape) {
        // The one-element shape is a placeholder that the next line replaces, quantisation
        // included. The ReLU made below is not lowered into the list, so the mapper meets its
        // result only as a tensor that is read.
        qir::Tensor* const source = layers.Activation(shape.GetDataType(), {1});
        source->SetShape(shape);
        return layers.Make<qir::ReLULayer>(shape, source)->GetResult(0);
    }

    /// Maps the command of `layer` over `input`, and gives each bound register's table.
    std::map<uint32_t, std::vector<uint8_t>> Map(const qir::Layer* layer, qir::Tensor* input,
                                                 const qir::Tensor* second = nullptr) {
        ci::CIBuilder builder(layers.GetContext(), list);
        builder.LowerQIR(layer, input, second);
        for (const qir::Tensor* tensor : {static_cast<const qir::Tensor*>(input), second,
                                          static_cast<const qir::Tensor*>(layer->GetResult(0))}) {
            // Layers without a second operand leave it null, and there is no pitch to set.
            if (tensor == nullptr) {
                continue;
            }
            // Operands may have fewer than four dimensions, such as a coefficient vector of shape
            // {20}, so they are brought to four before the pitch is taken.
            list.SetTensorPitch(tensor, qir::Pitch::FromDimensions(qir::Dimensions::NormalizeTo4D(
                                            tensor->GetShape().GetDimensions())));
        }
        EXPECT_TRUE(mapper.Map(list));
        const auto statics = mapper.GetTensorRecord().GetStaticTensors();
        std::map<uint32_t, std::vector<uint8_t>> tables;
        for (const dla::Binding& binding : mapper.GetBindingTable().GetBindings()) {
            const auto table = statics.find(binding.mObjId);
            // Inputs and outputs are bound as well but have no static contents, so they are left
            // out of the result; an empty map therefore means no static data, not no bindings.
            if (table == statics.end()) {
                continue;
            }
            // The buffer starts as 0xEE rather than 0, so that padding the filler fails to write
            // shows up where a test expects zeros.
            std::vector<uint8_t> bytes(table->second->size, 0xEE);
            table->second->filler(bytes.data(), bytes.size(), table->second->context);
            tables[binding.mOffset] = bytes;
        }
        return tables;
    }

    // Looks through all bindings, static or not, and so can tell a register bound to a run-time
    // tensor from one not bound at all, which the map of tables cannot.
    bool Binds(RegId reg) {
        for (const dla::Binding& binding : mapper.GetBindingTable().GetBindings()) {
            if (binding.mOffset == Offset(reg)) {
                return true;
            }
        }
        return false;
    }

    test::KrixLayers layers;
    ci::CommandInfoList list{compiler::TargetId::KRIX_2_1};
    compiler::CompilerOptions options;
    // Declared last because it is constructed from the context in the layers and from the options.
    MemoryMapperImpl mapper{layers.GetContext(), options};
};

TEST_F(MemoryMapperTest, AChannelWiseConstantIsPlacedAsItsTable) {
    const qir::Shape shape(kUInt8, {1, 2, 2, 20}, 0.5f, 7);
    qir::Tensor* const input = Produced(shape);
    // Each coefficient 1.0 is 4 steps of 0.25 above its zero point 10: 2^20 at the input's
    // fixed point, for the output's scale 1.
    qir::Constant* const coefficients =
        qir::Constant::Create(layers.GetContext(), qir::Shape(kUInt8, {20}, 0.25f, 10), 1.0f);
    auto* const add = layers.Make<qir::ChannelWiseAddLayer>(qir::Shape(kUInt8, {1, 2, 2, 20}),
                                                            input, coefficients);
    const auto tables = Map(add, input, coefficients);
    ASSERT_TRUE(tables.contains(Offset(RegId::BnAddAddr)));
    const std::vector<uint8_t>& table = tables.at(Offset(RegId::BnAddAddr));
    // 20 entries in steps of 16.
    ASSERT_EQ(table.size(), 32u * 4);
    std::vector<int32_t> entries(32);
    std::memcpy(entries.data(), table.data(), table.size());
    EXPECT_THAT(std::vector<int32_t>(entries.begin(), entries.begin() + 20), Each(1 << 20));
    // The 12 entries that pad the table from 20 to 32 must be written as 0, not left as they were.
    EXPECT_THAT(std::vector<int32_t>(entries.begin() + 20, entries.end()), Each(0));
    // The command reads the computed table, so the constant's own codes must not take up static
    // memory too.
    EXPECT_FALSE(mapper.GetTensorRecord().GetStaticTensors().contains(coefficients->GetId()));
}

// A constant that a command reads as data is static data in its pitch: pixels of the pitch's
// channels, rows of its width, images of its height, the rest 0; half precision for Float32.
TEST_F(MemoryMapperTest, AConstantReadAsDataIsLaidOutInItsPitch) {
    const std::vector<uint8_t> codes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    qir::Constant* const bytes = qir::Constant::Create(
        layers.GetContext(), qir::Shape(kUInt8, {1, 2, 2, 3}, 0.5f, 7), codes.data());
    const std::vector<float> values = {1.0f, -2.0f};
    qir::Constant* const floats = qir::Constant::Create(
        layers.GetContext(), qir::Shape(DataType::Float32, {1, 1, 1, 2}), values.data());
    const std::vector<uint8_t> images = {1, 2, 3, 4};
    qir::Constant* const batch = qir::Constant::Create(
        layers.GetContext(), qir::Shape(kUInt8, {2, 1, 2, 1}, 0.5f, 7), images.data());
    // A pitch lists width, height and channels. The sizes follow as 3 * 2 * 4 = 24 bytes, 8
    // channels of two bytes = 16, and two images of 2 * 2 * 4 = 32.
    const std::vector<std::pair<qir::Constant*, qir::Pitch>> cases = {
        {bytes, qir::Pitch{3, 2, 4}}, {floats, qir::Pitch{1, 1, 8}}, {batch, qir::Pitch{2, 2, 4}}};
    std::vector<std::vector<uint8_t>> laid;
    for (const auto& [constant, pitch] : cases) {
        // A concatenation of one input is a plain copy, which makes its command read the constant
        // as data and not as coefficients.
        qir::Tensor* const parts[] = {constant};
        auto* const concat =
            qir::ConcatLayer::Create(layers.GetContext(), constant->GetShape(), parts, 3);
        // The three commands collect in one list, so a single Map has to keep the constants apart.
        ci::CIBuilder(layers.GetContext(), list).LowerQIR(concat, constant);
        list.SetTensorPitch(constant, pitch);
        list.SetTensorPitch(concat->GetResult(0), pitch);
    }
    ASSERT_TRUE(mapper.Map(list));
    const auto statics = mapper.GetTensorRecord().GetStaticTensors();
    for (const auto& [constant, pitch] : cases) {
        // Data laid out in a pitch is recorded under the constant's own id, unlike the table of a
        // channel-wise constant.
        const auto found = statics.find(constant->GetId());
        ASSERT_NE(found, statics.end());
        std::vector<uint8_t> data(found->second->size, 0xEE);
        found->second->filler(data.data(), data.size(), found->second->context);
        laid.push_back(data);
    }
    // Two rows of three pixels of four channels, the third pixel of each row unused.
    EXPECT_THAT(laid[0], ElementsAre(1, 2, 3, 0, 4, 5, 6, 0, 0, 0, 0, 0,  //
                                     7, 8, 9, 0, 10, 11, 12, 0, 0, 0, 0, 0));
    // 1.0 and -2.0 in half precision, then six unused channels.
    EXPECT_THAT(laid[1], ElementsAre(0x00, 0x3C, 0x00, 0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
    // Each image's one row of two pixels, then a row that the image does not fill.
    EXPECT_THAT(laid[2], ElementsAre(1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                     3, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
}

TEST_F(MemoryMapperTest, ARunTimeChannelOperandIsReadWhereTheTablesWouldBe) {
    const qir::Shape shape(kUInt8, {1, 2, 2, 8}, 0.5f, 7);
    qir::Tensor* const input = Produced(shape);
    qir::Tensor* const channels = Produced(qir::Shape(kUInt8, {1, 1, 1, 8}, 0.5f, 7));
    auto* const mul = layers.Make<qir::ChannelWiseMulLayer>(shape, input, channels);
    // The operand's values are not known at compile time, so no table can be generated; the
    // register must still be bound, which only Binds can show.
    EXPECT_THAT(Map(mul, input, channels), IsEmpty());
    EXPECT_TRUE(Binds(RegId::BnMultAddr));
}

// An erased reshape leaves the command reading its second input from a window of another
// tensor: the channel operand's register takes that tensor at the window's start.
TEST_F(MemoryMapperTest, ARunTimeChannelOperandIsReadFromTheCommandsSecondInput) {
    const qir::Shape shape(kUInt8, {1, 2, 2, 8}, 0.5f, 7);
    qir::Tensor* const input = Produced(shape);
    qir::Tensor* const channels = Produced(qir::Shape(kUInt8, {1, 1, 1, 8}, 0.5f, 7));
    qir::Tensor* const whole = Produced(qir::Shape(kUInt8, {1, 1, 3, 8}, 0.5f, 7));
    // The layer still names the small operand while the command below is given the larger tensor.
    // The mapper has to follow the command, or it would bind an operand that the command no longer
    // reads.
    auto* const sub = layers.Make<qir::ChannelWiseSubLayer>(shape, input, channels);
    ci::CIBuilder builder(layers.GetContext(), list);
    ci::CommandInfo* const command = builder.LowerQIR(sub, input, whole);
    command->GetIOTensor(ci::IORole::SecondInput).mStartCoord = {0, 0, 2, 0};
    for (const qir::Tensor* tensor : {input, whole, static_cast<qir::Tensor*>(sub->GetResult(0))}) {
        list.SetTensorPitch(tensor, qir::Pitch::FromDimensions(tensor->GetShape().GetDimensions()));
    }
    ASSERT_TRUE(mapper.Map(list));
    std::vector<std::pair<uint64_t, int32_t>> read;
    for (const dla::Binding& binding : mapper.GetBindingTable().GetBindings()) {
        if (binding.mOffset == Offset(RegId::BnMultAddr)) {
            // Collecting every match also checks that the register is bound exactly once.
            read.emplace_back(binding.mObjId, binding.mOffsetInObject);
        }
    }
    // The third pixel of eight one-byte channels.
    EXPECT_THAT(read, ElementsAre(std::pair<uint64_t, int32_t>(whole->GetId(), 16)));
}

TEST_F(MemoryMapperTest, APReluWithASlopeAChannelGetsItsTables) {
    struct Case {
        DataType type;
        uint32_t multipliers;
        uint32_t shifts;
    } const kCases[] = {
        // 10 slopes: 40 bytes of multipliers in steps of 64, 10 shifts in steps of 16.
        {kUInt8, 64, 16},
        // Half slopes in steps of 32, and no shifts.
        {DataType::Float16, 32, 0},
    };
    for (const Case& test : kCases) {
        // A mapper and a list for each case keep the shift table of the quantised case from
        // showing up in the half case, which must have none.
        MemoryMapperImpl fresh(layers.GetContext(), options);
        const qir::Shape shape(test.type, {1, 2, 2, 10}, 0.5f, 3);
        qir::Tensor* const input = Produced(shape);
        auto* const prelu = layers.Make<qir::PReluLayer>(
            shape, input,
            qir::Constant::Create(layers.GetContext(), qir::Shape(DataType::Float32, {10}), 0.25f));
        ci::CommandInfoList own{compiler::TargetId::KRIX_2_1};
        ci::CIBuilder builder(layers.GetContext(), own);
        builder.LowerQIR(prelu, input);
        for (const qir::Tensor* tensor : {static_cast<const qir::Tensor*>(input),
                                          static_cast<const qir::Tensor*>(prelu->GetResult(0))}) {
            own.SetTensorPitch(tensor, qir::Pitch{2, 2, 10});
        }
        ASSERT_TRUE(fresh.Map(own));
        std::map<uint32_t, uint64_t> sizes;
        const auto statics = fresh.GetTensorRecord().GetStaticTensors();
        for (const dla::Binding& binding : fresh.GetBindingTable().GetBindings()) {
            if (const auto table = statics.find(binding.mObjId); table != statics.end()) {
                sizes[binding.mOffset] = table->second->size;
            }
        }
        // Indexing a missing entry yields 0, so an absent multiplier table fails here as a wrong
        // size. For half, 10 slopes of two bytes are 20, rounded up to 32.
        EXPECT_EQ(sizes[Offset(RegId::PreluMultAddr)], test.multipliers) << test.type;
        // Presence is asked with contains before the shift entry is ever indexed, since indexing
        // would insert it.
        EXPECT_EQ(sizes.contains(Offset(RegId::PreluShiftAddr)), test.shifts != 0);
        if (test.shifts != 0) {
            EXPECT_EQ(sizes[Offset(RegId::PreluShiftAddr)], test.shifts);
        }
    }
}

TEST_F(MemoryMapperTest, OnlyAQuantisedActivationGetsALookupTable) {
    const qir::Shape quantised(kUInt8, {1, 2, 2, 8}, 0.0625f, 128);
    qir::Tensor* const input = Produced(quantised);
    auto* const sigmoid =
        layers.Make<qir::SigmoidLayer>(qir::Shape(kUInt8, {1, 2, 2, 8}, 1.0f / 256, 0), input);
    const auto tables = Map(sigmoid, input);
    ASSERT_TRUE(tables.contains(Offset(RegId::ActiLutAddr)));
    const std::vector<uint8_t>& table = tables.at(Offset(RegId::ActiLutAddr));
    // One four-byte entry for each of the 256 codes of an 8-bit input.
    ASSERT_EQ(table.size(), 1024u);
    // The sigmoid of code 128, 0, is 0.5: 128 steps of 1/256.
    EXPECT_THAT(std::vector<uint8_t>(table.begin() + 4 * 128, table.begin() + 4 * 129),
                ElementsAre(128, 0, 0, 0));
}

TEST_F(MemoryMapperTest, AHalfActivationNeedsNoLookupTable) {
    const qir::Shape half(DataType::Float16, {1, 2, 2, 8});
    qir::Tensor* const input = Produced(half);
    // No static data of any kind is expected, and the check below adds that the table's register
    // is not bound to anything else either.
    EXPECT_THAT(Map(layers.Make<qir::TanhLayer>(half, input), input), IsEmpty());
    EXPECT_FALSE(Binds(RegId::ActiLutAddr));
}

}  // namespace
}  // namespace qavren::krix::V1_X
