#pragma once

// A recorded program tree as it is saved and loaded: the networks its work runs and, for each
// program under the root, its attachments and its commands.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/gpu/Network.h"

namespace host::xelq {

/// The one image version this library writes and runs.
constexpr uint32_t kImageVersion = 1;

struct Command {
    enum class Kind : uint32_t { kLoad = 0, kRun = 1, kUnload = 2 };
    Kind kind = Kind::kLoad;
    uint32_t network = 0;
    /// For a run: the attachment that each network input (output) reads (writes), by binding
    /// position.
    std::vector<uint32_t> inputs;
    std::vector<uint32_t> outputs;
};

struct ProgramImage {
    uint32_t type = 0;
    std::vector<uint64_t> inputBytes;  ///< Size of each input attachment.
    std::vector<uint64_t> outputBytes;
    std::vector<Command> commands;
};

struct TreeImage {
    uint32_t version = kImageVersion;
    std::vector<std::shared_ptr<const gpu::Network>> networks;
    std::vector<ProgramImage> programs;  ///< The root's children, in attachment order.
};

/// The tree in byte form; null when it cannot be written.
gpu::ByteImage WriteTree(const TreeImage& tree);
/// Null when the bytes are not a sound tree of this version: every index, size and network is
/// checked.
std::optional<TreeImage> ReadTree(const uint8_t* data, uint64_t size);

/// Writes the tree as JSON; false when the file cannot be written.
bool DumpJson(const TreeImage& tree, const std::string& path);

}  // namespace host::xelq
