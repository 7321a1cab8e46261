#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qavren/dla/CompiledGraph.h"
#include "qavren/dla/PassFramework.h"
#include "qavren/runtime/DeviceOptions.h"
#include "qavren/runtime/Transit.h"

namespace qavren {
class Executor;
}

namespace qavren::platforms::zovsys::pass {

/// Replaces each group of results that the micro-processor can chain by one result of its
/// device, when the executor has that device.
class ZOVSysRewritePass final : public compiler::PassBase<dla::CompiledGraph, DeviceOptions> {
public:
    ZOVSysRewritePass(uint64_t passId, Executor& executor)
        : PassBase(passId), mExecutor(executor) {}

    bool Run(dla::CompiledGraph& graph) override;
    std::string GetPassName() const override { return "ZOVSysRewritePass"; }

private:
    Executor& mExecutor;
};

}  // namespace qavren::platforms::zovsys::pass

namespace qavren::platforms::zovsys {

/// Links two results that the micro-processor can drive without a copy: the consumer's buffer
/// becomes the producer's device memory. A dynamic-shape link is recorded with the device, which
/// aliases it once the shape is known.
class ZOVSysTransitBuilder final : public TransitBuilderBase {
public:
    std::optional<TransitPair> TryBuild(EndPointDesc source, EndPointDesc destination,
                                        Executor& executor) const override;
};

}  // namespace qavren::platforms::zovsys
