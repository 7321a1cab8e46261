// Recording: program nodes, the program stack, streams, and the work that the adapter submits.

#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "host/gpu/Submit.h"
#include "host/xelq/Engine.h"
#include "host/xelq/Failures.h"
#include "host/xelq/Guard.h"
#include "host/xelq/Image.h"

struct VQProgram_s {
    struct Attachment {
        void* pointer = nullptr;
        uint64_t bytes = 0;
        bool attached = false;
    };

    /// A command as recorded; its network becomes an index when the tree is saved.
    struct Recorded {
        host::xelq::Command::Kind kind;
        std::shared_ptr<const host::gpu::Network> network;
        std::vector<uint32_t> inputs;
        std::vector<uint32_t> outputs;
    };

    uint32_t type = 0;
    std::vector<std::shared_ptr<VQProgram_s>> children;
    std::vector<Attachment> inputs;
    std::vector<Attachment> outputs;
    std::vector<Recorded> commands;
};

struct VQStream_s {
    std::shared_ptr<VQProgram_s> root;
};

namespace host::xelq {
namespace {

using Program = std::shared_ptr<VQProgram_s>;

/// A network that the adapter has loaded, and, once it runs outside recording, its prepared
/// form.
struct Submission {
    std::shared_ptr<const gpu::Network> network;
    std::unique_ptr<PreparedNetwork> prepared;
};

/// Everything recording shares across the process, under one lock. Never destroyed: the
/// library may still call in while the process exits.
struct RecordingState {
    std::mutex mutex;
    bool recording = false;
    std::vector<Program> stack;
    std::map<VQProgram_s*, Program> programs;  ///< The creators' references.
    std::map<VQStream_s*, std::unique_ptr<VQStream_s>> streams;
    std::map<uint64_t, Submission> submissions;
    uint64_t nextKey = 1;

    static RecordingState& Get() {
        static auto* state = new RecordingState;
        return *state;
    }

    Program Find(VQProgram_s* program) {
        const auto found = programs.find(program);
        return found != programs.end() ? found->second : nullptr;
    }

    /// The program that work is recorded into now, or null when work runs at once.
    VQProgram_s* Target() { return recording && !stack.empty() ? stack.back().get() : nullptr; }
};

XELQ_Result_e Attach(VQProgram_s* program, bool input, uint32_t index, void* pointer,
                     uint64_t bytes) {
    RecordingState& state = RecordingState::Get();
    const std::lock_guard lock(state.mutex);
    const Program found = state.Find(program);
    if (found == nullptr || pointer == nullptr || index >= (1u << 16)) {
        return XELQ_INVALID_ARGUMENT;
    }
    auto& attachments = input ? found->inputs : found->outputs;
    if (attachments.size() <= index) {
        attachments.resize(index + 1);
    }
    if (attachments[index].attached) {
        return XELQ_INVALID_STATE;
    }
    attachments[index] = {pointer, bytes, true};
    return XELQ_SUCCESS;
}

/// The attachment of `program` at `pointer`, which must hold `bytes`.
std::optional<uint32_t> AttachmentAt(const std::vector<VQProgram_s::Attachment>& attachments,
                                     const void* pointer, uint64_t bytes) {
    for (uint32_t index = 0; index < attachments.size(); ++index) {
        if (attachments[index].attached && attachments[index].pointer == pointer) {
            if (attachments[index].bytes != bytes) {
                return std::nullopt;
            }
            return index;
        }
    }
    return std::nullopt;
}

/// The tree under `root` (or `root` alone, when it has no children) in its saved form.
std::optional<TreeImage> ImageOf(const VQProgram_s& root) {
    TreeImage tree;
    std::map<const gpu::Network*, uint32_t> indices;
    std::vector<const VQProgram_s*> programs;
    for (const Program& child : root.children) {
        if (!child->children.empty()) {
            return std::nullopt;
        }
        programs.push_back(child.get());
    }
    if (programs.empty()) {
        programs.push_back(&root);
    } else if (!root.commands.empty()) {
        return std::nullopt;
    }
    for (const VQProgram_s* program : programs) {
        ProgramImage image{.type = program->type};
        for (const auto& attachment : program->inputs) {
            image.inputBytes.push_back(attachment.bytes);
        }
        for (const auto& attachment : program->outputs) {
            image.outputBytes.push_back(attachment.bytes);
        }
        for (const VQProgram_s::Recorded& recorded : program->commands) {
            const auto [found, added] =
                indices.try_emplace(recorded.network.get(), static_cast<uint32_t>(indices.size()));
            if (added) {
                tree.networks.push_back(recorded.network);
            }
            image.commands.push_back(
                {recorded.kind, found->second, recorded.inputs, recorded.outputs});
        }
        tree.programs.push_back(std::move(image));
    }
    return tree;
}

/// The saved bytes of a stream's root; null when it has none or they cannot be written.
host::gpu::ByteImage SaveStream(VQStream_s* stream) {
    RecordingState& state = RecordingState::Get();
    const std::lock_guard lock(state.mutex);
    const auto found = state.streams.find(stream);
    if (found == state.streams.end() || found->second->root == nullptr ||
        found->second->root->type != VQ_PROGRAM_ROOT) {
        return {};
    }
    const std::optional<TreeImage> tree = ImageOf(*found->second->root);
    if (!tree) {
        return {};
    }
    return WriteTree(*tree);
}

}  // namespace
}  // namespace host::xelq

using host::xelq::FailsNow;
using host::xelq::Guarded;
using host::xelq::RecordingState;

VQErrorType VQConfig_EnableRecord(bool on) {
    if (FailsNow(__func__)) {
        return XELQ_OUT_OF_MEMORY;
    }
    RecordingState& state = RecordingState::Get();
    const std::lock_guard lock(state.mutex);
    state.recording = on;
    return XELQ_SUCCESS;
}

VQProgram_s* VQProgram_Create(uint32_t type) {
    if (FailsNow(__func__)) {
        return nullptr;
    }
    if (type != VQ_PROGRAM_ROOT && type != VQ_PROGRAM_INIT && type != VQ_PROGRAM_EXECUTE &&
        type != VQ_PROGRAM_END) {
        return nullptr;
    }
    try {
        auto program = std::make_shared<VQProgram_s>();
        program->type = type;
        RecordingState& state = RecordingState::Get();
        const std::lock_guard lock(state.mutex);
        state.programs.emplace(program.get(), program);
        return program.get();
    } catch (...) {
        return nullptr;
    }
}

VQErrorType VQProgram_AttachProgram(VQProgram_s* root, VQProgram_s* child) {
    if (FailsNow(__func__)) {
        return XELQ_OUT_OF_MEMORY;
    }
    return Guarded([&] {
        RecordingState& state = RecordingState::Get();
        const std::lock_guard lock(state.mutex);
        const auto parent = state.Find(root);
        const auto node = state.Find(child);
        if (parent == nullptr || node == nullptr || parent == node ||
            parent->type != VQ_PROGRAM_ROOT || node->type == VQ_PROGRAM_ROOT) {
            return XELQ_INVALID_ARGUMENT;
        }
        parent->children.push_back(node);
        return XELQ_SUCCESS;
    });
}

VQErrorType VQProgramStack_Push(VQProgram_s* program) {
    if (FailsNow(__func__)) {
        return XELQ_OUT_OF_MEMORY;
    }
    return Guarded([&] {
        RecordingState& state = RecordingState::Get();
        const std::lock_guard lock(state.mutex);
        const auto found = state.Find(program);
        if (found == nullptr) {
            return XELQ_INVALID_ARGUMENT;
        }
        state.stack.push_back(found);
        return XELQ_SUCCESS;
    });
}

VQErrorType VQProgramStack_Pop() {
    if (FailsNow(__func__)) {
        return XELQ_OUT_OF_MEMORY;
    }
    RecordingState& state = RecordingState::Get();
    const std::lock_guard lock(state.mutex);
    if (state.stack.empty()) {
        return XELQ_INVALID_STATE;
    }
    state.stack.pop_back();
    return XELQ_SUCCESS;
}

VQErrorType VQProgram_AttachInputTensor(VQProgram_s* program, uint32_t index, void* pointer,
                                        uint64_t bytes, void*) {
    if (FailsNow(__func__)) {
        return XELQ_OUT_OF_MEMORY;
    }
    return Guarded([&] { return host::xelq::Attach(program, true, index, pointer, bytes); });
}

VQErrorType VQProgram_AttachOutputTensor(VQProgram_s* program, uint32_t index, void* pointer,
                                         uint64_t bytes, void*) {
    if (FailsNow(__func__)) {
        return XELQ_OUT_OF_MEMORY;
    }
    return Guarded([&] { return host::xelq::Attach(program, false, index, pointer, bytes); });
}

VQErrorType VQProgram_DumpJsonFile(VQProgram_s* program, const char* path) {
    if (FailsNow(__func__)) {
        return XELQ_OUT_OF_MEMORY;
    }
    return Guarded([&] {
        if (path == nullptr) {
            return XELQ_INVALID_ARGUMENT;
        }
        std::optional<host::xelq::TreeImage> tree;
        {
            RecordingState& state = RecordingState::Get();
            const std::lock_guard lock(state.mutex);
            const auto found = state.Find(program);
            if (found == nullptr) {
                return XELQ_INVALID_ARGUMENT;
            }
            tree = host::xelq::ImageOf(*found);
        }
        if (!tree) {
            return XELQ_INVALID_STATE;
        }
        return host::xelq::DumpJson(*tree, path) ? XELQ_SUCCESS : XELQ_IO_FAILED;
    });
}

VQErrorType VQProgram_Release(VQProgram_s* program) {
    if (FailsNow(__func__)) {
        return XELQ_OUT_OF_MEMORY;
    }
    return Guarded([&] {
        RecordingState& state = RecordingState::Get();
        const std::lock_guard lock(state.mutex);
        return state.programs.erase(program) == 1 ? XELQ_SUCCESS : XELQ_INVALID_ARGUMENT;
    });
}

VQStream_s* VQStream_Create() {
    if (FailsNow(__func__)) {
        return nullptr;
    }
    try {
        auto stream = std::make_unique<VQStream_s>();
        VQStream_s* handle = stream.get();
        RecordingState& state = RecordingState::Get();
        const std::lock_guard lock(state.mutex);
        state.streams.emplace(handle, std::move(stream));
        return handle;
    } catch (...) {
        return nullptr;
    }
}

VQErrorType VQStream_Insert(VQStream_s* stream, VQProgram_s* root) {
    if (FailsNow(__func__)) {
        return XELQ_OUT_OF_MEMORY;
    }
    return Guarded([&] {
        RecordingState& state = RecordingState::Get();
        const std::lock_guard lock(state.mutex);
        const auto found = state.streams.find(stream);
        const auto program = state.Find(root);
        if (found == state.streams.end() || program == nullptr ||
            program->type != VQ_PROGRAM_ROOT) {
            return XELQ_INVALID_ARGUMENT;
        }
        if (found->second->root != nullptr) {
            return XELQ_INVALID_STATE;
        }
        found->second->root = program;
        return XELQ_SUCCESS;
    });
}

VQErrorType VQStream_SaveToBuffer(VQStream_s* stream, uint8_t** data, int32_t* size) {
    if (FailsNow(__func__)) {
        return XELQ_OUT_OF_MEMORY;
    }
    return Guarded([&] {
        if (data == nullptr || size == nullptr) {
            return XELQ_INVALID_ARGUMENT;
        }
        host::gpu::ByteImage image = host::xelq::SaveStream(stream);
        if (image.data == nullptr) {
            return XELQ_INVALID_STATE;
        }
        if (image.size > static_cast<size_t>(INT_MAX)) {
            return XELQ_INVALID_IMAGE;
        }
        *size = static_cast<int32_t>(image.size);
        *data = image.data.release();
        return XELQ_SUCCESS;
    });
}

VQErrorType VQStream_SaveToFile(VQStream_s* stream, const char* path) {
    if (FailsNow(__func__)) {
        return XELQ_OUT_OF_MEMORY;
    }
    return Guarded([&] {
        if (path == nullptr) {
            return XELQ_INVALID_ARGUMENT;
        }
        const host::gpu::ByteImage image = host::xelq::SaveStream(stream);
        if (image.data == nullptr) {
            return XELQ_INVALID_STATE;
        }
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char*>(image.data.get()),
                   static_cast<std::streamsize>(image.size));
        file.close();
        return file.fail() ? XELQ_IO_FAILED : XELQ_SUCCESS;
    });
}

VQErrorType VQStream_Release(VQStream_s* stream) {
    if (FailsNow(__func__)) {
        return XELQ_OUT_OF_MEMORY;
    }
    return Guarded([&] {
        RecordingState& state = RecordingState::Get();
        const std::lock_guard lock(state.mutex);
        return state.streams.erase(stream) == 1 ? XELQ_SUCCESS : XELQ_INVALID_ARGUMENT;
    });
}

XELQ_Result_e XelQHost_LoadNetwork(const std::shared_ptr<const host::gpu::Network>* network,
                                   uint64_t* key) {
    if (FailsNow(__func__)) {
        return XELQ_OUT_OF_MEMORY;
    }
    return Guarded([&] {
        if (network == nullptr || *network == nullptr || key == nullptr) {
            return XELQ_INVALID_ARGUMENT;
        }
        const std::shared_ptr<const host::gpu::Network>& shared = *network;

        RecordingState& state = RecordingState::Get();
        const std::lock_guard lock(state.mutex);
        host::xelq::Submission submission{.network = shared};
        if (VQProgram_s* target = state.Target()) {
            target->commands.push_back({host::xelq::Command::Kind::kLoad, shared, {}, {}});
        } else {
            submission.prepared = std::make_unique<host::xelq::PreparedNetwork>(shared);
        }
        *key = state.nextKey++;
        state.submissions.emplace(*key, std::move(submission));
        return XELQ_SUCCESS;
    });
}

XELQ_Result_e XelQHost_RunNetwork(uint64_t key, void* const* inputs, uint32_t inputCount,
                                  void* const* outputs, uint32_t outputCount) {
    if (FailsNow(__func__)) {
        return XELQ_OUT_OF_MEMORY;
    }
    return Guarded([&] {
        RecordingState& state = RecordingState::Get();
        const std::lock_guard lock(state.mutex);
        const auto found = state.submissions.find(key);
        if (found == state.submissions.end()) {
            return XELQ_INVALID_ARGUMENT;
        }
        host::xelq::Submission& submission = found->second;
        const host::gpu::Network& network = *submission.network;
        if (inputCount != network.inputs.size() || outputCount != network.outputs.size()) {
            return XELQ_INVALID_ARGUMENT;
        }
        VQProgram_s* target = state.Target();
        if (target == nullptr) {
            if (submission.prepared == nullptr) {
                submission.prepared =
                    std::make_unique<host::xelq::PreparedNetwork>(submission.network);
            }
            submission.prepared->Run({const_cast<const void* const*>(inputs), inputCount},
                                     {outputs, outputCount}, nullptr);
            return XELQ_SUCCESS;
        }
        // Host buffers are recorded as the attachments at their addresses.
        VQProgram_s::Recorded command{host::xelq::Command::Kind::kRun, submission.network, {}, {}};
        for (uint32_t position = 0; position < inputCount; ++position) {
            const auto index = host::xelq::AttachmentAt(
                target->inputs, inputs[position], network.tensors[network.inputs[position]].bytes);
            if (!index) {
                return XELQ_INVALID_ARGUMENT;
            }
            command.inputs.push_back(*index);
        }
        for (uint32_t position = 0; position < outputCount; ++position) {
            const auto index =
                host::xelq::AttachmentAt(target->outputs, outputs[position],
                                         network.tensors[network.outputs[position]].bytes);
            if (!index) {
                return XELQ_INVALID_ARGUMENT;
            }
            command.outputs.push_back(*index);
        }
        target->commands.push_back(std::move(command));
        return XELQ_SUCCESS;
    });
}

XELQ_Result_e XelQHost_UnloadNetwork(uint64_t key) {
    if (FailsNow(__func__)) {
        return XELQ_OUT_OF_MEMORY;
    }
    return Guarded([&] {
        RecordingState& state = RecordingState::Get();
        const std::lock_guard lock(state.mutex);
        const auto found = state.submissions.find(key);
        if (found == state.submissions.end()) {
            return XELQ_INVALID_ARGUMENT;
        }
        if (VQProgram_s* target = state.Target()) {
            target->commands.push_back(
                {host::xelq::Command::Kind::kUnload, found->second.network, {}, {}});
        }
        state.submissions.erase(found);
        return XELQ_SUCCESS;
    });
}
