#pragma once

// The records of IR tensors and layers as the GPU network adapter takes them, and the converter
// that adds the layers of a graph to an adapter network. The layer verifier hands the adapter's
// checks the very records that the converter builds, so that an accepted layer is one that the
// converter can add.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qavren/common/ArrayRef.h"
#include "qavren/proprietary/gpu/target/ArmnnLibManager.h"

namespace qavren::qir {
class Layer;
class Tensor;
}  // namespace qavren::qir

namespace qavren::gpu {

/// The adapter's code of the tensor's element type; -1 for one it cannot represent.
int32_t BuildArmnnDataType(const qir::Tensor& tensor);

/// The record of a tensor; for a null one all zero but data type -1 and axis -1. Scales and
/// constant data are viewed where the IR keeps them.
tensor_info BuildArmnnTensorInfo(const qir::Tensor* tensor);

/// Where the records of one layer go: to the adapter's check or to its builder.
class ArmnnSink {
public:
    /// With a network the builders add to it; without one the checks run.
    ArmnnSink(const ArmnnLibManager* manager, armnn_network* network)
        : mManager(manager), mNetwork(network) {}
    virtual ~ArmnnSink() = default;

    /// The layer cannot be handed over; false.
    virtual bool Fail(std::string_view reason) = 0;
    /// Whether the records that the layer's rule examines can be handed over: groups of records,
    /// each refused with its own reason.
    virtual bool Accept(ArrayRef<const tensor_info*> records, std::string_view reason) = 0;

    /// The check or the builder of one op, with the arguments of the check.
    template <typename Verify, typename Add, typename... Arguments>
    bool Call(Verify ArmnnEntries::*verify, Add ArmnnEntries::*add, Arguments... arguments) {
        if (mManager == nullptr) {
            return Refused();
        }
        const bool accepted = mNetwork != nullptr ? mManager->Call(add, mNetwork, arguments...)
                                                  : mManager->Call(verify, arguments...);
        return accepted || Refused();
    }

protected:
    /// The adapter refused the records; false.
    virtual bool Refused() { return false; }

    const ArmnnLibManager* mManager;
    armnn_network* mNetwork;
};

/// The reasons of the record checks of the common rule.
inline constexpr std::string_view kInvalidArmnnType = "Invalid datatype for ArmNN";
inline constexpr std::string_view kInvalidType = "Invalid datatype";

/// Builds the records of one layer and hands them to the sink. OutputLayer is accepted without
/// a call; a kind without a rule fails with its name and " in GPU backend is not supported".
bool HandArmnnOperation(const qir::Layer& layer, ArmnnSink& sink);

/// Adds the layers of one graph to an adapter network, under the GPU device's mutex.
class ArmnnConverter {
public:
    ArmnnConverter(const ArmnnLibManager& manager, armnn_network* network)
        : mManager(manager), mNetwork(network) {}

    /// Input i of the network at position i, in order.
    void CreateInputLayer(const std::vector<const qir::Tensor*>& inputs);
    void CreateOutputLayer(const std::vector<const qir::Tensor*>& outputs);
    /// False, after a WARNING for a layer without a rule, when the layer was not added.
    bool ConvertOperation(const qir::Layer& layer);

private:
    const ArmnnLibManager& mManager;
    armnn_network* mNetwork;
};

}  // namespace qavren::gpu
