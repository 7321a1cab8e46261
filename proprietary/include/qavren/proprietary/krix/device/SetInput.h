#pragma once

// Writing a dense NHWC tensor into the accelerator's input layout: elements narrowed to what the
// hardware computes (8- or 16-bit integers, half floats) and every image row padded to whole
// 16-byte units, each pixel holding a channel pitch of elements.

#include <cstdint>
#include <memory>

#include "qavren/qir/Dimensions.h"
#include "qavren/qir/Shape.h"

namespace qavren::platforms::krix_device {

/// One conversion: the destination, the tensor and what has to be done to it.
struct SetInputContext {
    uint64_t destinationSize = 0;
    uint64_t elementCount = 0;
    /// N, H, W, C.
    qir::Dimensions dims;
    /// Elements per pixel in the destination.
    uint32_t channelPitch = 0;
    /// Dense NHWC in the input type.
    const void* source = nullptr;
    /// The elements are narrowed to the device type first.
    bool convert = false;
    /// The destination is padded and written pixel by pixel.
    bool reorder = false;
};

/// The conversion of one input type into one device type, over a context.
class SetInputStrategyBase {
public:
    explicit SetInputStrategyBase(const SetInputContext& context) : mContext(context) {}
    virtual ~SetInputStrategyBase() = default;

    /// A strategy for those types, or null after an ERROR when the context does not fit them.
    template <typename Input, typename DeviceElement>
    static std::unique_ptr<SetInputStrategyBase> Create(const SetInputContext& context);

    virtual void SetInput(void* destination) = 0;
    virtual void Reorder(void* destination, const void* source) = 0;
    virtual void Convert(void* destination, const void* source) = 0;

    const SetInputContext& GetContext() const { return mContext; }

protected:
    SetInputContext mContext;
};

/// Writes the elements of the source, already of the device type, into the padded layout: row
/// h of image n at element (H x n + h) x R, R the elements of P x W rounded up to 16 bytes, and
/// pixel w of it P x w further. Padding is not written.
template <typename DeviceElement>
void DoReorderInput(void* destination, const void* source, const qir::Dimensions& dims,
                    uint32_t channelPitch);

}  // namespace qavren::platforms::krix_device

namespace qavren::platforms::krix_device::V1_X {

class SetInputByType {
public:
    /// Writes the tensor in the accelerator's layout. False after an ERROR when the destination
    /// or the pitch does not fit the tensor; nothing is written then. Fatal for a data type that
    /// the accelerator does not read.
    static bool Apply(void* destination, uint64_t destinationSize, const void* source,
                      const qir::BasicShape& shape, const qir::Pitch& pitch);

    /// The conversion of one row of the type table.
    template <typename Input, typename DeviceElement>
    struct Dispatchee {
        static bool Run(void* destination, uint64_t destinationSize, const void* source,
                        const qir::BasicShape& shape, const qir::Pitch& pitch);
    };
};

}  // namespace qavren::platforms::krix_device::V1_X
