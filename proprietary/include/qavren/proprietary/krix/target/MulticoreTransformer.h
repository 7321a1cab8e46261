#pragma once

// The hint that tells the run time how a compiled result's commands may be spread over the
// accelerator's cores.

#include <cstdint>
#include <span>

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

    /// Splits the result's commands over two cores here rather than at run time: the
    /// interval-colouring plan of the split streams places the temporaries, and one code object
    /// per core replaces the result's code. False, after an error and with the result as it
    /// was, when the commands do not split or no plan is found. It lives with the devices'
    /// splitter and remappers, which it runs.
    bool RewriteToMulticore(dla::CompiledResult& result) const;

    /// Copies the code into new device memory and appends it to the result as a code object
    /// with the bindings; false when the memory cannot be had.
    bool AttachNewCodeInfo(dla::CompiledResult& result, std::span<const uint8_t> code,
                           dla::BindingTable&& bindings) const;

    /// Adds the planned map's buffers to the map and moves every object that the plan places
    /// into its new buffer at the planned offset; the buffers that this empties are removed.
    static void RewriteMemoryMap(dla::MemoryMap& map, const dla::MemoryMap& planned);

private:
    const CIResults& mCIResults;
    DeviceMemoryManager& mManager;
    const compiler::CompilerOptions& mOptions;
    const compiler::MemoryHintTable* mHints;
};

}  // namespace qavren::krix::V1_X
