// The base of C-model devices, on a machine without the C model library.

#include <sys/mman.h>

#include <memory>

#include <gmock/gmock.h>

#include "qavren/dla/Sections.h"
#include "qavren/proprietary/krix/device/CModelDevice.h"
#include "qavren/runtime/DeviceOptions.h"
#include "tests/proprietary/zovsys/Mappings.h"
#include "tests/support/LogCapture.h"

namespace qavren::test {
namespace {

using platforms::krix_cmodel::CModelDeviceBase;
using ::testing::HasSubstr;

/// An arena of `size` mapped bytes, or none, and an on-chip range of `onChip` bytes.
class Arena final : public platforms::KRIXHostAllocatorEx {
public:
    // A size of 0 maps nothing and leaves `mDramBase` as the base class set it, while the on-chip
    // range is filled in either way.
    Arena(size_t size, uint32_t onChip) : KRIXHostAllocatorEx("Arena") {
        if (size != 0) {
            void* block =
                ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            // `mBlocks` takes over the mapping with its size. This class declares no destructor,
            // so the unmapping that the first test measures rests on this call.
            mBlocks.Adopt(static_cast<uint8_t*>(block), size);
            mDramBase = static_cast<uint8_t*>(block);
        }
        // The range is half open and does not start at 0: 4096 bytes give 0x1000 up to 0x2000, and
        // 0 bytes give an empty range.
        mOnChipBegin = 0x1000;
        mOnChipEnd = 0x1000 + onChip;
    }

    uint64_t Allocate(uint64_t, dla::MemoryMap::BufferType, dla::MemoryMap::MemoryType,
                      const dla::CompiledResult*) override {
        // Every request is refused, as the tests need the arena's range and place no buffers in
        // it.
        return kAllocationFailed;
    }
    bool AreAllStaticBuffersReady() override { return true; }
    bool HintFrontendBuffer(uint64_t, const void*, const void*, uint64_t) override { return false; }
    void* GetHostPtr(uint64_t) const override { return nullptr; }
    DeviceReference GetDevBufferRef(uint64_t) const override { return 0; }
};

class ModelDevice final : public CModelDeviceBase {
public:
    // The 2 passed to the base is the core count, seen again as the two entries of
    // `GetOnChipImages`.
    ModelDevice(const DeviceOptions& options, size_t arena, uint32_t onChip)
        : CModelDeviceBase(options, std::make_unique<Arena>(arena, onChip), 2) {}

    bool Execute(dla::CompiledResult&, const InferenceOptions&, SubgraphQoSInfo*) override {
        return false;
    }
    void PreprocessInput(DeviceMemoryManagerBuffer, const void*, uint64_t,
                         const qir::BasicShape&) override {}
    void PostprocessOutput(void*, uint64_t, DeviceMemoryManagerBuffer,
                           const qir::BasicShape&) override {}
    StaticString GetName() override { return "ModelDevice"; }
    // Counts its calls, so that a test can tell that `RunCModel` ends up here.
    void Run() override { ++runs; }

    int runs = 0;
};

TEST(CModelDevice, WithoutTheLibraryItStartsOverItsArenaAndSaysWhatItCannotSet) {
    const DeviceOptions options(nullptr);
    LogCapture log;
    // Without an arena the start fails. The device is a temporary, gone at the end of this
    // statement, so it adds nothing to the count of mappings below.
    EXPECT_FALSE(ModelDevice(options, 0, 4096).Initialize());
    EXPECT_THAT(log.Text(), HasSubstr("Failed to initialize CModel."));

    const size_t mappings = CountMappings();
    {
        ModelDevice device(options, 1 << 16, 4096);
        // A missing library is reported here but does not fail `Initialize`, which succeeds once
        // there is an arena.
        EXPECT_FALSE(device.CheckLibrary());
        EXPECT_TRUE(device.Initialize());
        // Without the library's registration the cores get no on-chip images.
        EXPECT_EQ(device.GetOnChipImages().size(), 2u);
        // The list still has an entry for each core, but the entry is null: its size alone does
        // not say that an image exists.
        EXPECT_EQ(device.GetOnChipImages()[0], nullptr);
        device.RunCModel();
        EXPECT_EQ(device.runs, 1);
        // The form without a core index must return quietly when there is no library; the
        // three-argument form aborts, as the death test below shows.
        device.WriteKRIX(0x40, 1);

        dla::CompiledResult result;
        auto sections = std::make_unique<krix::KRIXSectionList>();
        // Bandwidth and frequency are both given, since each has its own warning when it cannot be
        // set.
        sections->SetAttrs(std::make_unique<krix::KRIXAttrs>(krix::KRIXAttrs{.mBandwidth = 9}));
        auto hint = std::make_unique<krix::KRIXHint>();
        hint->mU32IntegerHints[krix::KRIXHint::kFrequencyHint] = 600;
        sections->SetKRIXHint(std::move(hint));
        result.SetSectionList(std::move(sections));
        // Drops what the start logged, so that the matches below can only come from
        // `PreprocessCompiledResult`.
        log.Clear();
        // Neither setting takes effect, yet the call succeeds: both are warnings, not errors.
        EXPECT_TRUE(device.PreprocessCompiledResult(result));
        EXPECT_THAT(log.Text(), HasSubstr("Warning: Cannot load CmodelSetDramBW and set dram "
                                          "bandwidth failed."));
        EXPECT_THAT(log.Text(), HasSubstr("Warning: Cannot load set_krix_freq and set KRIX "
                                          "frequency failed."));
    }
    // The arena is unmapped with its allocator.
    if (kMappingsAreMeasured) {
        EXPECT_EQ(CountMappings(), mappings);
    }
}

TEST(CModelDeviceDeathTest, TheModelHasNoPerCoreRegisterAccess) {
    const DeviceOptions options(nullptr);
    const ModelDevice device(options, 4096, 0);
    EXPECT_DEATH(device.WriteKRIX(1, 0x40, 1), "should never be called");
}

}  // namespace
}  // namespace qavren::test
