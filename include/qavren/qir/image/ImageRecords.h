#pragma once

// The records of graph images that are not layer records: shapes, pitches, links and tensors, as
// the binary formatter stores them.

#include <cstdint>

#include "qavren/common/ArrayRef.h"
#include "qavren/common/Geometry.h"
#include "qavren/freezer/Geometry.h"
#include "qavren/freezer/Reflection.h"
#include "qavren/qir/DataType.h"
#include "qavren/qir/Dimensions.h"
#include "qavren/qir/IOLink.h"
#include "qavren/qir/Shape.h"
#include "qavren/qir/StoredTypes.h"
#include "qavren/qir/Tensor.h"

namespace qavren::qir::image {

/// The one version that images carry and readers accept.
inline constexpr uint32_t kGraphImageVersion = 211302;

/// Every id slot of a layer record starts as this, which names no tensor.
inline constexpr uint64_t kNoTensorId = ~uint64_t{0};

/// Scales and zero points as stored: the arrays of the source, then its single values. A written
/// record views the arrays of the shape it was made from; a read one, the context's arena.
struct StoredQuantParams {
    ArrayRef<float> mScales;
    ArrayRef<int32_t> mOffsets;
    float mSingleScale = 1.0f;
    int32_t mSingleOffset = 0;

    static StoredQuantParams From(const QuantParams& quantParams);

    /// Rebuilt through the setters, so that one value lies in the record's own slot; an empty
    /// array leaves the single value.
    QuantParams ToQuantParams() const;
};

struct StoredBasicShape {
    Dimensions mDimensions;
    DataType mDataType;
};

struct StoredShape : StoredBasicShape {
    StoredQuantParams mQuantParams;

    /// Views the quantisation arrays of `shape`, which must outlive the record.
    static StoredShape From(const Shape& shape);
    Shape ToShape() const;
};

/// A pitch is stored as one cube.
struct StoredPitch {
    NNCube mPitch;
};

/// The part of every tensor record that the kinds share.
struct StoredTensor {
    StoredShape mShape;
    Tensor::Kind mKind = Tensor::Kind::Auxiliary;
    uint64_t mId = 0;
};

/// Auxiliary and Invalid tensors: the shared part alone.
struct StoredPlainTensor : StoredTensor {};

struct StoredInput : StoredTensor {
    IOLink mLink;
};

struct StoredValue : StoredTensor {
    /// Empty for a constant written without its bytes.
    ArrayRef<uint8_t> mData;
};

/// Constants and variables.
struct StoredValueTensor : StoredValue {};

}  // namespace qavren::qir::image

template <>
struct freezer::Reflection<qavren::qir::image::StoredQuantParams> {
    using Record = qavren::qir::image::StoredQuantParams;
    static constexpr auto kMembers =
        Members(Member("mScales", &Record::mScales), Member("mOffsets", &Record::mOffsets),
                Member("mSingleScale", &Record::mSingleScale),
                Member("mSingleOffset", &Record::mSingleOffset));
};

template <>
struct freezer::Reflection<qavren::qir::image::StoredBasicShape> {
    using Record = qavren::qir::image::StoredBasicShape;
    static constexpr auto kMembers = Members(Member("mDimensions", &Record::mDimensions),
                                             Member("mDataType", &Record::mDataType));
};

template <>
struct freezer::Reflection<qavren::qir::image::StoredShape> {
    using Record = qavren::qir::image::StoredShape;
    static constexpr auto kMembers =
        Members(Base<Record, qavren::qir::image::StoredBasicShape>("qavren::qir::BasicShape"),
                Member("mQuantParams", &Record::mQuantParams));
};

template <>
struct freezer::Reflection<qavren::qir::image::StoredPitch> {
    static constexpr auto kMembers =
        Members(Member("mPitch", &qavren::qir::image::StoredPitch::mPitch));
};

template <>
struct freezer::Reflection<qavren::qir::IOLink> {
    static constexpr auto kMembers = Members(Member("mLinkId", &qavren::qir::IOLink::mLinkId));
};

template <>
struct freezer::Reflection<qavren::qir::image::StoredTensor> {
    using Record = qavren::qir::image::StoredTensor;
    static constexpr auto kMembers =
        Members(Member("mShape", &Record::mShape), Member("mKind", &Record::mKind),
                Member("mId", &Record::mId));
};

template <>
struct freezer::Reflection<qavren::qir::image::StoredPlainTensor> {
    static constexpr auto kMembers =
        Members(Base<qavren::qir::image::StoredPlainTensor, qavren::qir::image::StoredTensor>(
            "qavren::qir::Tensor"));
};

template <>
struct freezer::Reflection<qavren::qir::image::StoredInput> {
    using Record = qavren::qir::image::StoredInput;
    static constexpr auto kMembers =
        Members(Base<Record, qavren::qir::image::StoredTensor>("qavren::qir::Tensor"),
                Member("mLink", &Record::mLink));
};

template <>
struct freezer::Reflection<qavren::qir::image::StoredValue> {
    using Record = qavren::qir::image::StoredValue;
    static constexpr auto kMembers =
        Members(Base<Record, qavren::qir::image::StoredTensor>("qavren::qir::Tensor"),
                Member("mData", &Record::mData));
};

template <>
struct freezer::Reflection<qavren::qir::image::StoredValueTensor> {
    static constexpr auto kMembers =
        Members(Base<qavren::qir::image::StoredValueTensor, qavren::qir::image::StoredValue>(
            "qavren::qir::Value"));
};
