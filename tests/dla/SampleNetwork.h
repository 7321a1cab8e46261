/*
 * Builds a small compiled network that the dump tests print and alter. The constructor first
 * allocates and fills the constant and code buffers, then assembles the results whose memory maps
 * carry those handles, and moves the graphs into the network. The two results of the entry graph
 * are joined only by the shared key kLink: one maps it as an output, the other as an input. Static
 * helpers build buffers, objects and maps, and expected texts elsewhere depend on their sizes and
 * ids.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "qavren/dla/CompiledNetwork.h"
#include "qavren/dla/Container.h"
#include "qavren/dla/Sections.h"
#include "tests/dla/FakeMemoryManager.h"

namespace qavren::test {

/// A network of two graphs. In the entry graph an accelerator result reads frontend input 0,
/// holds constants and code, and feeds a virtual-machine result through one link; that result
/// writes frontend output 0. The second graph has one result and nothing else. Buffers live in a
/// fake memory manager; the constants hold 0, 1, 2, ... and the code 0xC0, 0xC1, ...
struct SampleNetwork {
    using BufferType = dla::MemoryMap::BufferType;
    using MemoryType = dla::MemoryMap::MemoryType;
    using Kind = compiler::TargetId::Kind;

    // The inter-subgraph bit keeps link 1 apart from frontend index 1. The key prints as
    // 0x8000000000000001 with raw id 1.
    static constexpr uint64_t kLink = dla::kInterSubgraphKey | 1;
    static constexpr uint64_t kInput = 10;
    static constexpr uint64_t kConstants = 11;
    static constexpr uint64_t kLinkOut = 12;
    // The producer's object for the link. The consumer knows the same link as kLinkIn, in its own
    // memory map.
    static constexpr uint64_t kCode = 20;
    static constexpr uint64_t kLinkIn = 30;
    static constexpr uint64_t kOutput = 31;
    static constexpr uint64_t kCodeSize = 64;

    // The allocations must come before Accelerator(), which copies both handles into its memory
    // map; they are 0 until then.
    SampleNetwork() {
        constants = memoryManager.Allocate(16, BufferType::Static, {}, nullptr);
        code = memoryManager.Allocate(kCodeSize, BufferType::Code, {}, nullptr);
        Fill(constants, 16, 0);
        Fill(code, kCodeSize, 0xC0);

        auto entry = std::make_unique<dla::CompiledGraph>();
        entry->AddCompiledResult(Accelerator());
        entry->AddCompiledResult(VirtualMachine());
        network.AddGraph(std::move(entry));
        auto second = std::make_unique<dla::CompiledGraph>();
        // An empty IO map gives this result no inputs or outputs, so the second graph counts 0 of
        // both.
        second->AddCompiledResult(std::make_unique<dla::CompiledResult>(
            Kind::QVM, Map({Buffer(1, BufferType::Temporary, 8)}, {{5, Object(1, 8)}}),
            dla::IOOpndToTensorMap()));
        network.AddGraph(std::move(second));
        network.GetHeader().SetInputSuppressed(true);
        // 262144 bytes, which the header dump shows as 256.
        network.GetHeader().SetL1Size(256 << 10);
        network.GetRawSections().push_back(
            {dla::RawSection::MakeHeader(dla::SectionKind::Unknown), {9, 8, 7}});
    }

    // The index follows the order of AddCompiledResult: in graph 0, 0 is the accelerator and 1 the
    // virtual machine. The network keeps ownership, and the index is not checked.
    dla::CompiledResult& Result(uint64_t graph, uint64_t index) {
        return *network.GetGraphById(graph).GetCompiledResults()[index];
    }

    /// The fake manager, for every kind.
    dla::CompiledNetworkSaver::MemoryManagerLookup Managers() const {
        // The lookup captures this, so the sample must outlive it.
        return [this](Kind) { return &memoryManager; };
    }

    // Without a handle the buffer has no storage yet and prints as Allocated:false.
    static dla::MemoryMap::BufferInfo Buffer(uint32_t id, BufferType type, uint64_t size,
                                             uint64_t handle = dla::MemoryMap::kNoHandle) {
        return {id, size, type, MemoryType::DRAM, {}, false, handle};
    }

    // A UInt8 shape of 1 x 1 x 1 x size has one element per byte, so the size also serves as the
    // row and plane pitch.
    static dla::MemoryMap::ObjectInfo Object(uint32_t bufferId, uint64_t size,
                                             uint64_t offset = 0) {
        return {size,
                {1, 1, 1, static_cast<uint32_t>(size)},
                qir::DataType::UInt8,
                qir::DataType::UInt8,
                dla::TensorInfoPitch(size, size, 1),
                bufferId,
                offset};
    }

    // Objects name their buffer by id on the way in. Organize turns that into the position in the
    // buffer list: the object given as Object(1, 8) prints Buffer Id 0x0.
    static dla::MemoryMap Map(std::vector<dla::MemoryMap::BufferInfo> buffers,
                              std::map<uint64_t, dla::MemoryMap::ObjectInfo> objects) {
        dla::MemoryMap map;
        map.Organize(objects, buffers);
        return map;
    }

    // Declared before the network, so it is destroyed after the maps that hold its handles.
    FakeMemoryManager memoryManager;
    uint64_t constants = 0;
    uint64_t code = 0;
    dla::CompiledNetwork network;

private:
    // Values count up from first and would wrap past 0xFF. The 64 code bytes starting at 0xC0 end
    // exactly at 0xFF.
    void Fill(uint64_t handle, uint64_t size, uint8_t first) {
        auto* bytes = static_cast<uint8_t*>(memoryManager.GetHostPtr(handle));
        for (uint64_t index = 0; index < size; ++index) {
            bytes[index] = static_cast<uint8_t>(first + index);
        }
    }

    std::unique_ptr<dla::CompiledResult> Accelerator() {
        // The constants object covers bytes 8 to 15 of its 16-byte buffer, so buffer and object
        // totals differ for static memory.
        dla::MemoryMap map =
            Map({Buffer(1, BufferType::Input, 8), Buffer(2, BufferType::Static, 16, constants),
                 Buffer(3, BufferType::Temporary, 8)},
                {{kInput, Object(1, 8)}, {kConstants, Object(2, 8, 8)}, {kLinkOut, Object(3, 8)}});
        // Code is no entry of the object list; it gets its own id, size and handle.
        map.MapCodeObjToHandle(kCode, kCodeSize, code);
        dla::IOOpndToTensorMap io;
        // The template argument chooses the side: true maps an input, false an output.
        io.AddMapping<true>(0, kInput, false);
        io.AddMapping<false>(kLink, kLinkOut, false);
        // Must equal the position at which the constructor adds this result.
        io.SetCompiledResultIdx(0);
        dla::BindingTable bindings;
        // The arguments are the place in the code, the object, the width and the offset within the
        // object. The second binding starts at 56 and is 64 bits wide, so it ends exactly at
        // kCodeSize.
        bindings.AddBinding(8, kConstants, dla::Binding::LengthType::k32Bit, 4);
        bindings.AddBinding(56, kLinkOut, dla::Binding::LengthType::k64Bit, 0);
        auto result = std::make_unique<dla::CompiledResult>(Kind::KRIX_2_1, std::move(bindings),
                                                            std::move(map), std::move(io), kCode);
        result->SetTargetAttrs(0xA77);
        result->AddSection<dla::KRIXAttrsSection>({.mBandwidth = 4096});
        return result;
    }

    // Consumes kLink under the key that the accelerator produces. It has no code object, so its
    // code size is 0.
    std::unique_ptr<dla::CompiledResult> VirtualMachine() {
        dla::IOOpndToTensorMap io;
        io.AddMapping<true>(kLink, kLinkIn, false);
        io.AddMapping<false>(0, kOutput, false);
        io.SetCompiledResultIdx(1);
        return std::make_unique<dla::CompiledResult>(
            Kind::QVM,
            Map({Buffer(1, BufferType::Temporary, 8), Buffer(2, BufferType::Output, 8)},
                {{kLinkIn, Object(1, 8)}, {kOutput, Object(2, 8)}}),
            std::move(io));
    }
};

}  // namespace qavren::test
