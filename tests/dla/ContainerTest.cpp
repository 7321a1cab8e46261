/*
 * Checks the stored form of a compiled network by writing it out, reading it back and comparing,
 * then by damaging the bytes or the model and expecting a refusal. Save runs CompiledNetworkSaver,
 * which reads buffers through a lookup from target kind to memory manager, and Load runs
 * CompiledNetworkLoader on the resulting bytes. A network from Load holds views into those bytes,
 * so the string has to outlive any use of its static data. Validate is tested directly on changed
 * samples and again through the loader. Refusals give their reason in the log, which LogCapture
 * collects.
 */
#include "qavren/dla/Container.h"

#include <gmock/gmock.h>

#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "qavren/dla/Validate.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/dla/SampleNetwork.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScratchDirectory.h"

namespace qavren::dla {
namespace {

using test::SampleNetwork;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

std::string Save(CompiledNetwork& network,
                 const CompiledNetworkSaver::MemoryManagerLookup& managers) {
    std::ostringstream out;
    EXPECT_TRUE(CompiledNetworkSaver(network, managers).ToBinFormat(out));
    return out.str();
}

std::string Save(SampleNetwork& sample) {
    return Save(sample.network, sample.Managers());
}

// The loader is a temporary that is gone on return, so the network may lean on the bytes but not
// on the loader.
std::unique_ptr<CompiledNetwork> Load(const std::string& bytes) {
    return CompiledNetworkLoader().FromMemory(bytes.data(), bytes.size());
}

// Copies the value out, since an offset such as 12 is not aligned for a 64-bit read. The caller
// makes sure that offset plus size stays within the bytes.
template <typename T>
T Read(const std::string& bytes, size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

TEST(Container, TheFirstTwentyBytesFrameTheHeader) {
    SampleNetwork sample;
    const std::string bytes = Save(sample);
    // The last read below covers bytes 12 to 19, so a shorter result has to end the test here.
    ASSERT_GE(bytes.size(), 20u);
    // Each of the three lengths counts bytes after itself: the first all the rest of the file, the
    // second the 12 left of the 20-byte header, and the third the 8 of the header value.
    EXPECT_EQ(Read<uint32_t>(bytes, 0), bytes.size() - 4);
    EXPECT_EQ(Read<uint32_t>(bytes, 4), 12u);
    EXPECT_EQ(Read<uint32_t>(bytes, 8), 8u);
    // Magic 0xD1A, version 212802, input suppressed, 256 KiB of L1.
    EXPECT_EQ(Read<uint64_t>(bytes, 12), uint64_t{256} << 34 | uint64_t{1} << 32 | 0x33F42D1A);
}

TEST(Container, ALoadedNetworkKeepsEveryStoredMember) {
    SampleNetwork sample;
    // A sample that failed the checks itself would be refused by the loader, so its validity is
    // settled first.
    ASSERT_TRUE(Validate(sample.network));
    const std::string bytes = Save(sample);
    const std::unique_ptr<CompiledNetwork> loaded = Load(bytes);
    ASSERT_NE(loaded, nullptr);

    EXPECT_EQ(loaded->GetHeader().mValue, sample.network.GetHeader().mValue);
    ASSERT_EQ(loaded->GetGraphs().size(), 2u);
    ASSERT_EQ(loaded->GetRawSections().size(), 1u);
    EXPECT_THAT(loaded->GetRawSections()[0].mData, ElementsAre(9, 8, 7));
    EXPECT_EQ(loaded->GetEntryGraph().GetIOMap().GetInputMap().mData,
              sample.network.GetEntryGraph().GetIOMap().GetInputMap().mData);
    EXPECT_EQ(loaded->GetEntryGraph().GetIOMap().GetOutputMap().mData,
              sample.network.GetEntryGraph().GetIOMap().GetOutputMap().mData);
    EXPECT_EQ(loaded->GetGraphById(1).GetCompiledResults().size(), 1u);

    const CompiledResult& original = sample.Result(0, 0);
    const CompiledResult& result = *loaded->GetEntryGraph().GetCompiledResults()[0];
    EXPECT_EQ(result.GetHeader(), original.GetHeader());
    EXPECT_EQ(result.GetTargetAttrs(), 0xA77u);
    ASSERT_EQ(result.GetCodeInfoTable().size(), 1u);
    EXPECT_EQ(result.GetCodeObjId(0), SampleNetwork::kCode);
    const BindingTable& bindings = result.GetCodeInfoTable()[0].mBindings;
    EXPECT_EQ(bindings.GetBindings(), original.GetCodeInfoTable()[0].mBindings.GetBindings());
    // The bindings themselves are equal, but a loaded table counts none of them as pending, unlike
    // a table just filled by AddBinding.
    EXPECT_EQ(bindings.GetNumPending(), 0u);

    const MemoryMap& map = result.GetMemoryMap();
    ASSERT_EQ(map.GetBuffers().size(), original.GetMemoryMap().GetBuffers().size());
    for (size_t index = 0; index < map.GetBuffers().size(); ++index) {
        const MemoryMap::BufferInfo& buffer = map.GetBuffers()[index];
        const MemoryMap::BufferInfo& before = original.GetMemoryMap().GetBuffers()[index];
        EXPECT_EQ(buffer.id, before.id);
        EXPECT_EQ(buffer.targetSize, before.targetSize);
        EXPECT_EQ(buffer.bufferType, before.bufferType);
        EXPECT_EQ(buffer.memoryAffinity, before.memoryAffinity);
        EXPECT_EQ(buffer.addrGroupId, before.addrGroupId);
        EXPECT_EQ(buffer.alwaysRebind, before.alwaysRebind);
        // Handles belong to the memory manager that gave them out, so a loaded buffer starts with
        // handle 0 and unallocated.
        EXPECT_EQ(buffer.handle, 0u);
        EXPECT_FALSE(buffer.allocated);
    }
    ASSERT_EQ(map.GetObjects().size(), 4u);
    for (size_t index = 0; index < map.GetObjects().size(); ++index) {
        const MemoryObject& object = map.GetObjects()[index];
        const MemoryObject& before = original.GetMemoryMap().GetObjects()[index];
        EXPECT_EQ(object.objId, before.objId);
        EXPECT_EQ(object.objSize, before.objSize);
        EXPECT_EQ(object.bufferIdx, before.bufferIdx);
        EXPECT_EQ(object.offsetInBuffer, before.offsetInBuffer);
        EXPECT_EQ(object.pitch.mStrides, before.pitch.mStrides);
        EXPECT_EQ(object.objGraphDimensions, before.objGraphDimensions);
        EXPECT_EQ(object.objRuntimeDimensions, before.objRuntimeDimensions);
        EXPECT_EQ(object.objDataType, before.objDataType);
        EXPECT_EQ(object.objRawDataType, before.objRawDataType);
    }
    EXPECT_TRUE(map.IsReady());
    EXPECT_EQ(result.GetIOMap().GetInputMap(), original.GetIOMap().GetInputMap());
    EXPECT_EQ(result.GetIOMap().GetOutputMap(), original.GetIOMap().GetOutputMap());
    EXPECT_TRUE(result.HasSection(SectionKind::Reserved0));
    EXPECT_EQ(result.GetSectionList(), nullptr);

    // The constants and the code as device memory held them, viewed in the loaded bytes.
    std::string constants(16, '\0');
    std::string code(SampleNetwork::kCodeSize, '\0');
    std::memcpy(constants.data(), sample.memoryManager.GetHostPtr(sample.constants), 16);
    std::memcpy(code.data(), sample.memoryManager.GetHostPtr(sample.code), code.size());
    EXPECT_THAT(result.GetStaticData(),
                UnorderedElementsAre(Pair(SampleNetwork::kConstants, constants),
                                     Pair(SampleNetwork::kCode, code)));
    for (const auto& [id, view] : result.GetStaticData()) {
        // Both ends of the view must fall inside the loaded string, which shows that the data was
        // not copied.
        EXPECT_GE(view.data(), bytes.data());
        EXPECT_LE(view.data() + view.size(), bytes.data() + bytes.size());
    }
}

TEST(Container, SavingLendsStaticDataOnlyForTheWrite) {
    SampleNetwork sample;
    Save(sample);
    // The views pointed into the memory manager's buffers. Left in the result, they would dangle
    // once those buffers were freed, and a later save would use them instead of asking the
    // manager.
    EXPECT_THAT(sample.Result(0, 0).GetStaticData(), IsEmpty());
}

TEST(Container, ALoadedNetworkSavesItsOwnStaticDataAgain) {
    SampleNetwork sample;
    const std::string bytes = Save(sample);
    std::unique_ptr<CompiledNetwork> loaded = Load(bytes);
    ASSERT_NE(loaded, nullptr);

    // Only results without static data ask for a memory manager.
    std::vector<compiler::TargetId::Kind> asked;
    // Result 0 of the entry graph brings its constants and code from the load, so its KRIX_2_1
    // does not show up in the list. The two QVM results ask, yet need nothing that this empty
    // manager lacks. The first bytes must stay alive, as the second save reads the static data
    // through views into them.
    const test::FakeMemoryManager unrelated;
    const std::string again = Save(*loaded, [&](compiler::TargetId::Kind kind) {
        asked.push_back(kind);
        return &unrelated;
    });
    EXPECT_THAT(asked, ElementsAre(compiler::TargetId::QVM, compiler::TargetId::QVM));
    const std::unique_ptr<CompiledNetwork> reloaded = Load(again);
    ASSERT_NE(reloaded, nullptr);
    EXPECT_EQ(reloaded->GetEntryGraph().GetCompiledResults()[0]->GetStaticData(),
              loaded->GetEntryGraph().GetCompiledResults()[0]->GetStaticData());
}

TEST(Container, BuffersThatCannotBeReadAreNotSaved) {
    SampleNetwork sample;
    test::LogCapture log;
    std::ostringstream out;
    // The lookup may answer null for a kind; the saver then logs the name of that kind and reports
    // failure.
    EXPECT_FALSE(CompiledNetworkSaver(sample.network, [](compiler::TargetId::Kind) {
                     return nullptr;
                 }).ToBinFormat(out));
    EXPECT_THAT(log.Text(), HasSubstr("There is no memory manager for KRIX_2_1"));

    // Buffer 1 holds the constants, object 11. With its allocated flag cleared the saver has
    // nothing to read, even though a manager is there this time.
    sample.Result(0, 0).GetMemoryMap().GetBuffers()[1].allocated = false;
    EXPECT_FALSE(CompiledNetworkSaver(sample.network, sample.Managers()).ToBinFormat(out));
    EXPECT_THAT(log.Text(), HasSubstr("The buffer of object 11 is not in host memory"));
}

/// Takes at most `capacity` bytes, like a disk that fills up, and seeks within what it holds.
class FullDisk : public std::streambuf {
public:
    // The put area spans the full vector, which keeps its size, so the pointers stay valid.
    // Overflow is not overridden: the base version refuses the byte past the capacity and the
    // stream goes bad.
    explicit FullDisk(size_t capacity) : mBytes(capacity) {
        setp(mBytes.data(), mBytes.data() + mBytes.size());
    }

protected:
    // Serves tellp and seekp, which the base class would answer with -1. Seeking from the end is
    // refused, because the class knows its capacity but not how much has been written.
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                     std::ios_base::openmode which) override {
        const off_type base = direction == std::ios_base::cur ? pptr() - pbase() : 0;
        return direction == std::ios_base::end ? pos_type(off_type(-1))
                                               : seekpos(base + offset, which);
    }

    pos_type seekpos(pos_type position, std::ios_base::openmode) override {
        // The position just past the last byte is allowed, as it is where the writer stands once
        // the buffer is full: with capacity 19, 19 is accepted and 20 refused.
        if (position < 0 || position > off_type(mBytes.size())) {
            return pos_type(off_type(-1));
        }
        // setp moves the write pointer back to the start, so that pbump can advance by the
        // absolute position. Bytes already written stay in the vector.
        setp(mBytes.data(), mBytes.data() + mBytes.size());
        pbump(static_cast<int>(position));
        return position;
    }

private:
    std::vector<char> mBytes;
};

TEST(Container, AStreamThatFailsFailsTheSave) {
    SampleNetwork sample;
    const size_t size = Save(sample).size();
    test::LogCapture log;
    for (const size_t capacity : {size_t{0}, size_t{19}, size / 2, size - 1}) {
        FullDisk disk(capacity);
        std::ostream out(&disk);
        EXPECT_FALSE(CompiledNetworkSaver(sample.network, sample.Managers()).ToBinFormat(out))
            << capacity;
    }
    // The same disk with exactly enough room succeeds, so the failures above come from the
    // capacity alone.
    FullDisk disk(size);
    std::ostream out(&disk);
    EXPECT_TRUE(CompiledNetworkSaver(sample.network, sample.Managers()).ToBinFormat(out));
    std::ostringstream unused;
    EXPECT_FALSE(CompiledNetworkSaver(sample.network, sample.Managers()).ToCCodeFormat(unused));
    EXPECT_THAT(unused.str(), IsEmpty());
}

// Builds a lone header of 20 bytes with the given value. The lengths fit it: 16 bytes follow the
// first, 12 the second and 8 the third.
std::string Header(uint64_t value) {
    std::string bytes(20, '\0');
    const uint32_t frames[] = {16, 12, 8};
    std::memcpy(bytes.data(), frames, sizeof(frames));
    std::memcpy(bytes.data() + 12, &value, sizeof(value));
    return bytes;
}

struct RefusalCase {
    const char* name;
    std::string bytes;
    // The log must consist of exactly these lines in this order, so a refusal for a different
    // reason fails the test too.
    std::vector<std::string> lines;
};

TEST(Container, BadHeadersAndBodiesAreRefused) {
    // Version and magic with no flags and no L1 size. Adding 1 turns the magic into 0xD1B, and
    // taking away 1 << 12 lowers the version to 212801 with the magic intact.
    constexpr uint64_t kGood = uint64_t{212802} << 12 | 0xD1A;
    SampleNetwork sample;
    const std::string whole = Save(sample);
    CompiledNetwork empty;
    // A network without graphs is saved without complaint; it is the loader that turns it down.
    const std::string noGraphs = Save(empty, sample.Managers());

    // The first 20 bytes alone pass the header check, and the load then fails on the body, which
    // is why that case logs a different line.
    const std::vector<RefusalCase> cases = {
        {"19 bytes",
         whole.substr(0, 19),
         {"ERROR: Not a DLA file", "ERROR: The header of DLA is invalid."}},
        {"another magic",
         Header(kGood + 1),
         {"ERROR: Not a DLA file", "ERROR: The header of DLA is invalid."}},
        {"the version before",
         Header(kGood - (1 << 12)),
         {"ERROR: The DLA file is V212801, mismatching runtime V212802",
          "ERROR: The header of DLA is invalid."}},
        {"only the header",
         whole.substr(0, 20),
         {"ERROR: Reading DLA failed. The DLA file may be damaged or its version mismatches the "
          "runtime"}},
        {"no graphs", noGraphs, {"ERROR: Successfully load the netowrk but it is empty."}},
    };
    for (const RefusalCase& refusal : cases) {
        test::LogCapture log;
        EXPECT_EQ(Load(refusal.bytes), nullptr) << refusal.name;
        EXPECT_EQ(log.Lines(), refusal.lines) << refusal.name;
    }

    test::LogCapture log;
    EXPECT_EQ(CompiledNetworkLoader().FromMemory(nullptr, 20), nullptr);
    EXPECT_THAT(log.Lines(), ElementsAre("ERROR: The buffer of loaded network is a nullptr"));
}

TEST(Container, TheDeviceGroupBitsOfAResultHeaderAreAccepted) {
    SampleNetwork sample;
    // The value lands in bits 16 to 21, above the kind: 0x2A << 16 joined with kind 1 gives
    // 0x2A0001.
    sample.Result(0, 1).SetHeader(sample.Result(0, 1).GetHeader() | 0x2A << 16);
    // The saved string is gone after this statement, so afterwards just values held by the network
    // may be read, not its static data.
    const std::unique_ptr<CompiledNetwork> loaded = Load(Save(sample));
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->GetEntryGraph().GetCompiledResults()[1]->GetHeader(), 0x2A0001u);
}

TEST(Container, EveryCutAndChangedByteEndsCleanly) {
    SampleNetwork sample;
    const std::string whole = Save(sample);
    test::LogCapture log;
    for (size_t size = 0; size < whole.size(); ++size) {
        EXPECT_EQ(Load(whole.substr(0, size)), nullptr) << size;
    }

    // What a changed byte gives is either refused or a network that passes the checks.
    std::mt19937 random(20240611);
    // The seed is fixed and mt19937 gives the same numbers on every platform, so a failing
    // position can be reproduced.
    for (size_t position = 0; position < whole.size(); ++position) {
        for (int round = 0; round < 3; ++round) {
            std::string changed = whole;
            // The mask is 1 to 255. A mask of 0 would leave the byte as it was and test the
            // unchanged file.
            changed[position] = static_cast<char>(changed[position] ^ (1 + random() % 255));
            if (const std::unique_ptr<CompiledNetwork> loaded = Load(changed)) {
                EXPECT_TRUE(Validate(*loaded)) << position;
            }
        }
    }
}

TEST(Container, FilesAreReadWhole) {
    SampleNetwork sample;
    const test::ScratchDirectory directory;
    directory.Write("network.dla", Save(sample));
    directory.Write("empty.dla", "");
    CompiledNetworkLoader loader;
    const std::unique_ptr<CompiledNetwork> loaded =
        loader.FromFile(directory.PathOf("network.dla"));
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->GetGraphs().size(), 2u);

    test::LogCapture log;
    EXPECT_EQ(loader.FromFile(""), nullptr);
    EXPECT_EQ(loader.FromFile(directory.PathOf("missing.dla")), nullptr);
    EXPECT_EQ(loader.FromFile(directory.Path()), nullptr);
    EXPECT_EQ(loader.FromFile(directory.PathOf("empty.dla")), nullptr);
    // Four calls give five lines: the empty file opens and reads, then fails the header check,
    // which logs two. The directory can be opened but gives no data.
    EXPECT_THAT(log.Lines(),
                ElementsAre("ERROR: File path is empty",
                            "ERROR: Cannot open the file: " + directory.PathOf("missing.dla"),
                            "ERROR: Successfully open the file but cannot read data from " +
                                directory.Path(),
                            "ERROR: Not a DLA file", "ERROR: The header of DLA is invalid."));
}

/// Gives the result the graph section of a graph that passes its input through.
void AddGraphSection(CompiledResult& result) {
    // The context, module and graph live just for this call, so the section has to hold what it
    // needs by the time AddSection returns. The context is declared before the module and is
    // therefore destroyed after it.
    qir::Context context;
    const std::unique_ptr<qir::Module, qir::ModuleDeleter> module = qir::Module::Create(context);
    qir::Graph& graph = *module->CreateGraph();
    qir::Input* const input = graph.CreateInput(qir::Shape(qir::DataType::Float32, {1}), 0, true);
    graph.GetLayers().push_back(graph.CreateOutput(input, 0, true));
    graph.CollectOutputs();
    EXPECT_TRUE(result.AddSection<GraphInfoSection>(graph));
}

struct FaultCase {
    const char* name;
    // Applied to a fresh sample that passes the checks, so what Validate reports comes from this
    // change.
    std::function<void(SampleNetwork&)> change;
    /// Empty for a change that the checks accept.
    const char* fault;
};

TEST(Validate, InconsistentValuesAreFound) {
    // Static data is held as views, so this string has to live beyond the lambda that hands it
    // out. Its 17 bytes are one more than the 16 of the constants' buffer.
    static const std::string kTooLong(17, 'x');
    const FaultCase cases[] = {
        {"object outside its buffer",
         [](SampleNetwork& sample) {
             sample.Result(0, 0).GetMemoryMap().GetBuffers()[1].targetSize = 15;
         },
         "Graph 0, compiled result 0: object 0xb lies outside its buffer"},
        {"buffers out of order",
         [](SampleNetwork& sample) { sample.Result(0, 1).GetMemoryMap().GetBuffers()[1].id = 1; },
         "Graph 0, compiled result 1: buffer 0x1 is out of order or repeated"},
        {"buffer type",
         [](SampleNetwork& sample) {
             sample.Result(0, 1).GetMemoryMap().GetBuffers()[0].bufferType =
                 static_cast<MemoryMap::BufferType>(6);
         },
         "buffer 0x1 has no buffer type"},
        {"unknown buffer type",
         [](SampleNetwork& sample) {
             sample.Result(0, 1).GetMemoryMap().GetBuffers()[0].bufferType =
                 MemoryMap::BufferType::Unknown;
         },
         "buffer 0x1 has no buffer type"},
        {"memory type",
         [](SampleNetwork& sample) {
             sample.Result(1, 0).GetMemoryMap().GetBuffers()[0].memoryAffinity =
                 static_cast<MemoryMap::MemoryType>(4);
         },
         "Graph 1, compiled result 0: buffer 0x1 has no memory type"},
        {"code object",
         [](SampleNetwork& sample) { sample.Result(0, 0).GetCodeInfoTable()[0].mCodeObjId = 21; },
         "code object 0x15 is not in the memory map"},
        {"binding object",
         [](SampleNetwork& sample) {
             sample.Result(0, 0).GetCodeInfoTable()[0].mBindings.AddBinding(
                 0, 99, Binding::LengthType::k8Bit, 0);
         },
         "a binding of code object 0x14 names no object"},
        {"binding past the code",
         [](SampleNetwork& sample) {
             // A 64-bit field at 60 would end at 68, past the 64 bytes of code.
             sample.Result(0, 0).GetCodeInfoTable()[0].mBindings.AddBinding(
                 60, SampleNetwork::kInput, Binding::LengthType::k64Bit, 0);
         },
         "a binding of code object 0x14 lies outside the code"},
        {"binding at the end of the code",
         [](SampleNetwork& sample) {
             // One byte at 63 ends at 64, exactly where the code does.
             sample.Result(0, 0).GetCodeInfoTable()[0].mBindings.AddBinding(
                 63, SampleNetwork::kInput, Binding::LengthType::k8Bit, 0);
         },
         ""},
        {"binding length",
         [](SampleNetwork& sample) {
             // This overload takes raw attributes, which can carry a length that LengthType does
             // not name.
             sample.Result(0, 0).GetCodeInfoTable()[0].mBindings.AddBinding(
                 0, SampleNetwork::kInput, 0, Binding::Attrs{4});
         },
         "a binding of code object 0x14 has no length type"},
        {"IO object",
         [](SampleNetwork& sample) {
             IOOpndToTensorMap& io = sample.Result(0, 1).GetIOMap();
             io.AddMapping<false>(0, 77, false);
             // Writes the index into the records already there, so it has to follow AddMapping.
             // Otherwise the new record would not name result 1, the one that holds it.
             io.SetCompiledResultIdx(1);
         },
         "output key 0x0 names object 0x4d, which is not in the memory map"},
        {"unused IO record",
         [](SampleNetwork& sample) {
             IOOpndToTensorMap& io = sample.Result(0, 1).GetIOMap();
             io.AddMapping<false>(0, 77, true);
             io.SetCompiledResultIdx(1);
         },
         ""},
        {"IO result index",
         [](SampleNetwork& sample) { sample.Result(0, 1).GetIOMap().SetCompiledResultIdx(2); },
         "input key 0x8000000000000001 names compiled result 2, not the one that holds it"},
        {"IO record of another result",
         [](SampleNetwork& sample) { sample.Result(0, 1).GetIOMap().SetCompiledResultIdx(0); },
         "Graph 0, compiled result 1: input key 0x8000000000000001 names compiled result 0"},
        {"unused producer of a link",
         [](SampleNetwork& sample) {
             // A link's output must name a real object even when it is marked unused, since a
             // reader in another result takes the tensor from it. In the next case the reader is
             // the unused one, and that is accepted.
             sample.Result(0, 0).GetIOMap().GetOutputMap()[SampleNetwork::kLink].front() = {
                 77, 0, IOTensorInfo::kUnused};
         },
         "output key 0x8000000000000001 names object 0x4d, which is not in the memory map"},
        {"unused reader of a link",
         [](SampleNetwork& sample) {
             sample.Result(0, 1).GetIOMap().GetInputMap()[SampleNetwork::kLink].front() = {
                 77, 1, IOTensorInfo::kUnused};
         },
         ""},
        {"frontend key beyond the slots",
         [](SampleNetwork& sample) {
             IOOpndToTensorMap& io = sample.Result(0, 0).GetIOMap();
             // Without the top bit a key is a slot number of the graph, and the sample's graph has
             // no input slot 1.
             io.AddMapping<true>(1, SampleNetwork::kInput, false);
             io.SetCompiledResultIdx(0);
         },
         "input key 0x1 is beyond the graph's slots"},
        {"graph slot result",
         [](SampleNetwork& sample) {
             sample.network.GetEntryGraph().GetIOMap().GetOutputMap()[0].push_back({31, 5, 0});
         },
         "Graph 0: output slot 0 names a compiled result that does not exist"},
        {"graph slot object",
         [](SampleNetwork& sample) {
             // Object 31 exists in result 1, but it has to be in the result that the entry names,
             // which is 0.
             sample.network.GetEntryGraph().GetIOMap().GetInputMap()[0].push_back({31, 0, 0});
         },
         "Graph 0: input slot 0 names object 0x1f, which its result lacks"},
        {"result output that its slot leaves unused",
         [](SampleNetwork& sample) {
             // A result's used input or output needs a used entry in the graph's slot as well;
             // marking the entry unused breaks the pair as much as removing it does in the next
             // case.
             sample.network.GetEntryGraph().GetIOMap().GetOutputMap()[0].front().mAttrs =
                 IOTensorInfo::kUnused;
         },
         "Graph 0, compiled result 1: output key 0x0 names object 0x1f, which the graph's slot "
         "does not bind"},
        {"result input missing from its slot",
         [](SampleNetwork& sample) {
             sample.network.GetEntryGraph().GetIOMap().GetInputMap()[0].clear();
         },
         "Graph 0, compiled result 0: input key 0x0 names object 0xa, which the graph's slot "
         "does not bind"},
        {"unused graph slot",
         [](SampleNetwork& sample) {
             // An unused entry needs neither an object nor a result.
             sample.network.GetEntryGraph().GetIOMap().GetInputMap()[1].push_back(
                 {0, IOTensorInfo::kNoCompiledResult, IOTensorInfo::kUnused});
         },
         ""},
        {"static data too long",
         [](SampleNetwork& sample) {
             sample.Result(0, 0).SetStaticData({{SampleNetwork::kConstants, kTooLong}});
         },
         "static data of object 0xb is larger than its buffer"},
        {"static data of an input",
         [](SampleNetwork& sample) {
             sample.Result(0, 0).SetStaticData({{SampleNetwork::kInput, "abc"}});
         },
         "static data of object 0xa lies in neither a static nor a code buffer"},
        {"static data of an output",
         [](SampleNetwork& sample) {
             sample.Result(0, 1).SetStaticData({{SampleNetwork::kOutput, "abc"}});
         },
         "static data of object 0x1f lies in neither a static nor a code buffer"},
        {"static data of a temporary",
         [](SampleNetwork& sample) {
             sample.Result(1, 0).SetStaticData({{5, "abc"}});
         },
         "static data of object 0x5 lies in neither a static nor a code buffer"},
        {"static data of no object",
         [](SampleNetwork& sample) {
             sample.Result(0, 0).SetStaticData({{3, "abc"}});
         },
         "static data of object 0x3 has no object"},
        {"link without producer",
         [](SampleNetwork& sample) {
             IOOpndToTensorMap& io = sample.Result(0, 1).GetIOMap();
             io.AddMapping<true>(kInterSubgraphKey | 2, SampleNetwork::kLinkIn, false);
             io.SetCompiledResultIdx(1);
         },
         "Graph 0: link 0x8000000000000002 is consumed but never produced"},
        {"cycle",
         [](SampleNetwork& sample) {
             // Result 1 already reads link 1 from result 0. Link 2 runs the other way, so neither
             // result could go first. Both of its ends are added, or the missing producer would be
             // reported instead.
             IOOpndToTensorMap& back = sample.Result(0, 1).GetIOMap();
             back.AddMapping<false>(kInterSubgraphKey | 2, SampleNetwork::kOutput, false);
             back.SetCompiledResultIdx(1);
             IOOpndToTensorMap& io = sample.Result(0, 0).GetIOMap();
             io.AddMapping<true>(kInterSubgraphKey | 2, SampleNetwork::kInput, false);
             io.SetCompiledResultIdx(0);
         },
         "Graph 0: its links form a cycle"},
        {"dynamic shape without graph",
         [](SampleNetwork& sample) {
             sample.Result(0, 1).SetHeader(sample.Result(0, 1).GetHeader() |
                                           CompiledResult::kDynamicShape);
         },
         "has dynamic shapes but no graph section"},
        {"dynamic shape with graph",
         [](SampleNetwork& sample) {
             // The flag demands a graph section; with one attached the same flag passes.
             CompiledResult& result = sample.Result(0, 1);
             result.SetHeader(result.GetHeader() | CompiledResult::kDynamicShape);
             AddGraphSection(result);
         },
         ""},
    };
    for (const FaultCase& fault : cases) {
        SampleNetwork sample;
        fault.change(sample);
        test::LogCapture log;
        EXPECT_EQ(Validate(sample.network), *fault.fault == '\0') << fault.name;
        if (*fault.fault != '\0') {
            EXPECT_THAT(log.Text(), HasSubstr(fault.fault)) << fault.name;
        }
    }
}

TEST(Validate, TheLoaderRefusesWhatTheChecksFind) {
    SampleNetwork sample;
    sample.Result(0, 0).GetCodeInfoTable()[0].mBindings.AddBinding(64, SampleNetwork::kInput,
                                                                   Binding::LengthType::k8Bit, 0);
    // The saver writes the network without running these checks, so the binding at 64, one past
    // the last code byte, reaches the loader. It logs the reason first and then its general
    // message.
    const std::string bytes = Save(sample);
    test::LogCapture log;
    EXPECT_EQ(Load(bytes), nullptr);
    EXPECT_THAT(log.Lines(),
                ElementsAre(HasSubstr("lies outside the code"),
                            "ERROR: Reading DLA failed. The DLA file may be damaged or its version "
                            "mismatches the runtime"));
}

}  // namespace
}  // namespace qavren::dla
