// The adapter's networks: building, checking, and handing the work to the GPU library.

#include <climits>
#include <map>
#include <memory>
#include <new>

#include "host/armnn/Requests.h"
#include "host/gpu/Submit.h"
#include "qavren/platform/ArmnnAdapter.h"

// The builders fill the network, armnn_optimize freezes it, and after that it can be loaded, run,
// unloaded and loaded again. Each entry tests for the state it needs and refuses the call
// otherwise.
struct armnn_network {
    static constexpr uint32_t kUnset = UINT32_MAX;

    host::gpu::Network network;
    std::map<uint64_t, uint32_t> tensorOf;  ///< The adapter's tensor ids, renumbered.
    std::vector<uint32_t> inputs;           ///< Tensor of each input position; kUnset if none.
    std::vector<uint32_t> outputs;
    std::vector<bool> defined;  ///< Made by an input or an op.
    uint32_t builderCalls = 0;
    // Never cleared once set; armnn_optimize refuses such a network.
    bool failed = false;
    /// The network once optimised, shared with the GPU library and its recordings: `network`
    /// has moved into it, and nothing more can be added.
    std::shared_ptr<const host::gpu::Network> optimized;
    uint64_t key = 0;  ///< Its name in the GPU library, while loaded.
    bool loaded = false;
    // Buffers by position, empty until armnn_optimize sizes them. The pointers are the caller's:
    // nothing here copies or frees what they point to.
    std::vector<void*> inputData;
    std::vector<void*> outputData;
};

namespace host::armnn {
namespace {

/// The index of the record's tensor, adding the tensor (and copying constant data) the first
/// time its id comes. Null when the record is malformed or disagrees with the id's tensor.
std::optional<uint32_t> Wire(armnn_network& net, const tensor_info* record) {
    std::optional<gpu::Tensor> tensor = TensorOf(record);
    if (!tensor) {
        return std::nullopt;
    }
    // The size is read before the push below, so it is the index the new tensor will get. With
    // three tensors held, a new id maps to 3.
    const auto [found, added] =
        net.tensorOf.try_emplace(record->id, static_cast<uint32_t>(net.network.tensors.size()));
    if (!added) {
        const gpu::Tensor& known = net.network.tensors[found->second];
        // A repeated id must describe the same tensor. For a constant, the bytes from the first
        // record stay in use; later data is not compared.
        const bool same = known.type == tensor->type && known.SameShape(*tensor) &&
                          known.scales == tensor->scales && known.zeroPoint == tensor->zeroPoint &&
                          known.IsConstant() == tensor->IsConstant();
        return same ? std::optional(found->second) : std::nullopt;
    }
    if (tensor->IsConstant()) {
        tensor->constant = static_cast<int32_t>(net.network.constants.size());
        const auto* data = static_cast<const uint8_t*>(record->data);
        net.network.constants.emplace_back(data, static_cast<size_t>(record->size));
    }
    net.network.tensors.push_back(std::move(*tensor));
    net.defined.push_back(false);
    return found->second;
}

/// Adds a tensor that the network makes: an input or an op's output, new and no constant.
std::optional<uint32_t> Define(armnn_network& net, const tensor_info* record) {
    // Requiring a new id gives each tensor a single maker. It also stops an op from writing to one
    // of its own inputs, as those are wired first.
    if (record == nullptr || record->data != nullptr || net.tensorOf.count(record->id) != 0) {
        return std::nullopt;
    }
    const std::optional<uint32_t> index = Wire(net, record);
    if (index) {
        net.defined[*index] = true;
    }
    return index;
}

// Verify checks the op by itself; Wire and Define then check it against the tensors already held.
// A refusal part-way leaves the tensors added so far, but the op itself is pushed only at the end.
bool AddOp(armnn_network& net, const Request& request) {
    // Taken before the check, so numbers follow the calls: if the second of three ops is refused,
    // the third still gets 2.
    const uint32_t number = net.builderCalls++;
    if (!Verify(request)) {
        return false;
    }
    gpu::Op op = request.params;
    op.kind = request.kind;
    op.number = number;
    op.inputs.clear();
    op.outputs.clear();
    for (const tensor_info* record : request.inputs) {
        const std::optional<uint32_t> index = Wire(net, record);
        // An input must be constant or already made, which forces ops to be added in an order they
        // can run in.
        if (!index || !(net.defined[*index] || net.network.tensors[*index].IsConstant())) {
            return false;
        }
        op.inputs.push_back(*index);
    }
    for (const tensor_info* record : request.outputs) {
        const std::optional<uint32_t> index = Define(net, record);
        if (!index) {
            return false;
        }
        op.outputs.push_back(*index);
    }
    net.network.ops.push_back(std::move(op));
    return true;
}

// Grows the list to reach the position, filling gaps with kUnset: binding position 2 of an empty
// list gives two gaps and then the tensor. Binding a position twice sets failed. The limit of
// 65536 keeps one large position from forcing a huge resize.
void Bind(std::vector<uint32_t>& positions, uint32_t position, uint32_t tensor, bool& failed) {
    if (position >= (1u << 16)) {
        failed = true;
        return;
    }
    if (positions.size() <= position) {
        positions.resize(position + 1, armnn_network::kUnset);
    }
    failed = failed || positions[position] != armnn_network::kUnset;
    positions[position] = tensor;
}

// Turns an exception, such as a failed allocation, into false, so that none leaves the entry that
// called it.
template <typename Body>
bool Guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return false;
    }
}

}  // namespace

/// The op builders' common path: counts the call, then checks and wires the op.
bool Add(armnn_network* network, const Request& request) {
    if (network == nullptr || network->optimized != nullptr) {
        return false;
    }
    return Guarded([&] {
        const bool added = AddOp(*network, request);
        network->failed = network->failed || !added;
        return added;
    });
}

}  // namespace host::armnn

armnn_network* armnn_create(bool, const char*, int32_t tuning_level, bool) {
    if (tuning_level < 0 || tuning_level > 2) {
        return nullptr;
    }
    return new (std::nothrow) armnn_network;
}

bool armnn_optimize(armnn_network* network, bool) {
    if (network == nullptr || network->failed || network->optimized != nullptr) {
        return false;
    }
    return host::armnn::Guarded([&] {
        for (const auto* positions : {&network->inputs, &network->outputs}) {
            for (const uint32_t tensor : *positions) {
                if (tensor == armnn_network::kUnset) {
                    return false;
                }
            }
        }
        // Copied rather than moved, because the position counts are needed below to size the
        // buffer lists.
        network->network.inputs = network->inputs;
        network->network.outputs = network->outputs;
        if (!host::gpu::CheckNetwork(network->network)) {
            return false;
        }
        // From here `network` is moved from, and the non-null pointer makes the builders and a
        // second optimise refuse.
        network->optimized =
            std::make_shared<const host::gpu::Network>(std::move(network->network));
        network->inputData.assign(network->inputs.size(), nullptr);
        network->outputData.assign(network->outputs.size(), nullptr);
        return true;
    });
}

bool armnn_load_network(armnn_network* network) {
    if (network == nullptr || network->optimized == nullptr || network->loaded) {
        return false;
    }
    network->loaded = XelQHost_LoadNetwork(&network->optimized, &network->key) == XELQ_SUCCESS;
    return network->loaded;
}

bool armnn_enqueue_workload(armnn_network* network) {
    if (network == nullptr || !network->loaded) {
        return false;
    }
    // Each position needs a buffer before a run. Buffers stay set between runs, so only changed
    // ones need setting again.
    for (const auto* buffers : {&network->inputData, &network->outputData}) {
        for (const void* data : *buffers) {
            if (data == nullptr) {
                return false;
            }
        }
    }
    return XelQHost_RunNetwork(network->key, network->inputData.data(),
                               static_cast<uint32_t>(network->inputData.size()),
                               network->outputData.data(),
                               static_cast<uint32_t>(network->outputData.size())) == XELQ_SUCCESS;
}

bool armnn_unload_network(armnn_network* network) {
    if (network == nullptr || !network->loaded) {
        return false;
    }
    // Cleared before the call, so a failed unload is not tried again by armnn_destroy.
    network->loaded = false;
    return XelQHost_UnloadNetwork(network->key) == XELQ_SUCCESS;
}

// Ignored before armnn_optimize, when the list is still empty, and for a position past its end.
void armnn_set_input(armnn_network* network, uint32_t position, void* data) {
    if (network != nullptr && position < network->inputData.size()) {
        network->inputData[position] = data;
    }
}

void armnn_set_output(armnn_network* network, uint32_t position, void* data) {
    if (network != nullptr && position < network->outputData.size()) {
        network->outputData[position] = data;
    }
}

void armnn_destroy(armnn_network* network) {
    if (network != nullptr && network->loaded) {
        XelQHost_UnloadNetwork(network->key);
    }
    delete network;
}

void armnn_add_input(armnn_network* network, const tensor_info* input, uint32_t& position) {
    if (network == nullptr || network->optimized != nullptr) {
        return;
    }
    // The assignment lies outside the body, so an exception counts as a failure too, and an
    // earlier failure is kept.
    network->failed = !host::armnn::Guarded([&] {
        const std::optional<uint32_t> tensor = host::armnn::Define(*network, input);
        // Inputs must all come before the first op.
        if (!tensor || !network->network.ops.empty()) {
            return false;
        }
        bool failed = false;
        host::armnn::Bind(network->inputs, position, *tensor, failed);
        return !failed;
    }) || network->failed;
}

void armnn_add_output(armnn_network* network, const tensor_info* output, uint32_t& position) {
    if (network == nullptr || network->optimized != nullptr) {
        return;
    }
    network->failed = !host::armnn::Guarded([&] {
        // Wire, not Define: an output normally names a tensor that an op has made. A constant is
        // accepted too, even one first seen here.
        const std::optional<uint32_t> tensor =
            output != nullptr ? host::armnn::Wire(*network, output) : std::nullopt;
        if (!tensor ||
            !(network->defined[*tensor] || network->network.tensors[*tensor].IsConstant())) {
            return false;
        }
        bool failed = false;
        host::armnn::Bind(network->outputs, position, *tensor, failed);
        return !failed;
    }) || network->failed;
}
