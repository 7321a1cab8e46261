#pragma once

#include <optional>

#include "qavren/compiler/ConversionGraphs.h"
#include "qavren/compiler/GlobalOptimization.h"
#include "qavren/dla/MemoryMap.h"
#include "qavren/qir/Dimensions.h"

namespace qavren {
class Device;
}  // namespace qavren

namespace qavren::compiler {

/// Inserts a conversion step wherever a tensor crosses between two steps of a graph, or between
/// a step and a model input or output, and the two sides lay it out or hold it differently. It
/// runs while every step is paused with its IO map and tensor record published; each conversion
/// graph becomes a step of the bridging target, placed before the steps that need it.
class GraphBridging : public GlobalOptimizationPass<GraphBridging> {
public:
    using GlobalOptimizationPass::GlobalOptimizationPass;

    /// Bridging is on, every step is in one device group, and every step pauses at the tensor
    /// record or earlier; resumes the steps that have not published their IO map yet.
    bool Precondition() override;
    bool Run() override;
    bool Postcondition() override { return true; }

    /// Run has finished.
    bool IsDone() const { return mDone; }

    /// The device of the bridging target, prepared on first use; fatal when it cannot be.
    Device& GetBridgingDevice();

    /// The natural pitch of the extents, taken as four.
    static qir::Pitch DimsToQirPitch(const qir::Dimensions& dims);
    /// The pitch of the strides when they are valid, else the natural one of the extents.
    static qir::Pitch DlaPitchToQirPitch(const dla::TensorInfoPitch& pitch,
                                         const qir::Dimensions& dims);

private:
    /// Inserts one step per conversion graph, in the order of the schedule.
    void UpdateCompilation(const ConversionGraphMap& graphs);

    bool mDone = false;
    Device* mBridgingDevice = nullptr;
};

}  // namespace qavren::compiler
