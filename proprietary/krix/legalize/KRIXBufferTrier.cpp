#include "qavren/proprietary/krix/legalize/KRIXBufferTrier.h"

#include "qavren/proprietary/krix/target/KRIXLayerVerifier.h"
#include "qavren/proprietary/krix/tiling/Tiler.h"

namespace qavren::krix {

bool TilerFitTest::operator()(compiler::TargetId::Kind kind,
                              const compiler::CompilerOptions& options,
                              const qir::Layer& layer) const {
    const std::unique_ptr<V1_X::tile::ITiler> tiler =
        V1_X::tile::TilerCreator::Get(options).MakeTiler(kind, layer);
    if (tiler == nullptr) {
        return false;
    }
    return V1_X::tile::TilerCapabilityChecker(*tiler, V1_X::GetLayerLowering(), false, true, memo)
        .CanSupport(layer);
}

}  // namespace qavren::krix
