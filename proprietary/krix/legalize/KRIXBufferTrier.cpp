/*
 * Supplies zero-filled memory for trial layers, and the test that decides whether a trial fits.
 * Small buffers come from the heap and large ones from read-only anonymous pages. The fit test
 * builds a tiler for the layer and puts the question to a capability checker.
 */
#include "qavren/proprietary/krix/legalize/KRIXBufferTrier.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

#include "qavren/proprietary/krix/target/KRIXLayerVerifier.h"
#include "qavren/proprietary/krix/tiling/Tiler.h"

namespace qavren::krix {

ZeroBytes::ZeroBytes(uint64_t bytes) : mSize(bytes) {
    if (bytes < kMappedBytes) {
        mBytes = std::calloc(bytes, 1);
    } else {
        // Anonymous pages read as zero until written, and these never are.
        mBytes = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mBytes == MAP_FAILED) {
            mBytes = nullptr;
        }
    }
    if (mBytes == nullptr) {
        throw std::bad_alloc();
    }
}

ZeroBytes::~ZeroBytes() {
    // The size alone tells how the memory was obtained, so this test must stay the same as the
    // constructor's: heap memory may not go to munmap, nor mapped pages to free.
    if (mSize < kMappedBytes) {
        std::free(mBytes);
    } else {
        munmap(mBytes, mSize);
    }
}

ArrayRef<std::byte> SharedZeroBytes() {
    // Enough for the input and filter of most trials; the pages cost address space alone.
    constexpr size_t kBytes = size_t{4} << 20;
    // Mapped once, on the first call, and never unmapped. If the mapping fails, the range stays
    // empty for the rest of the run, so a caller has to check its size.
    static const ArrayRef<std::byte> kZeros = [] {
        void* const bytes = mmap(nullptr, kBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (bytes == MAP_FAILED) {
            return ArrayRef<std::byte>();
        }
        return ArrayRef<std::byte>(static_cast<std::byte*>(bytes), kBytes);
    }();
    return kZeros;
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
