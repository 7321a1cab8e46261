/*
 * Tests the in-memory model of a compiled network: packed headers, graphs, and compiled results
 * with their memory maps, static data, shapes and release hook. The helpers MapOf, Object and
 * Buffer build small memory maps, which the tests hand to a CompiledResult and then query through
 * its accessors. Objects refer to buffers by id, and buffers refer to device memory by the handle
 * that the memory manager returned, so memory is allocated before the map that uses it is built.
 */
#include "qavren/dla/CompiledNetwork.h"

#include <gmock/gmock.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "qavren/qir/Graph.h"
#include "qavren/qir/Tensor.h"
#include "tests/dla/FakeMemoryManager.h"

namespace qavren::dla {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using BufferType = MemoryMap::BufferType;
using Kind = compiler::TargetId::Kind;

TEST(CompiledNetwork, HeaderCarriesMagicVersionAndOptions) {
    CompiledNetwork network;
    CompiledNetwork::Header& header = network.GetHeader();
    // The low 32 bits pack the magic into bits 0 to 11 and the version above it: 212802 * 4096 +
    // 3354 is 871640346, where 3354 is 0xD1A.
    EXPECT_EQ(header.mValue, 871640346u);
    EXPECT_EQ(header.GetMagic(), 0xD1Au);
    EXPECT_EQ(header.GetVersion(), 212802u);
    EXPECT_TRUE(network.IsMutable());

    header.SetL1Size(1048576);
    EXPECT_EQ(header.GetL1SizeInKiB(), 1024u);
    EXPECT_EQ(header.mValue >> 34, 1024u);
    // The size comes in bytes and is kept in KiB from bit 34 up. 64 MiB and 3 KiB are 65539 KiB,
    // but the field keeps 16 bits, so it reads back as 65539 - 65536 = 3.
    header.SetL1Size(uint64_t{64} << 20 | 3 << 10);
    EXPECT_EQ(header.GetL1SizeInKiB(), 3u);
    header.SetOutputSuppressed(true);
    EXPECT_FALSE(header.IsInputSuppressed());
    EXPECT_TRUE(header.IsOutputSuppressed());
    EXPECT_EQ(header.mValue & 0xFFFFFFFF, 871640346u);
}

TEST(CompiledNetwork, SetImmutableReachesEveryGraph) {
    CompiledNetwork network;
    network.AddGraph(std::make_unique<CompiledGraph>());
    network.AddGraph(std::make_unique<CompiledGraph>());
    EXPECT_TRUE(network.GetGraphById(1).IsMutable());
    network.SetImmutable();
    EXPECT_FALSE(network.IsMutable());
    EXPECT_FALSE(network.GetEntryGraph().IsMutable());
    EXPECT_FALSE(network.GetGraphById(1).IsMutable());
}

TEST(CompiledNetworkDeathTest, AGraphThatDoesNotExistIsFatal) {
    CompiledNetwork network;
    // EXPECT_DEATH runs the statement in a child process and matches its error output, so the test
    // program itself goes on. An empty network ends the process here rather than returning a null
    // graph.
    EXPECT_DEATH(network.GetEntryGraph(), HasSubstr("Check failed"));
}

MemoryMap MapOf(std::vector<MemoryMap::BufferInfo> buffers,
                std::map<uint64_t, MemoryMap::ObjectInfo> objects) {
    MemoryMap map;
    map.Organize(objects, buffers);
    return map;
}

MemoryMap::ObjectInfo Object(uint32_t bufferId, qir::Dimensions dims = {4}, uint64_t offset = 0) {
    return {4, std::move(dims), qir::DataType::UInt8, qir::DataType::UInt8, {}, bufferId, offset};
}

MemoryMap::BufferInfo Buffer(uint32_t id, BufferType type, uint64_t handle, uint64_t size = 16) {
    return {id, size, type, MemoryMap::MemoryType::DRAM, {}, false, handle};
}

TEST(CompiledResult, HeaderHoldsTheKindAndTheDynamicShapeFlag) {
    const CompiledResult fixed(
        Kind::KRIX_2_1, MapOf({Buffer(1, BufferType::Input, 0)}, {{1, Object(1, {1, 4})}}), {});
    EXPECT_EQ(fixed.GetHeader(), 204u);
    EXPECT_EQ(fixed.GetTargetKind(), Kind::KRIX_2_1);
    EXPECT_EQ(fixed.GetTargetAttrs(), 0u);

    const CompiledResult dynamic(
        Kind::QVM,
        MapOf({Buffer(1, BufferType::Input, 0)}, {{1, Object(1, {qir::Dimensions::kDynamic, 4})}}),
        {});
    // One kDynamic dimension in one object is enough to set bit 63; the 1 below it is the kind.
    EXPECT_EQ(dynamic.GetHeader(), uint64_t{1} << 63 | 1);
    EXPECT_TRUE(dynamic.IsDynamicShape());
    EXPECT_EQ(dynamic.GetDynamicTensor(1), nullptr);
}

/// A view of exactly those bytes, not of equal ones elsewhere.
::testing::Matcher<std::string_view> ViewOf(const char* data, size_t size) {
    return ::testing::AllOf(::testing::Property(&std::string_view::data, data),
                            ::testing::Property(&std::string_view::size, size));
}

TEST(CompiledResult, CodeBuffersAndStaticDataComeFromTheMemoryManager) {
    test::FakeMemoryManager memoryManager;
    const uint64_t code = memoryManager.Allocate(32, BufferType::Code, {}, nullptr);
    const uint64_t constants = memoryManager.Allocate(16, BufferType::Static, {}, nullptr);
    MemoryMap map = MapOf({Buffer(1, BufferType::Static, constants),
                           Buffer(2, BufferType::Temporary, MemoryMap::kNoHandle)},
                          {{3, Object(1)}, {4, Object(1, {4}, 8)}, {5, Object(2)}});
    // Registers the code object by id, size and handle. This comes before the map moves into the
    // result, whose code table refers to the object by the same id 9.
    map.MapCodeObjToHandle(9, 32, code);
    BindingTable bindings;
    bindings.AddBinding(0, 3, Binding::LengthType::k32Bit, 0);
    const CompiledResult result(Kind::QVM, bindings, std::move(map), {}, 9);

    EXPECT_EQ(result.GetCodeObjId(0), 9u);
    EXPECT_EQ(result.GetCodeInfoTable()[0].mBindings.GetNumPending(), 1u);
    EXPECT_EQ(result.GetCodeBuffer(memoryManager, 0), memoryManager.GetHostPtr(code));
    EXPECT_EQ(result.GetCodeBufferSize(0), 32u);
    EXPECT_EQ(result.GetCodeBuffer(memoryManager, 1), nullptr);
    EXPECT_EQ(result.GetCodeBufferSize(1), 0u);

    const auto* bytes = static_cast<const char*>(memoryManager.GetHostPtr(constants));
    const auto* codeBytes = static_cast<const char*>(memoryManager.GetHostPtr(code));
    // Objects 3 and 4 share buffer 1, and both views cover its whole 16 bytes, although object 4
    // starts at offset 8. Object 5 lies in a temporary buffer and is left out, while code object 9
    // is added with its 32 bytes.
    EXPECT_THAT(result.BuildStaticDataFromDMM(memoryManager),
                UnorderedElementsAre(Pair(3, ViewOf(bytes, 16)), Pair(4, ViewOf(bytes, 16)),
                                     Pair(9, ViewOf(codeBytes, 32))));
}

TEST(CompiledResult, ShapesAreConcretisedPerObject) {
    CompiledResult result(
        Kind::QVM,
        MapOf({Buffer(1, BufferType::Input, 0)}, {{1, Object(1, {qir::Dimensions::kDynamic, 4})}}),
        {});
    EXPECT_FALSE(result.ConcretizeShape(2, {1, 4}));
    EXPECT_EQ(result.GetConcreteShape(2), std::nullopt);
    EXPECT_TRUE(result.ConcretizeShape(1, {3, 4}));
    EXPECT_EQ(result.GetConcreteShape(1), (qir::Dimensions{3, 4}));
    EXPECT_EQ(result.GetMemoryMap().QueryObject(1)->objGraphDimensions,
              (qir::Dimensions{qir::Dimensions::kDynamic, 4}));
}

TEST(CompiledResult, TheIRGraphComesFromTheAttachedSectionList) {
    CompiledResult result(
        Kind::QVM,
        MapOf({Buffer(1, BufferType::Input, 0)}, {{1, Object(1, {qir::Dimensions::kDynamic})}}),
        {});
    auto sections = std::make_unique<CompiledResultSectionList>();
    auto graphInfo = std::make_unique<GraphInfo>();
    // The raw graph and input pointers stay valid below: moving graphInfo and the section list
    // passes on ownership, while the objects stay where they are.
    qir::Graph* const graph = graphInfo->CreateGraph();
    qir::Input* const input = graph->CreateInput(qir::Shape(qir::DataType::UInt8, {4}), 0, true);
    graphInfo->CollectTensor(graph->GetLayers());
    sections->SetGraphInfo(std::move(graphInfo));
    result.SetSectionList(std::move(sections));

    EXPECT_EQ(&result.GetQIRGraph(), graph);
    EXPECT_EQ(result.GetDynamicTensor(input->GetId()), nullptr);
}

TEST(CompiledResultDeathTest, AskingForAMissingIRGraphIsFatal) {
    const CompiledResult result;
    EXPECT_DEATH(result.GetQIRGraph(), HasSubstr("There is no QIR graph section"));
}

TEST(CompiledResult, TheReleaseHookRunsOnceWhereverTheResultMoved) {
    // A static can be used by the lambda without a capture, and the reset to 0 keeps the count
    // right when the test is repeated in the same process.
    static int released = 0;
    released = 0;
    {
        auto first = std::make_unique<CompiledResult>();
        first->SetReleaseHook([](CompiledResult&) { ++released; });
        CompiledResult moved(std::move(*first));
        // Destroying the moved-from result must not run the hook, which has gone along to the new
        // owner.
        first.reset();
        EXPECT_EQ(released, 0);
        CompiledResult assigned;
        assigned = std::move(moved);
        EXPECT_EQ(released, 0);
    }
    EXPECT_EQ(released, 1);
}

TEST(CompiledGraph, OnlyAddedResultsReachTheGraphIOMap) {
    CompiledGraph graph;
    IOOpndToTensorMap inserted;
    inserted.AddMapping<true>(0, 7, false);
    IOOpndToTensorMap added;
    added.AddMapping<true>(1, 8, false);
    added.SetCompiledResultIdx(0);
    graph.InsertCompiledResult(
        0, std::make_unique<CompiledResult>(Kind::QVM, MemoryMap(), std::move(inserted)));
    graph.AddCompiledResult(
        std::make_unique<CompiledResult>(Kind::QVM, MemoryMap(), std::move(added)));

    EXPECT_EQ(graph.GetCompiledResults().size(), 2u);
    // Key 1 is the slot number, so object 8 lands in slot 1 and slot 0 stays empty. Object 7 would
    // be in slot 0 if inserting a result merged its map as adding does.
    EXPECT_THAT(graph.GetIOMap().GetInputMap().mData,
                ElementsAre(IsEmpty(), ElementsAre(IOTensorInfo{8, 0, 0})));
}

}  // namespace
}  // namespace qavren::dla
