// Replay: handles, loaded trees and their runs.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "host/xelq/Engine.h"
#include "host/xelq/Guard.h"
#include "host/xelq/Image.h"

/// A loaded tree: its image, the host buffers set for its attachments and, between INIT and
/// END, its prepared networks.
struct XelQ_TreeNode_s {
    // The pointer tables are shared by the tree's programs and sized for the widest: programs with
    // 2 and 3 inputs give a table of 3. Entries start null, which RunCommand takes as not set, and
    // each network gets an empty slot in `prepared`.
    explicit XelQ_TreeNode_s(host::xelq::TreeImage loaded) : image(std::move(loaded)) {
        size_t inputs = 0;
        size_t outputs = 0;
        for (const auto& program : image.programs) {
            inputs = std::max(inputs, program.inputBytes.size());
            outputs = std::max(outputs, program.outputBytes.size());
        }
        inputPointers.assign(inputs, nullptr);
        outputPointers.assign(outputs, nullptr);
        prepared.resize(image.networks.size());
    }

    // Being const, the image can be read without a lock, which the version check, the program
    // lookup and the JSON dump do.
    const host::xelq::TreeImage image;

    std::mutex runMutex;  ///< Guards what follows: one run of a tree at a time.
    std::vector<const void*> inputPointers;
    std::vector<void*> outputPointers;
    std::vector<std::unique_ptr<host::xelq::PreparedNetwork>> prepared;

    // A lock of its own, so that reading the times of the last run doesn't wait for a run in
    // progress.
    std::mutex profileMutex;
    std::vector<host::xelq::OpTime> profile;  ///< Of the last profiled EXECUTE.
};

// `mutex` guards only `nodes`. The flags are atomic because XelQ_SetControl and XelQ_Run touch
// them without it.
struct XelQ_Handle_s {
    std::mutex mutex;
    std::vector<std::shared_ptr<XelQ_TreeNode_s>> nodes;
    std::atomic<bool> perOpProfile = false;
    std::atomic<bool> finish = false;
    std::atomic<bool> profile = false;
};

namespace host::xelq {
namespace {

using Node = std::shared_ptr<XelQ_TreeNode_s>;

/// Every handle and every tree node not yet released, so that a stale pointer is refused
/// rather than followed. Never destroyed.
struct Registry {
    // Guards both containers. Where a handle's mutex is needed at the same time, this one is taken
    // first; the reverse order could deadlock.
    std::mutex mutex;
    std::set<XelQ_Handle_s*> handles;
    std::map<XelQ_TreeNode_s*, Node> nodes;

    static Registry& Get() {
        static auto* registry = new Registry;
        return *registry;
    }

    // Compares addresses only, so a pointer to a handle already released can be tested without
    // being dereferenced.
    bool HasHandle(XelQ_Handle_s* handle) {
        const std::lock_guard lock(mutex);
        return handles.count(handle) == 1;
    }

    // Returns a share of the node, which keeps it alive after the lock is dropped, even if the
    // node is released meanwhile.
    Node FindNode(XelQ_TreeNode_s* root) {
        const std::lock_guard lock(mutex);
        const auto found = nodes.find(root);
        return found != nodes.end() ? found->second : nullptr;
    }
};

/// The node of `handle` at `root`, or null.
Node NodeOf(XelQ_Handle_s* handle, XelQ_TreeNode_s* root) {
    // The handle must be found in the registry before its mutex is touched. The node comes back as
    // a shared pointer, so callers can go on using it while another thread removes it from the
    // handle.
    if (!Registry::Get().HasHandle(handle)) {
        return nullptr;
    }
    const std::lock_guard lock(handle->mutex);
    for (const Node& node : handle->nodes) {
        if (node.get() == root) {
            return node;
        }
    }
    return nullptr;
}

// Carries out one step of a program; the caller must hold the node's `runMutex`. Network and
// attachment numbers index the node's tables directly and so must be in range. `times` is null
// when no profile is wanted.
XELQ_Result_e RunCommand(XelQ_TreeNode_s& node, const Command& command,
                         std::vector<OpTime>* times) {
    std::unique_ptr<PreparedNetwork>& prepared = node.prepared[command.network];
    switch (command.kind) {
        case Command::Kind::kLoad:
            // Loading a network that is already prepared keeps the existing one, so a repeated
            // INIT doesn't build it again. Unloading an empty slot is likewise harmless.
            if (prepared == nullptr) {
                prepared = std::make_unique<PreparedNetwork>(node.image.networks[command.network]);
            }
            return XELQ_SUCCESS;
        case Command::Kind::kUnload:
            prepared.reset();
            return XELQ_SUCCESS;
        case Command::Kind::kRun:
            break;
    }
    // A run needs an earlier load of the same network, and no unload since.
    if (prepared == nullptr) {
        return XELQ_INVALID_STATE;
    }
    // Attachment numbers are turned into host pointers at each run, so a pointer changed by
    // XelQ_SetHostPtr takes effect from the next run on.
    std::vector<const void*> inputs;
    for (const uint32_t attachment : command.inputs) {
        inputs.push_back(node.inputPointers[attachment]);
    }
    std::vector<void*> outputs;
    for (const uint32_t attachment : command.outputs) {
        outputs.push_back(node.outputPointers[attachment]);
    }
    // One attachment without a host buffer fails the command before the network starts, so no
    // output is partly written by it.
    const bool unset = std::find(inputs.begin(), inputs.end(), nullptr) != inputs.end() ||
                       std::find(outputs.begin(), outputs.end(), nullptr) != outputs.end();
    if (unset) {
        return XELQ_RUN_FAILED;
    }
    prepared->Run(inputs, outputs, times);
    return XELQ_SUCCESS;
}

}  // namespace
}  // namespace host::xelq

using host::xelq::Guarded;
using host::xelq::Registry;

XELQ_Result_e XelQ_CreateHandle(XelQ_Handle_s** handle) {
    return Guarded([&] {
        if (handle == nullptr) {
            return XELQ_INVALID_ARGUMENT;
        }
        auto created = std::make_unique<XelQ_Handle_s>();
        Registry& registry = Registry::Get();
        const std::lock_guard lock(registry.mutex);
        // Registration comes before ownership is given up: if the insertion throws, the unique
        // pointer still frees the handle and the caller's variable is untouched.
        registry.handles.insert(created.get());
        *handle = created.release();
        return XELQ_SUCCESS;
    });
}

XELQ_Result_e XelQ_ReleaseHandle(XelQ_Handle_s* handle) {
    return Guarded([&] {
        Registry& registry = Registry::Get();
        {
            const std::lock_guard lock(registry.mutex);
            // Erasing by address doubles as the validity check, so a second release of the same
            // handle finds nothing and is refused.
            if (registry.handles.erase(handle) == 0) {
                return XELQ_INVALID_ARGUMENT;
            }
            // Nodes still in the handle leave the registry with it. Those taken out earlier by
            // XelQ_RemoveTreeNode are not in this list and stay registered until
            // XelQ_TreeNodeRelease.
            for (const auto& node : handle->nodes) {
                registry.nodes.erase(node.get());
            }
        }
        // Runs after the registry lock is dropped, so tearing down images and prepared networks
        // doesn't hold up other calls.
        delete handle;
        return XELQ_SUCCESS;
    });
}

XELQ_Result_e XelQ_LoadByBuffer(XelQ_Handle_s* handle, const void* data, uint64_t size) {
    return Guarded([&] {
        if (data == nullptr || !Registry::Get().HasHandle(handle)) {
            return XELQ_INVALID_ARGUMENT;
        }
        // The image is parsed before any lock is taken, so a large one doesn't block other
        // threads, and a malformed one leaves the handle as it was.
        std::optional<host::xelq::TreeImage> image =
            host::xelq::ReadTree(static_cast<const uint8_t*>(data), size);
        if (!image) {
            return XELQ_INVALID_IMAGE;
        }
        auto node = std::make_shared<XelQ_TreeNode_s>(std::move(*image));
        Registry& registry = Registry::Get();
        // Registry first, then handle, the same order as in XelQ_TreeNodeRelease. The node ends up
        // with two owners: the handle, and the registry, which keeps it alive after the handle
        // gives it up.
        const std::lock_guard lock(registry.mutex);
        const std::lock_guard handleLock(handle->mutex);
        handle->nodes.push_back(node);
        registry.nodes.emplace(node.get(), node);
        return XELQ_SUCCESS;
    });
}

XELQ_Result_e XelQ_GetTreeNodeCount(XelQ_Handle_s* handle, uint32_t* count) {
    if (count == nullptr || !Registry::Get().HasHandle(handle)) {
        return XELQ_INVALID_ARGUMENT;
    }
    const std::lock_guard lock(handle->mutex);
    *count = static_cast<uint32_t>(handle->nodes.size());
    return XELQ_SUCCESS;
}

// The pointer handed out is borrowed and adds no owner. Indices follow load order and shift on
// removal: once node 0 of three is removed, the former node 1 is found at 0.
XELQ_Result_e XelQ_GetTreeNode(XelQ_Handle_s* handle, uint32_t index, XelQ_TreeNode_s** root) {
    if (root == nullptr || !Registry::Get().HasHandle(handle)) {
        return XELQ_INVALID_ARGUMENT;
    }
    const std::lock_guard lock(handle->mutex);
    if (index >= handle->nodes.size()) {
        return XELQ_INVALID_ARGUMENT;
    }
    *root = handle->nodes[index].get();
    return XELQ_SUCCESS;
}

// Tells two failures apart: a node that isn't in this handle is an invalid argument, a node whose
// image has another version is an invalid image.
XELQ_Result_e XelQ_CheckDriverCompatibility(XelQ_Handle_s* handle, XelQ_TreeNode_s* root) {
    const auto node = host::xelq::NodeOf(handle, root);
    if (node == nullptr) {
        return XELQ_INVALID_ARGUMENT;
    }
    return node->image.version == host::xelq::kImageVersion ? XELQ_SUCCESS : XELQ_INVALID_IMAGE;
}

// First half of disposing of a node: it drops the handle's share only. From then on calls that
// take handle and node refuse it, while the registry keeps the pointer valid for
// XelQ_TreeNodeRelease and the JSON dump.
XELQ_Result_e XelQ_RemoveTreeNode(XelQ_Handle_s* handle, XelQ_TreeNode_s* root) {
    return Guarded([&] {
        if (!Registry::Get().HasHandle(handle)) {
            return XELQ_INVALID_ARGUMENT;
        }
        const std::lock_guard lock(handle->mutex);
        const auto found = std::find_if(handle->nodes.begin(), handle->nodes.end(),
                                        [&](const auto& node) { return node.get() == root; });
        if (found == handle->nodes.end()) {
            return XELQ_INVALID_ARGUMENT;
        }
        handle->nodes.erase(found);
        return XELQ_SUCCESS;
    });
}

// Second half of disposing of a node, after XelQ_RemoveTreeNode. The registry lock is held
// throughout, so no handle can come or go and no load can add a node during the search, and
// `found` stays valid.
XELQ_Result_e XelQ_TreeNodeRelease(XelQ_TreeNode_s* root) {
    return Guarded([&] {
        Registry& registry = Registry::Get();
        const std::lock_guard lock(registry.mutex);
        const auto found = registry.nodes.find(root);
        if (found == registry.nodes.end()) {
            return XELQ_INVALID_ARGUMENT;
        }
        // A node still in a handle is held by it as well: only one it has given up may go.
        for (XelQ_Handle_s* handle : registry.handles) {
            const std::lock_guard handleLock(handle->mutex);
            for (const auto& node : handle->nodes) {
                if (node.get() == root) {
                    return XELQ_INVALID_STATE;
                }
            }
        }
        // Drops the registry's share. A call still working on the node holds another, so the node
        // is destroyed only when that call ends.
        registry.nodes.erase(found);
        return XELQ_SUCCESS;
    });
}

XELQ_Result_e XelQ_SetControl(XelQ_Handle_s* handle, XELQ_Control_e flag, void* value) {
    if (!Registry::Get().HasHandle(handle)) {
        return XELQ_INVALID_ARGUMENT;
    }
    // The number travels in the pointer itself, which is never dereferenced: null means off and
    // the address 1 means on. Other values are refused before the flag is looked at.
    const auto number = reinterpret_cast<uintptr_t>(value);
    if (number > 1) {
        return XELQ_INVALID_ARGUMENT;
    }
    switch (flag) {
        case XELQ_CONTROL_PER_OP_PROFILE:
            handle->perOpProfile = number == 1;
            return XELQ_SUCCESS;
        case XELQ_CONTROL_FINISH:
            handle->finish = number == 1;
            return XELQ_SUCCESS;
        case XELQ_CONTROL_PROFILE:
            handle->profile = number == 1;
            return XELQ_SUCCESS;
    }
    // Reached only by a flag outside the cases above.
    return XELQ_INVALID_ARGUMENT;
}

XELQ_Result_e XelQ_SetHostPtr(XelQ_Handle_s* handle, XelQ_TreeNode_s* root,
                              XELQ_HostSource_e source, uint32_t index, void* pointer) {
    return Guarded([&] {
        const auto node = host::xelq::NodeOf(handle, root);
        if (node == nullptr || pointer == nullptr) {
            return XELQ_INVALID_ARGUMENT;
        }
        // Waits for a run in progress, so pointers don't change between the commands of one
        // program. Only the address is stored: the buffer must stay valid for the runs that use
        // it. As null is refused above, an entry once set can be replaced but not cleared.
        const std::lock_guard lock(node->runMutex);
        // The index is checked against the widest program, not a particular one. An index too
        // large for its table fails both tests and ends as an invalid argument.
        if (source == XELQ_HOST_SOURCE_INPUT && index < node->inputPointers.size()) {
            node->inputPointers[index] = pointer;
            return XELQ_SUCCESS;
        }
        if (source == XELQ_HOST_SOURCE_OUTPUT && index < node->outputPointers.size()) {
            node->outputPointers[index] = pointer;
            return XELQ_SUCCESS;
        }
        return XELQ_INVALID_ARGUMENT;
    });
}

// Runs the commands of the first program of the requested type, in order. The shared pointer from
// NodeOf keeps the node alive until the call returns.
XELQ_Result_e XelQ_Run(XelQ_Handle_s* handle, XELQ_RunType_e type, XelQ_TreeNode_s* root) {
    return Guarded([&] {
        const auto node = host::xelq::NodeOf(handle, root);
        if (node == nullptr) {
            return XELQ_INVALID_ARGUMENT;
        }
        const auto& programs = node->image.programs;
        const auto program = std::find_if(programs.begin(), programs.end(),
                                          [&](const auto& found) { return found.type == type; });
        if (program == programs.end()) {
            return XELQ_INVALID_ARGUMENT;
        }
        // Read once, so switching the control during a run doesn't leave a profile covering only
        // some of the commands.
        const bool profiled = type == XELQ_RUN_EXECUTE && handle->perOpProfile;
        std::vector<host::xelq::OpTime> times;
        {
            // Held for the whole program, so commands of two runs on the same tree don't
            // interleave.
            const std::lock_guard lock(node->runMutex);
            for (const host::xelq::Command& command : program->commands) {
                const XELQ_Result_e result =
                    host::xelq::RunCommand(*node, command, profiled ? &times : nullptr);
                // Stops at the first failure without undoing earlier commands: networks loaded so
                // far stay prepared, and the previous profile is kept.
                if (result != XELQ_SUCCESS) {
                    return result;
                }
            }
        }
        // The times are collected locally and swapped in only once the run has succeeded, so
        // readers see a complete profile. An EXECUTE without profiling leaves the last one in
        // place.
        if (profiled) {
            const std::lock_guard lock(node->profileMutex);
            node->profile = std::move(times);
        }
        return XELQ_SUCCESS;
    });
}

// First of three calls that read a profile: the count sizes the arrays for the name lengths, and
// the lengths size the buffers for the names. Each call locks separately, so no profiled EXECUTE
// should come in between.
XELQ_Result_e XelQ_GetProfiledOpSize(XelQ_Handle_s* handle, XelQ_TreeNode_s* root,
                                     uint32_t* count) {
    const auto node = host::xelq::NodeOf(handle, root);
    if (node == nullptr || count == nullptr) {
        return XELQ_INVALID_ARGUMENT;
    }
    const std::lock_guard lock(node->profileMutex);
    *count = static_cast<uint32_t>(node->profile.size());
    return XELQ_SUCCESS;
}

// `lengths` needs one entry per profiled operation. Lengths leave out the terminator: a name of 4
// characters reports 4 but needs a buffer of 5 bytes.
XELQ_Result_e XelQ_GetProfiledOpNameSize(XelQ_Handle_s* handle, XelQ_TreeNode_s* root,
                                         uint32_t* lengths) {
    const auto node = host::xelq::NodeOf(handle, root);
    if (node == nullptr || lengths == nullptr) {
        return XELQ_INVALID_ARGUMENT;
    }
    const std::lock_guard lock(node->profileMutex);
    for (size_t index = 0; index < node->profile.size(); ++index) {
        lengths[index] = static_cast<uint32_t>(node->profile[index].name.size());
    }
    return XELQ_SUCCESS;
}

XELQ_Result_e XelQ_GetProfiledOpResult(XelQ_Handle_s* handle, XelQ_TreeNode_s* root, char** names,
                                       double* times) {
    const auto node = host::xelq::NodeOf(handle, root);
    if (node == nullptr || names == nullptr || times == nullptr) {
        return XELQ_INVALID_ARGUMENT;
    }
    const std::lock_guard lock(node->profileMutex);
    for (size_t index = 0; index < node->profile.size(); ++index) {
        const std::string& name = node->profile[index].name;
        // Copies the terminator too, hence one byte more than the length reported by
        // XelQ_GetProfiledOpNameSize. The caller provides each buffer in `names`.
        std::memcpy(names[index], name.c_str(), name.size() + 1);
        times[index] = node->profile[index].milliseconds;
    }
    return XELQ_SUCCESS;
}

XELQ_Result_e XelQ_TreeNodeDumpJsonFile(XelQ_TreeNode_s* root, const char* path) {
    return Guarded([&] {
        // Looks the node up in the registry rather than in a handle, so a node already removed
        // from its handle can still be dumped until it is released.
        const auto node = Registry::Get().FindNode(root);
        if (node == nullptr || path == nullptr) {
            return XELQ_INVALID_ARGUMENT;
        }
        return host::xelq::DumpJson(node->image, path) ? XELQ_SUCCESS : XELQ_IO_FAILED;
    });
}
