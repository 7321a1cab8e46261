#include "qavren/proprietary/krix/target/MulticoreTransformer.h"

#include <span>

#include "qavren/dla/Sections.h"
#include "qavren/proprietary/krix/codegen/CommandDependencies.h"
#include "qavren/proprietary/krix/codegen/TensorTransfer.h"

namespace qavren::krix::V1_X {

void MulticoreTransformer::Run(dla::CompiledResult& result) const {
    if (!mCIResults.IsReady<ci::CalculateTensorTransferPass>() || mHints == nullptr) {
        return;
    }
    result.AddSection<dla::MulticoreHintSection>(ComputeMulticoreHint(result));
}

MulticoreHint MulticoreTransformer::ComputeMulticoreHint(const dla::CompiledResult& result) const {
    const auto* code = static_cast<const uint8_t*>(result.GetCodeBuffer(mManager, 0));
    const uint64_t size = code != nullptr ? result.GetCodeBufferSize(0) : 0;
    const DependencyMatrix depMap = BuildDependencyMatrix(
        std::span<const uint8_t>(code, size), result.GetCodeInfoTable().at(0).mBindings);
    const PatternDetector detector(static_cast<uint32_t>(depMap.GetSize()), depMap,
                                   mOptions.numKrix, false);
    std::vector<uint32_t> heads;
    if (detector.IsFindPattern()) {
        heads = detector.GetBigBranchHeads();
    }
    const auto* transfer = mCIResults.Get<ci::CalculateTensorTransferPass>();
    return MulticoreHint(
        transfer != nullptr ? transfer->GetTransferSizeMap() : qir::TransferSizeMap(),
        compiler::BufferMappingStrategy::ToMemoryAffinityTable(mHints), depMap.ToRows(),
        std::move(heads));
}

}  // namespace qavren::krix::V1_X
