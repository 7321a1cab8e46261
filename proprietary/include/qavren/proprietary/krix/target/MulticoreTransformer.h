#pragma once

// The hint that tells the run time how a compiled result's commands may be spread over the
// accelerator's cores.

#include "qavren/dla/CompiledResult.h"
#include "qavren/dla/DeviceMemoryManager.h"
#include "qavren/dla/KRIXSections.h"
#include "qavren/dla/TensorRecord.h"
#include "qavren/proprietary/krix/codegen/CIPassPipeline.h"
#include "qavren/target/CompilerOptions.h"

namespace qavren::krix::V1_X {

/// Attaches the multicore hint to finished results. Nothing is owned; everything outlives the
/// transformer. The hint table may be null.
class MulticoreTransformer {
public:
    using CIResults =
        compiler::PassResultKeeperBase<ci::CommandInfoList, compiler::CompilerOptions>;

    MulticoreTransformer(const CIResults& ciResults, DeviceMemoryManager& manager,
                         const compiler::CompilerOptions& options,
                         const compiler::MemoryHintTable* hints)
        : mCIResults(ciResults), mManager(manager), mOptions(options), mHints(hints) {}

    /// Adds the hint as a section when the transfer sizes and the hints are known; otherwise
    /// the result stays as it is.
    void Run(dla::CompiledResult& result) const;

    /// The dependency matrix of the result's commands, their branch heads when the cores can
    /// share them evenly, the transfer sizes and the memory affinities.
    MulticoreHint ComputeMulticoreHint(const dla::CompiledResult& result) const;

private:
    const CIResults& mCIResults;
    DeviceMemoryManager& mManager;
    const compiler::CompilerOptions& mOptions;
    const compiler::MemoryHintTable* mHints;
};

}  // namespace qavren::krix::V1_X
