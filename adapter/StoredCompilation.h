#pragma once

// The stored forms of the model and the compilation settings inside a stored compilation. They
// hold what the blob keeps and nothing more: no operations, no values of referenced constants,
// no channel dimension of per-channel scales, no caller memory.

#include <cstdint>
#include <memory>
#include <vector>

#include "qavren/adapter/Model.h"
#include "qavren/freezer/Reflection.h"

namespace qavren::adapter {

struct StoredOperand {
    OperandType type = 0;
    std::vector<uint32_t> dimensions;
    float scale = 0.0F;
    int32_t zeroPoint = 0;
    uint32_t length = 0;
    QavrenOperandLifeTime lifetime = QavrenOperandLifeTime::kTemporaryVariable;
    OperandLocation location;
    /// Its channel dimension is not stored and reads back as 0.
    SymmPerChannelQuantParams extraParams;
};

struct StoredSubgraph {
    std::vector<StoredOperand> operands;
    std::vector<uint32_t> inputIndexes;
    std::vector<uint32_t> outputIndexes;
};

/// A model with every model it refers to stored in full, in place. Only written this way: the
/// reader walks the same members by hand, to bound the nesting it follows.
struct StoredModel {
    StoredSubgraph mMain;
    std::vector<StoredSubgraph> mReferenced;
    std::vector<std::unique_ptr<StoredModel>> mReferencedModels;
    std::vector<uint8_t> mSmallOperandValues;
    bool mCompletedModel = false;
    bool mRelaxComputationFloat32toFloat16 = false;
    bool mSuppressInputConversion = false;
    bool mSuppressOutputConversion = false;
};

struct StoredPreparedModelData {
    std::vector<std::vector<StoredOperand>> mReferenceOperands;
    int32_t mPreference = 0;
    int32_t mPriority = 0;
    uint32_t mOptimizationCode = 0;
    bool mTrimIOAlignment = false;
    bool mSWDilatedConv = false;
};

}  // namespace qavren::adapter

template <>
struct freezer::Reflection<qavren::adapter::OperandLocation> {
    using Location = qavren::adapter::OperandLocation;
    static constexpr auto kMembers =
        Members(Member("offset", &Location::offset), Member("length", &Location::length));
};

template <>
struct freezer::Reflection<qavren::adapter::SymmPerChannelQuantParams> {
    using Params = qavren::adapter::SymmPerChannelQuantParams;
    static constexpr auto kMembers =
        Members(Member("scaleCount", &Params::scaleCount), Member("scales", &Params::scales));
};

template <>
struct freezer::Reflection<qavren::adapter::StoredOperand> {
    using Operand = qavren::adapter::StoredOperand;
    static constexpr auto kMembers = Members(
        Member("type", &Operand::type), Member("dimensions", &Operand::dimensions),
        Member("scale", &Operand::scale), Member("zeroPoint", &Operand::zeroPoint),
        Member("length", &Operand::length), Member("lifetime", &Operand::lifetime),
        Member("location", &Operand::location), Member("extraParams", &Operand::extraParams));
};

template <>
struct freezer::Reflection<qavren::adapter::StoredSubgraph> {
    using Subgraph = qavren::adapter::StoredSubgraph;
    static constexpr auto kMembers = Members(Member("operands", &Subgraph::operands),
                                             Member("inputIndexes", &Subgraph::inputIndexes),
                                             Member("outputIndexes", &Subgraph::outputIndexes));
};

template <>
struct freezer::Reflection<qavren::adapter::StoredModel> {
    using Model = qavren::adapter::StoredModel;
    static constexpr auto kMembers = Members(
        Member("mMain", &Model::mMain), Member("mReferenced", &Model::mReferenced),
        Member("mReferencedModels", &Model::mReferencedModels),
        Member("mSmallOperandValues", &Model::mSmallOperandValues),
        Member("mCompletedModel", &Model::mCompletedModel),
        Member("mRelaxComputationFloat32toFloat16", &Model::mRelaxComputationFloat32toFloat16),
        Member("mSuppressInputConversion", &Model::mSuppressInputConversion),
        Member("mSuppressOutputConversion", &Model::mSuppressOutputConversion));
};

template <>
struct freezer::Reflection<qavren::adapter::StoredPreparedModelData> {
    using Data = qavren::adapter::StoredPreparedModelData;
    static constexpr auto kMembers =
        Members(Member("mReferenceOperands", &Data::mReferenceOperands),
                Member("mPreference", &Data::mPreference), Member("mPriority", &Data::mPriority),
                Member("mOptimizationCode", &Data::mOptimizationCode),
                Member("mTrimIOAlignment", &Data::mTrimIOAlignment),
                Member("mSWDilatedConv", &Data::mSWDilatedConv));
};
