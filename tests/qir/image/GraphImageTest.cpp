/*
 * Pins down the binary image of a graph: what Serialize writes, what Deserialize rebuilds and what
 * it refuses. Small helpers put expected bytes together from words, frames with a u32 length and
 * blocks with a u64 length, and the layout tests compare them with the image of a hand-built
 * graph. The round-trip tests read an image into a fresh Reading and compare the result with the
 * graph written; the damage tests cut or alter bytes and look at how reading ends. An image runs
 * in a fixed order (version, tensor block, layer block, composition map), and the tests that patch
 * single bytes compute their offsets from it.
 */
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/qir/Graph.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/image/LayerRecords.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/print/Printing.h"
#include "tests/support/LayerCatalog.h"
#include "tests/support/LogCapture.h"

namespace qavren::qir {
namespace {

using test::LayerCatalog;
using test::LogCapture;
using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;
using Kind = Layer::Kind;

// Bytes written by hand: little-endian words and the frames of the binary formatter.

template <typename T>
Bytes Word(T value) {
    // The width is that of T, so callers spell the type out: Word(uint32_t{0}) is four bytes and
    // Word(uint64_t{0}) is eight. The bytes are copied in the host's order, so they match a
    // little-endian image on a little-endian host.
    Bytes bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes joined;
    for (const Bytes& part : parts) {
        joined.insert(joined.end(), part.begin(), part.end());
    }
    return joined;
}

// The u32 length counts the payload and not its own four bytes: a frame of one u64 is 12 bytes and
// starts with 08 00 00 00. Frames nest, and each level adds four bytes of its own.
Bytes Frame(std::initializer_list<Bytes> parts) {
    const Bytes payload = Join(parts);
    return Join({Word(static_cast<uint32_t>(payload.size())), payload});
}

/// A u64 length and what it counts.
Bytes Block(const Bytes& content) {
    return Join({Word(uint64_t{content.size()}), content});
}

/// A shape of one dimension with single quantisation values.
Bytes ShapeFrame(uint32_t extent, uint8_t dataType, float scale, int32_t offset) {
    // The first inner frame holds the extents as a counted vector, then the data type. The second
    // holds the scales and the offsets as counted vectors, then a single scale and a single
    // offset. They take 33 and 52 bytes, so with the outer length the shape is 89 bytes.
    return Frame(
        {Frame(
             {Frame({Frame({Word(uint64_t{1}), Word(extent)})}), Frame({Frame({Word(dataType)})})}),
         Frame({Frame({Word(uint64_t{1}), Word(scale)}), Frame({Word(uint64_t{1}), Word(offset)}),
                Frame({Word(scale)}), Frame({Word(offset)})})});
}

/// No location: false, 0 and an empty name.
Bytes NoLocation() {
    // The three frames are joined without another around them, because a layer record lists the
    // location as three members of its own.
    return Join(
        {Frame({Word(uint8_t{0})}), Frame({Word(uint32_t{0})}), Frame({Word(uint64_t{0})})});
}

Bytes Image(const Graph& graph, bool withConstData = true) {
    std::ostringstream out;
    // An ASSERT cannot stand in a function that returns a value, so a failed write is recorded and
    // the caller goes on with the bytes that came out.
    EXPECT_TRUE(graph.Serialize(out, withConstData));
    const std::string bytes = std::move(out).str();
    return Bytes(bytes.begin(), bytes.end());
}

std::string Dump(const Graph& graph) {
    std::ostringstream out;
    out << graph;
    return out.str();
}

/// A graph to read images into, in a context of its own.
struct Reading {
    // Members are built in this order and destroyed in reverse: the module is created from the
    // context, and the graph belongs to the module. Moving the context down would break both.
    Context context;
    std::unique_ptr<Module, ModuleDeleter> module{Module::Create(context)};
    Graph& graph{*module->CreateGraph()};
};

TEST(GraphImage, AnEmptyGraphIsItsVersionAndThreeEmptyBlocks) {
    Context context;
    auto module = Module::Create(context);
    const Bytes image = Image(*module->CreateGraph());
    // The 40 bytes are 4 for the version, 8 for each of the two zero block lengths and 20 for the
    // last block: its length and a 12-byte frame with a count of zero. The composition map is thus
    // written even when it has no entries.
    const Bytes expected = Join({Word(uint32_t{211302}), Word(uint64_t{0}), Word(uint64_t{0}),
                                 Block(Frame({Word(uint64_t{0})}))});
    EXPECT_EQ(expected.size(), 40u);
    EXPECT_EQ(image, expected);

    Reading reading;
    EXPECT_TRUE(reading.graph.Deserialize(image));
    EXPECT_TRUE(reading.graph.GetLayers().empty());
}

TEST(GraphImage, RecordsAreLaidOutByteForByte) {
    Context context;
    auto module = Module::Create(context);
    Graph& graph = *module->CreateGraph();
    Tensor* const input =
        context.CreateTensor<Auxiliary>(Shape(DataType(DataType::UInt8, true, true), {2}, 0.5f, 3));
    auto* const clip = new (context.GetAllocator().allocate<ClipLayer>())
        ClipLayer(Shape(DataType::Float32, {2}), input);
    clip->mCeiling = 6.0f;
    clip->mFloor = -1.0f;
    graph.GetLayers().push_back(clip);

    const uint64_t inputId = input->GetId();
    const uint64_t resultId = clip->GetResult(0)->GetId();
    // The data type takes one byte: the two flags passed as true above set 0x80 and 0x40, and the
    // low bits hold the type's number, 21, which gives 0xD5. The Float32 result below has no flags
    // and is plain 31.
    const uint8_t asymmetricUInt8 = 0x80 | 0x40 | 21;
    // The tensor's kind stands as a bare byte in front of the frame, so it can be read before the
    // form of the rest is known.
    const Bytes tensorRecord = Join(
        {Word(uint8_t{0}), Frame({Frame({ShapeFrame(2, asymmetricUInt8, 0.5f, 3),
                                         Frame({Word(uint8_t{0})}), Frame({Word(inputId)})})})});
    // After the bare u16 kind, the frame holds the operand's id, the result's id and shape, the
    // location and then the layer's own members, ceiling before floor. The ids carry no count in
    // this form.
    const Bytes clipRecord =
        Join({Word(uint16_t{5}),
              Frame({Frame({Word(inputId)}), Frame({Word(resultId)}), ShapeFrame(2, 31, 1.0f, 0),
                     NoLocation(), Frame({Word(6.0f)}), Frame({Word(-1.0f)})})});
    // Each list is wrapped twice: the outer length covers all of its records and the inner one a
    // single record. The tensor block holds the operand alone; the clip's result is described by
    // the id and shape inside the layer record.
    const Bytes expected = Join({Word(uint32_t{211302}), Block(Block(tensorRecord)),
                                 Block(Block(clipRecord)), Block(Frame({Word(uint64_t{0})}))});
    EXPECT_EQ(Image(graph), expected);
}

/// A vector-form record: the id and shape vectors, the location, then the axis; a located layer
/// and a per-channel shape, whose single values are its first channel's.
TEST(GraphImage, VectorRecordsAreLaidOutByteForByte) {
    Context context;
    auto module = Module::Create(context);
    Graph& graph = *module->CreateGraph();
    static const float kScales[] = {0.5f, 0.25f};
    static const int32_t kOffsets[] = {1, 2};
    const uint8_t int8 = 0x80 | 11;
    Tensor* const first = context.CreateTensor<Auxiliary>(Shape(DataType::Int8, {2}));
    Tensor* const second = context.CreateTensor<Auxiliary>(Shape(DataType::Int8, {2}));
    // One operand is passed twice, and its id has to appear twice in the record, in the order
    // given. Axis -1 of a one-dimensional shape is -1 + 1 = 0, and the record below ends with that
    // 0.
    auto* const concat = ConcatLayer::Create(
        context,
        Shape(DataType(DataType::Int8, true), {4},
              QuantParams(ArrayRef<float>(kScales), ArrayRef<int32_t>(kOffsets))),
        {second, first, second}, -1);
    concat->SetLocation(Location::Create(context, 7, "cat"));
    graph.GetLayers().push_back(concat);
    ASSERT_EQ(concat->GetResult(0)->GetShape().GetDataType().GetValue(), int8);

    const Bytes perChannelShape =
        Frame({Frame({Frame({Frame({Word(uint64_t{1}), Word(uint32_t{4})})}),
                      Frame({Frame({Word(int8)})})}),
               Frame({Frame({Word(uint64_t{2}), Word(0.5f), Word(0.25f)}),
                      Frame({Word(uint64_t{2}), Word(int32_t{1}), Word(int32_t{2})}),
                      Frame({Word(0.5f)}), Frame({Word(int32_t{1})})})});
    const auto id = [](const Tensor* tensor) { return Word(tensor->GetId()); };
    const Bytes concatRecord =
        Join({Word(uint16_t{25}),
              Frame({Frame({Word(uint64_t{3}), id(second), id(first), id(second)}),
                     Frame({Word(uint64_t{1}), id(concat->GetResult(0))}),
                     Frame({Word(uint64_t{1}), perChannelShape}), Frame({Word(uint8_t{1})}),
                     Frame({Word(uint32_t{7})}), Frame({Word(uint64_t{3}), Bytes{'c', 'a', 't'}}),
                     Frame({Word(uint32_t{0})})})});
    const Bytes image = Image(graph);
    const Bytes layerBlock = Block(Block(concatRecord));
    const Bytes tail = Join({layerBlock, Block(Frame({Word(uint64_t{0})}))});
    ASSERT_GE(image.size(), tail.size());
    // The comparison starts at the layer block, so the order of the two operands' records in the
    // tensor block is left open. The size check above keeps the iterator from stepping before the
    // start of the image.
    EXPECT_EQ(Bytes(image.end() - static_cast<std::ptrdiff_t>(tail.size()), image.end()), tail);
}

TEST(GraphImage, RecordsHaveTheirKindsMembersInOrder) {
    using freezer::Reflection;
    // Finds a member's name by position: ForEach hands over the entries one by one, and the
    // counter picks the wanted one. An index past the end gives an empty name, which fails the
    // comparison.
    const auto name = [](const auto& list, size_t index) {
        std::string_view found;
        size_t position = 0;
        list.ForEach([&](const auto& entry) {
            if (position++ == index) {
                found = entry.name.c_str();
            }
        });
        return found;
    };
    constexpr auto kLogicalNot = Reflection<LogicalNotLayer::SerializedData>::kMembers;
    constexpr auto kQLSTM = Reflection<QLSTMLayer::SerializedData>::kMembers;
    constexpr auto kQLSTMV2 = Reflection<QLSTMV2Layer::SerializedData>::kMembers;
    constexpr auto kLSTM = Reflection<LSTMLayer::SerializedData>::kMembers;
    constexpr auto kProposals = Reflection<GenerateProposalsLayer::SerializedData>::kMembers;
    constexpr auto kUpdate = Reflection<UpdateInputLayer::SerializedData>::kMembers;
    constexpr auto kWait = Reflection<WaitLayer::SerializedData>::kMembers;
    constexpr auto kVariant = Reflection<TransposeConv2DVariant::SerializedData>::kMembers;
    constexpr auto kCustom = Reflection<CVCommonLayer::SerializedData>::kMembers;
    constexpr auto kGroup = Reflection<GroupConv2DLayer::SerializedData>::kMembers;

    // Sizes follow from the fixed form: a member for each operand id, result id and result shape,
    // three for the location, then the layer's own. LogicalNot has 1 + 1 + 1 + 3 = 6 and QLSTM 15
    // + 2 + 2 + 3 = 22. Adding, dropping or moving a member changes the image.
    EXPECT_EQ(kLogicalNot.kSize, 6u);
    EXPECT_EQ(name(kLogicalNot, 0), "input_id_0");
    EXPECT_EQ(name(kLogicalNot, 2), "output_shape_0");
    EXPECT_EQ(kQLSTM.kSize, 22u);
    EXPECT_EQ(kQLSTMV2.kSize, 42u);
    // The 24 operands, three result ids, three result shapes and three location members fill
    // positions 0 to 32, so the nine parameters run from 33 to 41.
    EXPECT_EQ(name(kQLSTMV2, 33), "__mCellClip");
    EXPECT_EQ(name(kQLSTMV2, 41), "__mSelfUpdate");
    EXPECT_EQ(kLSTM.kSize, 38u);
    EXPECT_EQ(name(kLSTM, 25), "input_id_25");
    EXPECT_EQ(kProposals.kSize, 19u);
    EXPECT_EQ(name(kProposals, 4), "output_id_0");
    EXPECT_EQ(name(kProposals, 7), "output_shape_0");
    EXPECT_EQ(kUpdate.kSize, 5u);
    EXPECT_EQ(name(kUpdate, 4), "__mLink");
    EXPECT_EQ(kWait.kSize, 3u);
    // This record has no ids or shapes, so the location comes first.
    EXPECT_EQ(name(kWait, 0), "__hasLocation");
    EXPECT_EQ(name(kVariant, 8), "__mDeconvRate");
    EXPECT_EQ(name(kVariant, 9), "__mStride");
    EXPECT_EQ(name(kCustom, 0), "inputIds");
    EXPECT_EQ(name(kCustom, 9), "__mOpData");
    // The group count is derived again from the operands, not stored.
    EXPECT_EQ(kGroup.kSize, 11u);
}

/// A graph of every kind that images hold, with a swapped subtraction, a composite of three and
/// per-channel scales.
class EveryKind : public ::testing::Test {
protected:
    EveryKind() : graph(*catalog.GetModule().GetEntryGraph()) {
        for (const LayerCatalog::Entry& entry : LayerCatalog::Entries()) {
            // One if or while layer would make Serialize fail for the whole graph. A composite has
            // to be formed from layers that are already in the list, which happens at the end of
            // the constructor.
            if (entry.kind != Kind::IfLayer && entry.kind != Kind::WhileLayer &&
                entry.kind != Kind::CompositeLayer) {
                Layer* const layer = catalog.Make(entry.kind);
                // The kind's number and name serve as the location, so each of these layers
                // carries its own, and a location lost or given to another layer changes the bytes
                // written after a read.
                layer->SetLocation(Location::Create(catalog.GetContext(),
                                                    static_cast<uint32_t>(entry.kind),
                                                    LayerKindId::GetKindName(entry.kind)));
                graph.GetLayers().push_back(layer);
            }
        }
        const Context& context = catalog.GetContext();
        // Geometry records whose members all differ, where the catalog's repeat values.
        graph.GetLayers().push_back(
            new (context.GetAllocator().allocate<TransposeConv2DVariant>()) TransposeConv2DVariant(
                LayerCatalog::ResultShape(), catalog.Input(), catalog.Filter(), catalog.Bias(),
                NNSize{2, 1}, NNSize{1, 3}, NNPadding{0, 1, 2, 3}, NNSize{4, 5}));
        graph.GetLayers().push_back(
            new (context.GetAllocator().allocate<Conv3DLayer>())
                Conv3DLayer(LayerCatalog::ResultShape(), catalog.Input(), catalog.Filter(),
                            catalog.Bias(), {1, 2, 3}, {1, 2, 3, 4, 5, 6}, {3, 2, 1}));
        // An ArrayRef refers to its elements without owning them. Static storage keeps the scales
        // alive after the constructor returns, while the tests still use the graph.
        static const float kScales[] = {0.5f, 0.25f, 0.125f, 1.0f};
        Tensor* const weights = context.CreateTensor<Auxiliary>(
            Shape(DataType(DataType::Int8, true), {4}, QuantParams(ArrayRef<float>(kScales))));

        auto* const sub = new (context.GetAllocator().allocate<ElementWiseSubLayer>())
            ElementWiseSubLayer(LayerCatalog::ResultShape(), catalog.Input(), weights);
        // The swap changes the layer's kind in place, so the same object is then cast to the
        // reversed class. The cast goes through Layer& because the pointer still has the type of
        // the unswapped class. The weights, passed as the second operand, become the first input.
        EXPECT_TRUE(sub->TrySwapInputs());
        swapped = &cast<ElementWiseRSubLayer>(static_cast<Layer&>(*sub));
        graph.GetLayers().push_back(sub);

        // A chain of three that reads the swapped subtraction.
        auto* const first = new (context.GetAllocator().allocate<ReLULayer>())
            ReLULayer(LayerCatalog::ResultShape(), sub->GetResult(0));
        auto* const second = new (context.GetAllocator().allocate<TanhLayer>())
            TanhLayer(LayerCatalog::ResultShape(), first->GetResult(0));
        auto* const third = new (context.GetAllocator().allocate<SigmoidLayer>())
            SigmoidLayer(LayerCatalog::ResultShape(), second->GetResult(0));
        graph.GetLayers().push_back(first);
        graph.GetLayers().push_back(second);
        graph.GetLayers().push_back(third);
        CompositeLayer* const composite = CompositeLayer::Create(context);
        // The move returns the position after the three layers, and inserting there puts the
        // composite where they stood: last in the list, right after the subtraction. The uses are
        // brought up to date once the layers are inside and the composite has its place.
        const auto next = MoveToCompositeLayer(composite, &graph, first->getIterator(), 3, false);
        graph.GetLayers().insert(next, composite);
        UpdateDefineUseForComposite(composite);
        graph.CollectOutputs();
    }

    LayerCatalog catalog;
    // Refers to a graph that the catalog's module owns, so the catalog has to be declared, and
    // thereby built, first.
    Graph& graph;
    const ElementWiseRSubLayer* swapped = nullptr;
};

TEST_F(EveryKind, SurvivesAReadAndWritesTheSameBytesAgain) {
    const Bytes image = Image(graph);
    Reading reading;
    ASSERT_TRUE(reading.graph.Deserialize(image));
    // The dump compares what is printed and the second image what is stored. Records hold tensor
    // ids, so equal bytes also require the reader to keep the ids instead of numbering the tensors
    // afresh.
    EXPECT_EQ(Dump(reading.graph), Dump(graph));
    EXPECT_EQ(Image(reading.graph), image);

    // The swapped subtraction reads its first input from the weights again, as kind 41.
    const Layer& rebuilt = *std::prev(std::prev(reading.graph.GetLayers().end()));
    ASSERT_EQ(rebuilt.GetKind(), Kind::ElementWiseRSubLayer);
    EXPECT_EQ(cast<ElementWiseRSubLayer>(rebuilt).GetInput1()->GetId(),
              swapped->GetInput1()->GetId());
    const Layer& composite = reading.graph.GetLayers().back();
    ASSERT_EQ(composite.GetKind(), Kind::CompositeLayer);
    EXPECT_EQ(cast<CompositeLayer>(composite).GetSubLayers().size(), 3u);
    // The first channel's scale is 0.5 and the second's 0.25, so this fails if only the single
    // scale survives the read.
    EXPECT_EQ(
        cast<ElementWiseRSubLayer>(rebuilt).GetInput1()->GetShape().GetQuantParams().GetScales()[1],
        0.25f);
}

TEST_F(EveryKind, WithoutConstantDataKeepsOnlyWhatShapesAreDerivedFrom) {
    Reading reading;
    ASSERT_TRUE(reading.graph.Deserialize(Image(graph, false)));
    for (const Layer& layer : reading.graph.GetLayers()) {
        if (layer.GetKind() == Kind::Conv2DLayer) {
            const auto* filter = cast<Constant>(layer.GetOperand(1));
            EXPECT_TRUE(filter->GetRawData().empty());
            EXPECT_EQ(filter->GetShape(), catalog.Filter()->GetShape());
        }
        // The constant operand of TopK gives the extent of its result, so its 16 bytes are written
        // even without constant data. Both checks run when the loop meets their kinds, which
        // relies on the catalog having them.
        if (layer.GetKind() == Kind::TopKLayer) {
            EXPECT_EQ(cast<Constant>(layer.GetOperand(1))->GetRawData().size(), 16u);
        }
    }
}

TEST_F(EveryKind, ACutImageFailsAndLeavesTheGraphEmpty) {
    const Bytes image = Image(graph);
    LogCapture log;
    // Lengths start at the empty image and stay below the full one, which has to succeed. A step
    // of 7 shares no factor with 4 or 8, so the cuts fall at changing places within the words.
    for (size_t length = 0; length < image.size(); length += 7) {
        Reading reading;
        EXPECT_FALSE(reading.graph.Deserialize(ArrayRef<uint8_t>(image.data(), length)));
        // Layers and inputs that were read before the cut have to be taken back and not left in
        // the graph.
        EXPECT_TRUE(reading.graph.GetLayers().empty());
        EXPECT_EQ(reading.graph.GetNumInputs(), 0u);
    }
}

TEST_F(EveryKind, AChangedByteFailsOrReadsAGraphThatCanBeVerified) {
    const Bytes image = Image(graph);
    LogCapture log;
    // The fixed seed gives the same sequence in each run, so a failing round can be repeated with
    // the same standard library.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<size_t> position(0, image.size() - 1);
    std::uniform_int_distribution<int> value(0, 255);
    for (int round = 0; round < 1500; ++round) {
        Bytes changed = image;
        // The new value can equal the old one, so the image may stay as it was and reading it may
        // rightly succeed.
        changed[position(random)] = static_cast<uint8_t>(value(random));
        Reading reading;
        if (reading.graph.Deserialize(changed)) {
            // The verdict is not checked, since a changed byte may give a graph that can be read
            // but is not valid. The point is that Verify gets through it.
            reading.graph.Verify();
        } else {
            EXPECT_TRUE(reading.graph.GetLayers().empty());
        }
        log.Clear();
    }
}

TEST(GraphImage, ReadsEveryCutOfASmallImageAsAFailure) {
    Context context;
    auto module = Module::Create(context);
    Graph& graph = *module->CreateGraph();
    Input* const input = graph.CreateInput(Shape(DataType::Float32, {1, 2}), 0, true);
    auto* const relu = new (context.GetAllocator().allocate<ReLULayer>())
        ReLULayer(Shape(DataType::Float32, {1, 2}), input);
    graph.GetLayers().push_back(relu);
    graph.GetLayers().push_back(graph.CreateOutput(relu->GetResult(0), 0, true));
    const Bytes image = Image(graph);

    LogCapture log;
    // Here each length below the full one is tried, including cuts inside the composition map at
    // the very end, where the tensors and layers are already complete.
    for (size_t length = 0; length < image.size(); ++length) {
        Reading reading;
        EXPECT_FALSE(reading.graph.Deserialize(ArrayRef<uint8_t>(image.data(), length))) << length;
    }
    Reading reading;
    ASSERT_TRUE(reading.graph.Deserialize(image));
    EXPECT_TRUE(reading.graph.Verify());
    EXPECT_EQ(reading.graph.GetOutputs().size(), 1u);
    EXPECT_EQ(reading.graph.GetInputs().front()->GetId(), input->GetId());
}

TEST(GraphImage, AnotherVersionIsRefusedByName) {
    Context context;
    auto module = Module::Create(context);
    Bytes image = Image(*module->CreateGraph());
    // The first byte is the lowest of the little-endian version. 211302 is even, so flipping its
    // lowest bit gives 211303, the number in the message; all the bytes after it stay valid.
    image[0] ^= 1;
    LogCapture log;
    Reading reading;
    EXPECT_FALSE(reading.graph.Deserialize(image));
    EXPECT_THAT(log.Text(), HasSubstr("Fail to deserialize QIR graph (version: 211303)"));
}

/// Damaged records of the one layer of a graph, by what is wrong with them.
TEST(GraphImage, DamagedLayerRecordsFail) {
    Context context;
    auto module = Module::Create(context);
    Graph& graph = *module->CreateGraph();
    Tensor* const input = context.CreateTensor<Auxiliary>(Shape(DataType::Float32, {1, 2}));
    auto* const relu = new (context.GetAllocator().allocate<ReLULayer>())
        ReLULayer(Shape(DataType::Float32, {1, 2}), input);
    graph.GetLayers().push_back(relu);
    const Bytes image = Image(graph);
    // Version, T, the tensor block, L, the record's length, then its kind.
    uint64_t tensorBlock = 0;
    // The length of the tensor block follows the four-byte version. It is copied out because the
    // address need not be aligned for a u64.
    std::memcpy(&tensorBlock, image.data() + 4, sizeof(tensorBlock));
    const size_t kind = 4 + 8 + tensorBlock + 8 + 8;
    // Behind the u16 kind stand two u32 frame lengths, that of the whole record and that of the
    // operand's id.
    const size_t inputId = kind + 2 + 4 + 4;

    struct Case {
        const char* what;
        size_t offset;
        uint8_t value;
    };
    // Byte kind - 1 is the top byte of the record's u64 length, so 0x40 there makes it at least
    // 2^62. Offset 4 + 8 + 8 skips the version, the block length and the first record's length and
    // lands on the tensor's kind. The tensor block has a single record, so an id with its lowest
    // bit flipped matches none there.
    const Case kCases[] = {
        {"an unknown layer kind", kind, 133},
        {"kind 26, which images never hold", kind, 26},
        {"kind 128, which images never hold", kind, 128},
        {"an operand that names no tensor", inputId, static_cast<uint8_t>(image[inputId] ^ 1)},
        {"a record longer than its block", kind - 1, 0x40},
        {"a tensor of kind OpResult", 4 + 8 + 8, 3},
        {"a tensor whose record is of another kind", 4 + 8 + 8, 2},
    };
    LogCapture log;
    for (const Case& damage : kCases) {
        Bytes changed = image;
        changed[damage.offset] = damage.value;
        Reading reading;
        EXPECT_FALSE(reading.graph.Deserialize(changed)) << damage.what;
    }
}

TEST(GraphImage, IfAndWhileLayersAreNotWritten) {
    for (const Kind kind : {Kind::IfLayer, Kind::WhileLayer}) {
        LayerCatalog catalog;
        Graph& graph = *catalog.GetModule().GetEntryGraph();
        // The ReLU ahead could be written on its own. The empty stream shows that the refusal
        // comes before a single byte goes out.
        graph.GetLayers().push_back(catalog.Make(Kind::ReLULayer));
        graph.GetLayers().push_back(catalog.Make(kind));
        LogCapture log;
        std::ostringstream out;
        EXPECT_FALSE(graph.Serialize(out, true));
        EXPECT_TRUE(out.str().empty());
        EXPECT_THAT(log.Text(), HasSubstr(std::string(LayerKindId::GetKindName(kind)) +
                                          " cannot be serialized currently"));
    }
}

/// A record of a kind that images never hold is read in the vector form and then refused.
TEST(GraphImage, RecordsOfKindsThatImagesNeverHoldAreRefusedByName) {
    Context context;
    auto module = Module::Create(context);
    Graph& graph = *module->CreateGraph();
    Tensor* const input = context.CreateTensor<Auxiliary>(Shape(DataType::Float32, {2}));
    // This layer's record is already in the vector form, so once the kind byte is replaced the
    // rest still parses and the refusal is due to the kind alone.
    graph.GetLayers().push_back(UnknownLayer::Create(context, Shape(DataType::Float32, {2}),
                                                     std::vector<Tensor*>{input, input}));
    const Bytes image = Image(graph);
    uint64_t tensorBlock = 0;
    std::memcpy(&tensorBlock, image.data() + 4, sizeof(tensorBlock));
    const size_t kind = 4 + 8 + tensorBlock + 8 + 8;

    struct Case {
        uint8_t kind;
        const char* refusal;
    };
    const Case kCases[] = {
        {26,
         "static IfLayer *qavren::qir::IfLayer::DeserializeImpl(const Context &, const TensorMap "
         "&, const SerializedData &) unimplemented IfLayer (de)serialization not supported"},
        {27,
         "static WhileLayer *qavren::qir::WhileLayer::DeserializeImpl(const Context &, const "
         "TensorMap &, const SerializedData &) unimplemented WhileLayer (de)serialization not "
         "supported"},
        {128, "CompositeLayer deserialization does not rely on this method."},
    };
    for (const Case& refused : kCases) {
        Bytes changed = image;
        changed[kind] = refused.kind;
        // Each case captures its own log, so the message of an earlier refusal cannot satisfy the
        // check.
        LogCapture log;
        Reading reading;
        EXPECT_FALSE(reading.graph.Deserialize(changed));
        EXPECT_THAT(log.Text(), HasSubstr(std::string("ERROR: ") + refused.refusal));
        EXPECT_TRUE(reading.graph.GetLayers().empty());
    }
}

/// A chain of ReLU layers over a tensor of two floats, appended to the graph.
std::vector<Layer*> AppendChain(const Context& context, Graph& graph, size_t count) {
    Tensor* tensor = context.CreateTensor<Auxiliary>(Shape(DataType::Float32, {2}));
    std::vector<Layer*> chain;
    for (size_t index = 0; index < count; ++index) {
        auto* const relu = new (context.GetAllocator().allocate<ReLULayer>())
            ReLULayer(Shape(DataType::Float32, {2}), tensor);
        graph.GetLayers().push_back(relu);
        // The pointers stay usable after the layers move into a composite; tests read result ids
        // through them afterwards.
        chain.push_back(relu);
        tensor = relu->GetResult(0);
    }
    return chain;
}

// Moves `count` neighbouring layers, from `first` on, into a new composite that takes their place
// in the list. The position has to come from the move, because `first` has left the graph's list
// by then. The uses are updated last, when the composite is complete.
CompositeLayer* Group(const Context& context, Graph& graph, Layer* first, size_t count) {
    CompositeLayer* const composite = CompositeLayer::Create(context);
    const auto next = MoveToCompositeLayer(composite, &graph, first->getIterator(), count, false);
    graph.GetLayers().insert(next, composite);
    UpdateDefineUseForComposite(composite);
    return composite;
}

TEST(GraphImage, TheCompositionMapCountsUpTo255Layers) {
    // The map stores a composite's count in one byte, so 255 is the largest it can hold and 256
    // would wrap to 0. Writing has to fail for 256 and leave the stream empty.
    for (const size_t count : {size_t{255}, size_t{256}}) {
        Context context;
        auto module = Module::Create(context);
        Graph& graph = *module->CreateGraph();
        const std::vector<Layer*> chain = AppendChain(context, graph, count);
        Group(context, graph, chain.front(), count);

        LogCapture log;
        std::ostringstream out;
        if (count == 255) {
            ASSERT_TRUE(graph.Serialize(out, true));
            const std::string bytes = std::move(out).str();
            Reading reading;
            ASSERT_TRUE(reading.graph.Deserialize(Bytes(bytes.begin(), bytes.end())));
            ASSERT_EQ(reading.graph.GetLayers().size(), 1u);
            EXPECT_EQ(cast<CompositeLayer>(reading.graph.GetLayers().front()).GetSubLayers().size(),
                      255u);
        } else {
            EXPECT_FALSE(graph.Serialize(out, true));
            EXPECT_TRUE(out.str().empty());
            EXPECT_THAT(log.Text(), HasSubstr("ERROR: A composite of 256 layers"));
        }
    }
}

/// The layer block holds a composite's layers one after another: the reader groups them by their
/// place in the block, not by following data from the first, whose result may be read elsewhere.
TEST(GraphImage, ACompositeIsRebuiltFromTheRecordsThatFollowItsFirst) {
    Context context;
    auto module = Module::Create(context);
    Graph& graph = *module->CreateGraph();
    const std::vector<Layer*> chain = AppendChain(context, graph, 2);
    Group(context, graph, chain[0], 2);
    // This layer uses the first ReLU's result from outside the composite. Its record comes third,
    // after both ReLUs, and the stored count of 2 ends the composite before it.
    graph.GetLayers().push_back(new (context.GetAllocator().allocate<TanhLayer>()) TanhLayer(
        Shape(DataType::Float32, {2}), chain[0]->GetResult(0)));
    const Bytes image = Image(graph);

    Reading reading;
    ASSERT_TRUE(reading.graph.Deserialize(image));
    ASSERT_EQ(reading.graph.GetLayers().size(), 2u);
    const auto& composite = cast<CompositeLayer>(reading.graph.GetLayers().front());
    ASSERT_EQ(composite.GetSubLayers().size(), 2u);
    EXPECT_EQ(composite.GetSubLayers().back().GetResult(0)->GetId(),
              chain[1]->GetResult(0)->GetId());
    EXPECT_EQ(reading.graph.GetLayers().back().GetKind(), Kind::TanhLayer);
    EXPECT_EQ(Dump(reading.graph), Dump(graph));
    EXPECT_EQ(Image(reading.graph), image);
}

TEST(GraphImage, ANestedCompositeIsStoredWithItsFlattenedCount) {
    Context context;
    auto module = Module::Create(context);
    Graph& graph = *module->CreateGraph();
    Tensor* tensor = context.CreateTensor<Auxiliary>(Shape(DataType::Float32, {2}));
    std::vector<Layer*> chain;
    for (int index = 0; index < 4; ++index) {
        auto* const relu = new (context.GetAllocator().allocate<ReLULayer>())
            ReLULayer(Shape(DataType::Float32, {2}), tensor);
        graph.GetLayers().push_back(relu);
        chain.push_back(relu);
        tensor = relu->GetResult(0);
    }
    // The inner composite is formed first so that it takes a single place in the list. The outer
    // one then takes two places, the first ReLU and the inner composite, which leaves the outer
    // composite and the last ReLU.
    CompositeLayer* const inner = CompositeLayer::Create(context);
    auto next = MoveToCompositeLayer(inner, &graph, chain[1]->getIterator(), 2, false);
    graph.GetLayers().insert(next, inner);
    UpdateDefineUseForComposite(inner);
    CompositeLayer* const outer = CompositeLayer::Create(context);
    next = MoveToCompositeLayer(outer, &graph, chain[0]->getIterator(), 2, false);
    graph.GetLayers().insert(next, outer);
    UpdateDefineUseForComposite(outer);
    ASSERT_EQ(graph.GetLayers().size(), 2u);

    const Bytes image = Image(graph);
    // The map: one entry, the first ReLU's result and three layers.
    const Bytes map = Frame({Word(uint64_t{1}), Frame({Word(chain[0]->GetResult(0)->GetId())}),
                             Frame({Word(uint8_t{3})})});
    // The map closes the image, so the bytes are compared from the end backwards. It takes 4 + 8 +
    // 12 + 5 = 29 bytes, and this form of std::equal needs an image at least that long.
    EXPECT_TRUE(std::equal(map.rbegin(), map.rend(), image.rbegin()));

    Reading reading;
    ASSERT_TRUE(reading.graph.Deserialize(image));
    ASSERT_EQ(reading.graph.GetLayers().size(), 2u);
    // The nesting itself is not stored: the first three ReLUs come back side by side in one
    // composite.
    EXPECT_EQ(cast<CompositeLayer>(reading.graph.GetLayers().front()).GetSubLayers().size(), 3u);
}

}  // namespace
}  // namespace qavren::qir
