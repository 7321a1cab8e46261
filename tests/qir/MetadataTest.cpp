/*
 * Checks attributes, the insertion-ordered list that keys them by identifier, and the list a
 * tensor holds. The list stores pointers and copies share them, so most checks compare attribute
 * addresses rather than values. Identifiers belong to a context, and the fixture's single context
 * lets the same text name the same key throughout a test. The later tests build on the list's
 * rules: a tensor makes its list on demand, and propagation merges or clones it into another
 * tensor.
 */
#include "qavren/qir/Metadata.h"

#include <cstdint>
#include <utility>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/qir/Tensor.h"

namespace qavren::qir {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

class MetadataTest : public ::testing::Test {
protected:
    Identifier Id(std::string_view text) const { return Identifier::Get(context, text); }
    const Attribute* Int(int64_t value) const { return AttrInt64::Create(context, value); }

    // Flattens a list in iteration order, so that a matcher checks the position of each entry as
    // well as its key and the address of its attribute.
    static std::vector<std::pair<std::string_view, const Attribute*>> Entries(
        const MetadataList& list) {
        std::vector<std::pair<std::string_view, const Attribute*>> entries;
        for (const auto& [id, attribute] : list) {
            entries.emplace_back(id.GetText(), attribute);
        }
        return entries;
    }

    Tensor* MakeTensor() const {
        return context.CreateTensor<Auxiliary>(Shape(DataType::Int8, {1}));
    }

    // Being const, it also shows that identifiers, attributes and tensors can be made through a
    // const context.
    const Context context;
};

TEST_F(MetadataTest, AttributesBeginWithTheirKindAndHoldTheirValue) {
    const compiler::TargetId target(compiler::TargetId::KRIX_2_1);
    const int marker = 0;
    const Attribute* const attributes[] = {
        AttrBool::Create(context, true),      AttrInt64::Create(context, -5),
        AttrUint8::Create(context, 200),      AttrUint32::Create(context, 70000),
        AttrDouble::Create(context, 0.25),    AttrTarget::Create(context, target),
        AttrOpaque::Create(context, &marker),
    };
    std::vector<unsigned> kinds;
    for (const Attribute* attribute : attributes) {
        kinds.push_back(static_cast<unsigned>(attribute->GetKind()));
        // Reads the first byte of the object itself. A member or a virtual table pointer placed
        // before the kind would break this.
        EXPECT_EQ(*reinterpret_cast<const uint8_t*>(attribute), kinds.back());
    }

    // The numbers follow the order of the array above. They pin the numeric value of each kind, so
    // renumbering the enumeration fails here even if all names stay.
    EXPECT_THAT(kinds, ElementsAre(0, 4, 5, 7, 10, 13, 14));
    EXPECT_TRUE(static_cast<const AttrBool*>(attributes[0])->GetValue());
    EXPECT_EQ(static_cast<const AttrInt64*>(attributes[1])->GetValue(), -5);
    EXPECT_EQ(static_cast<const AttrUint8*>(attributes[2])->GetValue(), 200);
    EXPECT_EQ(static_cast<const AttrUint32*>(attributes[3])->GetValue(), 70000u);
    EXPECT_EQ(static_cast<const AttrDouble*>(attributes[4])->GetValue(), 0.25);
    EXPECT_EQ(static_cast<const AttrTarget*>(attributes[5])->GetValue(), target);
    EXPECT_EQ(static_cast<const AttrOpaque*>(attributes[6])->GetValue(), &marker);
    EXPECT_TRUE(AttrInt64::classof(attributes[1]));
    EXPECT_FALSE(AttrInt64::classof(attributes[3]));
}

TEST_F(MetadataTest, AnArrayCopiesThePointersItIsGiven) {
    std::vector<const Attribute*> elements = {Int(1), AttrBool::Create(context, false), Int(3)};

    const AttrArray* const array = AttrArray::Create(context, elements);
    const std::vector<const Attribute*> kept = elements;
    // Overwrites the elements in place, since the size does not change. An array that merely
    // viewed the vector would now show three nulls instead of the pointers saved in kept.
    elements.assign(3, nullptr);

    EXPECT_EQ(array->GetKind(), Attribute::Kind::Array);
    EXPECT_TRUE(AttrArray::classof(array));
    EXPECT_THAT(array->GetElements(), ElementsAre(kept[0], kept[1], kept[2]));
    EXPECT_TRUE(AttrArray::Create(context, {})->GetElements().empty());
    EXPECT_THAT(AttrArray::Create(context, {kept[2]})->GetElements(), ElementsAre(kept[2]));
}

TEST_F(MetadataTest, SetReplacesAppendsOrErasesAndSaysWhetherTheKeyWasNew) {
    MetadataList list;
    const Attribute* const one = Int(1);
    const Attribute* const two = Int(2);

    EXPECT_TRUE(list.Set(Id("a"), one));
    EXPECT_TRUE(list.Set(Id("b"), two));
    EXPECT_TRUE(list.Set(Id("c"), one));
    // Replacing a value reports false and keeps the entry's place: b stays between a and c.
    EXPECT_FALSE(list.Set(Id("b"), one));
    // A null attribute means erase. The result still says that the key was not there, yet no entry
    // is added, so true does not imply that the list grew.
    EXPECT_TRUE(list.Set(Id("absent"), nullptr));
    EXPECT_THAT(Entries(list), ElementsAre(Pair("a", one), Pair("b", one), Pair("c", one)));

    EXPECT_TRUE(list.Remove(Id("a")));
    EXPECT_FALSE(list.Remove(Id("a")));
    EXPECT_THAT(Entries(list), ElementsAre(Pair("b", one), Pair("c", one)));
    EXPECT_EQ(list.Get(Id("c")), one);
    EXPECT_EQ(list.Get(Id("a")), nullptr);
    // The same text from another context is a different key. The temporary context lives until the
    // end of the full expression, so the identifier is still valid during the lookup.
    EXPECT_EQ(list.Get(Identifier::Get(Context(), "c")), nullptr);
}

TEST_F(MetadataTest, CloneAndCopyFromShareTheAttributes) {
    MetadataList source;
    source.Set(Id("a"), Int(1));
    source.Set(Id("b"), Int(2));
    MetadataList kept;
    kept.Set(Id("b"), Int(20));
    kept.Set(Id("z"), Int(26));
    MetadataList overwritten;
    overwritten.Set(Id("b"), Int(20));

    const auto clone = source.Clone();
    // The flag decides who wins on a shared key. With false, b keeps 20; with true, b takes the
    // source's attribute. Either way existing entries keep their places and new keys go to the
    // end, so {b, z} merged with {a, b} gives b, z, a.
    kept.CopyFrom<false>(source);
    overwritten.CopyFrom<true>(source);

    EXPECT_EQ(Entries(*clone), Entries(source));
    EXPECT_THAT(Entries(kept),
                ElementsAre(Pair("b", kept.Get(Id("b"))), Pair("z", kept.Get(Id("z"))),
                            Pair("a", source.Get(Id("a")))));
    EXPECT_EQ(static_cast<const AttrInt64*>(kept.Get(Id("b")))->GetValue(), 20);
    EXPECT_THAT(Entries(overwritten),
                ElementsAre(Pair("b", source.Get(Id("b"))), Pair("a", source.Get(Id("a")))));
}

TEST_F(MetadataTest, AHolderMakesItsListOnTheFirstAttribute) {
    Tensor* const tensor = MakeTensor();
    EXPECT_EQ(tensor->GetMetadata(), nullptr);
    EXPECT_EQ(tensor->GetAttr(Id("a")), nullptr);
    EXPECT_FALSE(tensor->RemoveAttr(Id("a")));
    // Neither a lookup nor a removal may create the list.
    EXPECT_EQ(tensor->GetMetadata(), nullptr);

    const Attribute* const one = Int(1);
    const Attribute* const two = Int(2);
    EXPECT_TRUE(tensor->SetAttr(Id("a"), one));
    EXPECT_FALSE(tensor->SetAttr(Id("a"), two));
    EXPECT_EQ(tensor->GetAttr(Id("a")), two);
    EXPECT_TRUE(tensor->RemoveAttr(Id("a")));
    // Removing the last attribute leaves an empty list behind, so a non-null list does not mean
    // that there are attributes.
    EXPECT_NE(tensor->GetMetadata(), nullptr);
    EXPECT_TRUE(tensor->GetMetadata()->empty());
}

TEST_F(MetadataTest, PropagateMetadataMergesOrClonesOnlyWhenThereIsSomething) {
    Tensor* const source = MakeTensor();
    Tensor* const kept = MakeTensor();
    Tensor* const overwritten = MakeTensor();
    Tensor* const bare = MakeTensor();
    Tensor* const emptied = MakeTensor();
    const Attribute* const mine = Int(1);
    const Attribute* const theirs = Int(2);

    // The receiver is the source and the argument is the target. The result is false when there is
    // nothing to pass on, here because the source has no list yet.
    EXPECT_FALSE(source->PropagateMetadata<true>(*kept));
    source->SetAttr(Id("k"), mine);
    source->RemoveAttr(Id("k"));
    kept->SetAttr(Id("k"), theirs);
    // Now the source has a list, but an empty one. That counts as nothing too, so even the
    // overwriting form leaves the target's entry alone.
    EXPECT_FALSE(source->PropagateMetadata<true>(*kept));
    EXPECT_EQ(kept->GetAttr(Id("k")), theirs);

    source->SetAttr(Id("k"), mine);
    source->SetAttr(Id("other"), mine);
    overwritten->SetAttr(Id("k"), theirs);
    emptied->SetAttr(Id("gone"), theirs);
    emptied->RemoveAttr(Id("gone"));

    EXPECT_TRUE(source->PropagateMetadata<false>(*kept));
    EXPECT_TRUE(source->PropagateMetadata<true>(*overwritten));
    // One target has no list and the other an empty one. Both must end with the same entries as
    // the source.
    EXPECT_TRUE(source->PropagateMetadata<false>(*bare));
    EXPECT_TRUE(source->PropagateMetadata<false>(*emptied));

    EXPECT_EQ(kept->GetAttr(Id("k")), theirs);
    EXPECT_EQ(kept->GetAttr(Id("other")), mine);
    EXPECT_EQ(overwritten->GetAttr(Id("k")), mine);
    for (const Tensor* target : {bare, emptied}) {
        EXPECT_EQ(Entries(*target->GetMetadata()), Entries(*source->GetMetadata()));
        // The entries are equal but the lists are separate objects, so a later change to one
        // tensor does not show in the other.
        EXPECT_NE(target->GetMetadata(), source->GetMetadata());
    }
}

}  // namespace
}  // namespace qavren::qir
