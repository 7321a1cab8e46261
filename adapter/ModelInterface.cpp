// The model functions of the C interface: checks of the caller's pointers, then the builder.

#include "adapter/InterfaceFrame.h"
#include "qavren/Qavren.h"
#include "qavren/adapter/DeviceManager.h"
#include "qavren/adapter/ModelBuilder.h"

using qavren::adapter::CallInterface;
using qavren::adapter::Device;
using qavren::adapter::Model;
using qavren::adapter::ModelBuilder;
using qavren::adapter::NullArgument;

namespace {

ModelBuilder Builder(QavrenModel* model) {
    return ModelBuilder(reinterpret_cast<Model*>(model));
}

const Model* ModelOf(const QavrenModel* model) {
    return reinterpret_cast<const Model*>(model);
}

}  // namespace

int QavrenModel_create(QavrenModel** model) {
    return CallInterface("QavrenModel_create", [&]() -> int {
        if (model == nullptr) {
            return QAVREN_NULL_ARGUMENT;
        }
        *model = reinterpret_cast<QavrenModel*>(new (std::nothrow) Model);
        return *model == nullptr ? QAVREN_ALLOCATION_FAILED : QAVREN_SUCCESS;
    });
}

void QavrenModel_free(QavrenModel* model) {
    CallInterface("QavrenModel_free", [&] { delete reinterpret_cast<Model*>(model); });
}

int QavrenModel_finish(QavrenModel* model) {
    return CallInterface("QavrenModel_finish", [&]() -> int {
        return model == nullptr ? QAVREN_NULL_ARGUMENT : Builder(model).Finish();
    });
}

int QavrenModel_addOperand(QavrenModel* model, const QavrenOperandType* type) {
    return CallInterface("QavrenModel_addOperand", [&]() -> int {
        if (model == nullptr || type == nullptr ||
            (type->dimensions == nullptr && type->dimensionCount != 0)) {
            return QAVREN_NULL_ARGUMENT;
        }
        return Builder(model).AddOperand(*type);
    });
}

int QavrenModel_setOperandValue(QavrenModel* model, int32_t index, const void* buffer,
                                size_t length) {
    return CallInterface("QavrenModel_setOperandValue", [&]() -> int {
        // A null value is no missing argument: with length 0 it leaves an optional operand out.
        if (model == nullptr) {
            return QAVREN_NULL_ARGUMENT;
        }
        return Builder(model).SetOperandValue(static_cast<uint32_t>(index), buffer, length);
    });
}

int QavrenModel_setOperandValueFromModel(QavrenModel* model, int32_t index,
                                         const QavrenModel* value) {
    return CallInterface("QavrenModel_setOperandValueFromModel", [&]() -> int {
        if (model == nullptr || value == nullptr) {
            return NullArgument("QavrenModel_setOperandValueFromModel passed a nullptr");
        }
        return Builder(model).SetOperandValueFromModel(static_cast<uint32_t>(index),
                                                       ModelOf(value));
    });
}

int QavrenModel_setOperandSymmPerChannelQuantParams(
    QavrenModel* model, int32_t index, const QavrenSymmPerChannelQuantParams* channelQuant) {
    return CallInterface("QavrenModel_setOperandSymmPerChannelQuantParams", [&]() -> int {
        if (model == nullptr || channelQuant == nullptr) {
            return NullArgument("QavrenModel_setOperandSymmPerChannelQuantParams passed a nullptr");
        }
        return Builder(model).SetOperandSymmPerChannelQuantParams(static_cast<uint32_t>(index),
                                                                  *channelQuant);
    });
}

int QavrenModel_addOperation(QavrenModel* model, QavrenOperationType type, uint32_t inputCount,
                             const uint32_t* inputs, uint32_t outputCount,
                             const uint32_t* outputs) {
    return CallInterface("QavrenModel_addOperation", [&]() -> int {
        if (model == nullptr || inputs == nullptr || outputs == nullptr) {
            return QAVREN_NULL_ARGUMENT;
        }
        return Builder(model).AddOperation(type, inputCount, inputs, outputCount, outputs);
    });
}

int QavrenModel_addOperationExtension(QavrenModel* model, const char* name, const char* vendor,
                                      const QavrenDevice* device, uint32_t inputCount,
                                      const uint32_t* inputs, uint32_t outputCount,
                                      const uint32_t* outputs) {
    return CallInterface("QavrenModel_addOperationExtension", [&]() -> int {
        if (model == nullptr || name == nullptr || vendor == nullptr || inputs == nullptr ||
            outputs == nullptr) {
            return QAVREN_NULL_ARGUMENT;
        }
        const char* deviceName =
            device != nullptr ? reinterpret_cast<const Device*>(device)->name.c_str() : nullptr;
        return Builder(model).AddOperationExtension(name, vendor, deviceName, inputCount, inputs,
                                                    outputCount, outputs);
    });
}

int QavrenModel_identifyInputsAndOutputs(QavrenModel* model, uint32_t inputCount,
                                         const uint32_t* inputs, uint32_t outputCount,
                                         const uint32_t* outputs) {
    return CallInterface("QavrenModel_identifyInputsAndOutputs", [&]() -> int {
        if (model == nullptr || inputs == nullptr || outputs == nullptr) {
            return QAVREN_NULL_ARGUMENT;
        }
        return Builder(model).IdentifyInputsAndOutputs(inputCount, inputs, outputCount, outputs);
    });
}

int QavrenModel_relaxComputationFloat32toFloat16(QavrenModel* model, bool allow) {
    return CallInterface("QavrenModel_relaxComputationFloat32toFloat16", [&]() -> int {
        return model == nullptr ? QAVREN_NULL_ARGUMENT
                                : Builder(model).RelaxComputationFloat32toFloat16(allow);
    });
}

int QavrenModel_suppressInputConversion(QavrenModel* model, bool suppress) {
    return CallInterface("QavrenModel_suppressInputConversion", [&]() -> int {
        return model == nullptr ? QAVREN_NULL_ARGUMENT
                                : Builder(model).SuppressInputOutputConversion(true, suppress);
    });
}

int QavrenModel_suppressOutputConversion(QavrenModel* model, bool suppress) {
    return CallInterface("QavrenModel_suppressOutputConversion", [&]() -> int {
        return model == nullptr ? QAVREN_NULL_ARGUMENT
                                : Builder(model).SuppressInputOutputConversion(false, suppress);
    });
}

int QavrenModel_getExtensionOperandType(QavrenModel* model, const char* extensionName,
                                        uint16_t operandCodeWithinExtension, int32_t* type) {
    return CallInterface("QavrenModel_getExtensionOperandType", [&]() -> int {
        if (model == nullptr || extensionName == nullptr || type == nullptr) {
            return NullArgument("QavrenModel_getExtensionOperandType passed a nullptr");
        }
        return Builder(model).GetExtensionType(extensionName, operandCodeWithinExtension, type);
    });
}

int QavrenModel_getExtensionOperationType(QavrenModel* model, const char* extensionName,
                                          uint16_t operationCodeWithinExtension,
                                          QavrenOperationType* type) {
    return CallInterface("QavrenModel_getExtensionOperationType", [&]() -> int {
        if (model == nullptr || extensionName == nullptr || type == nullptr) {
            return NullArgument("QavrenModel_getExtensionOperationType passed a nullptr");
        }
        return Builder(model).GetExtensionType(extensionName, operationCodeWithinExtension, type);
    });
}

int QavrenModel_setOperandExtensionData(QavrenModel* model, int32_t index, const void* data,
                                        size_t length) {
    return CallInterface("QavrenModel_setOperandExtensionData", [&]() -> int {
        if (model == nullptr || (data == nullptr && length != 0)) {
            return NullArgument("QavrenModel_setOperandExtensionData passed a nullptr");
        }
        return Builder(model).SetOperandExtensionData(static_cast<uint32_t>(index), data, length);
    });
}

int QavrenDebug_setReportPath(QavrenModel* model, const char* path) {
    return CallInterface("QavrenDebug_setReportPath", [&]() -> int {
        if (model == nullptr || path == nullptr) {
            return NullArgument("QavrenDebug_setReportPath passed a nullptr.");
        }
        return Builder(model).SetReportPath(path);
    });
}
