#include "qavren/proprietary/krix/device/SetInput.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "qavren/common/Arithmetic.h"
#include "qavren/common/Float16.h"
#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/target/MemoryMapper.h"

namespace qavren::platforms::krix_device {
namespace {

/// Elements of one 16-byte unit of a row.
template <typename DeviceElement>
constexpr uint32_t kRowUnit = 16 / sizeof(DeviceElement);

template <typename Input, typename DeviceElement>
constexpr bool kSameType = std::is_same_v<Input, DeviceElement>;

/// The bytes of a padded destination: every row of pixels rounded up to whole 16-byte units.
template <typename DeviceElement>
std::optional<uint64_t> PaddedSize(const qir::Dimensions& dims, uint32_t channelPitch) {
    const uint64_t row[] = {channelPitch, dims[qir::Dimensions::W], sizeof(DeviceElement)};
    const std::optional<uint64_t> rowBytes = CheckedProduct(row);
    if (!rowBytes) {
        return std::nullopt;
    }
    const uint64_t rows[] = {dims[qir::Dimensions::N], dims[qir::Dimensions::H]};
    return CheckedProduct(rows, AlignUp(*rowBytes, 16));
}

template <typename Input, typename DeviceElement>
bool IsSetInputContextValid(const SetInputContext& context) {
    if (context.elementCount == 0 || context.dims.GetRank() != 4) {
        return false;
    }
    if (kSameType<Input, DeviceElement> && context.convert) {
        return false;
    }
    if (!context.reorder) {
        return true;
    }
    // A padded destination of 32-bit integers is not supported.
    if (std::is_same_v<Input, int32_t>) {
        return false;
    }
    // A pitch narrower than the pixel would write each pixel over the next.
    if (context.channelPitch == 0 || context.dims[qir::Dimensions::C] > context.channelPitch) {
        return false;
    }
    return PaddedSize<DeviceElement>(context.dims, context.channelPitch) == context.destinationSize;
}

}  // namespace

template <typename DeviceElement>
void DoReorderInput(void* destination, const void* source, const qir::Dimensions& dims,
                    uint32_t channelPitch) {
    const uint64_t n = dims[qir::Dimensions::N];
    const uint64_t h = dims[qir::Dimensions::H];
    const uint64_t w = dims[qir::Dimensions::W];
    const uint64_t c = dims[qir::Dimensions::C];
    const uint64_t p = channelPitch;
    // A row is a whole number of units even where the pitch does not divide it.
    const uint64_t rowElements = AlignUp(p * w, kRowUnit<DeviceElement>);
    auto* to = static_cast<DeviceElement*>(destination);
    const auto* from = static_cast<const DeviceElement*>(source);
    if (p == c && rowElements == w * c) {
        std::memcpy(to, from, n * h * w * c * sizeof(DeviceElement));
        return;
    }
    for (uint64_t row = 0; row < n * h; ++row) {
        for (uint64_t pixel = 0; pixel < w; ++pixel) {
            std::memcpy(to + row * rowElements + p * pixel, from + c * (pixel + w * row),
                        c * sizeof(DeviceElement));
        }
    }
}

template void DoReorderInput<uint8_t>(void*, const void*, const qir::Dimensions&, uint32_t);
template void DoReorderInput<int8_t>(void*, const void*, const qir::Dimensions&, uint32_t);
template void DoReorderInput<int16_t>(void*, const void*, const qir::Dimensions&, uint32_t);
template void DoReorderInput<Float16>(void*, const void*, const qir::Dimensions&, uint32_t);

}  // namespace qavren::platforms::krix_device

namespace qavren::platforms::krix_cmodel::V1_X {
namespace {

using krix_device::SetInputContext;
using krix_device::SetInputStrategyBase;

/// Supplies SetInput from the Convert and Reorder of `Concrete`.
template <typename Concrete, typename Input, typename DeviceElement>
class CModelSetInputStrategy : public SetInputStrategyBase {
public:
    using SetInputStrategyBase::SetInputStrategyBase;

    void SetInput(void* destination) override {
        const void* source = mContext.source;
        std::vector<DeviceElement> converted;
        if (mContext.convert) {
            converted.assign(mContext.elementCount, DeviceElement{});
            Convert(converted.data(), source);
            source = converted.data();
        }
        if (mContext.reorder) {
            Reorder(destination, source);
            return;
        }
        // The source holds the tensor and no more, however large the destination is.
        std::memcpy(destination, source,
                    std::min<uint64_t>(mContext.destinationSize,
                                       mContext.elementCount * sizeof(DeviceElement)));
    }

    void Reorder(void* destination, const void* source) override {
        krix_device::DoReorderInput<DeviceElement>(destination, source, mContext.dims,
                                                   mContext.channelPitch);
    }
};

/// Integers keep their low bits.
template <typename Input, typename DeviceElement>
class CModelIntegerSetInputStrategy final
    : public CModelSetInputStrategy<CModelIntegerSetInputStrategy<Input, DeviceElement>, Input,
                                    DeviceElement> {
public:
    using CModelSetInputStrategy<CModelIntegerSetInputStrategy, Input,
                                 DeviceElement>::CModelSetInputStrategy;

    void Convert(void* destination, const void* source) override {
        auto* to = static_cast<DeviceElement*>(destination);
        const auto* from = static_cast<const Input*>(source);
        for (uint64_t i = 0; i < this->mContext.elementCount; ++i) {
            to[i] = static_cast<DeviceElement>(from[i]);
        }
    }
};

/// Floats round to the nearest half float, ties to even; beyond its range they become infinite.
template <typename Input>
class CModelFloatingPointSetInputStrategy final
    : public CModelSetInputStrategy<CModelFloatingPointSetInputStrategy<Input>, Input, Float16> {
public:
    using CModelSetInputStrategy<CModelFloatingPointSetInputStrategy, Input,
                                 Float16>::CModelSetInputStrategy;

    void Convert(void* destination, const void* source) override {
        auto* to = static_cast<Float16*>(destination);
        const auto* from = static_cast<const Input*>(source);
        for (uint64_t i = 0; i < this->mContext.elementCount; ++i) {
            to[i] = Float16(static_cast<float>(from[i]));
        }
    }
};

template <typename Input, typename DeviceElement>
std::unique_ptr<SetInputStrategyBase> CModelDeviceCreateImpl(const SetInputContext& context) {
    if constexpr (std::is_same_v<DeviceElement, Float16>) {
        return std::make_unique<CModelFloatingPointSetInputStrategy<Input>>(context);
    } else {
        return std::make_unique<CModelIntegerSetInputStrategy<Input, DeviceElement>>(context);
    }
}

}  // namespace
}  // namespace qavren::platforms::krix_cmodel::V1_X

namespace qavren::platforms::krix_device {

template <typename Input, typename DeviceElement>
std::unique_ptr<SetInputStrategyBase> SetInputStrategyBase::Create(const SetInputContext& context) {
    if (!IsSetInputContextValid<Input, DeviceElement>(context)) {
        QAVREN_LOG(ERROR) << "SetInputContext is invalid.";
        return nullptr;
    }
    return krix_cmodel::V1_X::CModelDeviceCreateImpl<Input, DeviceElement>(context);
}

}  // namespace qavren::platforms::krix_device

namespace qavren::platforms::krix_device::V1_X {

template <typename Input, typename DeviceElement>
bool SetInputByType::Dispatchee<Input, DeviceElement>::Run(void* destination,
                                                           uint64_t destinationSize,
                                                           const void* source,
                                                           const qir::BasicShape& shape,
                                                           const qir::Pitch& pitch) {
    SetInputContext context;
    context.destinationSize = destinationSize;
    context.elementCount = shape.GetDimensions().GetSize();
    context.dims = qir::Dimensions::NormalizeTo4D(shape.GetDimensions());
    context.channelPitch = pitch.channel;
    context.source = source;
    context.convert = !kSameType<Input, DeviceElement>;
    const uint64_t rowElements =
        uint64_t{context.dims[qir::Dimensions::C]} * context.dims[qir::Dimensions::W];
    context.reorder = !(context.channelPitch == context.dims[qir::Dimensions::C] &&
                        IsMultipleOf(rowElements, kRowUnit<DeviceElement>));
    std::unique_ptr<SetInputStrategyBase> strategy =
        SetInputStrategyBase::Create<Input, DeviceElement>(context);
    if (strategy == nullptr) {
        QAVREN_LOG(ERROR) << "SetInputByType::Dispatchee::Run() is failed.";
        return false;
    }
    strategy->SetInput(destination);
    return true;
}

bool SetInputByType::Apply(void* destination, uint64_t destinationSize, const void* source,
                           const qir::BasicShape& shape, const qir::Pitch& pitch) {
    const auto run = [&]<typename Input, typename DeviceElement>() {
        return Dispatchee<Input, DeviceElement>::Run(destination, destinationSize, source, shape,
                                                     pitch);
    };
    const auto kind = static_cast<qir::DataType::Kind>(shape.GetDataType().GetKind() & 0x3F);
    switch (kind) {
        case qir::DataType::UInt8:
            return run.operator()<uint8_t, uint8_t>();
        case qir::DataType::Int8:
            return run.operator()<int8_t, int8_t>();
        case qir::DataType::Int16:
            return run.operator()<int16_t, int16_t>();
        case qir::DataType::Int32:
            return run.operator()<int32_t, int16_t>();
        case qir::DataType::Float16:
            return run.operator()<Float16, Float16>();
        case qir::DataType::Float32:
            return run.operator()<float, Float16>();
        default:
            QAVREN_LOG(FATAL) << __PRETTY_FUNCTION__ << " Unsupported data type: " << kind;
            return false;
    }
}

namespace {

// The constant inputs of commands are laid out as the inputs of a run.
const bool kLendsConstantLayout =
    (krix::V1_X::SetConstantLayoutWriter(&SetInputByType::Apply), true);

}  // namespace

}  // namespace qavren::platforms::krix_device::V1_X
