// The graph optimizer joins only compiles for KRIX 3.0, which no target registers: its options
// on a compile for the registered KRIX target leave the compiled network as it is.

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/Qavren.h"
#include "qavren/adapter/PreparedModel.h"
#include "qavren/dla/CompiledNetwork.h"
#include "qavren/runtime/Environment.h"
#include "tests/adapter/AdditionModel.h"

namespace qavren {
namespace {

/// The blob with every id of the network's memory objects, which are addresses, replaced by the
/// order of its first appearance, so that two compilations compare by what they hold.
std::string WithoutObjectIds(QavrenCompilation* compilation, std::string blob) {
    std::unordered_set<uint64_t> ids;
    const auto& prepared = *reinterpret_cast<adapter::PreparedModel*>(compilation);
    for (const auto& graph : prepared.GetEnvironment().GetCompiledNetwork()->GetGraphs()) {
        for (const auto& result : graph->GetCompiledResults()) {
            for (const dla::MemoryObject& object : result->GetMemoryMap().GetObjects()) {
                ids.insert(object.objId);
            }
        }
    }
    std::unordered_map<uint64_t, uint64_t> renumbered;
    for (size_t at = 0; at + sizeof(uint64_t) <= blob.size(); ++at) {
        uint64_t value = 0;
        std::memcpy(&value, blob.data() + at, sizeof(value));
        if (ids.contains(value)) {
            const uint64_t number = renumbered.emplace(value, renumbered.size() + 1).first->second;
            std::memcpy(blob.data() + at, &number, sizeof(number));
            at += sizeof(uint64_t) - 1;
        }
    }
    EXPECT_FALSE(renumbered.empty());
    return blob;
}

/// The stored compilation of a batched addition for the KRIX and GPU devices, with `words`
/// added to its options and its object ids renumbered; empty when it does not compile.
std::string CompileAndStore(const char* words) {
    QavrenModel* const model = test::BuildAdditionModel(4, 16);
    EXPECT_EQ(QavrenModel_finish(model), QAVREN_SUCCESS);
    std::vector<const QavrenDevice*> devices;
    uint32_t count = 0;
    Qavren_getDeviceCount(&count);
    for (uint32_t i = 0; i < count; ++i) {
        QavrenDevice* device = nullptr;
        const char* name = nullptr;
        Qavren_getDevice(i, &device);
        QavrenDevice_getName(device, &name);
        if (std::string(name) == "tvx-krix" || std::string(name) == "tvx-gpu") {
            devices.push_back(device);
        }
    }
    EXPECT_EQ(devices.size(), 2u);
    QavrenCompilation* compilation = nullptr;
    std::string blob;
    if (QavrenCompilation_createForDevices(model, devices.data(), uint32_t(devices.size()),
                                           &compilation) == QAVREN_SUCCESS &&
        (words == nullptr ||
         QavrenCompilation_setOptimizationString(compilation, words) == QAVREN_SUCCESS) &&
        QavrenCompilation_finish(compilation) == QAVREN_SUCCESS) {
        size_t size = 0;
        EXPECT_EQ(QavrenCompilation_getCompiledNetworkSize(compilation, &size), QAVREN_SUCCESS);
        blob.resize(size);
        EXPECT_EQ(QavrenCompilation_storeCompiledNetwork(compilation, blob.data(), size),
                  QAVREN_SUCCESS);
        blob = WithoutObjectIds(compilation, std::move(blob));
    }
    QavrenCompilation_free(compilation);
    QavrenModel_free(model);
    return blob;
}

TEST(GraphOptimizerOptions, LeaveACompileForTheRegisteredKrixUnchanged) {
    const std::string plain = CompileAndStore(nullptr);
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(CompileAndStore(nullptr), plain);
    EXPECT_EQ(CompileAndStore("--gqo=SMP,Caps,DC,NDF --gqo=BMP,Config,Slice,Split --gqo=smp"),
              plain);
    // The words that the batch, fusion and multi-core hints add. The hints themselves are kept
    // in the stored compilation, so they are given as words here.
    EXPECT_EQ(CompileAndStore("--gqo=BMP --gqo=NDF --gqo=SMP --num-krix 1"), plain);
}

}  // namespace
}  // namespace qavren
