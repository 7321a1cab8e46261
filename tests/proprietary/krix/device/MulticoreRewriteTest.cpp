// A result's commands split over two cores at compile time: one code object per core, and the
// temporaries moved into the buffers of the interval-colouring plan.

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/proprietary/krix/target/MulticoreTransformer.h"
#include "tests/proprietary/krix/device/SplitStreams.h"
#include "tests/support/LogCapture.h"

namespace qavren::test {
namespace {

using krix::V1_X::MulticoreTransformer;
using ::testing::HasSubstr;
using BufferType = dla::MemoryMap::BufferType;
using MemoryType = dla::MemoryMap::MemoryType;

constexpr uint64_t kCodeObject = 100;

/// A result of the stream over the diamond's memory map, its code in the manager's memory.
dla::CompiledResult MakeResult(const CodeObject& code, FakeMemoryManager& manager) {
    dla::MemoryMap map = DiamondMap(manager, true);
    const uint64_t handle =
        manager.Allocate(code.bytes.size(), BufferType::Code, MemoryType::DRAM, nullptr);
    std::memcpy(manager.GetHostPtr(handle), code.bytes.data(), code.bytes.size());
    EXPECT_TRUE(map.MapCodeObjToHandle(kCodeObject, code.bytes.size(), handle));
    return dla::CompiledResult(compiler::TargetId::KRIX_2_1, code.bindings, std::move(map), {},
                               kCodeObject);
}

struct Rewrite {
    Rewrite() { options.numKrix = 2; }

    bool Run(dla::CompiledResult& result) const {
        return MulticoreTransformer(keeper, manager, options, nullptr).RewriteToMulticore(result);
    }

    MulticoreTransformer::CIResults keeper;
    compiler::CompilerOptions options;
    mutable FakeMemoryManager manager;
};

TEST(MulticoreRewrite, GivesEachCoreItsCodeAndThePlannedBuffersToTheTemporaries) {
    Rewrite rewrite;
    rewrite.options.l1SizeBytes = 0x10000;
    const CodeObject source = MakeStream(kDiamond, kAddresses);
    dla::CompiledResult result = MakeResult(source, rewrite.manager);
    const std::vector<dla::MemoryMap::BufferInfo> before = result.GetMemoryMap().GetBuffers();
    ASSERT_TRUE(rewrite.Run(result));

    // The five commands over two code objects, each with the bindings of its own commands: the
    // registers still name what they named in the single stream.
    const std::vector<dla::CodeInfo>& codes = result.GetCodeInfoTable();
    ASSERT_EQ(codes.size(), 2u);
    size_t commands = 0;
    size_t bindings = 0;
    for (uint64_t index = 0; index < 2; ++index) {
        const auto* code =
            static_cast<const uint8_t*>(result.GetCodeBuffer(rewrite.manager, index));
        const uint64_t size = result.GetCodeBufferSize(index);
        ASSERT_NE(code, nullptr);
        ASSERT_GT(size, 0u);
        EXPECT_EQ(result.GetMemoryMap().QueryBufferInfo(codes[index].mCodeObjId)->bufferType,
                  BufferType::Code);
        commands += size / 448;
        for (const dla::Binding& binding : codes[index].mBindings.GetBindings()) {
            uint32_t value = 0;
            std::memcpy(&value, code + binding.mOffset, sizeof(value));
            EXPECT_EQ(value, kAddresses.at(binding.mObjId)) << binding.mObjId;
            ++bindings;
        }
    }
    EXPECT_EQ(commands, kDiamond.size());
    EXPECT_EQ(bindings, source.bindings.GetBindings().size());

    // The temporaries left their buffer, which is gone; 1 reads 0's output on one core while
    // the other runs 2 and 3, so that output shares bytes with none of theirs.
    const dla::MemoryMap& map = result.GetMemoryMap();
    std::map<uint64_t, uint64_t> offsets;
    std::set<uint32_t> holders;
    for (uint64_t object = 2; object <= 5; ++object) {
        const dla::MemoryMap::BufferInfo* buffer = map.QueryBufferInfo(object);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(buffer->bufferType, BufferType::Temporary);
        EXPECT_NE(buffer->id, before[1].id) << object;
        EXPECT_LE(map.QueryObject(object)->offsetInBuffer + kObjectSize, buffer->targetSize);
        offsets[object] = map.QueryObject(object)->offsetInBuffer;
        holders.insert(buffer->id);
    }
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(map.QueryBufferInfo(2)->memoryAffinity, MemoryType::L1);
    EXPECT_EQ(map.QueryBufferInfo(2)->addrGroupId.mGroupId, dla::AddressSpaceGroupId::SUBGRAPH);
    for (const uint64_t other : {3, 4, 5}) {
        EXPECT_TRUE(offsets[2] + kObjectSize <= offsets[other] ||
                    offsets[other] + kObjectSize <= offsets[2])
            << other;
    }
    EXPECT_TRUE(std::none_of(map.GetBuffers().begin(), map.GetBuffers().end(),
                             [&](const dla::MemoryMap::BufferInfo& buffer) {
                                 return buffer.handle == before[1].handle;
                             }));
    EXPECT_EQ(map.QueryBufferInfo(1)->bufferType, BufferType::Input);
    EXPECT_EQ(map.QueryBufferInfo(6)->bufferType, BufferType::Output);
}

TEST(MulticoreRewrite, LeavesAChainAsItWasAndSaysSo) {
    Rewrite rewrite;
    const std::vector<StreamCommand> chain = {{{{0, 1}}, 2}, {{{0, 2}}, 3}, {{{0, 3}}, 6}};
    const CodeObject source = MakeStream(chain, kAddresses);
    dla::CompiledResult result = MakeResult(source, rewrite.manager);
    const size_t buffers = result.GetMemoryMap().GetBuffers().size();
    const LogCapture capture;
    EXPECT_FALSE(rewrite.Run(result));
    EXPECT_THAT(capture.Text(), HasSubstr("Code splitting failed"));
    ASSERT_EQ(result.GetCodeInfoTable().size(), 1u);
    EXPECT_EQ(result.GetCodeInfoTable()[0].mCodeObjId, kCodeObject);
    EXPECT_EQ(result.GetMemoryMap().GetBuffers().size(), buffers);
}

}  // namespace
}  // namespace qavren::test
