// The compile-time split of a result's commands over two cores: the transformer's part that
// runs the devices' splitter and interval-colouring plan.

#include <algorithm>
#include <optional>
#include <vector>

#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/device/IntervalColoringRemapper.h"
#include "qavren/proprietary/krix/device/Splitter.h"
#include "qavren/proprietary/krix/target/MulticoreTransformer.h"

namespace qavren::krix::V1_X {

bool MulticoreTransformer::RewriteToMulticore(dla::CompiledResult& result) const {
    using platforms::krix_device::V1_X::CodeObject;
    using platforms::krix_device::V1_X::CommandCount;
    using platforms::krix_device::V1_X::Splitter;
    const auto* bytes = static_cast<const uint8_t*>(result.GetCodeBuffer(mManager, 0));
    CodeObject source;
    if (bytes != nullptr) {
        source.bytes.assign(bytes, bytes + result.GetCodeBufferSize(0));
    }
    source.bindings = result.GetCodeInfoTable().at(0).mBindings;
    const MulticoreHint hint = ComputeMulticoreHint(result);
    std::vector<CodeObject> cores(2);
    std::optional<DependencyMatrix> depMap =
        DependencyMatrix::FromRows(hint.GetDepMap(), CommandCount(source));
    std::optional<Splitter> splitter;
    if (depMap) {
        splitter.emplace(*std::move(depMap), source, cores, std::min<uint32_t>(mOptions.numKrix, 2),
                         hint.mBigBranchHeads.data(), hint.mBigBranchHeads.size());
    }
    if (!splitter || !splitter->GetSplittedCmdBy(false)) {
        QAVREN_LOG(ERROR) << "Code splitting failed";
        return false;
    }
    dla::MemoryMap& map = result.GetMemoryMap();
    splitter->GenSplittedBindingTable(map, false);
    const std::unique_ptr<dla::MemoryMap> planned =
        platforms::krix_device::V1_X::remapper::ic::IntervalColoringRemapper(
            *splitter, source, cores, map, mManager, hint)
            .RemapInCompilation(mOptions);
    if (planned == nullptr) {
        QAVREN_LOG(ERROR) << "Interval coloring remapping failed";
        return false;
    }
    RewriteMemoryMap(map, *planned);
    result.GetCodeInfoTable().clear();
    for (CodeObject& core : cores) {
        if (!AttachNewCodeInfo(result, core.bytes, std::move(core.bindings))) {
            return false;
        }
    }
    return true;
}

}  // namespace qavren::krix::V1_X
