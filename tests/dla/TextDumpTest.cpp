/*
 * Compares the printed form of sizes, bindings, memory maps, IO maps and whole networks with exact
 * text. Most tests take a fresh SampleNetwork, change a field or two to reach a special case, and
 * print one part of it. Layout, spacing and number bases all count, so a change to the sample's
 * sizes or ids changes the expected text as well.
 */
#include "qavren/dla/TextDump.h"

#include <gmock/gmock.h>

#include <sstream>
#include <string>

#include "qavren/target/CompilerOptions.h"
#include "tests/dla/SampleNetwork.h"
#include "tests/support/ToString.h"

namespace qavren::dla {
namespace {

using test::SampleNetwork;
using test::ToString;

// Adapts dump calls that write to a stream, some with further arguments, to a string that can be
// compared.
template <typename Dump>
std::string Text(Dump dump) {
    std::ostringstream out;
    dump(out);
    return out.str();
}

TEST(TextDump, SizesShrinkToUnits) {
    // Below 1024 the number is plain. Above that, a value under 10 units gets one decimal and
    // larger ones are cut to whole units. Hence 10239 rounds up to "10.0K", while 1048575, a byte
    // short of 1M, stays "1023K". G is the largest unit, so the greatest 64-bit value prints as
    // 2^34 - 1 of them.
    const std::pair<uint64_t, const char*> kCases[] = {
        {0, "0"},
        {1023, "1023"},
        {1024, "1.0K"},
        {1536, "1.5K"},
        {10239, "10.0K"},
        {10240, "10K"},
        {1048575, "1023K"},
        {1048576, "1.0M"},
        {3 << 19, "1.5M"},
        {10485760, "10M"},
        {uint64_t{1} << 30, "1.0G"},
        {uint64_t{10} << 30, "10G"},
        {~uint64_t{0}, "17179869183G"},
    };
    for (const auto& [bytes, text] : kCases) {
        EXPECT_EQ(SizeText(bytes), text) << bytes;
    }
}

TEST(TextDump, Bindings) {
    BindingTable table;
    // The offset within the object is signed. Ids print in hex, so 31 becomes 0x1f, and the length
    // prints as the number of its enumerator, here 3.
    table.AddBinding(8, 31, Binding::LengthType::k64Bit, -4);
    // Takes the full attribute word instead of a length type. Of its fields only the length
    // reaches the text.
    table.AddBinding(16, 2, 0,
                     Binding::Attrs::BitField(Binding::LengthType::k32Bit, 0, false, 0, 8, 0, 8));
    EXPECT_EQ(ToString(table),
              "Binding Table<size=2>\n"
              "    ├ {Offset:8, Offset in object:-4, Length:3, Object Id:0x1f}\n"
              "    └ {Offset:16, Offset in object:0, Length:2, Object Id:0x2}\n");
}

TEST(TextDump, MemoryMaps) {
    SampleNetwork sample;
    MemoryMap& map = sample.Result(0, 1).GetMemoryMap();
    // Sets a group on the first buffer only; the second shows the UNIVERSAL default.
    map.GetBuffers()[0].addrGroupId.mGroupId = 3;
    // Buffers print the ids they were declared with, 0x1 and 0x2, but objects refer to them by
    // position, 0x0 and 0x1.
    EXPECT_EQ(ToString(map),
              "MemoryMap\n"
              " └ Buffer Map<size=2>\n"
              "    ├ {Buffer Id:0x1, Size:8, Handle:0xffffffffffffffff, Buffer Type:Temporary, "
              "MemoryType:DRAM, AddressGroupId:3, AlwaysRebind:false, Allocated:false}\n"
              "    └ {Buffer Id:0x2, Size:8, Handle:0xffffffffffffffff, Buffer Type:Output, "
              "MemoryType:DRAM, AddressGroupId:UNIVERSAL, AlwaysRebind:false, Allocated:false}\n"
              " └ Object Map<size=2>\n"
              "    ├ {Object Id:0x1e, Size:8, Buffer Id:0x0, Offset:0, Shape:UInt8<1 x 1 x 1 "
              "x 8>, Pitch:(H:8, W:8, C:1), RawDataType:UInt8}\n"
              "    └ {Object Id:0x1f, Size:8, Buffer Id:0x1, Offset:0, Shape:UInt8<1 x 1 x 1 "
              "x 8>, Pitch:(H:8, W:8, C:1), RawDataType:UInt8}\n");

    // The accelerator's map: each object counts under its buffer's types.
    compiler::CompilerOptions options;
    // The summary takes its two size lines from these options, not from the L1 size in the network
    // header.
    options.l1SizeBytes = 262144;
    options.l2SizeBytes = 1048576;
    // Moves the input buffer's row entry to the L1 column; the other buffers stay under DRAM.
    sample.Result(0, 0).GetMemoryMap().GetBuffers()[0].memoryAffinity = MemoryMap::MemoryType::L1;
    // Each cell holds the bytes of the buffers and, in parentheses, those of the objects in them.
    // Static shows 16 and 8 because the 16-byte buffer holds one 8-byte object. The code has no
    // row.
    EXPECT_EQ(sample.Result(0, 0).GetMemoryMap().BufferSummary(options),
              " L1 Size(bytes) = 262144\n"
              " L2 Size(bytes) = 1048576\n"
              "Buffer allocation summary:\n"
              "         \\               UNKNOWN                    L1                    L2"
              "                  DRAM\n"
              "Input              0(         0)         8(         8)         0(         0)"
              "         0(         0)\n"
              "Output             0(         0)         0(         0)         0(         0)"
              "         0(         0)\n"
              "Temporary          0(         0)         0(         0)         0(         0)"
              "         8(         8)\n"
              "Static             0(         0)         0(         0)         0(         0)"
              "        16(         8)\n");
}

TEST(TextDump, IOMaps) {
    SampleNetwork sample;
    // A result's map tells frontend keys from links. The link has its top bit set, which RawId
    // leaves out: 0x8000000000000001 becomes 0x1.
    EXPECT_EQ(ToString(sample.Result(0, 0).GetIOMap()),
              "InputIOMap:\n"
              " └ Link{Id:0x0, IsFrontend:true, RawId:0x0}\n"
              "    └ {Object Id:0xa}\n"
              "\n"
              "OutputIOMap:\n"
              " └ Link{Id:0x8000000000000001, IsFrontend:false, RawId:0x1}\n"
              "    └ {Object Id:0xc}\n"
              "\n");

    // The graph's own map covers frontend indexes only, so the link between the two results does
    // not show up in it.
    GraphIOMap& graphMap = sample.network.GetEntryGraph().GetIOMap();
    // Index 0 already has object 0xa from the accelerator, so this makes two objects under one
    // index.
    graphMap.GetInputMap()[0].push_back({7, 1, 0});
    // An input that no result reads is still listed, with object 0x0.
    graphMap.GetInputMap()[1].push_back(
        {0, IOTensorInfo::kNoCompiledResult, IOTensorInfo::kUnused});
    EXPECT_EQ(ToString(graphMap),
              "InputIOMap:\n"
              " └ Index :0\n"
              "    ├ {Object Id:0xa}\n"
              "    └ {Object Id:0x7}\n"
              "\n"
              " └ Index :1\n"
              "    └ {Object Id:0x0}\n"
              "\n"
              "OutputIMap:\n"
              " └ Index :0\n"
              "    └ {Object Id:0x1f}\n"
              "\n");
}

TEST(TextDump, TheNetworkHeaderShowsEveryGraph) {
    SampleNetwork sample;
    // Adds an unread second input. It counts towards the two inputs, but having no object to
    // describe, it prints as Unused.
    sample.network.GetEntryGraph().GetIOMap().GetInputMap()[1].push_back(
        {0, IOTensorInfo::kNoCompiledResult, IOTensorInfo::kUnused});
    // Totals add up the row: 8 + 0 + 8 + 16 + 64 = 96 for the accelerator. In/Out also counts
    // links, so both results show 1/1 although each touches the frontend on one side only. The
    // second graph has empty input and output lists.
    EXPECT_EQ(Text([&](std::ostream& out) { sample.network.DumpHeader(out); }),
              "DLA Header:\n"
              "  Version:             212802\n"
              "  Number of inputs:    2\n"
              "  Number of outputs:   1\n"
              "  Number of graphs:    2\n"
              "  input suppress:      true\n"
              "  output suppress:     false\n"
              "  l1 size:             256\n"
              "\n"
              "Inputs:\n"
              "  Id[0]: UInt8<1 x 1 x 1 x 8>\n"
              "  Id[1]: Unused\n"
              "\n"
              "Outputs:\n"
              "  Id[0]: UInt8<1 x 1 x 1 x 8>\n"
              "\n"
              "Graph[0]:\n"
              "  Number of inputs:    2\n"
              "  Number of outputs:   1\n"
              "  Number of subgraphs: 2\n"
              "\n"
              "Memory Usage:\n"
              "       Target Name  In/Out  Input  Output  Temp  Static  Code  Total\n"
              " [ 0]: KRIX_2_1      1/1    8      0       8     16      64    96\n"
              " [ 1]: QVM           1/1    0      8       8     0       0     16\n"
              "\n"
              "Data Layout:\n"
              " [ 0]: KRIX_2_1\n"
              "       Input:     0:<1 x 1 x 8 x 1>\n"
              "       Output:    0:<1 x 1 x 8 x 1>\n"
              "\n"
              " [ 1]: QVM\n"
              "       Input:     0:<1 x 1 x 8 x 1>\n"
              "       Output:    0:<1 x 1 x 8 x 1>\n"
              "Graph[1]:\n"
              "  Number of inputs:    0\n"
              "  Number of outputs:   0\n"
              "  Number of subgraphs: 1\n"
              "\n"
              "Memory Usage:\n"
              "       Target Name  In/Out  Input  Output  Temp  Static  Code  Total\n"
              " [ 0]: QVM           0/0    0      0       8     0       0     8\n"
              "\n"
              "Data Layout:\n"
              " [ 0]: QVM\n"
              "       Input:    \n"
              "       Output:   \n");
}

TEST(TextDump, TargetsWithoutNamesOrCode) {
    SampleNetwork sample;
    // No target has this number, so the name falls back to UnknownTarget.
    sample.Result(0, 1).SetHeader(99);
    // The output object keeps its 8 bytes, so the usage line follows the buffers. The total is 8 +
    // 1536 = 1544 bytes, which also prints as 1.5K.
    sample.Result(0, 1).GetMemoryMap().GetBuffers()[1].targetSize = 1536;
    EXPECT_EQ(Text([&](std::ostream& out) { sample.network.GetEntryGraph().DumpTargetOrder(out); }),
              "TargetExecutionOrder: \n ├ KRIX_1_7e\n └ UnknownTarget\n\n");
    // The 12 is just the label in brackets; it doesn't select the result.
    EXPECT_EQ(Text([&](std::ostream& out) { sample.Result(0, 1).DumpMemoryUsage(out, 12); }),
              " [12]: UnknownTarget  1/1    0      1.5K    8     0       0     1.5K\n");
}

}  // namespace
}  // namespace qavren::dla
