#include "qavren/proprietary/krix/legalize/KRIXBufferTrier.h"

#include <sys/mman.h>

#include <new>

#include "qavren/proprietary/krix/target/KRIXLayerVerifier.h"
#include "qavren/proprietary/krix/tiling/Tiler.h"

namespace qavren::krix {

ZeroPages::ZeroPages(uint64_t bytes) : mBytes(bytes) {
    // Anonymous pages read as zero until written, and these never are.
    mPages = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mPages == MAP_FAILED) {
        throw std::bad_alloc();
    }
}

ZeroPages::~ZeroPages() {
    munmap(mPages, mBytes);
}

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
