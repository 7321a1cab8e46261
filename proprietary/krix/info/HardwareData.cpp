#include "qavren/proprietary/krix/info/HardwareData.h"

namespace qavren::krix {

uint32_t GetTargetUnitSize(qir::DataType type) {
    switch (type.GetKind()) {
        case qir::DataType::Float16:
        case qir::DataType::Float32:
            return 2;
        default:
            return type.GetSize();
    }
}

}  // namespace qavren::krix

namespace qavren::krix::V1_X {

hardware::Data QirTypeToKRIXType::TypeEnum(qir::DataType type) {
    switch (type.GetKind()) {
        case qir::DataType::Int8:
            return type.GetValue() > 0xBF ? hardware::Data::AsymQ8 : hardware::Data::Sym8;
        case qir::DataType::Int16:
        case qir::DataType::Int32:
            return hardware::Data::Sym16;
        case qir::DataType::UInt8:
            return hardware::Data::AsymQ8;
        case qir::DataType::Float16:
        case qir::DataType::Float32:
            return hardware::Data::Fp16;
        default:
            break;
    }
    QAVREN_LOG(FATAL) << "\t" << __PRETTY_FUNCTION__ << " Unsupported data type: " << type;
    __builtin_unreachable();
}

bool QirTypeToKRIXType::Is8BitTarget(qir::DataType type) {
    switch (type.GetKind()) {
        case qir::DataType::Int8:
        case qir::DataType::UInt8:
            return true;
        case qir::DataType::Int16:
        case qir::DataType::Int32:
        case qir::DataType::Float16:
        case qir::DataType::Float32:
            return false;
        default:
            break;
    }
    QAVREN_LOG(FATAL) << "\t" << __PRETTY_FUNCTION__ << " Unsupported data type: " << type;
    __builtin_unreachable();
}

bool QirTypeToKRIXType::IsQuantized(qir::DataType type) {
    switch (type.GetKind()) {
        case qir::DataType::Int8:
        case qir::DataType::Int16:
        case qir::DataType::Int32:
        case qir::DataType::UInt8:
            return true;
        case qir::DataType::Float16:
        case qir::DataType::Float32:
            return false;
        default:
            break;
    }
    QAVREN_LOG(FATAL) << "\t" << __PRETTY_FUNCTION__ << " Unsupported data type: " << type;
    __builtin_unreachable();
}

}  // namespace qavren::krix::V1_X
