#pragma once

// A network made ready to run: kernels with their packed weights, and one block of scratch
// planned for every tensor and kernel.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/gpu/Network.h"
#include "host/xelq/Kernels.h"

namespace host::xelq {

/// The time of one op of a run.
struct OpTime {
    std::string name;
    double milliseconds;
};

/// Not thread-safe: one run at a time.
class PreparedNetwork {
public:
    /// The network must have passed CheckNetwork.
    explicit PreparedNetwork(std::shared_ptr<const Network> network);
    PreparedNetwork(const PreparedNetwork&) = delete;
    PreparedNetwork& operator=(const PreparedNetwork&) = delete;
    ~PreparedNetwork();

    /// One run over host buffers of any alignment, by binding position. Inputs are only read.
    /// With `times`, it receives each op's time.
    void Run(std::span<const void* const> inputs, std::span<void* const> outputs,
             std::vector<OpTime>* times);

private:
    class Constants;

    struct Step {
        Kernel kernel;
        std::vector<const void*> inputs;  ///< Constants; null where the arena holds the tensor.
        std::string name;
    };

    void* TensorData(uint32_t tensor) const;
    void Plan();

    std::shared_ptr<const Network> mNetwork;
    std::unique_ptr<Constants> mConstants;
    std::vector<Step> mSteps;
    std::vector<uint64_t> mOffsets;  ///< Arena offset of each tensor that is no constant.
    uint64_t mScratchOffset = 0;     ///< Kernel scratch, shared by all steps.
    uint64_t mScratchBytes = 0;
    std::unique_ptr<uint8_t[], void (*)(uint8_t*)> mArena;
    std::vector<const void*> mInputPointers;
    std::vector<void*> mOutputPointers;
};

}  // namespace host::xelq
