#pragma once

// The payloads of the sections that the accelerator's target writes and its device reads. They
// are stored and decoded here; what the fields mean belongs to that target and device.

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qavren/dla/MemoryMap.h"
#include "qavren/freezer/Reflection.h"
#include "qavren/qir/StoredTypes.h"
#include "qavren/qir/Utils.h"

namespace qavren::krix {

/// What the accelerator's target takes from its options for every result it generates.
struct KRIXAttrs {
    uint32_t mBandwidth = 0;
};

/// How the multicore transformer split a result's work over the accelerator cores.
struct MulticoreHint {
    MulticoreHint() = default;
    /// The dependency matrix has one boolean per bit: bit (i, j) set means command j reads what
    /// command i writes. Rows keep their lengths.
    MulticoreHint(const qir::TransferSizeMap& transferSizes,
                  const std::unordered_map<uint64_t, dla::MemoryMap::MemoryType>& affinities,
                  const std::vector<std::vector<bool>>& depMap, std::vector<uint32_t> bigHeads)
        : mTransferSizeMap(transferSizes),
          mAffinityTable(affinities),
          mBigBranchHeads(std::move(bigHeads)) {
        mDepMap.reserve(depMap.size());
        for (const std::vector<bool>& row : depMap) {
            mDepMap.emplace_back(row.begin(), row.end());
        }
    }

    /// The dependency matrix as booleans, row by row.
    std::vector<std::vector<bool>> GetDepMap() const {
        std::vector<std::vector<bool>> rows;
        rows.reserve(mDepMap.size());
        for (const std::vector<uint8_t>& row : mDepMap) {
            std::vector<bool>& bits = rows.emplace_back(row.size());
            for (size_t j = 0; j < row.size(); ++j) {
                bits[j] = row[j] != 0;
            }
        }
        return rows;
    }

    uint64_t mAttrs = 0;
    uint8_t mRemapperMode = 0;
    qir::TransferSizeMap mTransferSizeMap;
    std::unordered_map<uint64_t, dla::MemoryMap::MemoryType> mAffinityTable;
    std::vector<std::vector<uint8_t>> mDepMap;
    std::unordered_map<uint64_t, uint32_t> mCoreTable;
    std::vector<std::vector<uint32_t>> mParentsList;
    std::vector<uint32_t> mBigBranchHeads;
};

/// Numbered hints for the accelerator's device.
struct KRIXHint {
    static constexpr uint32_t kFrequencyHint = 0;

    /// The frequency hint, or 0 when there is none.
    uint32_t GetFrequency() const {
        const auto found = mU32IntegerHints.find(kFrequencyHint);
        return found == mU32IntegerHints.end() ? 0 : found->second;
    }

    std::map<uint32_t, uint32_t> mU32IntegerHints;
    std::map<uint32_t, uint8_t> mU8IntegerHints;
    std::map<uint32_t, std::string> mStringHints;
};

}  // namespace qavren::krix

namespace qavren::zovsys {

/// Numbered hints for the controller that runs the accelerator's command buffers.
struct ZOVSysHint {
    std::map<uint32_t, uint32_t> mU32IntegerHints;
    std::map<uint32_t, uint8_t> mU8IntegerHints;
    std::map<uint32_t, std::string> mStringHints;
};

}  // namespace qavren::zovsys

namespace qavren::krix::internal {

/// The stored members of both hint records, which are alike.
template <typename Hint>
constexpr auto HintMembers() {
    return freezer::Members(freezer::Member("mU32IntegerHints", &Hint::mU32IntegerHints),
                            freezer::Member("mU8IntegerHints", &Hint::mU8IntegerHints),
                            freezer::Member("mStringHints", &Hint::mStringHints));
}

}  // namespace qavren::krix::internal

template <>
struct freezer::Reflection<qavren::krix::KRIXAttrs> {
    static constexpr auto kMembers =
        Members(Member("mBandwidth", &qavren::krix::KRIXAttrs::mBandwidth));
};

template <>
struct freezer::Reflection<qavren::krix::MulticoreHint> {
    using Hint = qavren::krix::MulticoreHint;
    static constexpr auto kMembers = Members(
        Member("mAttrs", &Hint::mAttrs), Member("mRemapperMode", &Hint::mRemapperMode),
        Member("mTransferSizeMap", &Hint::mTransferSizeMap),
        Member("mAffinityTable", &Hint::mAffinityTable), Member("mDepMap", &Hint::mDepMap),
        Member("mCoreTable", &Hint::mCoreTable), Member("mParentsList", &Hint::mParentsList),
        Member("mBigBranchHeads", &Hint::mBigBranchHeads));
};

template <>
struct freezer::Reflection<qavren::krix::KRIXHint> {
    static constexpr auto kMembers = qavren::krix::internal::HintMembers<qavren::krix::KRIXHint>();
};

template <>
struct freezer::Reflection<qavren::zovsys::ZOVSysHint> {
    static constexpr auto kMembers =
        qavren::krix::internal::HintMembers<qavren::zovsys::ZOVSysHint>();
};
