/*
 * Checks what a Context owns and how long it lasts. Identifiers are interned text, so within one
 * context equal text gives equal identifiers, and the text has to outlive the string it came from.
 * Locations pair a layer index with such an identifier, and tensors made through the context are
 * destroyed with it. The last test reverses the usual order on purpose: a use outlives the context
 * that made its tensor.
 */
#include "qavren/qir/Context.h"

#include <memory>
#include <string>

#include <gmock/gmock.h>

#include "qavren/qir/Tensor.h"

namespace qavren::qir {
namespace {

TEST(Identifier, TheSameTextGivesTheSameIdentifierAndIsStoredOnce) {
    const Context context;
    // A mutable string, so that the test can overwrite the caller's buffer after interning and see
    // whether the identifier kept its own copy.
    std::string text = "conv_1";

    const Identifier first = Identifier::Get(context, text);
    // Read after the first lookup and before the second. The first may take bytes for the text; an
    // unchanged figure afterwards shows that the repeated lookup allocated nothing.
    const size_t remaining = context.GetAllocator().GetStatistics().remainingBytes;
    const Identifier again = Identifier::Get(context, "conv_1");
    text = "changed";

    EXPECT_EQ(first, again);
    EXPECT_EQ(context.GetAllocator().GetStatistics().remainingBytes, remaining);
    EXPECT_EQ(first.GetText(), "conv_1");
    EXPECT_NE(first.GetText().data(), text.data());
    // Near misses on purpose: "conv_2" has the same length and "conv_" is a proper prefix of
    // "conv_1", so both the length and the characters must count in the comparison.
    EXPECT_NE(Identifier::Get(context, "conv_2"), first);
    EXPECT_NE(Identifier::Get(context, "conv_"), first);
}

TEST(Identifier, AnEmptyTextIsAnIdentifierOfItsOwn) {
    const Context context;
    const Identifier empty = Identifier::Get(context, "");

    EXPECT_EQ(empty, Identifier::Get(context, std::string()));
    EXPECT_EQ(empty.GetText(), "");
    EXPECT_NE(empty, Identifier::Get(context, " "));
}

TEST(Identifier, IdentifiersOfDifferentContextsAreUnrelated) {
    const Context one;
    const Context other;
    // Equality is tied to the context as well as to the text, so identifiers must not be compared
    // or used as keys across contexts.
    EXPECT_NE(Identifier::Get(one, "name"), Identifier::Get(other, "name"));
}

TEST(Identifier, ManyNamesKeepTheirIdentifiersAsTheSetGrows) {
    const Context context;
    std::vector<Identifier> identifiers;
    for (int index = 0; index < 1000; ++index) {
        identifiers.push_back(Identifier::Get(context, "layer" + std::to_string(index)));
    }
    // Looks everything up again after all the insertions, so an identifier handed out early must
    // survive whatever growth the later ones caused.
    for (int index = 0; index < 1000; ++index) {
        const std::string text = "layer" + std::to_string(index);
        EXPECT_EQ(Identifier::Get(context, text), identifiers[index]);
        EXPECT_EQ(identifiers[index].GetText(), text);
    }
}

TEST(Location, HoldsTheIndexAndTheInternedName) {
    const Context context;
    const Location* const location = Location::Create(context, 17, "relu");

    EXPECT_EQ(location->GetLayerIndex(), 17u);
    EXPECT_EQ(location->GetName(), Identifier::Get(context, "relu"));
    // Locations are not interned: the same index and name give a new object, while the name inside
    // is still the shared identifier.
    EXPECT_NE(Location::Create(context, 17, "relu"), location);
}

TEST(Context, DestroysTheTensorsMadeThroughIt) {
    // The use needs no more than an address for its user. No Layer is constructed in these bytes,
    // so nothing may be called through the pointer.
    alignas(8) std::byte userStorage[8];
    auto* const user = reinterpret_cast<Layer*>(userStorage);
    // Declared outside the block so that it is still alive when the context ends.
    std::unique_ptr<Use> survivor;
    {
        const Context context;
        // More than five extents live in a heap buffer, which the leak check sees if it stays.
        Tensor* const wide =
            context.CreateTensor<Auxiliary>(Shape(DataType::Int8, {1, 2, 3, 4, 5, 6, 7}));
        Tensor* const placeholder = context.CreateTensor<Invalid>();
        wide->SetAttr(Identifier::Get(context, "tag"), AttrBool::Create(context, true));
        survivor = std::make_unique<Use>(user, placeholder);

        EXPECT_EQ(wide->GetKind(), Tensor::Kind::Auxiliary);
        EXPECT_EQ(placeholder->GetShape(), Shape::Invalid());
        EXPECT_TRUE(survivor->IsInUseList());
    }
    // The placeholder's destructor let go of the use, which now touches nothing when it dies.
    EXPECT_FALSE(survivor->IsInUseList());
    survivor.reset();
}

}  // namespace
}  // namespace qavren::qir
