#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "qavren/common/ArrayRef.h"
#include "qavren/qir/DataType.h"
#include "qavren/qir/Dimensions.h"

namespace qavren::qir {

class Context;

namespace image {
struct StoredQuantParams;
}

/// The scales and zero points of a quantised tensor. A single value is kept in the record itself;
/// two or more are viewed where somebody else keeps them (the caller, a constant or the context's
/// arena), and must outlive the record. The record never owns or frees an array.
class QuantParams {
public:
    /// Scale 1 and zero point 0.
    QuantParams() = default;
    explicit QuantParams(ArrayRef<float> scales) { SetScales(scales); }
    QuantParams(ArrayRef<float> scales, ArrayRef<int32_t> offsets) {
        SetScales(scales);
        SetOffsets(offsets);
    }

    /// A copy shares the source's arrays only where their values differ; a uniform array becomes
    /// the single value.
    QuantParams(const QuantParams& other);
    QuantParams& operator=(const QuantParams& other);

    ArrayRef<float> GetScales() const { return mScales; }
    ArrayRef<int32_t> GetOffsets() const { return mOffsets; }
    float GetScale() const { return mScales.front(); }
    int32_t GetOffset() const { return mOffsets.front(); }

    /// An empty view changes nothing; one value is copied in; more are viewed, not copied.
    void SetScales(ArrayRef<float> scales);
    void SetOffsets(ArrayRef<int32_t> offsets);

    bool HasScalePerChannel() const { return !IsSamePerChannel(mScales); }
    bool HasOffsetPerChannel() const { return !IsSamePerChannel(mOffsets); }

    /// True for fewer than two values, or when all equal the first.
    template <typename T>
    static bool IsSamePerChannel(ArrayRef<T> values) {
        // A single NaN, unequal to itself, is still one value: a copy must not view its slot.
        if (values.size() < 2) {
            return true;
        }
        for (const T& value : values) {
            if (!(value == values.front())) {
                return false;
            }
        }
        return true;
    }

    /// The same scales, and every zero point moved by `delta`. Per-channel zero points go to a
    /// new array in the context's arena.
    QuantParams ShiftOffset(const Context& context, int32_t delta) const;

    /// The quantisation of the channels [first, first + count): per-channel arrays are narrowed
    /// to them, single values stay. The range must lie inside every per-channel array.
    QuantParams SubParams(size_t first, size_t count) const;

    /// Zero points equal exactly; scales by count and each pair within a relative tolerance of
    /// five float epsilons. A NaN equals nothing.
    bool operator==(const QuantParams& other) const;

private:
    friend struct image::StoredQuantParams;

    /// Points each field at the source's array where it has per-channel values, else at the
    /// single slot.
    void UpdateArrayRef(const QuantParams& source);

    ArrayRef<float> mScales{&mSingleScale, 1};
    ArrayRef<int32_t> mOffsets{&mSingleOffset, 1};
    float mSingleScale = 1.0f;
    int32_t mSingleOffset = 0;
};

/// Extents and element type.
class BasicShape {
public:
    BasicShape(DataType dataType, Dimensions dimensions)
        : mDimensions(std::move(dimensions)), mDataType(dataType) {}

    const Dimensions& GetDimensions() const { return mDimensions; }
    Dimensions& GetDimensions() { return mDimensions; }
    void SetDimensions(Dimensions dimensions) { mDimensions = std::move(dimensions); }
    DataType GetDataType() const { return mDataType; }
    void SetDataType(DataType dataType) { mDataType = dataType; }

    size_t GetRank() const { return mDimensions.GetRank(); }
    uint32_t GetSizeOf(Dimensions::Index index) const { return mDimensions[index]; }

    /// Bytes: the element count times the element size.
    uint64_t GetPhysicalSize() const { return mDimensions.GetSize() * mDataType.GetSize(); }

    bool operator==(const BasicShape&) const = default;

private:
    Dimensions mDimensions;
    DataType mDataType;
};

/// Extents, element type and quantisation: what a tensor holds.
class Shape : public BasicShape {
public:
    Shape(DataType dataType, Dimensions dimensions, float scale = 1.0f, int32_t offset = 0);
    Shape(DataType dataType, std::initializer_list<uint32_t> extents, float scale = 1.0f,
          int32_t offset = 0)
        : Shape(dataType, Dimensions(extents), scale, offset) {}
    Shape(DataType dataType, Dimensions dimensions, const QuantParams& quantParams)
        : BasicShape(dataType, std::move(dimensions)), mQuantParams(quantParams) {}
    Shape(DataType dataType, ArrayRef<uint32_t> extents, const QuantParams& quantParams)
        : Shape(dataType, Dimensions(extents), quantParams) {}
    Shape(DataType dataType, std::initializer_list<uint32_t> extents,
          const QuantParams& quantParams)
        : Shape(dataType, Dimensions(extents), quantParams) {}

    /// No extents, element type Invalid, scale 1 and zero point 0.
    static Shape Invalid() { return Shape(DataType(), Dimensions()); }

    const QuantParams& GetQuantParams() const { return mQuantParams; }
    void SetQuantParams(const QuantParams& quantParams) { mQuantParams = quantParams; }

    /// A quantised type with scales per channel.
    bool IsPerChannelQuant() const {
        return GetDataType().IsQuantized() && mQuantParams.HasScalePerChannel();
    }

    /// The extents by Dimensions::NormalizeTo4D; all else copied.
    static Shape NormalizeTo4D(const Shape& shape);

    /// A rank-4 shape [1, 1, N, C], or a rank-2 one [N, C], as [N, 1, 1, C]; a rank-4 shape with
    /// H and W 1 stays as it is. All else copied. Fatal for any other shape.
    static Shape Normalize2DTo4DNC(const Shape& shape);

    bool operator==(const Shape& other) const;

private:
    QuantParams mQuantParams;
};

}  // namespace qavren::qir
