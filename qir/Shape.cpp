#include "qavren/qir/Shape.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "qavren/common/Arithmetic.h"
#include "qavren/common/Logging.h"
#include "qavren/qir/Context.h"

namespace qavren::qir {
namespace {

/// Within five epsilons of their size, or both closer to each other than the smallest normal.
bool AreScalesEqual(float left, float right) {
    const float difference = std::fabs(left - right);
    return difference < std::numeric_limits<float>::min() ||
           difference < 5 * std::numeric_limits<float>::epsilon() * std::fabs(left + right);
}

/// Zero points come from outside: a shift that leaves the 32 bits wraps.
int32_t WrappingAdd(int32_t offset, int32_t delta) {
    return static_cast<int32_t>(static_cast<uint32_t>(offset) + static_cast<uint32_t>(delta));
}

}  // namespace

QuantParams::QuantParams(const QuantParams& other)
    : mSingleScale(other.GetScale()), mSingleOffset(other.GetOffset()) {
    UpdateArrayRef(other);
}

QuantParams& QuantParams::operator=(const QuantParams& other) {
    if (this != &other) {
        mSingleScale = other.GetScale();
        mSingleOffset = other.GetOffset();
        UpdateArrayRef(other);
    }
    return *this;
}

void QuantParams::UpdateArrayRef(const QuantParams& source) {
    mScales = source.HasScalePerChannel() ? source.mScales : ArrayRef<float>(&mSingleScale, 1);
    mOffsets =
        source.HasOffsetPerChannel() ? source.mOffsets : ArrayRef<int32_t>(&mSingleOffset, 1);
}

void QuantParams::SetScales(ArrayRef<float> scales) {
    if (scales.size() == 1) {
        mSingleScale = scales.front();
        mScales = {&mSingleScale, 1};
    } else if (!scales.empty()) {
        mScales = scales;
    }
}

void QuantParams::SetOffsets(ArrayRef<int32_t> offsets) {
    if (offsets.size() == 1) {
        mSingleOffset = offsets.front();
        mOffsets = {&mSingleOffset, 1};
    } else if (!offsets.empty()) {
        mOffsets = offsets;
    }
}

QuantParams QuantParams::ShiftOffset(const Context& context, int32_t delta) const {
    QuantParams shifted(*this);
    if (shifted.mOffsets.size() == 1) {
        shifted.mSingleOffset = WrappingAdd(shifted.mSingleOffset, delta);
        return shifted;
    }
    int32_t* const offsets = context.GetAllocator().allocate<int32_t>(mOffsets.size());
    std::transform(mOffsets.begin(), mOffsets.end(), offsets,
                   [delta](int32_t offset) { return WrappingAdd(offset, delta); });
    shifted.mOffsets = {offsets, mOffsets.size()};
    return shifted;
}

QuantParams QuantParams::SubParams(size_t first, size_t count) const {
    QuantParams part(*this);
    if (HasScalePerChannel()) {
        QAVREN_CHECK(RangeFits(first, count, mScales.size()));
        part.SetScales({mScales.data() + first, count});
    }
    if (HasOffsetPerChannel()) {
        QAVREN_CHECK(RangeFits(first, count, mOffsets.size()));
        part.SetOffsets({mOffsets.data() + first, count});
    }
    return part;
}

bool QuantParams::operator==(const QuantParams& other) const {
    if (this == &other) {
        return true;
    }
    return mOffsets == other.mOffsets &&
           std::equal(mScales.begin(), mScales.end(), other.mScales.begin(), other.mScales.end(),
                      AreScalesEqual);
}

Shape::Shape(DataType dataType, Dimensions dimensions, float scale, int32_t offset)
    : BasicShape(dataType, std::move(dimensions)) {
    mQuantParams.SetScales({&scale, 1});
    mQuantParams.SetOffsets({&offset, 1});
}

Shape Shape::NormalizeTo4D(const Shape& shape) {
    return Shape(shape.GetDataType(), Dimensions::NormalizeTo4D(shape.GetDimensions()),
                 shape.mQuantParams);
}

Shape Shape::Normalize2DTo4DNC(const Shape& shape) {
    const ArrayRef<uint32_t> d = shape.GetDimensions().GetDims();
    if (d.size() == 2) {
        return Shape(shape.GetDataType(), {d[0], 1, 1, d[1]}, shape.mQuantParams);
    }
    QAVREN_CHECK_EQ(d.size(), 4u);
    if (d[Dimensions::H] == 1 && d[Dimensions::W] == 1) {
        return shape;
    }
    return Shape(shape.GetDataType(), {d[2], 1, 1, d[3]}, shape.mQuantParams);
}

bool Shape::operator==(const Shape& other) const {
    return this == &other ||
           (GetDimensions() == other.GetDimensions() && GetDataType() == other.GetDataType() &&
            mQuantParams == other.mQuantParams);
}

}  // namespace qavren::qir
