/*
 * Checks tensors, the list of uses each one threads through its Use objects, and the values that
 * carry bytes. A use links itself to its defining tensor when built and unlinks itself when
 * destroyed; new links go to the front, so lists read newest first. Replacing uses moves them one
 * by one to the front of the other list, which reverses their order, and a randomised test
 * compares this with plain vectors. The Value tests cover alignment, when bytes are shared or
 * copied, and where a variable keeps its own.
 */
#include "qavren/qir/Tensor.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include <gmock/gmock.h>

namespace qavren::qir {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

/// Distinct users for uses, which never look at them.
Layer* FakeUser(size_t index) {
    // Only the addresses matter. No Layer exists there, so a fake user must not be dereferenced.
    // The index must stay below 16, and addresses grow with it, which the randomised test relies
    // on when it compares users.
    alignas(8) static std::byte users[16][8];
    return reinterpret_cast<Layer*>(users[index]);
}

// Returns addresses in list order, because a use cannot be copied and its identity is what the
// tests compare.
std::vector<const Use*> UsesOf(const Tensor& tensor) {
    std::vector<const Use*> uses;
    for (const Use& use : tensor.GetUses()) {
        uses.push_back(&use);
    }
    return uses;
}

// Lists one user per use, so a layer that uses the tensor twice appears twice.
std::vector<Layer*> UsersOf(const Tensor& tensor) {
    std::vector<Layer*> users;
    for (const Use& use : tensor.GetUses()) {
        users.push_back(use.GetUser());
    }
    return users;
}

class TensorTest : public ::testing::Test {
protected:
    Tensor* MakeTensor() {
        return context.CreateTensor<Auxiliary>(Shape(DataType::Float32, {1, 2}));
    }

    /// Uses are neither copied nor moved: a deque keeps them where they were made.
    Use& MakeUse(size_t user, Tensor* definition) {
        return uses.emplace_back(FakeUser(user), definition);
    }

    Context context;
    // Declared after the context so that it is destroyed first: the destructor of a use unlinks it
    // from its tensor, which must still exist then.
    std::deque<Use> uses;
};

TEST_F(TensorTest, KindsHaveTheirNames) {
    const Tensor* const tensors[] = {
        MakeTensor(),
        context.CreateTensor<Invalid>(),
        Constant::Create(context, Shape(DataType::Int8, {1}), "x"),
        Variable::Create(context, Shape(DataType::Int8, {1})),
    };
    EXPECT_EQ(tensors[0]->GetName(), "Auxiliary");
    EXPECT_EQ(tensors[1]->GetName(), "Invalid");
    EXPECT_EQ(tensors[2]->GetName(), "Constant");
    EXPECT_EQ(tensors[3]->GetName(), "Variable");
    EXPECT_EQ(Tensor::GetName(Tensor::Kind::Input), "Input");
    EXPECT_EQ(Tensor::GetName(Tensor::Kind::OpResult), "OpResult");
    // A number without a named kind gives an empty name rather than a failure.
    EXPECT_EQ(Tensor::GetName(static_cast<Tensor::Kind>(6)), "");
    EXPECT_NE(tensors[0]->GetId(), tensors[1]->GetId());
}

TEST_F(TensorTest, NewUsesComeFirstAndUnlinkingKeepsTheOthersInOrder) {
    Tensor* const tensor = MakeTensor();
    EXPECT_FALSE(tensor->HasUses());

    Use& first = MakeUse(0, tensor);
    EXPECT_TRUE(tensor->HasOneUse());
    Use& second = MakeUse(1, tensor);
    Use& third = MakeUse(2, tensor);
    EXPECT_FALSE(tensor->HasOneUse());
    EXPECT_THAT(UsesOf(*tensor), ElementsAre(&third, &second, &first));

    second.RemoveFromUseList();
    // Unlinking twice is harmless; the second call must leave the neighbours alone.
    second.RemoveFromUseList();
    EXPECT_THAT(UsesOf(*tensor), ElementsAre(&third, &first));
    EXPECT_FALSE(second.IsInUseList());
    // An unlinked use still remembers its tensor and its user, which is why InsertIntoUseList
    // needs no argument.
    EXPECT_EQ(second.GetDefTensor(), tensor);
    EXPECT_EQ(second.GetUser(), FakeUser(1));

    third.RemoveFromUseList();
    EXPECT_THAT(UsesOf(*tensor), ElementsAre(&first));
    second.InsertIntoUseList();
    // Linking again counts as new: the use goes to the front, not back to its former place.
    EXPECT_THAT(UsesOf(*tensor), ElementsAre(&second, &first));

    first.SetUser(FakeUser(5));
    EXPECT_EQ(first.GetUser(), FakeUser(5));
    // Changing the user leaves the link and its position untouched.
    EXPECT_THAT(UsesOf(*tensor), ElementsAre(&second, &first));
}

TEST_F(TensorTest, ReplaceAllUsesWithPutsTheMovedUsesBeforeTheOnesThere) {
    Tensor* const from = MakeTensor();
    Tensor* const to = MakeTensor();
    MakeUse(0, from);
    MakeUse(1, from);
    MakeUse(2, to);

    from->ReplaceAllUsesWith(to);

    EXPECT_FALSE(from->HasUses());
    // The old list reads 1, 0 and the target holds 2. Moving 1 to the front gives 1, 2, then
    // moving 0 gives 0, 1, 2.
    EXPECT_THAT(UsersOf(*to), ElementsAre(FakeUser(0), FakeUser(1), FakeUser(2)));
    for (const Use& use : to->GetUses()) {
        EXPECT_EQ(use.GetDefTensor(), to);
    }
}

TEST_F(TensorTest, ReplacingUsesWithTheSameTensorChangesNothing) {
    Tensor* const tensor = MakeTensor();
    MakeUse(0, tensor);
    MakeUse(1, tensor);

    tensor->ReplaceAllUsesWith(tensor);
    tensor->ReplaceUsesWithIf(tensor, [](const Use&) { return true; });
    tensor->ReplaceAllUsesExcept(tensor, {});

    // Actually moving the uses would reverse them or never reach the end, so the order 1, 0 shows
    // that all three calls leave the list alone.
    EXPECT_THAT(UsersOf(*tensor), ElementsAre(FakeUser(1), FakeUser(0)));
}

TEST_F(TensorTest, ReplaceAllUsesExceptLeavesTheUsesOfTheGivenLayers) {
    Tensor* const from = MakeTensor();
    Tensor* const to = MakeTensor();
    // User 0 appears twice on purpose, as every use of an excepted layer has to stay. Newest first
    // the list reads 3, 2, 0, 1, 0, so 2 moves before 1 and the target ends as 1, 2.
    for (const size_t user : {0, 1, 0, 2, 3}) {
        MakeUse(user, from);
    }

    from->ReplaceAllUsesExcept(to, {FakeUser(0), FakeUser(3)});

    EXPECT_THAT(UsersOf(*from), ElementsAre(FakeUser(3), FakeUser(0), FakeUser(0)));
    EXPECT_THAT(UsersOf(*to), ElementsAre(FakeUser(1), FakeUser(2)));
}

TEST_F(TensorTest, AUseIteratorLetsTheVisitMoveTheCurrentUse) {
    Tensor* const from = MakeTensor();
    Tensor* const to = MakeTensor();
    for (size_t user = 0; user < 4; ++user) {
        MakeUse(user, from);
    }

    std::vector<Layer*> visited;
    for (Use& use : from->GetUses()) {
        visited.push_back(use.GetUser());
        // Unlinks the use the loop stands on and links it elsewhere. The iterator must have taken
        // the next use beforehand, or the loop would go on in the other tensor's list.
        use.SetDefTensor(to);
    }

    EXPECT_THAT(visited, ElementsAre(FakeUser(3), FakeUser(2), FakeUser(1), FakeUser(0)));
    EXPECT_FALSE(from->HasUses());
    EXPECT_THAT(UsersOf(*to), ElementsAre(FakeUser(0), FakeUser(1), FakeUser(2), FakeUser(3)));
}

TEST_F(TensorTest, UseListsMatchAPlainModelAfterRandomEdits) {
    constexpr size_t kTensorCount = 4;
    constexpr size_t kUseCount = 12;
    std::array<Tensor*, kTensorCount> tensors{};
    std::generate(tensors.begin(), tensors.end(), [this] { return MakeTensor(); });

    // The model: each tensor's uses, newest first, and where each use is linked.
    std::array<std::vector<const Use*>, kTensorCount> model;
    std::vector<Use*> all;
    // The fixed seed repeats the same edits on each run with the same standard library, so a
    // reported step can be reproduced.
    std::mt19937 random(20240611);
    const auto pick = [&random](size_t count) {
        return std::uniform_int_distribution<size_t>(0, count - 1)(random);
    };
    // Relies on the tensor being one of the four; otherwise the result would be kTensorCount,
    // which is out of range for the model.
    const auto indexOf = [&tensors](const Tensor* tensor) {
        return static_cast<size_t>(std::find(tensors.begin(), tensors.end(), tensor) -
                                   tensors.begin());
    };
    // A use is in one list at most, or in none, so erasing it from all of them avoids tracking
    // where it is.
    const auto unlinkInModel = [&model](const Use* use) {
        for (auto& list : model) {
            std::erase(list, use);
        }
    };
    // Takes the moved uses by value, because a caller passes model[from] itself and the loop
    // erases from that vector. Inserting each at the front gives the same reversal as the real
    // lists.
    const auto moveInModel = [&model](size_t from, size_t to, std::vector<const Use*> moved) {
        for (const Use* use : moved) {
            std::erase(model[from], use);
            model[to].insert(model[to].begin(), use);
        }
    };
    for (size_t index = 0; index < kUseCount; ++index) {
        const size_t tensor = pick(kTensorCount);
        all.push_back(&MakeUse(index, tensors[tensor]));
        model[tensor].insert(model[tensor].begin(), all.back());
    }

    for (int step = 0; step < 2000; ++step) {
        Use* const use = all[pick(kUseCount)];
        const size_t target = pick(kTensorCount);
        // Valid for an unlinked use too, since it keeps its last tensor.
        const size_t from = indexOf(use->GetDefTensor());
        switch (pick(5)) {
            case 0:
                // Setting the tensor relinks in every case: an unlinked use becomes linked, and
                // one already at the target moves to its front.
                unlinkInModel(use);
                use->SetDefTensor(tensors[target]);
                model[target].insert(model[target].begin(), use);
                break;
            case 1:
                unlinkInModel(use);
                use->RemoveFromUseList();
                break;
            case 2:
                if (!use->IsInUseList()) {
                    use->InsertIntoUseList();
                    model[from].insert(model[from].begin(), use);
                }
                break;
            case 3:
                // With the same tensor on both sides the real call does nothing, so the model must
                // not reverse its list either.
                if (from != target) {
                    moveInModel(from, target, model[from]);
                }
                tensors[from]->ReplaceAllUsesWith(tensors[target]);
                break;
            default: {
                const Layer* const odd = FakeUser(pick(kUseCount));
                // The order is that of the fake users' addresses and so of their indices: if odd
                // is user 5, the uses of users 0 to 4 match. Despite the name, the uses that match
                // are the ones moved.
                const auto keep = [odd](const Use& candidate) { return candidate.GetUser() < odd; };
                std::vector<const Use*> moved;
                // Chooses the uses before either side changes, in list order, as that order
                // decides how they end up in the target.
                std::copy_if(model[from].begin(), model[from].end(), std::back_inserter(moved),
                             [&keep](const Use* candidate) { return keep(*candidate); });
                if (from != target) {
                    moveInModel(from, target, moved);
                }
                tensors[from]->ReplaceUsesWithIf(tensors[target], keep);
                break;
            }
        }

        // Compares all four lists after each step, so a stray link in a tensor the step did not
        // touch shows up at once.
        for (size_t tensor = 0; tensor < kTensorCount; ++tensor) {
            ASSERT_THAT(UsesOf(*tensors[tensor]), ElementsAreArray(model[tensor]))
                << "tensor " << tensor << " after step " << step;
            for (const Use* linked : model[tensor]) {
                ASSERT_EQ(linked->GetDefTensor(), tensors[tensor]);
                ASSERT_TRUE(linked->IsInUseList());
            }
        }
    }
}

TEST_F(TensorTest, DestroyingAUseUnlinksIt) {
    Tensor* const tensor = MakeTensor();
    Use& kept = MakeUse(0, tensor);
    {
        const Use temporary(FakeUser(1), tensor);
        EXPECT_THAT(UsesOf(*tensor), ElementsAre(&temporary, &kept));
    }
    EXPECT_THAT(UsesOf(*tensor), ElementsAre(&kept));
}

TEST_F(TensorTest, AsymInt8toAsymUInt8ChangesTypeAndQuantisationOnly) {
    const std::vector<float> scales = {0.5f, 0.25f};
    Tensor* const tensor = context.CreateTensor<Auxiliary>(
        Shape(DataType(DataType::Int8, true, true), {1, 2}, 0.5f, -3));

    // The new parameters are taken as given. The zero point 125 is -3 moved up by 128, but the
    // scales passed here also differ from the old 0.5.
    tensor->AsymInt8toAsymUInt8(QuantParams(scales, {125}));

    // Compares the whole type byte, so the flags are checked along with the kind.
    EXPECT_EQ(tensor->GetShape().GetDataType().GetValue(), 0xD5);
    EXPECT_EQ(tensor->GetShape().GetDimensions(), (Dimensions{1, 2}));
    EXPECT_EQ(tensor->GetShape().GetQuantParams(), QuantParams(scales, {125}));
}

TEST_F(TensorTest, AnInputKeepsItsLink) {
    const IOLink link = IOLink::SanityCheck(3, false);
    Input input(Shape(DataType::Float32, {1, 4}), link);
    EXPECT_EQ(input.GetLink(), link);
    EXPECT_EQ(input.GetKind(), Tensor::Kind::Input);
    EXPECT_TRUE(Input::classof(&input));
    EXPECT_FALSE(Value::classof(&input));
}

TEST(Value, DataIsAlignedToTheElementSize) {
    // The base is aligned to 8, so the offset alone decides each case: Int16 fits at 2 but not at
    // 1, and Int64 does not fit at 4.
    alignas(8) static const std::byte kBytes[16] = {};
    const struct {
        DataType::Kind kind;
        size_t offset;
        bool aligned;
    } kCases[] = {
        {DataType::Int8, 1, true},     {DataType::Int16, 1, false},  {DataType::Int16, 2, true},
        {DataType::Int12, 3, false},   {DataType::Float32, 4, true}, {DataType::Float32, 2, false},
        {DataType::Int64, 4, false},   {DataType::Double, 8, true},  {DataType::Raw, 0, false},
        {DataType::Invalid, 8, false}, {DataType::Boolean, 3, true},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(Value::IsAligned(kBytes + c.offset, c.kind), c.aligned)
            << DataType(c.kind) << " at " << c.offset;
    }
    // Null counts as aligned even for Raw, which no real address satisfies in the table. A caller
    // that needs bytes has to check for null separately.
    EXPECT_TRUE(Value::IsAligned(nullptr, DataType::Raw));
    EXPECT_TRUE(Value::IsAligned(nullptr, DataType::Float32));
}

TEST(Value, AConstantViewsTheCallersBytesOnlyWhenTheyAreAligned) {
    const Context context;
    alignas(8) static const std::byte kBytes[24] = {};

    // Unsuitable data gives a null result instead of a fatal check: a misaligned address, a type
    // without an element size, or no data at all.
    EXPECT_EQ(Constant::Create(context, Shape(DataType::Int16, {2}), kBytes + 1), nullptr);
    EXPECT_EQ(Constant::Create(context, Shape(DataType::Raw, {2}), kBytes), nullptr);
    EXPECT_EQ(Constant::Create(context, Shape(DataType::Float32, {2}), nullptr), nullptr);

    const Constant* const constant =
        Constant::Create(context, Shape(DataType::Float32, {2, 2}), kBytes + 4);
    ASSERT_NE(constant, nullptr);
    EXPECT_EQ(constant->GetRawData().data(), reinterpret_cast<const uint8_t*>(kBytes + 4));
    // Four Float32 elements of 4 bytes each.
    EXPECT_EQ(constant->GetRawData().size(), 16u);
    EXPECT_EQ(constant->GetDataSize(), 4u);
    EXPECT_EQ(constant->GetData<float>().size(), 4u);
}

TEST(Value, ElementsReadAsTheirTypeAndBoolReadsBytes) {
    const Context context;
    alignas(4) const int32_t numbers[] = {-1, 7, 0x100};
    const uint8_t flags[] = {0, 2, 1};

    const Constant* const values = Constant::Create(context, Shape(DataType::Int32, {3}), numbers);
    const Constant* const booleans =
        Constant::Create(context, Shape(DataType::Boolean, {3}), flags);

    EXPECT_THAT(values->GetData<int32_t>(), ElementsAre(-1, 7, 0x100));
    EXPECT_EQ(values->Get<int32_t>(2), 0x100);
    // The length is the shape's element count, not the bytes divided by the size of the type read:
    // three here, although the data has twelve bytes.
    EXPECT_EQ(values->GetData<uint8_t>().size(), 3u);
    EXPECT_FALSE(booleans->Get<bool>(0));
    EXPECT_TRUE(booleans->Get<bool>(1));
    // Any byte other than zero reads as true, so 2 counts as well as 1.
    EXPECT_TRUE(booleans->Get<bool>(2));
}

TEST(ValueDeathTest, ReadingPastTheBytesIsFatal) {
    const Context context;
    const uint8_t bytes[] = {1, 2, 3};
    const Constant* const constant = Constant::Create(context, Shape(DataType::Int8, {3}), bytes);

    // Three elements read as int32_t would need 12 bytes, but only 3 are there.
    EXPECT_DEATH(constant->GetData<int32_t>(), HasSubstr("Check failed"));
    EXPECT_DEATH(constant->Get<bool>(3), HasSubstr("Check failed"));
}

TEST(Value, GetConstantSharesTheBytesAndCopyConstantCopiesThem) {
    const Context context;
    alignas(2) uint16_t halves[] = {1, 2, 3, 4};
    const Shape shape(DataType::Float16, {2, 2}, 0.5f, 1);
    Variable* const variable = Variable::Create(context, shape, halves);
    ASSERT_NE(variable, nullptr);

    const Constant* const shared = variable->GetConstant(context);
    const Constant* const copied = variable->CopyConstant(context);
    // Written after both constants were made: the shared one shows the 9, while the copy keeps the
    // 1.
    halves[0] = 9;

    EXPECT_EQ(shared->GetRawData().data(), variable->GetRawData().data());
    EXPECT_NE(copied->GetRawData().data(), variable->GetRawData().data());
    EXPECT_THAT(shared->GetData<uint16_t>(), ElementsAre(9, 2, 3, 4));
    EXPECT_THAT(copied->GetData<uint16_t>(), ElementsAre(1, 2, 3, 4));
    EXPECT_EQ(copied->GetShape(), shape);
}

TEST(Value, AVariableWithoutDataHasItsBytesRightBehindIt) {
    const Context context;
    const Shape shape(DataType::Float32, {3, 5});
    alignas(8) static std::byte kBytes[8];

    Variable* const variable = Variable::Create(context, shape);
    ASSERT_NE(variable, nullptr);
    // The object and its data are adjacent, so the bytes begin at the first address past the
    // variable.
    EXPECT_EQ(variable->GetRawData().data(), reinterpret_cast<const uint8_t*>(variable + 1));
    EXPECT_EQ(variable->GetRawData().size(), 60u);

    const std::span<float> elements = variable->GetMutableData<float>();
    ASSERT_EQ(elements.size(), 15u);
    std::fill(elements.begin(), elements.end(), 2.5f);
    EXPECT_THAT(variable->GetData<float>(), ::testing::Each(2.5f));

    EXPECT_EQ(Variable::Create(context, shape, kBytes + 2), nullptr);
    // Create is given no length, so the caller must supply enough bytes for the shape. This buffer
    // has 8 of the 60 described, so only its address is compared and no element is read.
    EXPECT_EQ(Variable::Create(context, shape, kBytes)->GetRawData().data(),
              reinterpret_cast<const uint8_t*>(kBytes));
}

}  // namespace
}  // namespace qavren::qir
