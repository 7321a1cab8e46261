/*
 * Pins down the numbers, names, descriptions, families and priorities of target kinds, and the
 * printed form of error codes. A kind is handled as one byte, so the first test can try every
 * possible value, while the second picks cases by family. Names come in more than one form, and
 * the tests keep apart GetName, which may be null, the printed text and GetShownName.
 */
#include "qavren/target/TargetId.h"

#include <map>
#include <string>

#include <gmock/gmock.h>

#include "qavren/target/Error.h"
#include "tests/support/ToString.h"

namespace qavren::compiler {
namespace {

using test::ToString;

TEST(TargetId, ListedKindsHaveTheirNameAndDescriptionAndNoOtherByteHasAny) {
    const struct {
        unsigned kind;
        const char* name;
        const char* description;
    } kListed[] = {
        {0, "UnknownTarget", "Unknown Target"},
        {1, "QVM", "Qavren Virtual Machine"},
        {20, "ZOVSYS_1_0", "ZOVSYS 1.0 Target"},
        {21, "ZOVSYS_2_0", "ZOVSYS 2.0 Target"},
        {40, "EDMA_2_0", "eDMA 2.0 Backend"},
        {41, "EDMA_3_0", "eDMA 3.0 Backend"},
        {60, "NEON", "ARM NEON Backend"},
        {61, "TFLITE_CPU", "TFLite CPU Backend"},
        {80, "GPU", "GPU Backend"},
        {81, "IMG", "IMG Backend"},
        {100, "VPU", "VPU Backend"},
        {101, "VPU_FPU", "VPU FPU Backend"},
        {120, "KVPU", "KVPU Backend"},
        {200, "KRIX_1_0", "KRIX 1.0 Backend"},
        {201, "KRIX_1_5", "KRIX 1.5 Backend"},
        {202, "KRIX_1_7", "KRIX 1.7 Backend"},
        {203, "KRIX_2_0", "KRIX 2.0 Backend"},
        {204, "KRIX_2_1", "KRIX 2.1 Backend"},
        {205, "KRIX_3_0", "KRIX 3.0 Backend"},
    };
    std::map<unsigned, std::pair<std::string, std::string>> listed;
    for (const auto& entry : kListed) {
        listed[entry.kind] = {entry.name, entry.description};
    }

    // Walks all 256 bytes: the 19 listed kinds must match their row, and the other 237 must have
    // neither name nor description. Those still print as "UnknownTarget", the same text as kind 0,
    // so only the null name tells them apart.
    for (unsigned byte = 0; byte < 256; ++byte) {
        const TargetId id(static_cast<TargetId::Kind>(byte));
        const auto found = listed.find(byte);
        if (found == listed.end()) {
            EXPECT_EQ(id.GetName(), nullptr) << byte;
            EXPECT_EQ(id.GetDesc(), nullptr) << byte;
            EXPECT_EQ(ToString(id), "UnknownTarget") << byte;
            continue;
        }
        // Has to stop the test on null, because the next line compares the pointer with a
        // std::string, which needs real characters.
        ASSERT_NE(id.GetName(), nullptr) << byte;
        EXPECT_EQ(id.GetName(), found->second.first);
        EXPECT_EQ(id.GetDesc(), found->second.second);
        EXPECT_EQ(ToString(id), found->second.first);
    }
    EXPECT_EQ(TargetId(TargetId::KRIX_2_1).GetKind(), 204);
}

// A priority of -1 does not mean that a kind has no family: IMG has one and still gets -1, just
// like the unlisted byte 7. The unknown kind has a priority of its own, 100.
TEST(TargetId, KindsOfOneFamilyShareItsPriorityAndOnlyTheAliasedKindIsShownOtherwise) {
    const struct {
        TargetId::Kind kind;
        TargetFamily family;
        int priority;
        const char* shown;
    } kCases[] = {
        {TargetId::KRIX_1_0, TargetFamily::KRIX, 0, "KRIX_1_0"},
        {TargetId::KRIX_2_1, TargetFamily::KRIX, 0, "KRIX_1_7e"},
        {TargetId::KVPU, TargetFamily::KVPU, 1, "KVPU"},
        {TargetId::VPU_FPU, TargetFamily::VPU, 2, "VPU_FPU"},
        {TargetId::EDMA_3_0, TargetFamily::EDMA, 3, "EDMA_3_0"},
        {TargetId::GPU, TargetFamily::GPU, 4, "GPU"},
        {TargetId::NEON, TargetFamily::NEON, 5, "NEON"},
        {TargetId::TFLITE_CPU, TargetFamily::TFLITE_CPU, 6, "TFLITE_CPU"},
        {TargetId::ZOVSYS_2_0, TargetFamily::ZOVSYS, 9, "ZOVSYS_2_0"},
        {TargetId::QVM, TargetFamily::QVM, 10, "QVM"},
        {TargetId::UnknownTarget, TargetFamily::Unknown, 100, "UnknownTarget"},
        {TargetId::IMG, TargetFamily::IMG, -1, "IMG"},
        {static_cast<TargetId::Kind>(7), TargetFamily::None, -1, "UnknownTarget"},
    };
    for (const auto& entry : kCases) {
        EXPECT_EQ(TargetId::GetFamily(entry.kind), entry.family) << unsigned{entry.kind};
        EXPECT_EQ(TargetId::GetFamilyPriority(entry.kind), entry.priority) << unsigned{entry.kind};
        // Compares characters, since EXPECT_EQ on two C strings would compare addresses. KRIX_2_1
        // is shown as "KRIX_1_7e" here, although the first test has it print under its own name.
        EXPECT_STREQ(TargetId::GetShownName(entry.kind), entry.shown);
    }
}

// A number without a named code prints as a signed decimal, so -1 keeps its sign, whereas an
// unlisted target kind falls back to a fixed word.
TEST(Error, PrintsItsNameOrTheNumberOfAByteThatIsNoCode) {
    EXPECT_EQ(ToString(Error()), "Unknown");
    EXPECT_EQ(ToString(Error(Error::Success)), "Success");
    EXPECT_EQ(ToString(Error(Error::NoExecPlan)), "NoExecPlan");
    EXPECT_EQ(ToString(Error(Error::NameError)), "NameError");
    EXPECT_EQ(ToString(Error(static_cast<Error::Code>(12))), "12");
    EXPECT_EQ(ToString(Error(static_cast<Error::Code>(-1))), "-1");
    EXPECT_EQ(static_cast<int>(Error::OutOfMemory), 9);
}

}  // namespace
}  // namespace qavren::compiler
