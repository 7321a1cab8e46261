#pragma once

#include <cstdint>
#include <string>

namespace cxxopts {
class ParseResult;
class OptionValue;
}  // namespace cxxopts

namespace qavren {

namespace dla {
class CompiledNetwork;
}

/// The run-time options of an environment's devices: the runtime options of its command line
/// and the settings of its compiled network's header.
class DeviceOptions {
public:
    /// Multicore modes: 1 runs on one core; 2 forces two where the hardware has them.
    static constexpr uint8_t kSingleCore = 1;
    static constexpr uint8_t kDualCore = 2;

    /// Reads the runtime options; `parseResult` may be null and must outlive the options.
    explicit DeviceOptions(const cxxopts::ParseResult* parseResult);

    /// The parsed value of an option, default included; null when the parser does not know it.
    const cxxopts::OptionValue* operator[](const std::string& name) const;

    /// Takes the suppression flags (a clear bit leaves a flag as it is) and the L1 size.
    void SetFromNetworkHeader(const dla::CompiledNetwork& network);

    uint32_t GetL1Size() const { return mL1Size; }
    bool IsCModel() const { return mCModel; }
    bool IsPredictor() const { return mPredictor; }
    bool IsInputSuppressed() const { return mSuppressInput; }
    bool IsOutputSuppressed() const { return mSuppressOutput; }
    bool IsParallel() const { return mParallel; }
    uint8_t GetMulticoreMode() const { return mMulticoreMode; }
    void SetMulticoreMode(uint8_t mode) { mMulticoreMode = mode; }

private:
    const cxxopts::ParseResult* mParseResult;
    uint32_t mL1Size = 0;
    bool mCModel = false;
    bool mPredictor = false;
    bool mSuppressInput = false;
    bool mSuppressOutput = false;
    bool mParallel = true;
    uint8_t mMulticoreMode = kSingleCore;
};

}  // namespace qavren
