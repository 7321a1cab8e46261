/*
 * Tests helpers that commands are built with: the mapping from element types to hardware data
 * classes, the search for a layer family inside a fused layer, the composition of register words
 * from fields, and the wrapper that encodes its record when destroyed. Unsupported types,
 * misplaced fields and failed encodings end the process with a message. The death tests match that
 * message in a child process, so the rest of the test goes on.
 */
#include "qavren/proprietary/krix/codegen/Engine.h"

#include <type_traits>

#include <gmock/gmock.h>

#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "qavren/proprietary/krix/info/HardwareData.h"
#include "tests/proprietary/krix/KrixLayers.h"

namespace qavren::krix::V1_X {
namespace {

using hardware::Data;
using qir::DataType;

// Int8 maps to AsymQ8 when both flags are set, while UInt8 does so with or without them. The wide
// types share the class of a 16-bit one: Int32 goes with Sym16 and Float32 with Fp16.
TEST(HardwareDataTest, MapsEachElementKindToItsDataClass) {
    const std::pair<DataType, Data> kClasses[] = {
        {DataType(DataType::Int8), Data::Sym8},
        {DataType(DataType::Int8, true), Data::Sym8},
        {DataType(DataType::Int8, true, true), Data::AsymQ8},
        {DataType(DataType::UInt8), Data::AsymQ8},
        {DataType(DataType::UInt8, true, true), Data::AsymQ8},
        {DataType(DataType::Int16, true), Data::Sym16},
        {DataType(DataType::Int32), Data::Sym16},
        {DataType(DataType::Float16), Data::Fp16},
        {DataType(DataType::Float32), Data::Fp16},
    };
    for (const auto& [type, data] : kClasses) {
        EXPECT_EQ(QirTypeToKRIXType::TypeEnum(type), data) << type;
        EXPECT_EQ(QirTypeToKRIXType::Is8BitTarget(type),
                  type.GetKind() == DataType::Int8 || type.GetKind() == DataType::UInt8);
        EXPECT_EQ(QirTypeToKRIXType::IsQuantized(type), data != Data::Fp16) << type;
    }
    // Float32 is counted as a half and takes 2 bytes, whereas Int32 keeps 4 although its class is
    // Sym16.
    EXPECT_EQ(GetTargetUnitSize(DataType::Float32), 2u);
    EXPECT_EQ(GetTargetUnitSize(DataType::Int32), 4u);
    EXPECT_DEATH(QirTypeToKRIXType::TypeEnum(DataType::Boolean), "Unsupported data type: Boolean");
    EXPECT_DEATH(QirTypeToKRIXType::Is8BitTarget(DataType::UInt16), "Unsupported data type");
    EXPECT_DEATH(QirTypeToKRIXType::IsQuantized(DataType::Double), "Unsupported data type: Double");
}

struct Instance {
    size_t sourceSize;
    size_t storedSize;
    Data data;
    bool quantized;
    bool storesHalves;
};

// TypeDispatch picks the four template arguments from the run-time type and calls Run with the
// arguments that follow it, so the returned record shows what was picked. The scale shows that
// those arguments arrive: Float32 with 2 gives 4 x 2 = 8.
template <typename Source, typename Stored, Data kData, bool kQuantized>
struct Describe {
    static Instance Run(int scale) {
        return {sizeof(Source) * scale, sizeof(Stored) * scale, kData, kQuantized,
                std::is_same_v<Stored, Float16>};
    }
};

TEST(HardwareDataTest, DispatchesNarrowedStorageForWideTypes) {
    const Instance int32 = TypeDispatch<Describe>(DataType(DataType::Int32), 1);
    EXPECT_EQ(int32.sourceSize, 4u);
    EXPECT_EQ(int32.storedSize, 2u);
    EXPECT_EQ(int32.data, Data::Sym16);
    EXPECT_TRUE(int32.quantized);

    const Instance float32 = TypeDispatch<Describe>(DataType(DataType::Float32), 2);
    EXPECT_EQ(float32.sourceSize, 8u);
    EXPECT_TRUE(float32.storesHalves);
    EXPECT_EQ(float32.data, Data::Fp16);
    EXPECT_FALSE(float32.quantized);

    EXPECT_EQ(TypeDispatch<Describe>(DataType(DataType::UInt8), 1).data, Data::AsymQ8);
    EXPECT_DEATH(TypeDispatch<Describe>(DataType(DataType::Double), 1),
                 "Unsupported data type: Double");
}

class EngineTest : public ::testing::Test {
protected:
    test::KrixLayers layers;
    // Made from layers, which must therefore be declared before it.
    qir::Tensor* input = layers.Activation(DataType::Int8, {3, 4, 4, 8});
};

TEST_F(EngineTest, FindsAFamilyAnywhereInAFusedLayerButFirstOnlyAtItsHead) {
    qir::Conv2DLayer* const conv = layers.Conv(input, DataType::Int8);
    auto* const add = layers.Make<qir::ElementWiseAddLayer>(conv->GetResult(0)->GetShape(),
                                                            conv->GetResult(0), input);
    const qir::CompositeLayer* fused = layers.Fuse({conv, add});

    // The search looks at both members of the fused layer and finds the addition in second place;
    // the Get variant tests the head alone and so gives null for it.
    EXPECT_EQ(FindFirstQIRLayer<qir::ElementWiseBase>(fused), add);
    EXPECT_EQ(GetFirstQIRLayer<qir::ElementWiseBase>(fused), nullptr);
    EXPECT_EQ(GetFirstQIRLayer<qir::ConvolutionBase>(fused), conv);
    EXPECT_EQ(FindFirstQIRLayer<qir::ChannelWiseBase>(fused), nullptr);
    EXPECT_EQ(FindFirstQIRLayer<qir::ElementWiseBase>(add), add);
}

TEST_F(EngineTest, AFullyConnectedLayerMakesTheBatchTileCountOne) {
    ci::CommandInfoList list(compiler::TargetId::KRIX_2_1);
    ci::CIBuilder builder(layers.GetContext(), list);
    auto* const relu = layers.Make<qir::ReLULayer>(input->GetShape(), input);
    auto* const fullyConnected = layers.Make<qir::FullyConnectedLayer>(
        qir::Shape(DataType::Int8, {3, 8}), relu->GetResult(0),
        layers.Constant(DataType::Int8, {8, 128}), layers.Constant(DataType::Int32, {8}));

    // The input has 3 batches, each flattened to 4 x 4 x 8 = 128 values for the fully connected
    // layer. With that layer in the command the count drops from 3 to 1.
    EXPECT_EQ(GetTileCntBatch(*builder.LowerQIR(relu, input)), 3u);
    EXPECT_EQ(GetTileCntBatch(*builder.LowerQIR(layers.Fuse({relu, fullyConnected}), input)), 1u);
}

TEST(EngineRegisterTest, AComposedWordOfZeroLeavesTheRegister) {
    Command command;
    command.Set(RegFieldId::TileCntX, 3);

    EXPECT_FALSE(WriteRegisterIfNonZero(command, RegId::TileCnt, {{RegFieldId::TileCntY, 0}}));
    EXPECT_EQ(command.GetRegister(RegId::TileCnt), 3u);
    EXPECT_TRUE(WriteRegisterIfNonZero(command, RegId::TileCnt,
                                       {{RegFieldId::TileCntY, 2}, {RegFieldId::TileCntZ, 1}}));
    // The word replaces the whole register: 2 lands from bit 8 up, 1 from bit 16 up, and the
    // earlier 3 of TileCntX is gone.
    EXPECT_EQ(command.GetRegister(RegId::TileCnt), 0x00010200u);
    EXPECT_DEATH(ComposeRegister(RegId::TileCnt, {{RegFieldId::ConvStrideH, 1}}),
                 "ConvStrideH is not in the register TileCnt");
}

TEST(EngineRegisterTest, AComposedValueWiderThanItsFieldIsReportedToTheScope) {
    // Has to exist before the call whose overflow it collects. The field that does not fit stays
    // 0, while its neighbour keeps the value 2.
    const FieldOverflowScope scope;
    EXPECT_EQ(
        ComposeRegister(RegId::TileCnt, {{RegFieldId::TileCntY, 2}, {RegFieldId::TileCntZ, 256}}),
        0x00000200u);
    EXPECT_EQ(scope.Reason(), "the value 256 does not fit the field TileCntZ");
}

struct FailingRecord {
    bool Encode() { return false; }
};

// Offers EncodeImpl, whose false result does not end the process, unlike that of Encode in
// FailingRecord. The flag lives outside the record because the record is already destroyed when
// the test reads it.
struct PartialRecord {
    explicit PartialRecord(bool& encoded) : mEncoded(encoded) {}
    bool EncodeImpl() {
        mEncoded = true;
        return false;
    }
    bool& mEncoded;
};

TEST(EngineWrapperTest, EncodesItsRecordWhenItGoes) {
    bool encoded = false;
    { Engine<PartialRecord> engine(encoded); }
    EXPECT_TRUE(encoded);
    // The inner braces destroy the engine within the death statement, which is where the failed
    // Encode is checked.
    EXPECT_DEATH({ Engine<FailingRecord> engine; },
                 "Check failed: this->Encode\\(\\) Fail to encode command");
}

}  // namespace
}  // namespace qavren::krix::V1_X
