/*
 * Checks how typed sections turn into raw ones, a header word and a byte payload, and back again.
 * Most tests serialize a value, sometimes change the header or cut the payload, and look at what
 * Deserialize answers; a null pointer means refusal. Some compare exact bytes or header words,
 * which pins the stored format and not just the round trip. The rest cover how a compiled result
 * collects sections and how kinds and debug info print.
 */
#include "qavren/dla/Sections.h"

#include <gmock/gmock.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "qavren/dla/CompiledResult.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/support/ToString.h"

namespace qavren::dla {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using MemoryType = MemoryMap::MemoryType;

// Copies instead of casting, because an offset such as 20 is not aligned for a 64-bit read. The
// caller must leave 8 bytes after the offset.
uint64_t ReadU64(const std::vector<uint8_t>& bytes, size_t offset) {
    uint64_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

/// An input, a ReLU over it and the output, in a module of their own.
struct ReluGraph {
    // The members below are initialized before this body runs, so graph is usable here. The output
    // layer is appended by hand, and CollectOutputs has to follow it to find it.
    ReluGraph() {
        const qir::Shape shape(qir::DataType::Float32, {1, 4});
        qir::LayerBuilder builder(graph);
        input = graph.CreateInput(shape, 0, true);
        relu = builder.CreateReLU(shape, input)->GetResult(0);
        graph.GetLayers().push_back(graph.CreateOutput(relu, 0, true));
        graph.CollectOutputs();
    }

    // The order of these three members matters: the module is created in the context and the graph
    // in the module. Destruction runs in reverse, so the module goes before its context.
    qir::Context context;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> module{qir::Module::Create(context)};
    qir::Graph& graph{*module->CreateGraph()};
    // Not owned here; the tests use both tensors for their ids and shapes.
    qir::Tensor* input = nullptr;
    qir::Tensor* relu = nullptr;
};

// A header is kind << 12 | 0x5EC. Kind 1 gives 4096 + 1516 = 5612, kind 2 gives 9708, and kind
// 2000 gives 8192000 + 1516 = 8193516.
TEST(Sections, HeaderWordsCarryTheKindAboveTheTag) {
    const ReluGraph step;
    EXPECT_EQ(DebugInfoSection::Serialize({})->mHeader, 5612u);
    EXPECT_EQ(GraphInfoSection::Serialize(step.graph)->mHeader, 9708u);
    EXPECT_EQ(KRIXAttrsSection::Serialize({})->mHeader, 8193516u);
    EXPECT_EQ(MulticoreHintSection::Serialize({})->mHeader, 8197612u);
    EXPECT_EQ(KRIXHintSection::Serialize({})->mHeader,
              RawSection::MakeHeader(SectionKind::Reserved2));
    EXPECT_EQ(ZOVSysHintSection::Serialize({})->mHeader, 3000u << 12 | 0x5EC);
}

TEST(Sections, APayloadIsOneBinaryRecord) {
    // The record's frame, the member's frame, the value.
    const std::vector<uint8_t> expected = {8, 0, 0, 0, 4, 0, 0, 0, 0x2A, 0x01, 0, 0};
    // 298 is 0x12A, stored low byte first as 2A 01 00 00. The outer frame says 8 because it counts
    // the member's 4-byte frame and its 4-byte value.
    const RawSection section = *KRIXAttrsSection::Serialize({.mBandwidth = 298});
    EXPECT_EQ(section.mData, expected);
    EXPECT_EQ(KRIXAttrsSection::Deserialize(section)->mBandwidth, 298u);
}

TEST(Sections, OnlyTheKindBitsAreLookedAt) {
    DebugInfo info;
    info.AddSourceInfoAt(4, 1, "conv");
    RawSection section = *DebugInfoSection::Serialize(info);
    // Kind 1 with the low 12 bits cleared: the tag is not needed for decoding.
    section.mHeader = 0x1000;
    ASSERT_NE(DebugInfoSection::Deserialize(section), nullptr);
    EXPECT_EQ(DebugInfoSection::Deserialize(section)->mOffsetToInstInfosMap.size(), 1u);

    // The reverse case, a proper tag with another kind, is refused although the payload is
    // unchanged.
    section.mHeader = RawSection::MakeHeader(SectionKind::QIRGraph);
    EXPECT_EQ(DebugInfoSection::Deserialize(section), nullptr);
    // Sets bits 24 to 31, above the kind, which therefore sits in bits 12 to 23.
    section.mHeader = uint64_t{0xFF} << 24 | 0x1000;
    EXPECT_NE(DebugInfoSection::Deserialize(section), nullptr);
}

TEST(Sections, DebugInfoIsWrittenInOffsetOrderAndReadBack) {
    DebugInfo info;
    // Added before offset 8, so the ascending order found below comes from the container and not
    // from the calls.
    info.AddSourceInfoAt(64, 3, "add");
    info.AddSourceInfoAt(8, 1, "conv");
    info.AddSourceInfoAt(8, 2, "relu");
    // Both offsets already have an entry from AddSourceInfoAt, so these lines extend it and don't
    // create another.
    info.mOffsetToInstInfosMap[8].defines.push_back({7, "out"});
    info.mOffsetToInstInfosMap[64].uses.push_back({5, "in"});
    const RawSection section = *DebugInfoSection::Serialize(info);

    // Record frame, map frame, the count, the first key's frame, the first key.
    EXPECT_EQ(ReadU64(section.mData, 8), 2u);
    // The two frames take 4 bytes each, the count 8 and the key's frame 4, which puts the first
    // key at 20. It is 8, though 64 was added first.
    EXPECT_EQ(ReadU64(section.mData, 20), 8u);

    const auto read = DebugInfoSection::Deserialize(section);
    ASSERT_NE(read, nullptr);
    ASSERT_THAT(read->mOffsetToInstInfosMap,
                ElementsAre(Pair(8, ::testing::_), Pair(64, ::testing::_)));
    const DebugInfo::InstInfos& first = read->mOffsetToInstInfosMap.at(8);
    // Within one offset the sources keep the order in which they were added.
    EXPECT_THAT(first.sourceInfos,
                ElementsAre(DebugInfo::SourceInfo{1, "conv"}, DebugInfo::SourceInfo{2, "relu"}));
    EXPECT_THAT(first.defines, ElementsAre(DebugInfo::DataFlow{7, "out"}));
    EXPECT_THAT(read->mOffsetToInstInfosMap.at(64).uses, ElementsAre(DebugInfo::DataFlow{5, "in"}));
}

// Gives every member that the round trip checks a value worth losing: an attribute word wider than
// 32 bits, and nested lists with empty ones among them. Each call builds a fresh hint, so a test
// can compare against a second copy.
krix::MulticoreHint FullHint() {
    krix::MulticoreHint hint;
    hint.mAttrs = 0x1234'5678'9ABC;
    hint.mRemapperMode = 2;
    hint.mTransferSizeMap.AddReadSize(11, 100);
    hint.mTransferSizeMap.AddWriteSize(12, 200);
    hint.mAffinityTable = {{1, MemoryType::L1}, {2, MemoryType::DRAM}};
    hint.mDepMap = {{0, 1}, {}, {1}};
    hint.mCoreTable = {{5, 0}, {6, 1}};
    hint.mParentsList = {{}, {0}, {0, 1}};
    hint.mBigBranchHeads = {1, 2};
    return hint;
}

TEST(Sections, AMulticoreHintKeepsEveryMember) {
    const auto read =
        MulticoreHintSection::Deserialize(*MulticoreHintSection::Serialize(FullHint()));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->mAttrs, 0x1234'5678'9ABCu);
    EXPECT_EQ(read->mRemapperMode, 2u);
    EXPECT_EQ(read->mTransferSizeMap.GetReadSize(11), 100u);
    EXPECT_EQ(read->mTransferSizeMap.GetWriteSize(12), 200u);
    // Compared without regard to order, as is the core table; only the pairs must survive.
    EXPECT_THAT(read->mAffinityTable,
                UnorderedElementsAre(Pair(1, MemoryType::L1), Pair(2, MemoryType::DRAM)));
    EXPECT_EQ(read->mDepMap, FullHint().mDepMap);
    EXPECT_THAT(read->mCoreTable, UnorderedElementsAre(Pair(5, 0), Pair(6, 1)));
    EXPECT_EQ(read->mParentsList, FullHint().mParentsList);
    EXPECT_THAT(read->mBigBranchHeads, ElementsAre(1, 2));
}

// Tries each proper prefix, from no bytes up to one byte short. The header stays intact, so a
// refusal can only come from the payload.
TEST(Sections, EveryCutPayloadFailsToDecode) {
    const RawSection whole = *MulticoreHintSection::Serialize(FullHint());
    for (size_t size = 0; size < whole.mData.size(); ++size) {
        RawSection cut = whole;
        cut.mData.resize(size);
        EXPECT_EQ(MulticoreHintSection::Deserialize(cut), nullptr) << size;
    }
}

TEST(Sections, HintsKeepTheirMapsAndTheFrequency) {
    krix::KRIXHint hint;
    // Without an entry under kFrequencyHint the frequency reads as 0, so an absent hint and a
    // stored 0 look the same to this getter.
    EXPECT_EQ(hint.GetFrequency(), 0u);
    // The second entry has another key, so GetFrequency must pick by key to answer 800.
    hint.mU32IntegerHints = {{krix::KRIXHint::kFrequencyHint, 800}, {3, 9}};
    hint.mU8IntegerHints = {{1, 255}};
    hint.mStringHints = {{2, "boost"}};
    const auto read = KRIXHintSection::Deserialize(*KRIXHintSection::Serialize(hint));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->GetFrequency(), 800u);
    EXPECT_EQ(read->mU8IntegerHints, hint.mU8IntegerHints);
    EXPECT_EQ(read->mStringHints, hint.mStringHints);

    // The controller's hints are stored alike: the same bytes decode as either.
    RawSection section = *KRIXHintSection::Serialize(hint);
    // Only the kind changes; the payload stays as the other section wrote it.
    section.mHeader = RawSection::MakeHeader(SectionKind::Reserved1000);
    const auto controller = ZOVSysHintSection::Deserialize(section);
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(controller->mU32IntegerHints, hint.mU32IntegerHints);
}

TEST(Sections, TheGraphSectionIsTheImageWithoutConstantsAndDecodesIntoTheGraph) {
    const ReluGraph step;
    std::ostringstream image;
    // The false argument asks for the image without constants, which is the form the section
    // stores.
    ASSERT_TRUE(step.graph.Serialize(image, false));
    const RawSection section = *GraphInfoSection::Serialize(step.graph);
    const std::string bytes = std::move(image).str();
    // The payload is the bare image, with no frame around it, unlike the record of
    // KRIXAttrsSection.
    EXPECT_EQ(section.mData, std::vector<uint8_t>(bytes.begin(), bytes.end()));

    const std::unique_ptr<GraphInfo> info = GraphInfoSection::Deserialize(section);
    ASSERT_NE(info, nullptr);
    ASSERT_NE(info->GetGraph(), nullptr);
    EXPECT_EQ(info->GetGraph()->GetLayers().size(), step.graph.GetLayers().size());
    // Looking up by the ids of the original graph shows that tensor ids survive the round trip.
    ASSERT_NE(info->GetTensor(step.relu->GetId()), nullptr);
    EXPECT_EQ(info->GetTensor(step.relu->GetId())->GetShape().GetDimensions(),
              step.relu->GetShape().GetDimensions());
    EXPECT_NE(info->GetTensor(step.input->GetId()), nullptr);

    RawSection other = section;
    // The kind is checked here too, although the payload is a valid graph image.
    other.mHeader = RawSection::MakeHeader(SectionKind::DebugInfo);
    EXPECT_EQ(GraphInfoSection::Deserialize(other), nullptr);
}

TEST(Sections, AResultHoldsEachKindOnce) {
    CompiledResult result;
    EXPECT_FALSE(result.HasSection(SectionKind::Reserved0));
    EXPECT_TRUE(result.AddSection<KRIXAttrsSection>({.mBandwidth = 1}));
    // A second section of a kind is refused and does not replace the first; the bandwidth read at
    // the end is still 1.
    EXPECT_FALSE(result.AddSection<KRIXAttrsSection>({.mBandwidth = 2}));
    EXPECT_TRUE(result.AddSection<DebugInfoSection>({}));
    EXPECT_TRUE(result.HasSection(SectionKind::Reserved0));
    EXPECT_FALSE(result.HasSection(SectionKind::QIRGraph));
    const ReluGraph step;
    // Takes the graph itself, while the other sections added here take a value of their own data
    // type.
    EXPECT_TRUE(result.AddSection<GraphInfoSection>(step.graph));
    EXPECT_FALSE(result.AddSection<GraphInfoSection>(step.graph));
    EXPECT_TRUE(result.HasSection(SectionKind::QIRGraph));

    // Five additions, two of them refused, leave three sections. They stay in the order of
    // addition, so index 0 is the attributes.
    ASSERT_EQ(result.GetRawSections().size(), 3u);
    EXPECT_EQ(KRIXAttrsSection::Deserialize(result.GetRawSections()[0])->mBandwidth, 1u);
}

TEST(Sections, KindsPrintTheirNames) {
    EXPECT_EQ(test::ToString(SectionKind::DebugInfo), "Section::DebugInfo");
    EXPECT_EQ(test::ToString(SectionKind::Reserved1000), "Section::Reserved1000");
    // A kind without a name falls back to its number.
    EXPECT_EQ(test::ToString(static_cast<SectionKind>(7)), "Section::7");
}

// Only source infos fill the two lists. Offset 32 has just a use, so it still gets a record but
// both of its lists are empty.
TEST(Sections, DebugInfoPrintsOffsetsIndexesAndNames) {
    DebugInfo info;
    info.AddSourceInfoAt(16, 1, "conv");
    info.AddSourceInfoAt(16, 2, "relu");
    info.mOffsetToInstInfosMap[32].uses.push_back({5, "in"});
    EXPECT_EQ(test::ToString(info),
              "DebugInfo\n"
              "{\n"
              "    \"OffsetToInstInfosMap\": [\n"
              "        {\n"
              "            \"Offset\": 16,\n"
              "            \"LayerIdx\": [1, 2],\n"
              "            \"OpName\": [\"conv\", \"relu\"]\n"
              "        },\n"
              "        {\n"
              "            \"Offset\": 32,\n"
              "            \"LayerIdx\": [],\n"
              "            \"OpName\": []\n"
              "        }\n"
              "    ]\n"
              "}\n");
}

}  // namespace
}  // namespace qavren::dla
