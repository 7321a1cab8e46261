#pragma once

// The compiled-network container: the persistent form of a compiled network, the binary image
// of its whole object tree behind a header word of magic and version.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "qavren/target/TargetId.h"

namespace qavren {
class DeviceMemoryManager;
}

namespace qavren::dla {

class CompiledNetwork;

/// Writes a network as a container. Keeps nothing between calls; used while no inference runs.
class CompiledNetworkSaver {
public:
    /// The memory manager of the device that runs results of a target kind, or null.
    using MemoryManagerLookup = std::function<const DeviceMemoryManager*(compiler::TargetId::Kind)>;

    /// Both must outlive the saver.
    CompiledNetworkSaver(CompiledNetwork& network, MemoryManagerLookup memoryManagers)
        : mNetwork(network), mMemoryManagers(std::move(memoryManagers)) {}

    /// Appends the container. A result that holds no static data is saved with the whole
    /// content of each of its Static and Code buffers as device memory holds it now; the result
    /// itself is left as it was. False, with an ERROR, when a result's buffers cannot be read or
    /// the stream did not take every byte; what was written is then of no use.
    bool ToBinFormat(std::ostream& out);

    /// There is no source-code form of the container: writes nothing and answers false.
    bool ToCCodeFormat(std::ostream& out);

private:
    CompiledNetwork& mNetwork;
    MemoryManagerLookup mMemoryManagers;
};

/// Reads containers. A loaded network's static data points into the bytes it was read from: the
/// caller's for FromMemory, the loader's own for FromFile, which a later FromFile replaces. Those
/// bytes must live as long as the static data is used. Used by one thread at a time.
///
/// Every value read is checked before the network is handed out, but the code in it runs as it
/// stands: load only containers from a trusted source.
class CompiledNetworkLoader {
public:
    /// Null, with ERROR records, when the bytes hold no container of this version or a damaged
    /// or inconsistent one, or a network without graphs.
    std::unique_ptr<CompiledNetwork> FromMemory(const void* data, uint64_t size);
    /// Null, with an ERROR, also when the path is empty or names no readable regular file.
    std::unique_ptr<CompiledNetwork> FromFile(const std::string& path);

    /// The read behind FromMemory, from a stream over the bytes that begin at `base`, after the
    /// header has been checked.
    std::unique_ptr<CompiledNetwork> LoadImpl(std::istream& in, const void* base);

private:
    std::vector<char> mBuffer;
};

}  // namespace qavren::dla
