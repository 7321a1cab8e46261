#pragma once

// Networks of the C interface for the accelerator: tensors, operations and their values, and the
// accelerator's device.

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "qavren/Qavren.h"
#include "qavren/common/Float16.h"
#include "qavren/qir/Shape.h"
#include "tests/support/ReferenceEvaluator.h"

namespace qavren::test::cores {

using qir::DataType;

enum class Type { UInt8, Int8, Half };

/// The scale of a tensor unless its case says otherwise; half precision has none.
constexpr float kScale = 0.125f;

inline int32_t TensorCode(Type type) {
    switch (type) {
        case Type::UInt8:
            return QAVREN_TENSOR_QUANT8_ASYMM;
        case Type::Int8:
            return QAVREN_TENSOR_QUANT8_ASYMM_SIGNED;
        case Type::Half:
            return QAVREN_TENSOR_FLOAT16;
    }
    return 0;
}

inline DataType IrType(Type type) {
    switch (type) {
        case Type::UInt8:
            return DataType(DataType::UInt8, true, true);
        case Type::Int8:
            return DataType(DataType::Int8, true, true);
        case Type::Half:
            return DataType(DataType::Float16);
    }
    return DataType();
}

inline const char* TypeName(Type type) {
    return type == Type::UInt8 ? "UInt8" : type == Type::Int8 ? "Int8" : "Half";
}

inline const std::vector<Type> kAllTypes = {Type::UInt8, Type::Int8, Type::Half};

/// A tensor of a case: its extents and its zero point (unused for half precision), counted from
/// the middle of an unsigned type's range.
struct TensorSpec {
    std::vector<uint32_t> dims;
    int32_t zeroPoint = 0;
    float scale = kScale;
    /// A constant of the model, else an input.
    bool constant = false;
    /// The bias of a convolution: 32-bit codes of the scale given, with zero point 0, in a
    /// quantised case.
    bool bias = false;
};

inline int32_t ZeroPoint(const TensorSpec& tensor, Type type) {
    return type == Type::UInt8 ? tensor.zeroPoint + 128 : tensor.zeroPoint;
}

inline qir::Shape ShapeOf(const TensorSpec& tensor, Type type) {
    if (type == Type::Half) {
        return qir::Shape(IrType(type), qir::Dimensions(tensor.dims));
    }
    if (tensor.bias) {
        return qir::Shape(DataType(DataType::Int32, true, false), qir::Dimensions(tensor.dims),
                          tensor.scale, 0);
    }
    return qir::Shape(IrType(type), qir::Dimensions(tensor.dims), tensor.scale,
                      ZeroPoint(tensor, type));
}

/// Seeded codes of every element: the whole range of an 8-bit type, or halves in [-4, 4).
inline std::vector<double> InputValues(const qir::Shape& shape, uint32_t seed) {
    uint32_t state = seed * 2654435761u + 12345u;
    std::vector<double> values(shape.GetDimensions().GetSize());
    const qir::QuantParams& quant = shape.GetQuantParams();
    for (double& value : values) {
        state = state * 1664525u + 1013904223u;
        const int32_t code = static_cast<int32_t>((state >> 8) % 256);
        if (shape.GetDataType().IsQuantized()) {
            const int32_t low = shape.GetDataType().GetKind() == DataType::UInt8 ? 0 : -128;
            value = quant.GetScale() * (code + low - quant.GetOffset());
        } else {
            value = (code - 128) / 32.0;
        }
    }
    return values;
}

/// The bytes of an array as its type stores them.
inline std::vector<uint8_t> BytesOf(const testing::Array& array, const qir::Shape& shape) {
    std::vector<uint8_t> bytes;
    for (const double value : array.values) {
        if (shape.GetDataType().IsQuantized()) {
            const qir::QuantParams& quant = shape.GetQuantParams();
            const auto code =
                static_cast<int32_t>(std::lround(value / quant.GetScale())) + quant.GetOffset();
            for (size_t byte = 0; byte < shape.GetDataType().GetSize(); ++byte) {
                bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(code) >> 8 * byte));
            }
        } else {
            const uint16_t bits = Float16(static_cast<float>(value)).GetBits();
            bytes.push_back(static_cast<uint8_t>(bits));
            bytes.push_back(static_cast<uint8_t>(bits >> 8));
        }
    }
    return bytes;
}

/// The real values of bytes of `shape`.
inline std::vector<double> ValuesOf(const std::vector<uint8_t>& bytes, const qir::Shape& shape) {
    std::vector<double> values;
    const DataType type = shape.GetDataType();
    if (type.IsQuantized()) {
        const qir::QuantParams& quant = shape.GetQuantParams();
        for (const uint8_t byte : bytes) {
            const int32_t code =
                type.GetKind() == DataType::UInt8 ? byte : static_cast<int8_t>(byte);
            values.push_back(quant.GetScale() * (code - quant.GetOffset()));
        }
        return values;
    }
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto bits = static_cast<uint16_t>(bytes[i] | bytes[i + 1] << 8);
        values.push_back(static_cast<float>(Float16::FromBits(bits)));
    }
    return values;
}

/// One operation of a network: the tensors it reads (indices into the network's tensors) with
/// its scalars after them, and the tensor it writes.
struct NetworkOperation {
    int32_t code;
    std::vector<uint32_t> inputs;
    std::vector<int32_t> scalars;
    uint32_t output;
};

/// The C model of a network, with the constants it owns. Its inputs are the tensors that are
/// neither constants nor written by an operation, in order; its output is the last operation's.
class Model {
public:
    /// `bytes` holds the value of each constant and input tensor, by index.
    Model(const std::vector<TensorSpec>& tensors, const std::vector<NetworkOperation>& operations,
          Type type, std::vector<std::vector<uint8_t>> bytes)
        : mValues(std::move(bytes)) {
        QavrenModel_create(&mModel);
        std::vector<bool> written(tensors.size(), false);
        for (const NetworkOperation& operation : operations) {
            written[operation.output] = true;
        }
        std::vector<uint32_t> inputs;
        for (size_t index = 0; index < tensors.size(); ++index) {
            const uint32_t operand = AddTensor(tensors[index], type);
            if (tensors[index].constant) {
                QavrenModel_setOperandValue(mModel, operand, mValues[index].data(),
                                            mValues[index].size());
            } else if (!written[index]) {
                inputs.push_back(operand);
            }
        }
        for (const NetworkOperation& operation : operations) {
            std::vector<uint32_t> operands = operation.inputs;
            for (const int32_t scalar : operation.scalars) {
                operands.push_back(AddScalar(scalar));
            }
            QavrenModel_addOperation(mModel, operation.code, static_cast<uint32_t>(operands.size()),
                                     operands.data(), 1, &operation.output);
        }
        QavrenModel_identifyInputsAndOutputs(mModel, static_cast<uint32_t>(inputs.size()),
                                             inputs.data(), 1, &operations.back().output);
        finished = QavrenModel_finish(mModel);
    }
    ~Model() { QavrenModel_free(mModel); }
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    QavrenModel* Get() const { return mModel; }

    int finished = -1;

private:
    uint32_t AddTensor(const TensorSpec& tensor, Type type) {
        mDims.push_back(tensor.dims);
        const bool quantised = type != Type::Half;
        const QavrenOperandType operand = {
            quantised && tensor.bias ? QAVREN_TENSOR_INT32 : TensorCode(type),
            static_cast<uint32_t>(mDims.back().size()), mDims.back().data(),
            quantised ? tensor.scale : 0.0f,
            quantised && !tensor.bias ? ZeroPoint(tensor, type) : 0};
        QavrenModel_addOperand(mModel, &operand);
        return mCount++;
    }

    uint32_t AddScalar(int32_t value) {
        const QavrenOperandType operand = {QAVREN_INT32, 0, nullptr, 0.0f, 0};
        QavrenModel_addOperand(mModel, &operand);
        QavrenModel_setOperandValue(mModel, mCount, &value, sizeof(value));
        return mCount++;
    }

    QavrenModel* mModel = nullptr;
    std::vector<std::vector<uint8_t>> mValues;
    uint32_t mCount = 0;
    std::vector<std::vector<uint32_t>> mDims;
};

/// The accelerator's device of the C interface.
inline const QavrenDevice* KrixDevice() {
    uint32_t count = 0;
    Qavren_getDeviceCount(&count);
    for (uint32_t index = 0; index < count; ++index) {
        QavrenDevice* device = nullptr;
        const char* name = nullptr;
        if (Qavren_getDevice(index, &device) == QAVREN_SUCCESS &&
            QavrenDevice_getName(device, &name) == QAVREN_SUCCESS &&
            std::string(name) == "tvx-krix") {
            return device;
        }
    }
    return nullptr;
}

}  // namespace qavren::test::cores
