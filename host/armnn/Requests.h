#pragma once

// An op as the adapter receives it: its records and its parameters, before its tensors are
// wired into a network.

#include <optional>
#include <vector>

#include "host/gpu/Network.h"
#include "qavren/platform/ArmnnAdapter.h"

namespace host::armnn {

struct Request {
    gpu::OpKind kind = gpu::OpKind::kCount;
    std::vector<const tensor_info*> inputs;
    std::vector<const tensor_info*> outputs;
    gpu::Op params;     ///< ints, floats and list; its operands are filled when wired.
    bool valid = true;  ///< False when a descriptor holds a value that nothing computes.

    void Require(bool condition) { valid = valid && condition; }
};

/// The tensor a record describes, when it is well formed. Scales are copied.
std::optional<gpu::Tensor> TensorOf(const tensor_info* record);

/// Whether the replay computes the request. Stateless.
bool Verify(const Request& request);

/// Counts an op builder call, then checks the request and wires it into the network. A failure
/// also fails the network's optimisation.
bool Add(armnn_network* network, const Request& request);

}  // namespace host::armnn
