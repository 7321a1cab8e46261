/*
 * Registers the runtime's command-line flags and turns a parse result into the settings that the
 * executor reads. Flags are read at construction, while suppression and the L1 size are taken
 * later from the network header. The parse result is held by pointer and must outlive these
 * options.
 */
#include "qavren/runtime/DeviceOptions.h"

#include <cxxopts.hpp>

#include "qavren/common/OptionRegistry.h"
#include "qavren/dla/CompiledNetwork.h"

namespace qavren {
namespace {

const OptionRegistry<UndocumentedOptionTraits> kRuntimeOptions{{
    {"cmodel", "Enable to run on CModel", FlagValue()},
    {"predictor", "Enable to run on the performance model", FlagValue()},
    {"parallel", "Enable parallel execution among heterogeneous devices", FlagValue()},
    {"no-parallel",
     "Disable parallel execution among heterogeneous devices. --no-parallel overrides --parallel.",
     FlagValue()},
}};

bool IsGiven(const cxxopts::ParseResult* result, const char* name) {
    return result != nullptr && result->count(name) != 0;
}

}  // namespace

// Without a parse result no flag counts as given, so parallel execution starts enabled and only
// no-parallel turns it off.
DeviceOptions::DeviceOptions(const cxxopts::ParseResult* parseResult)
    : mParseResult(parseResult),
      mCModel(IsGiven(parseResult, "cmodel")),
      mPredictor(IsGiven(parseResult, "predictor")),
      mParallel(!IsGiven(parseResult, "no-parallel")) {}

const cxxopts::OptionValue* DeviceOptions::operator[](const std::string& name) const {
    if (mParseResult == nullptr || name.empty()) {
        return nullptr;
    }
    // cxxopts throws on a name it does not know; callers get null instead.
    try {
        return &(*mParseResult)[name];
    } catch (const cxxopts::exceptions::exception&) {
        return nullptr;
    }
}

void DeviceOptions::SetFromNetworkHeader(const dla::CompiledNetwork& network) {
    const dla::CompiledNetwork::Header& header = network.GetHeader();
    // Suppression accumulates over networks, while the L1 size is replaced: 512 KiB becomes 524288
    // bytes.
    mSuppressInput = mSuppressInput || header.IsInputSuppressed();
    mSuppressOutput = mSuppressOutput || header.IsOutputSuppressed();
    mL1Size = header.GetL1SizeInKiB() * 1024;
}

}  // namespace qavren
