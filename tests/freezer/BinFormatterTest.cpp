/*
 * Pins down byte for byte what BinFormatter stores and what it accepts back. Each record type has
 * a Reflection specialisation whose kMembers list fixes which members are stored and in which
 * order; Freeze and Heat turn a record into bytes and back. A stored value is a four-byte length,
 * low byte first, then its payload. Vectors, strings and maps open the payload with an eight-byte
 * count, and plain numbers in a vector follow without lengths of their own. Later tests feed in
 * cut, oversized and hand-made input, attach checkers that stop or fail a read, and try writes
 * that must be refused.
 */
#include "qavren/freezer/BinFormatter.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/common/MemoryStreamBuf.h"
#include "qavren/freezer/Freezer.h"
#include "qavren/freezer/Geometry.h"
#include "qavren/freezer/Heater.h"
#include "qavren/qir/Context.h"

namespace freezer::test {

// The stored width follows the underlying type: kBlue takes one byte, 02, while Mode::kWide takes
// four and comes out as 04 03 02 01, which makes the byte order visible.
enum class Colour : uint8_t { kRed = 1, kBlue = 2 };
enum class Mode : uint32_t { kPlain = 0, kWide = 0x01020304 };

struct Scalars {
    bool flag = false;
    uint8_t byte = 0;
    int32_t signedWord = 0;
    uint32_t word = 0;
    uint64_t wide = 0;
    float real = 0;
    Colour colour{};
    Mode mode{};

    bool operator==(const Scalars&) const = default;
};

struct Node {
    uint32_t id = 0;
    std::string name;

    bool operator==(const Node&) const = default;
};

struct Containers {
    std::vector<uint32_t> numbers;
    std::string text;
    std::vector<Node> nodes;
    std::map<uint32_t, std::string> names;
    // Two elements fit inline. The tests store four, so the values read back live in heap storage.
    qavren::SmallVector<uint64_t, 2> dims;
    std::unique_ptr<Node> owned;
    Node* borrowed = nullptr;  ///< The reader's, which the test frees.
};

struct Holder {
    uint32_t value = 0;
};

struct Flag {
    bool value = false;
};

struct Numbers {
    std::vector<uint32_t> values;
};

struct Text {
    std::string text;
};

// `after` sits behind a nested record, so it reads back correctly only when the reader leaves the
// inner frame at the right byte.
struct Outer {
    qavren::NNSize size;
    uint32_t after = 0;
};

struct Counted {
    uint32_t id = 0;
};

struct Derived : Counted {
    uint32_t extra = 0;
};

/// Not plain old data, so that a derived record may place members in its tail padding.
struct PaddedBase {
    PaddedBase() {}
    uint32_t id = 0;
    uint8_t flag = 0;
};

// Under the Itanium C++ ABI `extra` can land at offset 5, inside the eight bytes that
// sizeof(PaddedBase) covers. Writing a whole PaddedBase over the base part would then overwrite
// it.
struct InTailPadding : PaddedBase {
    uint8_t extra = 0;
};

// `derivedLater`, `ready` and `cache` are missing from the Reflection below and start out
// non-zero, so a test can tell a member that was zeroed from one that was left alone.
struct WithUnlisted {
    uint32_t listed = 0;
    uint32_t derivedLater = 5;
    std::unordered_map<uint32_t, uint32_t> table;
    bool ready = true;
    std::string name;
    const void* cache = this;
};

// After a read `name` points into the input bytes, so those bytes must outlive the record.
struct Views {
    std::string_view name;
    uint32_t after = 0;
};

// Neither view owns its elements. On writing they refer to the caller's arrays, on reading to
// memory taken from the context handed to the heater.
struct Arrays {
    qavren::ArrayRef<float> scales;
    qavren::ArrayRef<uint8_t> data;
};

struct Table {
    std::map<uint32_t, uint32_t> entries;
};

// A default-constructed record holds a null pointer, which the writer refuses to store.
struct Owning {
    std::unique_ptr<Node> node;
};

}  // namespace freezer::test

template <>
struct freezer::Reflection<freezer::test::Scalars> {
    using T = test::Scalars;
    // Stored values carry no names, so position alone ties bytes to members. Moving, adding or
    // removing an entry changes the format and makes bytes written earlier read into the wrong
    // members.
    static constexpr auto kMembers = Members(
        Member("flag", &T::flag), Member("byte", &T::byte), Member("signedWord", &T::signedWord),
        Member("word", &T::word), Member("wide", &T::wide), Member("real", &T::real),
        Member("colour", &T::colour), Member("mode", &T::mode));
};

template <>
struct freezer::Reflection<freezer::test::Node> {
    // Stored in another order than declared.
    static constexpr auto kMembers =
        Members(Member("name", &test::Node::name), Member("id", &test::Node::id));
};

template <>
struct freezer::Reflection<freezer::test::Containers> {
    using T = test::Containers;
    static constexpr auto kMembers =
        Members(Member("numbers", &T::numbers), Member("text", &T::text),
                Member("nodes", &T::nodes), Member("names", &T::names), Member("dims", &T::dims),
                Member("owned", &T::owned), Member("borrowed", &T::borrowed));
};

template <>
struct freezer::Reflection<freezer::test::Holder> {
    static constexpr auto kMembers = Members(Member("value", &test::Holder::value));
};

template <>
struct freezer::Reflection<freezer::test::Flag> {
    static constexpr auto kMembers = Members(Member("value", &test::Flag::value));
};

template <>
struct freezer::Reflection<freezer::test::Numbers> {
    static constexpr auto kMembers = Members(Member("values", &test::Numbers::values));
};

template <>
struct freezer::Reflection<freezer::test::Text> {
    static constexpr auto kMembers = Members(Member("text", &test::Text::text));
};

template <>
struct freezer::Reflection<freezer::test::Outer> {
    static constexpr auto kMembers =
        Members(Member("size", &test::Outer::size), Member("after", &test::Outer::after));
};

template <>
struct freezer::Reflection<freezer::test::Counted> {
    static constexpr auto kMembers = Members(Member("id", &test::Counted::id));
};

template <>
struct freezer::Reflection<freezer::test::Derived> {
    // The base goes last in the stream although it comes first in the object. It is stored as one
    // framed value, not as loose members beside `extra`.
    static constexpr auto kMembers =
        Members(Member("extra", &test::Derived::extra),
                Base<test::Derived, test::Counted>("freezer::test::Counted"));
};

template <>
struct freezer::Reflection<freezer::test::PaddedBase> {
    static constexpr auto kMembers =
        Members(Member("id", &test::PaddedBase::id), Member("flag", &test::PaddedBase::flag));
};

template <>
struct freezer::Reflection<freezer::test::InTailPadding> {
    // `extra` is listed ahead of the base on purpose of the padding test: it has already been read
    // when the base is filled in, so a base read that touches the padding would destroy it.
    static constexpr auto kMembers =
        Members(Member("extra", &test::InTailPadding::extra),
                Base<test::InTailPadding, test::PaddedBase>("freezer::test::PaddedBase"));
};

template <>
struct freezer::Reflection<freezer::test::WithUnlisted> {
    using T = test::WithUnlisted;
    // The listed members lie between unlisted ones in the object, so zeroing the latter has to
    // work around live containers.
    static constexpr auto kMembers =
        Members(Member("listed", &T::listed), Member("table", &T::table), Member("name", &T::name));
};

template <>
struct freezer::Reflection<freezer::test::Views> {
    static constexpr auto kMembers =
        Members(Member("name", &test::Views::name), Member("after", &test::Views::after));
};

template <>
struct freezer::Reflection<freezer::test::Arrays> {
    static constexpr auto kMembers =
        Members(Member("scales", &test::Arrays::scales), Member("data", &test::Arrays::data));
};

template <>
struct freezer::Reflection<freezer::test::Table> {
    static constexpr auto kMembers = Members(Member("entries", &test::Table::entries));
};

template <>
struct freezer::Reflection<freezer::test::Owning> {
    static constexpr auto kMembers = Members(Member("node", &test::Owning::node));
};

namespace freezer::test {
namespace {

using formatter::BinFormatter;
using ::testing::ElementsAre;
using ::testing::Pair;

using BinFreezer = Freezer<BinFormatter>;
using BinHeater = Heater<BinFormatter>;

/// Bytes written by hand, one number a byte.
std::string Bytes(std::initializer_list<unsigned> bytes) {
    // A std::string holds zero bytes without ending at them, which a plain literal converted from
    // a char pointer would not.
    std::string text;
    for (const unsigned byte : bytes) {
        text.push_back(static_cast<char>(byte));
    }
    return text;
}

// A refused write is recorded as a non-fatal failure, so the caller still gets whatever reached
// the stream.
template <typename T>
std::string Freeze(const T& value) {
    std::ostringstream out;
    EXPECT_TRUE(BinFreezer(out).Freeze(&value));
    return out.str();
}

/// Reads from the bytes in place, as the loaders do.
template <typename T>
bool Heat(const std::string& bytes, T& value) {
    // The heater gets the address of the bytes besides the stream, which string views need. The
    // buffer and stream end with this call, but views stay valid as long as `bytes` does.
    util::MemoryStreamBuf buffer(bytes.data(), bytes.size());
    std::istream in(&buffer);
    return BinHeater(in, bytes.data()).Heat(&value);
}

// The lengths count what follows them. Holder is 4 + 4 = 8 bytes behind its own length. For {7, 9}
// the vector's payload is 8 for the count plus 2 * 4, so 16, and the record adds the vector's
// length field, giving 20 or 0x14. An empty vector still stores its count.
TEST(BinFormatter, WritesTheExamplesByteForByte) {
    EXPECT_EQ(Freeze(Holder{7}), Bytes({0x08, 0, 0, 0, 0x04, 0, 0, 0, 0x07, 0, 0, 0}));
    EXPECT_EQ(Freeze(qavren::NNSize{3, 2}),
              Bytes({0x10, 0, 0, 0, 0x04, 0, 0, 0, 0x03, 0, 0, 0, 0x04, 0, 0, 0, 0x02, 0, 0, 0}));
    EXPECT_EQ(Freeze(Numbers{{7, 9}}),
              Bytes({0x14, 0, 0, 0, 0x10, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0,  //
                     0x07, 0, 0, 0, 0x09, 0, 0, 0}));
    EXPECT_EQ(Freeze(Numbers{}), Bytes({0x0C, 0, 0, 0, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Freeze(Text{"ab"}),
              Bytes({0x0E, 0, 0, 0, 0x0A, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x61, 0x62}));
}

TEST(BinFormatter, ScalarsAndEnumerationsTakeTheirOwnWidth) {
    // Eight length fields take 32 bytes and the values 1 + 1 + 4 + 4 + 8 + 4 + 1 + 4 = 27, hence
    // the 59 in front. No alignment padding is stored.
    const Scalars scalars{true, 0xAB, -2, 7, 0x0102030405060708, 1.5F, Colour::kBlue, Mode::kWide};
    const std::string expected = Bytes({
        0x3B, 0, 0, 0,                                      // 59 bytes of members
        0x01, 0, 0, 0, 0x01,                                // flag
        0x01, 0, 0, 0, 0xAB,                                // byte
        0x04, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF,              // signedWord
        0x04, 0, 0, 0, 0x07, 0,    0,    0,                 // word
        0x08, 0, 0, 0, 0x08, 0x07, 0x06, 0x05, 4, 3, 2, 1,  // wide
        0x04, 0, 0, 0, 0,    0,    0xC0, 0x3F,              // real
        0x01, 0, 0, 0, 0x02,                                // colour
        0x04, 0, 0, 0, 0x04, 0x03, 0x02, 0x01,              // mode
    });
    EXPECT_EQ(Freeze(scalars), expected);

    Scalars read;
    ASSERT_TRUE(Heat(expected, read));
    EXPECT_EQ(read, scalars);
}

TEST(BinFormatter, AnyByteButZeroReadsAsTrue) {
    // A bool object may hold just 0 or 1, so the reader has to normalise the byte instead of
    // copying it. Writing the result again shows this: 0x80 goes in and 1 comes out.
    for (const unsigned byte : {0u, 1u, 2u, 0x80u, 0xFFu}) {
        Flag read;
        ASSERT_TRUE(Heat(Bytes({0x05, 0, 0, 0, 0x01, 0, 0, 0, byte}), read)) << byte;
        EXPECT_EQ(read.value, byte != 0) << byte;
        EXPECT_EQ(Freeze(read), Bytes({0x05, 0, 0, 0, 0x01, 0, 0, 0, byte != 0 ? 1u : 0u})) << byte;
    }
}

TEST(BinFormatter, FramesNestAndBasesAreValuesOfTheirOwn) {
    // The outer frame holds the inner one whole.
    EXPECT_EQ(Freeze(Outer{{3, 2}, 1}), Bytes({0x1C, 0, 0, 0}) + Freeze(qavren::NNSize{3, 2}) +
                                            Bytes({0x04, 0, 0, 0, 0x01, 0, 0, 0}));

    // The base is 4 + 4 bytes behind its own length, 12 in all, and `extra` takes 8, which gives
    // the 20 or 0x14 of the outer length.
    Derived derived;
    derived.id = 4;
    derived.extra = 5;
    EXPECT_EQ(Freeze(derived), Bytes({0x14, 0, 0, 0,                                //
                                      0x04, 0, 0, 0, 0x05, 0, 0, 0,                 // extra
                                      0x08, 0, 0, 0, 0x04, 0, 0, 0, 4, 0, 0, 0}));  // the base

    Derived read;
    ASSERT_TRUE(Heat(Freeze(derived), read));
    EXPECT_EQ(read.id, 4u);
    EXPECT_EQ(read.extra, 5u);
}

TEST(BinFormatter, ReadingABaseKeepsTheMembersInItsTailPadding) {
    // Each member gets a different non-zero value, so a lost or swapped one shows up.
    InTailPadding written;
    written.extra = 7;
    written.id = 4;
    written.flag = 9;

    InTailPadding read;
    ASSERT_TRUE(Heat(Freeze(written), read));
    EXPECT_EQ(read.extra, 7u);
    EXPECT_EQ(read.id, 4u);
    EXPECT_EQ(read.flag, 9u);
}

// Leaves `borrowed` null; both callers point it at a Node of their own before freezing. The map is
// given out of key order, and one node has an empty name to cover a zero count between other data.
Containers MakeContainers() {
    Containers containers;
    containers.numbers = {1, 2, 3};
    containers.text = "conv_1";
    containers.nodes = {{7, "seven"}, {8, ""}};
    containers.names = {{2, "two"}, {1, "one"}};
    containers.dims = {1, 224, 224, 3};
    containers.owned = std::make_unique<Node>(Node{9, "nine"});
    return containers;
}

TEST(BinFormatter, ContainersPointersAndMapsReadBack) {
    Containers containers = MakeContainers();
    Node borrowed{10, "ten"};
    containers.borrowed = &borrowed;

    Containers read;
    ASSERT_TRUE(Heat(Freeze(containers), read));
    // The reader allocates a new Node for a raw pointer and the record does not free it. Taking it
    // over here, ahead of the ASSERTs below, releases it even when one of them returns early.
    const std::unique_ptr<Node> adopted(read.borrowed);

    EXPECT_THAT(read.numbers, ElementsAre(1, 2, 3));
    EXPECT_EQ(read.text, "conv_1");
    EXPECT_THAT(read.nodes, ElementsAre(Node{7, "seven"}, Node{8, ""}));
    EXPECT_THAT(read.names, ElementsAre(Pair(1, "one"), Pair(2, "two")));
    EXPECT_THAT(read.dims, ElementsAre(1, 224, 224, 3));
    ASSERT_NE(read.owned, nullptr);
    EXPECT_EQ(*read.owned, (Node{9, "nine"}));
    ASSERT_NE(adopted, nullptr);
    EXPECT_EQ(*adopted, borrowed);
}

// Key 5 comes first with 50 and last with 51, so keeping the first insertion would give the wrong
// value. An entry is a framed key and a framed value, 16 bytes: three of them and the count make
// 56 or 0x38. Writing goes in key order.
TEST(BinFormatter, AMapKeepsTheLaterValueOfARepeatedKey) {
    auto entry = [](unsigned key, unsigned value) {
        return Bytes({0x04, 0, 0, 0, key, 0, 0, 0, 0x04, 0, 0, 0, value, 0, 0, 0});
    };
    const std::string bytes = Bytes({0x3C, 0, 0, 0, 0x38, 0, 0, 0, 0x03, 0, 0, 0, 0, 0, 0, 0}) +
                              entry(5, 50) + entry(3, 30) + entry(5, 51);

    Table read;
    ASSERT_TRUE(Heat(bytes, read));
    EXPECT_THAT(read.entries, ElementsAre(Pair(3, 30), Pair(5, 51)));
    EXPECT_EQ(Freeze(Table{{{3, 30}, {5, 51}}}),
              Bytes({0x2C, 0, 0, 0, 0x28, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0}) + entry(3, 30) +
                  entry(5, 51));
}

TEST(BinFormatter, UnlistedMembersReadAsZeroAndListedContainersStayUsable) {
    WithUnlisted written;
    written.listed = 3;
    written.table = {{1, 10}, {2, 20}};
    // A string this long has its characters on the heap, so the comparison covers a real
    // allocation as well as the object itself.
    written.name = "a name longer than the short-string buffer";

    WithUnlisted read;
    ASSERT_TRUE(Heat(Freeze(written), read));
    EXPECT_EQ(read.listed, 3u);
    EXPECT_EQ(read.derivedLater, 0u);
    EXPECT_FALSE(read.ready);
    EXPECT_EQ(read.cache, nullptr);
    EXPECT_EQ(read.name, written.name);
    EXPECT_EQ(read.table, written.table);

    // Growing both containers after the read proves they are properly constructed objects, which
    // zeroed memory need not be.
    read.table.emplace(3, 30);
    read.name += "!";
    EXPECT_EQ(read.table.size(), 3u);
}

TEST(BinFormatter, AReadThatBreaksOffKeepsWhatCameBeforeAndZeroesTheRest) {
    const std::string bytes =
        Freeze(Scalars{true, 0xAB, -2, 7, 0x0102030405060708, 1.5F, Colour::kBlue, Mode::kWide});

    // Up to the end of `word`.
    Scalars read;
    // The outer length takes 4 bytes, flag and byte 5 each, signedWord and word 8 each: 30 bytes.
    // `wide` is the first member without input, and the members from there on must be zero.
    EXPECT_FALSE(Heat(bytes.substr(0, 4 + 5 + 5 + 8 + 8), read));
    EXPECT_EQ(read, (Scalars{true, 0xAB, -2, 7, 0, 0, Colour{}, Mode{}}));
}

TEST(BinFormatter, EveryTruncationOfARecordFails) {
    Containers containers = MakeContainers();
    Node borrowed{10, "ten"};
    containers.borrowed = &borrowed;
    const std::string bytes = Freeze(containers);

    // Stops one short of the full size, since the complete record is valid. Length 0 covers empty
    // input.
    for (size_t length = 0; length < bytes.size(); ++length) {
        // Copied, so that the sanitizer sees any read past the end.
        const std::string prefix = bytes.substr(0, length);
        Containers read;
        EXPECT_FALSE(Heat(prefix, read)) << length;
        // The record may have been cut before or after this pointer was filled in. Deleting is
        // right in both cases, because it is either still null or owns a Node.
        delete read.borrowed;
    }
}

// Copies the value in the machine's own byte order, which matches the low-byte-first bytes of the
// other expectations on a little-endian machine.
std::string U64(uint64_t value) {
    std::string bytes(sizeof(value), '\0');
    std::memcpy(bytes.data(), &value, sizeof(value));
    return bytes;
}

TEST(BinFormatter, CountsAndLengthsBeyondTheInputFailWithoutAllocating) {
    // Two length fields at their largest value, one for the record and one for its single member,
    // so the count behind them is the part under test.
    const std::string frames = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    const uint64_t kHuge = uint64_t{1} << 40;
    const uint64_t kOverflowing = uint64_t{1} << 62;  // times 4 bytes wraps to 0

    Numbers numbers;
    EXPECT_FALSE(Heat(frames + U64(kHuge) + Bytes({1, 0, 0, 0}), numbers));
    EXPECT_FALSE(Heat(frames + U64(kOverflowing), numbers));
    // Two elements need 8 bytes but 4 follow, so even a small count has to be compared with the
    // input that is left.
    EXPECT_FALSE(Heat(frames + U64(2) + Bytes({1, 0, 0, 0}), numbers));
    EXPECT_TRUE(numbers.values.empty());

    Text text;
    EXPECT_FALSE(Heat(frames + U64(kHuge) + "ab", text));
    EXPECT_FALSE(Heat(frames + U64(3) + "ab", text));

    Containers nodes;  // Elements of frames of their own.
    // An empty vector and an empty string, each a length and a zero count, which bring the reader
    // to `nodes`, the third member.
    const std::string noNumbers = Bytes({0, 0, 0, 0}) + U64(0) + Bytes({0, 0, 0, 0}) + U64(0);
    EXPECT_FALSE(Heat(Bytes({0, 0, 0, 0}) + noNumbers + Bytes({0, 0, 0, 0}) + U64(kHuge), nodes));

    Table table;
    EXPECT_FALSE(Heat(frames + U64(kHuge), table));
    // An entry takes 16 bytes, and 16 times 2^62 also wraps to 0. The 64 bytes behind the count
    // could hold four entries, so input is not simply exhausted here.
    EXPECT_FALSE(Heat(frames + U64(kOverflowing) + std::string(64, '\0'), table));
}

TEST(BinFormatter, StringViewsPointIntoTheInputAndNeedItsAddress) {
    const std::string bytes = Freeze(Views{"weights", 3});

    Views read;
    ASSERT_TRUE(Heat(bytes, read));
    EXPECT_EQ(read.name, "weights");
    // The characters start behind the record's length, the member's length and the count, at
    // offset 16. Equal addresses prove that nothing was copied.
    EXPECT_EQ(read.name.data(), bytes.data() + 4 + 4 + 8);
    EXPECT_EQ(read.after, 3u);

    // A view may not reach past the input.
    std::string tooLong = bytes.substr(0, 8) + U64(100) + bytes.substr(16);
    EXPECT_FALSE(Heat(tooLong, read));

    // Without an address for the input there is nothing a view could point to, so the read fails
    // and leaves the view empty.
    std::istringstream plain(bytes);
    Views unanchored;
    EXPECT_FALSE(BinHeater(plain).Heat(&unanchored));
    EXPECT_TRUE(unanchored.name.empty());
}

TEST(BinFormatter, ArrayViewsTakeTheirElementsFromTheContextsArena) {
    const float scales[] = {0.5F, 0.25F};
    const uint8_t data[] = {1, 2, 3};
    const std::string bytes = Freeze(Arrays{scales, data});
    EXPECT_EQ(bytes.substr(8, 8), U64(2));

    // The arrays read below live in this context, so it has to outlive `read`.
    const qavren::qir::Context context;
    std::istringstream in(bytes);
    Arrays read;
    ASSERT_TRUE(
        (Heater<BinFormatter, false, qavren::qir::Context>(in, nullptr, context).Heat(&read)));
    EXPECT_THAT(read.scales, ElementsAre(0.5F, 0.25F));
    EXPECT_THAT(read.data, ElementsAre(1, 2, 3));
    EXPECT_NE(read.scales.data(), scales);

    // Replaces the count of `scales`, bytes 8 to 15, and keeps the rest, so the count alone causes
    // the refusal.
    std::istringstream huge(bytes.substr(0, 8) + U64(uint64_t{1} << 40) + bytes.substr(16));
    Arrays refused;
    EXPECT_FALSE(
        (Heater<BinFormatter, false, qavren::qir::Context>(huge, nullptr, context).Heat(&refused)));
    EXPECT_TRUE(refused.scales.empty());
}

// Shared by every call of Note, as a plain function has no state of its own. A test must clear it
// before its read.
std::vector<std::string>& SeenNames() {
    static std::vector<std::string> names;
    return names;
}

// The first result says whether the value is accepted, the second whether reading goes on.
std::pair<bool, bool> Note(const char* name, const void*) {
    SeenNames().emplace_back(name);
    return {true, true};
}

std::pair<bool, bool> StopAfterSize(const char* name, const void*) {
    return {true, std::string_view(name) != "size"};
}

// The name is compared first, and the cast relies on it: in Outer, the one value called "size" is
// an NNSize. A width of 8 passes, 9 fails the read.
std::pair<bool, bool> RefuseWideSizes(const char* name, const void* value) {
    return {
        std::string_view(name) != "size" || static_cast<const qavren::NNSize*>(value)->width <= 8,
        true};
}

template <typename T>
bool HeatChecked(const std::string& bytes, T& value, BinHeater::Checker checker) {
    std::istringstream in(bytes);
    Heater<BinFormatter, true> heater(in);
    // Registered before Heat, since the checker is called while values are being read.
    heater.RegisterChecker(checker);
    return heater.Heat(&value);
}

TEST(BinFormatter, ACheckerSeesEveryValueOnceItIsComplete) {
    const std::string bytes = Freeze(Outer{{3, 2}, 1});
    SeenNames().clear();
    Outer read;
    ASSERT_TRUE(HeatChecked(bytes, read, Note));
    // Members are reported before the record that holds them, so a checker may look at a whole
    // "size". The outermost value comes last and has an empty name.
    EXPECT_THAT(SeenNames(), ElementsAre("width", "height", "size", "after", ""));
}

TEST(BinFormatter, ACheckerCanEndAReadEarlyOrFailIt) {
    Outer header;
    // Ending early counts as success: `size` is complete, and `after` stays zero although its
    // bytes are there.
    EXPECT_TRUE(HeatChecked(Freeze(Outer{{3, 2}, 1}), header, StopAfterSize));
    EXPECT_EQ(header.size, (qavren::NNSize{3, 2}));
    EXPECT_EQ(header.after, 0u);

    Outer narrow;
    EXPECT_TRUE(HeatChecked(Freeze(Outer{{3, 2}, 1}), narrow, RefuseWideSizes));
    EXPECT_EQ(narrow.after, 1u);

    Outer wide;
    EXPECT_FALSE(HeatChecked(Freeze(Outer{{9, 2}, 1}), wide, RefuseWideSizes));
    EXPECT_EQ(wide.after, 0u);
}

/// Keeps only a write position and the length written, and takes any amount at no cost.
class CountingBuffer : public std::streambuf {
protected:
    // Never reads through the pointer, which lets overflow pass null. The length grows only when
    // writing passes the old end, so bytes written over earlier ones are not counted twice.
    std::streamsize xsputn(const char*, std::streamsize count) override {
        mPosition += count;
        mLength = std::max(mLength, mPosition);
        return count;
    }

    int_type overflow(int_type character) override {
        xsputn(nullptr, 1);
        // Returning anything but end-of-file tells the stream that the character was stored.
        return traits_type::not_eof(character);
    }

    pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                     std::ios_base::openmode) override {
        // Moves the position and leaves the length alone. Positions are not checked against the
        // length.
        const off_type origin = direction == std::ios_base::beg   ? 0
                                : direction == std::ios_base::cur ? mPosition
                                                                  : mLength;
        mPosition = origin + offset;
        return mPosition;
    }

    pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
        return seekoff(off_type(position), std::ios_base::beg, which);
    }

private:
    off_type mPosition = 0;
    off_type mLength = 0;
};

TEST(BinFormatter, TheWriterReportsWhatItCouldNotStore) {
    std::ostringstream failed;
    failed.setstate(std::ios_base::badbit);
    const qavren::NNSize size{3, 2};
    EXPECT_FALSE(BinFreezer(failed).Freeze(&size));

    std::ostringstream out;
    const Owning empty;
    // A null pointer has no form in the format, so the write reports failure.
    EXPECT_FALSE(BinFreezer(out).Freeze(&empty));

    // A payload of 4 GiB does not fit its frame. The zero pages are never touched.
    constexpr size_t kLength = size_t{1} << 32;
    // Reserves address space without committing memory to it, which makes a 4 GiB view affordable
    // in a test.
    void* const pages =
        ::mmap(nullptr, kLength, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    CountingBuffer counter;
    std::ostream counted(&counter);
    const Arrays large{{}, {static_cast<const uint8_t*>(pages), kLength}};
    EXPECT_FALSE(BinFreezer(counted).Freeze(&large));
    // The data payload is 8 + 2^32 - 64. With its length field and the 12 bytes of the empty
    // `scales`, the record comes to 2^32 - 40, which a four-byte length can hold. The refused
    // write before it must not spoil the stream.
    const Arrays small{{}, {static_cast<const uint8_t*>(pages), kLength - 64}};
    EXPECT_TRUE(BinFreezer(counted).Freeze(&small));
    ::munmap(pages, kLength);
}

}  // namespace
}  // namespace freezer::test
