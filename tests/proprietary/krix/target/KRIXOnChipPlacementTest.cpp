// Networks whose intermediates the global allocation places in on-chip memory, compiled for KRIX
// through the C interface and run on the functional model.

#include <cstdint>
#include <set>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/Qavren.h"
#include "qavren/adapter/PreparedModel.h"
#include "qavren/dla/CompiledNetwork.h"
#include "qavren/runtime/Environment.h"
#include "tests/proprietary/krix/KrixRun.h"

namespace qavren::test {
namespace {

using MemoryType = dla::MemoryMap::MemoryType;

const std::vector<uint32_t> kBlock = {1, 8, 8, 16};

/// Four 3x3 convolutions that keep the plane, each reading the one before, into a sum of the
/// first and the last.
std::vector<TensorSpec> Tensors() {
    std::vector<TensorSpec> tensors = {{kBlock, 3}};
    for (int32_t layer = 0; layer < 4; ++layer) {
        const float filterScale = 0.0078125f;
        const float inputScale = layer == 0 ? kScale : 0.0625f;
        tensors.push_back({{16, 3, 3, 16}, 5 - layer, filterScale, true});
        tensors.push_back({{16}, 0, inputScale * filterScale, true, true});
        tensors.push_back({kBlock, -4 + layer, 0.0625f});
    }
    tensors.push_back({kBlock, 1, 0.125f});
    return tensors;
}

NetworkOperation Convolution(uint32_t input, uint32_t filter) {
    return {QAVREN_CONV_2D,
            {input, filter, filter + 1},
            {1, 1, 1, 1, 1, 1, QAVREN_FUSED_NONE},
            filter + 2};
}

const std::vector<NetworkOperation> kOperations = {
    Convolution(0, 1),
    Convolution(3, 4),
    Convolution(6, 7),
    Convolution(9, 10),
    {QAVREN_ADD, {3, 12}, {QAVREN_FUSED_NONE}, 13},
};

struct Placement {
    /// The on-chip buffers' sizes, in buffer order.
    std::vector<uint64_t> buffers;
    /// The offsets of the objects in them.
    std::set<uint64_t> offsets;
};

Placement OnChip(const Compilation& compilation) {
    Placement placement;
    const auto results = KrixResults(*compilation.Prepared().GetEnvironment().GetCompiledNetwork());
    EXPECT_EQ(results.size(), 1u);
    const dla::MemoryMap& map = results.front()->GetMemoryMap();
    for (const dla::MemoryMap::BufferInfo& buffer : map.GetBuffers()) {
        if (buffer.memoryAffinity == MemoryType::L1) {
            placement.buffers.push_back(buffer.targetSize);
        }
    }
    for (const dla::MemoryObject& object : map.GetObjects()) {
        const dla::MemoryMap::BufferInfo* buffer = map.QueryBufferInfo(object.objId);
        if (buffer != nullptr && buffer->memoryAffinity == MemoryType::L1) {
            placement.offsets.insert(object.offsetInBuffer);
        }
    }
    return placement;
}

// With the global allocation the step honours its on-chip offsets: one buffer of the whole L1
// size holds the intermediates side by side. Without it the step's own mapper gives each
// on-chip tensor a buffer of its own. Both compute the same values.
TEST(KRIXOnChipPlacement, AStepPlacesItsIntermediatesWhereTheGlobalAllocationPutThem) {
    for (const Type type : {Type::UInt8, Type::Int8}) {
        const Model model(Tensors(), kOperations, type);
        ASSERT_EQ(model.finished, 0);
        const qir::Shape output = ShapeOf(Tensors().back(), type);
        const size_t outputSize = output.GetPhysicalSize();

        const Compilation global(model.Get(), {.options = "", .l1SizeKb = 64});
        ASSERT_EQ(global.result, 0) << global.log;
        const Placement together = OnChip(global);
        EXPECT_EQ(together.buffers, std::vector<uint64_t>{64 * 1024}) << TypeName(type);
        EXPECT_GE(together.offsets.size(), 2u) << TypeName(type);
        ExpectValues(RunOnce(global, model.Inputs(), outputSize), output, model.Reference());

        const Compilation local(model.Get(), {.options = "--disable-gba", .l1SizeKb = 64});
        ASSERT_EQ(local.result, 0) << local.log;
        const Placement apart = OnChip(local);
        EXPECT_GE(apart.buffers.size(), 2u) << TypeName(type);
        EXPECT_EQ(apart.offsets, std::set<uint64_t>{0}) << TypeName(type);
        ExpectValues(RunOnce(local, model.Inputs(), outputSize), output, model.Reference());
    }
}

}  // namespace
}  // namespace qavren::test
