#include "qavren/qir/Tensor.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "qavren/common/Arithmetic.h"

namespace qavren::qir {
namespace {

constexpr std::array<std::string_view, 6> kKindNames = {
    "Auxiliary", "Input", "Invalid", "OpResult", "Constant", "Variable",
};

}  // namespace

Tensor::Tensor(Kind kind, const Shape& shape)
    : mShape(shape), mKind(kind), mId(reinterpret_cast<uintptr_t>(this) >> 3) {}

/// The uses that remain belong to users that outlive the tensor: they leave the list here, so
/// that destroying them later does not write into this tensor.
Tensor::~Tensor() {
    while (mFirstUse != nullptr) {
        mFirstUse->RemoveFromUseList();
    }
}

void Tensor::Destroy(Tensor* tensor) {
    switch (tensor->mKind) {
        case Kind::Auxiliary:
            return std::destroy_at(static_cast<Auxiliary*>(tensor));
        case Kind::Input:
            return std::destroy_at(static_cast<Input*>(tensor));
        case Kind::Invalid:
            return std::destroy_at(static_cast<Invalid*>(tensor));
        case Kind::OpResult:
            return std::destroy_at(static_cast<OpResult*>(tensor));
        case Kind::Constant:
            return std::destroy_at(static_cast<Constant*>(tensor));
        case Kind::Variable:
            return std::destroy_at(static_cast<Variable*>(tensor));
    }
}

std::string_view Tensor::GetName(Kind kind) {
    const auto index = static_cast<size_t>(kind);
    return index < kKindNames.size() ? kKindNames[index] : std::string_view();
}

void Tensor::ReplaceAllUsesWith(Tensor* other) {
    if (other == this) {
        return;
    }
    while (mFirstUse != nullptr) {
        mFirstUse->SetDefTensor(other);
    }
}

void Tensor::ReplaceAllUsesExcept(Tensor* other, std::initializer_list<const Layer*> layers) {
    ReplaceUsesWithIf(other, [layers](const Use& use) {
        return std::find(layers.begin(), layers.end(), use.GetUser()) == layers.end();
    });
}

void Tensor::AsymInt8toAsymUInt8(const QuantParams& quantParams) {
    mShape.SetDataType(DataType(DataType::UInt8, true, true));
    mShape.SetQuantParams(quantParams);
}

bool Value::IsAligned(const void* data, DataType dataType) {
    // Size 0 makes the mask all ones, which only null passes.
    const uintptr_t mask = static_cast<uintptr_t>(dataType.GetSize()) - 1;
    return (reinterpret_cast<uintptr_t>(data) & mask) == 0;
}

Value::Value(Kind kind, const Shape& shape, const void* data) : Tensor(kind, shape) {
    // Without bytes the view is empty, so that no reader takes the shape's size from a null
    // pointer.
    if (data != nullptr) {
        mData = ArrayRef<uint8_t>(static_cast<const uint8_t*>(data), GetShape().GetPhysicalSize());
    }
}

size_t Value::CheckedElementCount(size_t elementSize) const {
    const uint64_t count = GetShape().GetDimensions().GetSize();
    QAVREN_CHECK(count <= mData.size() / elementSize) << "for " << count << " elements";
    return count;
}

Constant* Value::GetConstant(const Context& context) const {
    return Constant::Create(context, GetShape(), mData.data());
}

Constant* Value::CopyConstant(const Context& context) const {
    uint8_t* const copy = context.GetAllocator().allocate<uint8_t>(mData.size());
    std::copy(mData.begin(), mData.end(), copy);
    return Constant::Create(context, GetShape(), copy);
}

Constant* Constant::Create(const Context& context, const Shape& shape, const void* data) {
    if (data == nullptr || !IsAligned(data, shape.GetDataType())) {
        return nullptr;
    }
    return context.CreateTensor<Constant>(shape, data);
}

Variable* Variable::Create(const Context& context, const Shape& shape, void* data) {
    if (!IsAligned(data, shape.GetDataType())) {
        return nullptr;
    }
    if (data != nullptr) {
        return context.CreateTensor<Variable>(shape, data);
    }
    const std::optional<uint64_t> bytes =
        CheckedAdd<uint64_t>(sizeof(Variable), shape.GetPhysicalSize());
    QAVREN_CHECK(bytes.has_value()) << "for a variable of " << shape.GetPhysicalSize() << " bytes";
    auto* const storage = static_cast<std::byte*>(context.GetAllocator().allocImpl(*bytes));
    return context.AddTensor(new (storage) Variable(shape, storage + sizeof(Variable)));
}

}  // namespace qavren::qir
