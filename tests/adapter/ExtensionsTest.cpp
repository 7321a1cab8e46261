/*
 * Checks how extension codes, the general operation's description, OEM scalar bytes and device
 * names are resolved. A code joins a prefix that the model hands out per extension with a number
 * from the extension itself, so the first test registers names through ModelBuilder before asking
 * the resolver. The remaining tests need no model.
 */
#include "qavren/adapter/Extensions.h"

#include <gmock/gmock.h>

#include "qavren/adapter/DeviceManager.h"
#include "qavren/adapter/ModelBuilder.h"
#include "tests/support/LogCapture.h"

namespace qavren::adapter {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using Kind = compiler::TargetId::Kind;

TEST(Extensions, AcceptCodesOnlyInTheModelsNumbering) {
    Model model;
    const ExtensionResolver resolver;
    Operation operation;
    // The model has no prefixes yet, so prefix 1 belongs to nobody.
    operation.type = 0x10000;
    EXPECT_FALSE(resolver.ValidateOperation(operation, model));

    // Another extension takes prefix 1 first; the general operation gets 2.
    model.mExtensionPrefixes.push_back({"com.other", 1});
    int32_t code = 0;
    ASSERT_EQ(ModelBuilder(&model).GetExtensionType(ExtensionGeneralOperation::kName, 0, &code),
              QAVREN_SUCCESS);
    // The prefix sits above the low 16 bits: prefix 2 with operation 0 gives 0x20000.
    EXPECT_EQ(code, 0x20000);
    // The operation still has 0x10000, which now belongs to com.other.
    EXPECT_FALSE(resolver.ValidateOperation(operation, model));
    operation.type = code;
    EXPECT_TRUE(resolver.ValidateOperation(operation, model));
    // 0x100 is the one operand type of the extension, so 0x101 is refused. So is 0x20000, although
    // the same number is valid as an operation.
    EXPECT_TRUE(resolver.ValidateOperandType(0x20100, model));
    EXPECT_FALSE(resolver.ValidateOperandType(0x20101, model));
    EXPECT_FALSE(resolver.ValidateOperandType(0x20000, model));
}

TEST(Extensions, DescribeTheGeneralOperation) {
    std::vector<QavrenExtension> extensions;
    ExtensionResolver().GetSupportedExtensions(extensions);
    ASSERT_EQ(extensions.size(), 1U);
    EXPECT_EQ(extensions[0].name, "com.tarvonex.general_operation");
    ASSERT_EQ(extensions[0].operandTypes.size(), 1U);
    // The type is listed without a prefix: 256 is the 0x100 in the 0x20100 above.
    EXPECT_EQ(extensions[0].operandTypes[0].type, 256);
    EXPECT_TRUE(extensions[0].operandTypes[0].isTensor);
    EXPECT_EQ(extensions[0].operandTypes[0].byteSize, 1U);
    EXPECT_EQ(ExtensionResolver().FindExtension(ExtensionGeneralOperation::kName)->GetVersion(), 1);
}

TEST(Extensions, DecodeOemScalarsWithinTheirLength) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string name;
        std::string value;
    };
    // The layout is a length byte, the name, four little-endian bytes of value length, then the
    // value. The lengths 0, 1, 0, 0 therefore mean 256, far more than the single byte left. Any
    // part that does not fit empties both strings, even when the name itself could be read.
    const Case kCases[] = {
        {"name and value", {3, 'a', 'b', 'c', 2, 0, 0, 0, 'x', 'y'}, "abc", "xy"},
        {"empty name", {0, 1, 0, 0, 0, 'v'}, "", "v"},
        {"bytes beyond the value are ignored", {1, 'n', 1, 0, 0, 0, 'v', 'w'}, "n", "v"},
        {"name past the end", {9, 'a', 1, 0, 0, 0}, "", ""},
        {"value length past the end", {1, 'a', 1, 0, 0}, "", ""},
        {"value past the end", {1, 'a', 0, 1, 0, 0, 'v'}, "", ""},
        {"no bytes", {}, "", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const auto length = static_cast<uint32_t>(c.bytes.size());
        // An empty vector may return any pointer, so null is passed explicitly.
        const uint8_t* data = c.bytes.empty() ? nullptr : c.bytes.data();
        EXPECT_THAT(ExtensionGeneralOperation::DecodeOemScalar(0, data, length),
                    Pair(c.name, c.value));
        EXPECT_EQ(ExtensionGeneralOperation::ConvertOemScalarToString(0, data, length), c.value);
    }
}

TEST(DeviceManager, NamesTheDevicesOfTargetKinds) {
    // Several kinds share a device name, and kinds without one give an empty string.
    const std::pair<Kind, const char*> kCases[] = {
        {Kind::GPU, "tvx-gpu"},       {Kind::IMG, "tvx-img"},
        {Kind::VPU, "tvx-dsp"},       {Kind::KVPU, "tvx-dsp"},
        {Kind::KRIX_1_0, "tvx-krix"}, {Kind::KRIX_2_1, "tvx-krix"},
        {Kind::KRIX_3_0, "tvx-krix"}, {Kind::QVM, ""},
        {Kind::EDMA_2_0, ""},
    };
    for (const auto& [kind, name] : kCases) {
        EXPECT_EQ(DeviceManager::GetDeviceName(kind), name) << static_cast<int>(kind);
    }
}

}  // namespace
}  // namespace qavren::adapter
