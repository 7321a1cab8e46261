/*
 * Checks when a constant's bytes can be viewed in place as integers, and that anything else yields
 * an empty optional.
 */
#include "qavren/qir/ConstInts.h"

#include <cstdint>

#include <gmock/gmock.h>

#include "qavren/qir/Context.h"

namespace qavren::qir {
namespace {

using ::testing::ElementsAre;

TEST(ConstIntsTest, ViewsTheIntegersOfAConstant) {
    const Context context;
    // Static because the constant refers to this array without copying it, as the pointer
    // comparison at the end of the test shows.
    alignas(4) static const int32_t kValues[] = {3, -1, 0, 7};
    const Constant* constant = Constant::Create(context, Shape(DataType::Int32, {2, 2}), kValues);

    const std::optional<ArrayRef<int32_t>> ints = ConstInts(constant);
    ASSERT_TRUE(ints);
    EXPECT_THAT(*ints, ElementsAre(3, -1, 0, 7));
    EXPECT_EQ(ints->data(), kValues);
}

TEST(ConstIntsTest, RefusesWhatCannotBeReadSafely) {
    const Context context;
    // The alignment is forced so that `kBytes + 1` is certain to be misaligned for a 32-bit read.
    alignas(4) static const uint8_t kBytes[8] = {};
    const Tensor* const refused[] = {
        nullptr,
        context.CreateTensor<Auxiliary>(Shape(DataType::Int32, {4})),
        Variable::Create(context, Shape(DataType::Int32, {4})),
        context.CreateTensor<Constant>(Shape(DataType::Int32, {4}), nullptr),
        // Four one-byte elements hold one 32-bit integer, not four.
        Constant::Create(context, Shape(DataType::Int8, {4}), kBytes),
        // Misaligned for 32-bit reads.
        Constant::Create(context, Shape(DataType::Int8, {1}), kBytes + 1),
    };
    for (const Tensor* tensor : refused) {
        // The first entry is null and has no name to print, hence the test before `GetName`.
        EXPECT_FALSE(ConstInts(tensor)) << (tensor ? tensor->GetName() : "null");
    }
}

TEST(ConstIntsTest, AnEmptyConstantIsAnEmptyView) {
    const Context context;
    alignas(8) static const int64_t kValue = 0;
    // Shape {0} has no elements although the data pointer is valid. The result must hold a view of
    // length zero, which differs from the empty optional that marks a refusal.
    const Constant* constant = Constant::Create(context, Shape(DataType::Int64, {0}), &kValue);
    const std::optional<ArrayRef<int64_t>> ints = ConstInts<int64_t>(constant);
    ASSERT_TRUE(ints);
    EXPECT_TRUE(ints->empty());
}

}  // namespace
}  // namespace qavren::qir
