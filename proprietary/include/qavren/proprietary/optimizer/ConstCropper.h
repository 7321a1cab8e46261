#pragma once

// Cuts a constant along one dimension, for the per-tile copies of a layer.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/info/HardwareData.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Dimensions.h"
#include "qavren/qir/Tensor.h"

namespace qavren::qir::pass::graphite {

using Dim = Dimensions::Index;

/// One instance per element type; only the width of `SourceRawType` matters to the cut.
template <typename SourceRawType, typename TargetRawType, krix::V1_X::hardware::Data targetType,
          bool isQ>
struct ConstCropper {
    /// The `extent` elements from `offset` along `dim` as a new constant of the context: over the
    /// source bytes when the part is contiguous (rank 1, or dimension 0 of rank 4), else a copy.
    /// Data type and quantisation stay. A rank other than 1 and 4 is cut all the same, after an
    /// ERROR record.
    static Constant* Run(const Context& context, const Constant& constant, const uint32_t extent,
                         const size_t offset, const Dim dim) {
        const Dimensions& source = constant.GetShape().GetDimensions();
        if (source.GetRank() != 1 && source.GetRank() != 4) {
            QAVREN_LOG(ERROR) << __PRETTY_FUNCTION__ << " unimplemented "
                              << "Crop rank is not verified.";
        }
        const size_t axis = static_cast<size_t>(dim);
        QAVREN_CHECK_LT(axis, source.GetRank());
        Shape shape = constant.GetShape();
        SmallVector<uint32_t, 5> extents(source.begin(), source.end());
        extents[axis] = extent;
        shape.SetDimensions(Dimensions(ArrayRef<uint32_t>(extents.begin(), extents.size())));
        if (source.GetRank() == 1 || axis == 0) {
            return CropByRedirect(context, constant, shape, offset, axis);
        }
        return CropByMemCopy(context, constant, shape, offset, axis);
    }

private:
    static Constant* CropByRedirect(const Context& context, const Constant& constant,
                                    const Shape& shape, size_t offset, size_t axis) {
        const Dimensions& source = constant.GetShape().GetDimensions();
        const uint32_t sourceExtent = source.GetDims()[axis];
        const uint64_t stride = sourceExtent == 0 ? 0 : source.GetSize() / sourceExtent;
        const auto* data = reinterpret_cast<const SourceRawType*>(constant.GetRawData().data());
        return Constant::Create(context, shape, data + offset * stride);
    }

    static Constant* CropByMemCopy(const Context& context, const Constant& constant,
                                   const Shape& shape, size_t offset, size_t axis) {
        const ArrayRef<uint32_t> source = constant.GetShape().GetDimensions().GetDims();
        size_t outer = 1;
        size_t inner = 1;
        for (size_t index = 0; index < source.size(); ++index) {
            if (index < axis) {
                outer *= source[index];
            } else if (index > axis) {
                inner *= source[index];
            }
        }
        const size_t extent = shape.GetDimensions().GetDims()[axis];
        auto* target = context.GetAllocator().allocate<SourceRawType>(outer * extent * inner);
        const auto* data = reinterpret_cast<const SourceRawType*>(constant.GetRawData().data());
        for (size_t block = 0; block < outer; ++block) {
            std::memcpy(target + block * extent * inner,
                        data + (offset + block * source[axis]) * inner,
                        extent * inner * sizeof(SourceRawType));
        }
        return Constant::Create(context, shape, target);
    }
};

/// The `extent` elements from `offset` along `dim` of `constant`, by the cropper of its element
/// type. Fatal for a type that the accelerator does not compute in.
Constant* CropConst(const Context& context, const Constant& constant, uint32_t extent,
                    size_t offset, Dim dim);

}  // namespace qavren::qir::pass::graphite
