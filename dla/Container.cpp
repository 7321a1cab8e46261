#include "qavren/dla/Container.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <optional>
#include <ostream>
#include <utility>

#include "qavren/common/Logging.h"
#include "qavren/common/MemoryStreamBuf.h"
#include "qavren/common/Timer.h"
#include "qavren/dla/DeviceMemoryManager.h"
#include "qavren/dla/StoredRecords.h"
#include "qavren/dla/Validate.h"
#include "qavren/freezer/BinFormatter.h"
#include "qavren/freezer/Freezer.h"
#include "qavren/freezer/Heater.h"

namespace qavren::dla {
namespace {

using Header = CompiledNetwork::Header;
using BufferType = MemoryMap::BufferType;

constexpr const char* kDamaged =
    "Reading DLA failed. The DLA file may be damaged or its version mismatches the runtime";

/// The content of the result's Static and Code buffers in device memory; none, with an ERROR,
/// when a buffer is not allocated or not readable from the host.
std::optional<CompiledResult::StaticData> ReadStaticData(const CompiledResult& result,
                                                         const DeviceMemoryManager& memoryManager) {
    const MemoryMap& map = result.GetMemoryMap();
    for (const MemoryObject& object : map.GetObjects()) {
        const MemoryMap::BufferInfo& buffer = map.GetBuffers()[object.bufferIdx];
        const bool stored =
            buffer.bufferType == BufferType::Static || buffer.bufferType == BufferType::Code;
        if (stored && (!buffer.allocated || memoryManager.GetHostPtr(buffer.handle) == nullptr)) {
            QAVREN_LOG(ERROR) << "The buffer of object " << object.objId
                              << " is not in host memory; the network cannot be saved";
            return std::nullopt;
        }
    }
    return result.BuildStaticDataFromDMM(memoryManager);
}

/// Gives results static data for one write and takes it back afterwards, so that no result
/// keeps views of device memory that preparation would then copy onto itself.
class StaticDataScope {
public:
    StaticDataScope() = default;
    StaticDataScope(const StaticDataScope&) = delete;
    StaticDataScope& operator=(const StaticDataScope&) = delete;

    ~StaticDataScope() {
        for (CompiledResult* result : mResults) {
            result->SetStaticData({});
        }
    }

    void Lend(CompiledResult& result, CompiledResult::StaticData staticData) {
        result.SetStaticData(std::move(staticData));
        mResults.push_back(&result);
    }

private:
    std::vector<CompiledResult*> mResults;
};

/// Ends the header read once the header is complete.
std::pair<bool, bool> StopAfterHeader(const char* name, const void*) {
    return {true, std::strcmp(name, "mHeader") != 0};
}

}  // namespace

bool CompiledNetworkSaver::ToBinFormat(std::ostream& out) {
    StaticDataScope scope;
    for (const std::unique_ptr<CompiledGraph>& graph : mNetwork.GetGraphs()) {
        for (const std::unique_ptr<CompiledResult>& result : graph->GetCompiledResults()) {
            if (!result->GetStaticData().empty()) {
                continue;
            }
            const DeviceMemoryManager* memoryManager = mMemoryManagers(result->GetTargetKind());
            if (memoryManager == nullptr) {
                QAVREN_LOG(ERROR) << "There is no memory manager for "
                                  << compiler::TargetId(result->GetTargetKind())
                                  << "; the network cannot be saved";
                return false;
            }
            std::optional<CompiledResult::StaticData> staticData =
                ReadStaticData(*result, *memoryManager);
            if (!staticData) {
                return false;
            }
            scope.Lend(*result, std::move(*staticData));
        }
    }

    freezer::Freezer<freezer::formatter::BinFormatter> writer(out);
    const bool written = writer.Freeze(&mNetwork);
    out.flush();
    if (!written || !out) {
        QAVREN_LOG(ERROR) << "Writing DLA failed";
        return false;
    }
    return true;
}

bool CompiledNetworkSaver::ToCCodeFormat(std::ostream&) {
    return false;
}

std::unique_ptr<CompiledNetwork> CompiledNetworkLoader::FromMemory(const void* data,
                                                                   uint64_t size) {
    if (data == nullptr) {
        QAVREN_LOG(ERROR) << "The buffer of loaded network is a nullptr";
        return nullptr;
    }

    util::MemoryStreamBuf headerBuffer(data, size);
    std::istream headerStream(&headerBuffer);
    freezer::Heater<freezer::formatter::BinFormatter, true> headerReader(headerStream);
    headerReader.RegisterChecker(StopAfterHeader);
    CompiledNetwork headerOnly;
    if (!headerReader.Heat(&headerOnly) || headerOnly.GetHeader().GetMagic() != Header::kMagic) {
        QAVREN_LOG(ERROR) << "Not a DLA file";
        QAVREN_LOG(ERROR) << "The header of DLA is invalid.";
        return nullptr;
    }
    if (headerOnly.GetHeader().GetVersion() != Header::kVersion) {
        QAVREN_LOG(ERROR) << "The DLA file is V" << headerOnly.GetHeader().GetVersion()
                          << ", mismatching runtime V" << Header::kVersion;
        QAVREN_LOG(ERROR) << "The header of DLA is invalid.";
        return nullptr;
    }

    util::MemoryStreamBuf buffer(data, size);
    std::istream in(&buffer);
    return LoadImpl(in, data);
}

std::unique_ptr<CompiledNetwork> CompiledNetworkLoader::LoadImpl(std::istream& in,
                                                                 const void* base) {
    const NamedScopeTimer timer({.name = "CompiledNetworkLoader::Heater",
                                 .text = "Extract Compiled Network",
                                 .category = "env",
                                 .group = "Runtime Status (LEVEL 1)"});
    auto network = std::make_unique<CompiledNetwork>();
    freezer::Heater<freezer::formatter::BinFormatter> reader(in, base);
    if (!reader.Heat(network.get())) {
        QAVREN_LOG(ERROR) << kDamaged;
        return nullptr;
    }
    if (network->GetGraphs().empty()) {
        QAVREN_LOG(ERROR) << "Successfully load the netowrk but it is empty.";
        return nullptr;
    }
    if (!Validate(*network)) {
        QAVREN_LOG(ERROR) << kDamaged;
        return nullptr;
    }
    return network;
}

std::unique_ptr<CompiledNetwork> CompiledNetworkLoader::FromFile(const std::string& path) {
    if (path.empty()) {
        QAVREN_LOG(ERROR) << "File path is empty";
        return nullptr;
    }
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) {
        QAVREN_LOG(ERROR) << "Cannot open the file: " << path;
        return nullptr;
    }

    {
        const NamedScopeTimer timer({.name = "CompiledNetworkLoader::ReadFile",
                                     .text = "Read Compiled Network",
                                     .category = "env",
                                     .group = "Runtime Status (LEVEL 1)"});
        // A directory opens too, and tells an end position that is no size.
        std::error_code error;
        const std::streamoff size = file.tellg();
        bool read = std::filesystem::is_regular_file(path, error) && size >= 0;
        if (read) {
            mBuffer.resize(static_cast<size_t>(size));
            read = static_cast<bool>(file.seekg(0).read(mBuffer.data(), size));
        }
        if (!read) {
            mBuffer.clear();
            QAVREN_LOG(ERROR) << "Successfully open the file but cannot read data from " << path;
            return nullptr;
        }
    }
    // An empty file is no container, not a missing buffer.
    static constexpr char kNoBytes = 0;
    return FromMemory(mBuffer.empty() ? &kNoBytes : mBuffer.data(), mBuffer.size());
}

}  // namespace qavren::dla
