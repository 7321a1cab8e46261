/*
 * Checks the bookkeeping classes of the compiler and runtime directly, without preparing a
 * network: tensor records, command order, buffer mapping, memory hints, host memory and QoS
 * profiles. The tests fill a record by hand and query it, and the command order is also compared
 * with a full closure over random input. The mapping tests reach the base class through
 * SingleBuffers, a small strategy that accepts every tensor. Memory reservations are counted
 * across managers, so the test that reads the counter compares it with a value taken at its start
 * and not with zero.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <tuple>

#include "qavren/algorithm/Ordering.h"
#include "qavren/dla/TensorRecord.h"
#include "qavren/runtime/DeviceOptions.h"
#include "qavren/runtime/HostDeviceMemoryManager.h"
#include "qavren/runtime/QoS.h"
#include "tests/support/LogCapture.h"

namespace qavren::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using compiler::AccessRecord;
using compiler::TensorCategory;
using compiler::TensorRecord;

TEST(TensorRecordTest, KeepsTheFirstEntryOfAnIdInInsertionOrder) {
    const qir::BasicShape dynamic(qir::DataType::Float16, qir::Dimensions({0xFFFFFFFF, 4}));
    const qir::BasicShape fixed(qir::DataType::Float16, qir::Dimensions({2, 4}));
    TensorRecord record;
    record.Add({7, &fixed, TensorCategory::Output}, 16, {}, {});
    record.Add({3, &dynamic, TensorCategory::Temporary}, 99, {}, {});
    // Id 7 a second time, with another category and size. The call has no effect on the entry: the
    // size stays 16 and the id keeps its place at the front.
    record.Add({7, &fixed, TensorCategory::Temporary}, 64, {}, {});
    record.AddStatic(
        {5, &fixed, TensorCategory::Static},
        [](uint8_t* destination, uint64_t size) { destination[size - 1] = 42; }, 16);

    std::vector<uint64_t> order;
    for (const auto& [id, activation] : record) {
        order.push_back(id);
    }
    // Sorted ids would read 3, 5, 7. Buffer mapping walks the record in this order too, so buffer
    // indices depend on it.
    EXPECT_EQ(order, (std::vector<uint64_t>{7, 3, 5}));
    EXPECT_EQ(record.Get(7)->size, 16u);
    // The 99 passed in is not kept for the shape with the dynamic dimension.
    EXPECT_EQ(record.Get(3)->size, 0u);
    ASSERT_EQ(record.GetStaticTensors().size(), 1u);

    uint8_t bytes[16] = {};
    const compiler::Static& constant = *record.GetStaticTensors().at(5);
    // The static was added with a callable of two arguments, but is stored as a filler with a
    // context, and the filler has to be called with that context.
    constant.filler(bytes, constant.size, constant.context);
    // The callable writes at size - 1, so 42 in the last of 16 bytes shows that the size reached
    // it unchanged.
    EXPECT_EQ(bytes[15], 42);

    record.RewriteFp16To32();
    EXPECT_EQ(record.Get(7)->dataType, qir::DataType::Float32);
    // The rewrite changes the working type and leaves the raw type, which still tells what the
    // tensor was declared as. Tensor 3, with its dynamic shape, is not rewritten at all.
    EXPECT_EQ(record.Get(7)->rawDataType, qir::DataType::Float16);
    EXPECT_EQ(record.Get(3)->dataType, qir::DataType::Float16);
}

TEST(AccessRecordTest, CommandsOfASequenceFollowEachOther) {
    AccessRecord record;
    EXPECT_EQ(record.AddSequence(), 0u);
    EXPECT_EQ(record.AddSequence(), 1u);
    for (int i = 0; i < 3; ++i) {
        // The new command comes back by reference, so its reads are filled in place.
        record.AddCommand(1).reads.push_back(i);
    }
    record.AddFirstSequenceCommand();
    // A key holds the sequence in its upper 32 bits and the index in the lower 32, so command 2 of
    // sequence 1 is 0x100000002.
    EXPECT_EQ(record.GetSequences()[1][2].key, AccessRecord::MakeKey(1, 2));
    // No order was given explicitly: adding the commands linked 0 to 1 and 1 to 2, and the answer
    // follows both links.
    EXPECT_TRUE(
        record.GetOrder().IsReachable(AccessRecord::MakeKey(1, 0), AccessRecord::MakeKey(1, 2)));
    // Commands of different sequences are unrelated until Order joins them.
    EXPECT_FALSE(
        record.GetOrder().IsReachable(AccessRecord::MakeKey(0, 0), AccessRecord::MakeKey(1, 0)));
    // One order between the two first commands is enough to put (0, 0) before (1, 2), through the
    // links inside sequence 1.
    EXPECT_TRUE(record.Order(0, 0, 1, 0));
    EXPECT_TRUE(
        record.GetOrder().IsReachable(AccessRecord::MakeKey(0, 0), AccessRecord::MakeKey(1, 2)));
}

/// Random records, some with orders given before their commands are added, answer every
/// reachability question as the full closure over the same orders does.
TEST(AccessRecordTest, TheOrderAnswersAsItsTransitiveClosure) {
    for (const uint32_t seed : {1U, 2U, 3U, 4U}) {
        SCOPED_TRACE(seed);
        // The standard fixes the output of mt19937 for a seed, so a failure can be repeated. The
        // draws below use plain remainders because the library's distributions may differ between
        // implementations.
        std::mt19937 random(seed);
        const uint32_t sequences = 1 + seed;
        AccessRecord record;
        algorithm::Poset closure;
        std::vector<uint64_t> keys;
        for (uint32_t s = 0; s < sequences; ++s) {
            record.AddSequence();
        }
        for (uint32_t n = 0; n < 60; ++n) {
            const uint32_t sequence = random() % sequences;
            // The index the next command will get. It is read before AddCommand so that orders can
            // name the command while it does not exist yet.
            const auto index = static_cast<uint32_t>(record.GetSequences()[sequence].size());
            const uint64_t key = AccessRecord::MakeKey(sequence, index);
            // Commands are made in order, so an earlier command ordered first makes no cycle.
            for (uint32_t r = random() % 3; r > 0 && !keys.empty(); --r) {
                // The same earlier command may be drawn twice, or the one just before in the same
                // sequence, so repeated and redundant orders are covered too.
                const uint64_t earlier = keys[random() % keys.size()];
                record.Order(static_cast<uint32_t>(earlier >> 32), static_cast<uint32_t>(earlier),
                             sequence, index);
                closure.Order(earlier, key);
            }
            record.AddCommand(sequence);
            closure.Add(key);
            // AddCommand links a command to its predecessor by itself; the closure has to be told.
            if (index > 0) {
                closure.Order(AccessRecord::MakeKey(sequence, index - 1), key);
            }
            keys.push_back(key);
        }
        // 60 commands make 3600 pairs, with both directions and each command against itself.
        for (const uint64_t a : keys) {
            for (const uint64_t b : keys) {
                ASSERT_EQ(record.GetOrder().IsReachable(a, b), closure.IsReachable(a, b))
                    << std::hex << a << " before " << b;
            }
        }
    }
}

TEST(AccessRecordDeathTest, OrderingAgainstTheOrderIsFatal) {
    AccessRecord record;
    record.AddSequence();
    record.AddSequence();
    record.AddCommand(0);
    record.AddCommand(0);
    record.AddCommand(1);
    record.Order(0, 1, 1, 0);
    // Ordering a command before itself is accepted and is not taken for a cycle.
    EXPECT_TRUE(record.Order(1, 0, 1, 0));
    // (0, 0) already comes before (1, 0) by way of (0, 1), so the reverse would close a loop. The
    // statement runs in a child process, and the parentheses are escaped because the expected text
    // is a regular expression.
    EXPECT_DEATH(record.Order(1, 0, 0, 0), "Order\\(\\) lead to cycle.");
}

/// Every tensor that the object map lacks gets a DRAM buffer of its own.
class SingleBuffers : public compiler::BufferMappingStrategy {
public:
    using BufferMappingStrategy::BufferMappingStrategy;

    // Objects placed before the mapping starts; they must be filled in before Map is called.
    ObjectMap preset;

protected:
    std::pair<ObjectMap, BufferList> MapImpl() const override {
        // A copy, because this method is const and moves its result out; the preset stays as it
        // was for another call.
        ObjectMap objects = preset;
        BufferList buffers;
        MapASingleDRAMBufferFor([](uint64_t, const compiler::Activation&) { return true; }, objects,
                                buffers);
        return {std::move(objects), std::move(buffers)};
    }
};

TEST(BufferMappingStrategyTest, GivesEachNewTensorADRAMBufferInRecordOrder) {
    using BufferType = dla::MemoryMap::BufferType;
    const qir::BasicShape shape(qir::DataType::Float32, qir::Dimensions({1, 2}));
    TensorRecord record;
    record.Add({40, &shape, TensorCategory::Output}, 8, {}, {});
    record.Add({10, &shape, TensorCategory::Input}, 12, {}, {});
    record.Add({30, &shape, TensorCategory::Temporary}, 16, {}, {});
    record.AddStatic(
        {20, &shape, TensorCategory::Static}, [](uint8_t*, uint64_t) {}, 20);
    SingleBuffers strategy(&record, nullptr, nullptr);
    // An object already placed keeps its place and takes no buffer.
    strategy.preset.emplace(30, dla::MemoryMap::ObjectInfo(16, {1, 2}, qir::DataType::Float32,
                                                           qir::DataType::Float32, {}, 0, 0));
    const std::unique_ptr<dla::MemoryMap> map = strategy.Map();

    const std::vector<dla::MemoryMap::BufferInfo>& buffers = map->GetBuffers();
    // Four tensors but three buffers, since 30 is already placed.
    ASSERT_EQ(buffers.size(), 3u);
    // Record order without the skipped tensor: 20 was added fourth and still gets index 2, as
    // indices count buffers and not tensors.
    const std::tuple<uint64_t, uint64_t, BufferType> kExpected[] = {
        {40, 8, BufferType::Output}, {10, 12, BufferType::Input}, {20, 20, BufferType::Static}};
    for (uint32_t index = 0; index < 3; ++index) {
        const auto [object, size, type] = kExpected[index];
        SCOPED_TRACE(object);
        EXPECT_EQ(buffers[index].id, index);
        EXPECT_EQ(buffers[index].targetSize, size);
        EXPECT_EQ(buffers[index].bufferType, type);
        EXPECT_EQ(buffers[index].memoryAffinity, dla::MemoryMap::MemoryType::DRAM);
        EXPECT_EQ(buffers[index].addrGroupId.to_string(), "UNIVERSAL");
        EXPECT_TRUE(buffers[index].alwaysRebind);
        // Checks the way back as well: the object must point to the buffer made for it.
        EXPECT_EQ(map->QueryObject(object)->bufferIdx, index);
    }
}

TEST(MemoryHintTest, TablesConvertAndPrintOneLinePerHint) {
    using compiler::BufferMappingStrategy;
    using compiler::MemoryHint;
    using MemoryType = dla::MemoryMap::MemoryType;
    const compiler::MemoryHintTable hints = {
        {5, MemoryHint{.addrGroup = dla::AddressSpaceGroupId{dla::AddressSpaceGroupId::SUBGRAPH},
                       .memType = MemoryType::L1,
                       .offset = 0x1f0,
                       .size = 64}},
        {6, MemoryHint{.size = 8}},
    };
    // Hint 6 has no memory type, so it is left out of the affinities and not given a default.
    EXPECT_EQ(BufferMappingStrategy::ToMemoryAffinityTable(&hints),
              (compiler::MemoryAffinityTable{{5, MemoryType::L1}}));
    // A null table converts to an empty one in both directions.
    EXPECT_TRUE(BufferMappingStrategy::ToMemoryAffinityTable(nullptr).empty());
    EXPECT_TRUE(BufferMappingStrategy::ToMemoryHintTable(nullptr).empty());
    const compiler::MemoryAffinityTable affinities = {{7, MemoryType::L2}};
    // Converting back sets the memory type alone; the other fields stay unset.
    EXPECT_EQ(BufferMappingStrategy::ToMemoryHintTable(&affinities),
              (compiler::MemoryHintTable{{7, MemoryHint{.memType = MemoryType::L2}}}));

    for (const auto& [id, hint] : hints) {
        std::ostringstream out;
        // Printed through a table of one entry, so the order of entries in a larger table plays no
        // part.
        out << compiler::MemoryHintTable{{id, hint}};
        // The offset is written in hexadecimal without a prefix, 0x1f0 as 1f0, while the size 64
        // is decimal. Unset fields print as None.
        EXPECT_EQ(out.str(),
                  id == 5 ? "5 : {AddrGroup : SUBGRAPH, MemType : L1, Offset : 1f0, Size : 64\n"
                          : "6 : {AddrGroup : None, MemType : None, Offset : None, Size : 8\n");
    }
}

TEST(HostDeviceMemoryManagerTest, HintsAndReallocationKeepTheRightMemory) {
    const DeviceOptions options(nullptr);
    HostDeviceMemoryManager manager(options);
    const uint64_t empty = manager.Allocate(0, {}, {}, nullptr);
    const uint64_t other = manager.Allocate(0, {}, {}, nullptr);
    // Even buffers of no bytes get ids of their own, so an id stands for one buffer.
    EXPECT_NE(empty, other);

    const uint64_t buffer = manager.Allocate(64, {}, {}, nullptr);
    void* const own = manager.GetHostPtr(buffer);
    // 32 bytes fit in the 64 already there, so the block and its address stay.
    EXPECT_TRUE(manager.Reallocate(buffer, 32));
    EXPECT_EQ(manager.GetHostPtr(buffer), own);

    char user[8];
    manager.HintFrontendBuffer(buffer, user, nullptr, sizeof(user));
    // While the user's memory is hinted, growing succeeds without replacing either pointer. The
    // manager's own block is untouched, as the check after the hint is withdrawn shows.
    EXPECT_TRUE(manager.Reallocate(buffer, 1024));
    EXPECT_EQ(manager.GetHostPtr(buffer), user);
    manager.HintFrontendBuffer(buffer, nullptr, nullptr, 0);
    EXPECT_EQ(manager.GetHostPtr(buffer), own);

    // The same request without a hint does replace the block, because 1024 exceeds 64. From here
    // on `own` is good for comparing addresses and must not be read through.
    EXPECT_TRUE(manager.Reallocate(buffer, 1024));
    EXPECT_NE(manager.GetHostPtr(buffer), own);
    EXPECT_EQ(manager.GetName(), "qavren::HostDeviceMemoryManager");

    // Sizes that no device holds, as a damaged network may ask for, are refused before they are
    // attempted, and keep what was there.
    void* const kept = manager.GetHostPtr(buffer);
    // One byte over the limit tests the boundary; 2^60 is far beyond it.
    for (const uint64_t size : {DeviceMemoryManager::GetMaxMemorySize() + 1, uint64_t{1} << 60}) {
        SCOPED_TRACE(size);
        // A new capture in each pass, so the two expected lines are those of this size: one from
        // Allocate, one from Reallocate.
        LogCapture log;
        EXPECT_EQ(manager.Allocate(size, {}, {}, nullptr), DeviceMemoryManager::kAllocationFailed);
        EXPECT_FALSE(manager.Reallocate(buffer, size));
        EXPECT_EQ(manager.GetHostPtr(buffer), kept);
        EXPECT_THAT(log.Lines(),
                    ElementsAre(HasSubstr(fmt::format("Cannot allocate a buffer of {} bytes: with "
                                                      "the ",
                                                      size)),
                                HasSubstr(fmt::format("Cannot allocate a buffer of {} bytes: with "
                                                      "the ",
                                                      size))));
    }
}

// The devices of this system all live in the machine's memory: what one manager holds is not
// there for another, until it ends.
TEST(HostDeviceMemoryManagerTest, ManagersShareTheMachinesMemoryAndGiveBackTheirOwn) {
    const DeviceOptions options(nullptr);
    const uint64_t before = DeviceMemoryManager::GetReservedMemorySize();
    // Declared outside the block so that it outlives `first` and is still there when the
    // reservation is read at the end.
    HostDeviceMemoryManager second(options);
    {
        HostDeviceMemoryManager first(options);
        ASSERT_NE(first.Allocate(64, {}, {}, nullptr), DeviceMemoryManager::kAllocationFailed);
        EXPECT_EQ(DeviceMemoryManager::GetReservedMemorySize(), before + 64);
        // What remains once the 64 bytes are held. If the limit were 1000 and nothing held before,
        // 936 would be left and the request for 937 must fail, although `second` holds nothing
        // itself.
        const uint64_t left = DeviceMemoryManager::GetMaxMemorySize() - before - 64;
        LogCapture log;
        EXPECT_EQ(second.Allocate(left + 1, {}, {}, nullptr),
                  DeviceMemoryManager::kAllocationFailed);
        // The amount reported as held is the one before the request, which is not added to it.
        EXPECT_THAT(log.Lines(),
                    ElementsAre(fmt::format(
                        "ERROR: Cannot allocate a buffer of {} bytes: with the {} "
                        "that devices hold, more than the {} that they can",
                        left + 1, before + 64, DeviceMemoryManager::GetMaxMemorySize())));
    }
    // Ending `first` returns its 64 bytes, and the refused request of `second` must have reserved
    // nothing.
    EXPECT_EQ(DeviceMemoryManager::GetReservedMemorySize(), before);
}

TEST(QoSInfoTest, ReadsTheOwnerAndRefusesProfilesWithoutRecords) {
    QoSInfo qos;
    const auto kind = compiler::TargetId::NEON;
    SubgraphQoSInfo record(&qos, {QoSInfoBase(kind), QoSInfoBase(kind)});
    // The priority comes from the owner's defaults.
    EXPECT_EQ(record.GetJobPriority(), QoS::JobPriorityLevel::Medium);
    // Without an owner there is nothing to read from, and the record answers with a fixed 2000.
    EXPECT_EQ(SubgraphQoSInfo(nullptr, kind).GetDelayedPowerOffTime(), 2000u);
    // Naming `qos` as owner does not add the record to it.
    EXPECT_EQ(qos.GetNumSubgraphs(), 0u);
    // An empty profile has as many records as this object, zero, and is refused all the same.
    EXPECT_FALSE(qos.SetProfiledQoSInfo({}));

    ProfiledQoSData* data = nullptr;
    // Reading is more lenient than setting: it succeeds and hands out a record with no subgraphs.
    EXPECT_TRUE(qos.GetProfiledQoSData(&data));
    EXPECT_EQ(data->subgraphCount, 0u);
}

}  // namespace
}  // namespace qavren::test
