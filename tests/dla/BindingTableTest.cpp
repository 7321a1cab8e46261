/*
 * Checks how addresses are written into generated code, first one field at a time through Patch(),
 * then for a whole table through Bind(). Patch() adds the binding's offset to an address and
 * stores it either plainly or as a bit field, and a slow model confirms the latter over random
 * attributes. Bind() takes addresses from a memory map or a resolver. With a map it keeps the
 * bindings still to be patched at the front of the table, so buffers are allocated first and the
 * order and pending count are checked afterwards.
 */
#include "qavren/dla/BindingTable.h"

#include <gmock/gmock.h>

#include <array>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "qavren/dla/MemoryMap.h"
#include "tests/dla/FakeMemoryManager.h"
#include "tests/support/LogCapture.h"

namespace qavren::dla {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Length = Binding::LengthType;

// Patch() is handed the address directly, so the third value, 1, plays no part in these tests.
Binding Plain(uint32_t offset, Length length, int32_t offsetInObject = 0) {
    return {offset, offsetInObject, 1, Binding::Attrs::Plain(length)};
}

TEST(BindingTable, PlainFormWritesTheLowBytesLittleEndian) {
    std::array<uint8_t, 8> code;
    // A filler other than zero shows which bytes the patch left alone.
    code.fill(0xEE);
    // 0x1000 + 0x20 is 0x1020, stored as 20 10 00 00 in bytes 2 to 5.
    BindingTable::Patch(code.data(), code.size(), Plain(2, Length::k32Bit, 0x20), 0x1000);
    EXPECT_THAT(code, ElementsAre(0xEE, 0xEE, 0x20, 0x10, 0x00, 0x00, 0xEE, 0xEE));

    // The offset is signed: 0x1234 - 1 is 0x1233, of which an 8-bit field keeps 0x33.
    BindingTable::Patch(code.data(), code.size(), Plain(0, Length::k8Bit, -1), 0x1234);
    EXPECT_EQ(code[0], 0x33);
    // 0x8 - 0x10 is -8, so the borrow has to run through all 64 bits: F8 followed by seven FF.
    BindingTable::Patch(code.data(), code.size(), Plain(0, Length::k64Bit, -0x10), 0x8);
    EXPECT_THAT(code, ElementsAre(0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF));
}

TEST(BindingTable, PlainAttributeWordsCarryTheFieldWidth) {
    // The width in bits appears twice, at bit 24 and at bit 40: 8 << 24 is 0x0800'0000 and 8 << 40
    // is 0x0800'0000'0000. The lowest bits hold the length code, 0 here and 3 for 64 bits.
    EXPECT_EQ(Binding::Attrs::Plain(Length::k8Bit).mValue, 0x0000'0800'0800'0000u);
    EXPECT_EQ(Binding::Attrs::Plain(Length::k64Bit).mValue, 0x0000'4000'4000'0003u);
}

TEST(BindingTable, FieldsOutsideTheCodeOrOfUnknownWidthWriteNothing) {
    // The buffer has 8 bytes. Offset 5 with 4 bytes ends at 9, and offset 9 starts outside.
    // 0xFFFF'FFFF plus 8 would wrap to 7 in 32 bits and look valid, so the bounds check must not
    // overflow. The last two carry raw attribute words whose length code is not one of 0 to 3.
    const Binding kRefused[] = {
        Plain(5, Length::k32Bit), Plain(9, Length::k8Bit), Plain(0xFFFF'FFFF, Length::k64Bit),
        {0, 0, 1, {4}},           {0, 0, 1, {0x14}},
    };
    for (const Binding& binding : kRefused) {
        std::array<uint8_t, 8> code{};
        // An address of all ones makes any stray write visible in the zeroed buffer.
        BindingTable::Patch(code.data(), code.size(), binding, ~uint64_t{0});
        EXPECT_THAT(code, ElementsAreArray(std::array<uint8_t, 8>{}));
    }
}

TEST(BindingTable, BitFieldFormKeepsTheBitsAroundTheField) {
    // Read as a little-endian word this is 0xF000'0000. Joined with 0x00AB'CDEF, the shifted
    // address, it gives 0xF0AB'CDEF.
    std::array<uint8_t, 4> code = {0x00, 0x00, 0x00, 0xF0};
    const Binding binding{0, 0, 1,
                          Binding::Attrs::BitField(Length::k32Bit, 4, false, 0, 32, 0, 28)};
    BindingTable::Patch(code.data(), code.size(), binding, 0x0ABC'DEF0);
    // The address shifted right by 4 fills the low 28 bits; the top 4 keep their value.
    EXPECT_THAT(code, ElementsAre(0xEF, 0xCD, 0xAB, 0xF0));
}

/// Patch spelled out one bit at a time.
uint64_t ModelBitField(uint64_t field, uint64_t value, const Binding::Attrs& attrs,
                       unsigned fieldBits) {
    // A width of 0, or of 64 and more, means no limit: the range runs on to bit 63.
    const auto width = [](unsigned bits) { return bits == 0 || bits >= 64 ? 64u : bits; };
    const unsigned position = attrs.GetSourcePosition() % 64;
    uint64_t bits = 0;
    for (unsigned bit = position; bit < 64 && bit < position + width(attrs.GetSourceWidth());
         ++bit) {
        // The selected bits stay at their own positions; they are moved further down.
        bits |= value & (uint64_t{1} << bit);
    }
    // Shift counts are taken modulo 64, so 70 shifts by 6. Bits pushed past either end are lost.
    for (unsigned step = 0; step < attrs.GetShift() % 64; ++step) {
        bits = attrs.IsShiftLeft() ? bits << 1 : bits >> 1;
    }
    // The distance from source to destination, positive for a move to the right: source 12 and
    // destination 4 give 8, so the bits go down by 8. Positions below 64 keep it within an int8_t.
    const auto move =
        static_cast<int8_t>(attrs.GetSourcePosition() - attrs.GetDestinationPosition());
    for (int step = 0; step < (move > 0 ? move : -move) % 64; ++step) {
        bits = move > 0 ? bits >> 1 : bits << 1;
    }
    const unsigned destination = attrs.GetDestinationPosition() % 64;
    for (unsigned bit = destination;
         bit < 64 && bit < destination + width(attrs.GetDestinationWidth()); ++bit) {
        field &= ~(uint64_t{1} << bit);
    }
    // The moved bits are not cut to the destination width. With 8 source bits and a destination of
    // 4, the lower four replace the cleared bits and the upper four are ORed into the neighbours,
    // and Patch() has to do the same.
    field |= bits;
    // The full width is handled apart because shifting a 64-bit value by 64 is undefined.
    return fieldBits == 64 ? field : field & ((uint64_t{1} << fieldBits) - 1);
}

TEST(BindingTable, BitFieldFormMatchesABitByBitModel) {
    // The fixed seed lets a failing round come back when the same build runs again.
    std::mt19937_64 random(20240611);
    for (int round = 0; round < 4000; ++round) {
        const auto length = static_cast<Length>(random() % 4);
        const unsigned fieldBytes = 1u << static_cast<unsigned>(length);
        // The ranges go past the legal ones on purpose: shifts up to 127 test the modulo, and
        // widths up to 69 test both 0 and 64 or more.
        const Binding::Attrs attrs =
            Binding::Attrs::BitField(length, random() % 128, random() % 2 == 0, random() % 64,
                                     random() % 70, random() % 64, random() % 70);
        const uint64_t address = random();
        const auto offsetInObject = static_cast<int32_t>(random());
        const uint64_t before = random();

        // The field starts at byte 4 and is at most 8 bytes long, so at least 4 filler bytes stand
        // on either side to catch writes outside it.
        std::array<uint8_t, 16> code;
        code.fill(0x5A);
        for (unsigned index = 0; index < fieldBytes; ++index) {
            // Written byte by byte, lowest first, so the layout does not depend on the machine.
            code[4 + index] = static_cast<uint8_t>(before >> (8 * index));
        }
        BindingTable::Patch(code.data(), code.size(), {4, offsetInObject, 1, attrs}, address);

        uint64_t after = 0;
        for (unsigned index = 0; index < fieldBytes; ++index) {
            after |= uint64_t{code[4 + index]} << (8 * index);
        }
        const uint64_t fieldMask =
            fieldBytes == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * fieldBytes)) - 1;
        // The offset is sign-extended to 64 bits and added as unsigned, so a negative offset or an
        // overflow simply wraps.
        const uint64_t value = address + static_cast<uint64_t>(int64_t{offsetInObject});
        // The old value is masked first because only fieldBytes of it were stored in the code.
        ASSERT_EQ(after, ModelBitField(before & fieldMask, value, attrs, 8 * fieldBytes))
            << "attributes " << std::hex << attrs.mValue;
        for (unsigned index = 0; index < code.size(); ++index) {
            if (index < 4 || index >= 4 + fieldBytes) {
                ASSERT_EQ(code[index], 0x5A);
            }
        }
    }
}

/// Three objects, each in its own buffer; buffer 2 is always rebound.
class BindingTableBind : public ::testing::Test {
protected:
    // Object 10 lies in buffer 1 at offset 4, object 20 in buffer 2 at offset 8, object 30 in
    // buffer 3 at offset 12. Their bindings fill the 12 code bytes with one 32-bit field each, in
    // that order. No buffer has memory yet.
    BindingTableBind() {
        using BufferType = MemoryMap::BufferType;
        const AddressSpaceGroupId group;
        std::vector<MemoryMap::BufferInfo> buffers;
        for (uint32_t id = 1; id <= 3; ++id) {
            buffers.emplace_back(id, 64, BufferType::Temporary, MemoryMap::MemoryType::DRAM, group,
                                 id == 2, MemoryMap::kNoHandle);
        }
        std::map<uint64_t, MemoryMap::ObjectInfo> objects;
        for (uint32_t id = 1; id <= 3; ++id) {
            objects.emplace(id * 10, MemoryMap::ObjectInfo(8, {8}, qir::DataType::UInt8,
                                                           qir::DataType::UInt8, {}, id, id * 4));
        }
        map.Organize(objects, buffers);
        table.AddBinding(0, 10, Length::k32Bit, 0);
        table.AddBinding(4, 20, Length::k32Bit, 0);
        table.AddBinding(8, 30, Length::k32Bit, 0);
    }

    // Sets the handle and the allocated flag together, as a real allocation would need both before
    // Bind() can use the buffer.
    void Allocate(uint64_t objectId) {
        MemoryMap::BufferInfo& buffer = *map.QueryBufferInfo(objectId);
        buffer.handle = memoryManager.Allocate(buffer, nullptr);
        buffer.allocated = true;
    }

    uint32_t Field(unsigned index) const {
        uint32_t value = 0;
        std::memcpy(&value, code.data() + 4 * index, sizeof(value));
        return value;
    }

    // The address Bind() should write, cut to 32 bits because the bindings are that wide.
    uint32_t AddressOf(uint64_t objectId) const {
        const uint64_t handle = map.QueryBufferInfo(objectId)->handle;
        return static_cast<uint32_t>(memoryManager.GetDevBufferRef(handle) +
                                     map.QueryObject(objectId)->offsetInBuffer);
    }

    // Makes the internal reordering visible: pending bindings come first, patched ones behind
    // them.
    std::vector<uint64_t> ObjectOrder() const {
        std::vector<uint64_t> order;
        for (const Binding& binding : table.GetBindings()) {
            order.push_back(binding.mObjId);
        }
        return order;
    }

    test::FakeMemoryManager memoryManager;
    MemoryMap map;
    BindingTable table;
    std::array<uint8_t, 12> code{};
};

TEST_F(BindingTableBind, AnAlwaysRebindBufferStaysPendingAndIsPatchedEveryTime) {
    for (uint64_t id : {10, 20, 30}) {
        Allocate(id);
    }
    ASSERT_EQ(table.GetNumPending(), 3u);
    table.Bind(code.data(), code.size(), map, memoryManager);

    // Swapping each binding that stays pending to the front gives this order: 10 is done, 20
    // changes places with it, 30 is done. The pending range is then the first entry alone.
    EXPECT_THAT(ObjectOrder(), ElementsAre(20, 10, 30));
    EXPECT_EQ(table.GetNumPending(), 1u);
    EXPECT_EQ(Field(0), AddressOf(10));
    EXPECT_EQ(Field(1), AddressOf(20));
    EXPECT_EQ(Field(2), AddressOf(30));

    // Cleared so that the second Bind() shows what it writes: the two finished fields stay zero.
    code.fill(0);
    table.Bind(code.data(), code.size(), map, memoryManager);
    EXPECT_EQ(Field(0), 0u);
    EXPECT_EQ(Field(1), AddressOf(20));
    EXPECT_EQ(Field(2), 0u);
    EXPECT_EQ(table.GetNumPending(), 1u);
}

TEST_F(BindingTableBind, AnUnallocatedBufferWaitsForItsAllocation) {
    Allocate(10);
    Allocate(20);
    table.Bind(code.data(), code.size(), map, memoryManager);
    // Two stay pending here. 20 changes places with 10, then 30 does, which leaves 10 last.
    EXPECT_THAT(ObjectOrder(), ElementsAre(20, 30, 10));
    EXPECT_EQ(table.GetNumPending(), 2u);
    EXPECT_EQ(Field(2), 0u);

    Allocate(30);
    table.Bind(code.data(), code.size(), map, memoryManager);
    EXPECT_EQ(Field(2), AddressOf(30));
    EXPECT_EQ(table.GetNumPending(), 1u);
}

TEST_F(BindingTableBind, ABindingOfAMissingObjectIsNeitherPatchedNorDropped) {
    for (uint64_t id : {10, 20, 30}) {
        Allocate(id);
    }
    // Shares its first byte with the field of object 10, so a wrong patch for the missing object
    // would spoil that field.
    table.AddBinding(0, 99, Length::k8Bit, 0);
    table.Bind(code.data(), code.size(), map, memoryManager);
    // Objects 20 and 99 remain: one is always rebound, the other may still turn up.
    EXPECT_EQ(table.GetNumPending(), 2u);
    EXPECT_EQ(Field(0), AddressOf(10));

    test::LogCapture log;
    EXPECT_FALSE(table.VerifyAgainstMemoryMap(map));
    EXPECT_THAT(log.Lines(), ElementsAre("ERROR: Bound tensors are not added into MemoryMap."));
}

TEST_F(BindingTableBind, MarkingAllPendingPatchesEveryBindingAgain) {
    for (uint64_t id : {10, 20, 30}) {
        Allocate(id);
    }
    table.Bind(code.data(), code.size(), map, memoryManager);
    code.fill(0);
    table.MarkAllPending();
    EXPECT_EQ(table.GetNumPending(), 3u);
    table.Bind(code.data(), code.size(), map, memoryManager);
    EXPECT_EQ(Field(0), AddressOf(10));
    EXPECT_EQ(Field(2), AddressOf(30));
    EXPECT_TRUE(table.VerifyAgainstMemoryMap(map));
}

TEST_F(BindingTableBind, RemovingBindingsKeepsThePendingRangeOverThePendingOnes) {
    Allocate(10);
    Allocate(20);
    table.Bind(code.data(), code.size(), map, memoryManager);
    ASSERT_THAT(ObjectOrder(), ElementsAre(20, 30, 10));

    // The removed binding was pending, so the count falls from 2 to 1. Removing 10 next, which was
    // already patched, must leave the count alone.
    EXPECT_EQ(table.RemoveBindingsIf([](const Binding& b) { return b.mObjId == 20; }), 1u);
    EXPECT_THAT(ObjectOrder(), ElementsAre(30, 10));
    EXPECT_EQ(table.GetNumPending(), 1u);
    EXPECT_EQ(table.RemoveBindingsIf([](const Binding& b) { return b.mObjId == 10; }), 1u);
    EXPECT_EQ(table.GetNumPending(), 1u);
    EXPECT_EQ(table.RemoveBindingsIf([](const Binding&) { return false; }), 0u);
}

TEST_F(BindingTableBind, AResolverPatchesWhatItResolvesAndLeavesTheRest) {
    // The resolver supplies the address itself, so no buffer is allocated here. All offsets are 0,
    // and each resolved field therefore holds its object id.
    table.Bind(code.data(), code.size(), [](const Binding& binding) -> std::optional<uint64_t> {
        if (binding.mObjId == 20) {
            return std::nullopt;
        }
        return binding.mObjId;
    });
    EXPECT_EQ(Field(0), 10u);
    EXPECT_EQ(Field(1), 0u);
    EXPECT_EQ(Field(2), 30u);
    // Unlike binding against a memory map, this neither completes nor reorders bindings, so a
    // later Bind() still patches all three.
    EXPECT_EQ(table.GetNumPending(), 3u);
    EXPECT_THAT(ObjectOrder(), ElementsAre(10, 20, 30));
}

}  // namespace
}  // namespace qavren::dla
