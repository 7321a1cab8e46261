// Every option word of the accelerator at 0, 1, the edges of what it means and 2^32 - 1, given to
// a compile through the C interface: the compile fails with its cause, or the network runs on
// the functional model to the reference evaluator's values. No value ends the caller's process.

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "tests/proprietary/krix/KrixRun.h"

namespace qavren::test {
namespace {

using ::testing::HasSubstr;

/// A 3 x 3 convolution, whose tiles the execution-time model judges, into a global average
/// pooling of a plane wider than the cascade's windows.
const std::vector<uint32_t> kPlane = {1, 16, 16, 16};

const std::vector<TensorSpec> kTensors = {
    {kPlane, 3},
    {{16, 3, 3, 16}, 0, 0.0078125f, true},
    {{16}, 0, kScale * 0.0078125f, true, true},
    {kPlane, -4, 0.0625f},
    {{1, 1, 1, 16}, -4, 0.0625f},
};

const std::vector<NetworkOperation> kOperations = {
    {QAVREN_CONV_2D, {0, 1, 2}, {1, 1, 1, 1, 1, 1, QAVREN_FUSED_NONE}, 3},
    {QAVREN_AVERAGE_POOL_2D, {3}, {0, 0, 0, 0, 1, 1, 16, 16, QAVREN_FUSED_NONE}, 4},
};

/// Words whose value the option's type holds compile; the others fail the compile with the
/// parser's reason.
struct WordCase {
    const char* option;
    /// The values tried besides 0, 1 and 4294967295.
    std::vector<const char*> edges;
    /// The largest value of the option's type.
    uint64_t largest;
};

const WordCase kWords[] = {
    {"num-krix", {"2", "255", "256"}, 255},
    {"krix-bw", {"500", "999", "1000", "65535", "65536"}, UINT32_MAX},
    {"krix-freq", {"31", "32", "65535", "65536"}, UINT32_MAX},
    {"prefer-large-acc", {"255", "256"}, 255},
    {"cascaded-pooling", {"7", "8", "9", "16", "128"}, UINT32_MAX},
    {"krix-wt-pruned", {"true", "false"}, 1},
    {"use-sw-dilated-conv", {"true", "false"}, 1},
    {"use-sw-deconv", {"true", "false"}, 1},
    {"req-per-ch-conv", {"true", "false"}, 1},
    {"trim-io-alignment", {"true", "false"}, 1},
};

/// Whether `value` is a number above the largest of the option's type.
bool IsAboveTheType(const std::string& value, uint64_t largest) {
    if (value == "true" || value == "false") {
        return false;
    }
    return std::stoull(value) > largest;
}

class KRIXOptionWordsRun : public ::testing::TestWithParam<Type> {};

TEST_P(KRIXOptionWordsRun, CompileToTheReferenceValuesOrFailWithTheirReason) {
    const Type type = GetParam();
    const Model model(kTensors, kOperations, type);
    ASSERT_EQ(model.finished, QAVREN_SUCCESS);
    const testing::Array expected = model.Reference();
    const qir::Shape output = ShapeOf(kTensors.back(), type);
    for (const WordCase& word : kWords) {
        std::vector<std::string> values = {"0", "1", "4294967295"};
        values.insert(values.end(), word.edges.begin(), word.edges.end());
        for (const std::string& value : values) {
            const std::string words = "--" + std::string(word.option) + "=" + value;
            SCOPED_TRACE(words);
            const Compilation compilation(model.Get(), RunTarget{false, words.c_str()});
            if (IsAboveTheType(value, word.largest)) {
                EXPECT_EQ(compilation.result, QAVREN_COMPILE_FAILED);
                EXPECT_THAT(compilation.log, HasSubstr("Fail to re-create environment"));
                continue;
            }
            ASSERT_EQ(compilation.result, QAVREN_SUCCESS) << compilation.log;
            EXPECT_FALSE(VerifiedSteps(compilation).empty());
            const std::vector<uint8_t> bytes =
                RunOnce(compilation, model.Inputs(), output.GetPhysicalSize());
            ASSERT_EQ(bytes.size(), output.GetPhysicalSize());
            ExpectValues(bytes, output, expected);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Types, KRIXOptionWordsRun, ::testing::Values(Type::UInt8, Type::Half),
                         [](const ::testing::TestParamInfo<Type>& info) {
                             return std::string(TypeName(info.param));
                         });

}  // namespace
}  // namespace qavren::test
