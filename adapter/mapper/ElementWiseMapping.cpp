// Element-wise arithmetic, activations, comparisons, logical and single-operand math.

#include "adapter/mapper/ModelMapper.h"
#include "qavren/Qavren.h"
#include "qavren/common/Logging.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::adapter {
namespace {

using enum MapResult;

// Operand type code that GetDataType turns into Float16. MapElu compares its input against it to
// tell the reader how the alpha scalar is to be read.
constexpr OperandType kTensorFloat16 = 8;

}  // namespace

// Shared body for the operations that need nothing but tensors: it converts the first output
// operand to a shape, fetches one or two input tensors, creates a layer of type T and binds it to
// outputs[0]. It does not count the inputs itself; for operations listed in kBuiltinOperations the
// presence check has fixed their number beforehand. Any operandCount other than 1 takes the
// two-tensor path.
template <typename T, size_t operandCount>
MapResult ModelMapper::MapSimple(Indexes inputs, Indexes outputs, std::string_view routine,
                                 bool refuse5DDynamic) {
    // The rank test looks at every operand, the unknown-extent test only at the first input and
    // the first output. An input of [1, 0, 4, 4, 2] meets both and is refused, while [1, 0, 4, 4]
    // has rank 4 and goes on. The result is kNotSupported rather than kInvalid, so a tolerant run
    // can still put an unknown layer in its place.
    if (refuse5DDynamic && Is4DPlusShape(inputs, outputs) && IsDynamicShape(inputs, outputs)) {
        QAVREN_LOG(INFO) << routine << " not support [5D + dynamic shape] case";
        return kNotSupported;
    }
    const OperandReader in = Read(inputs);
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, routine));
    QAVREN_MAP_TRY(qir::Tensor* const first, in.Tensor(0));
    qir::Layer* layer = nullptr;
    // The branch not taken is discarded at compile time, so a one-tensor layer type needs no
    // two-tensor form of Create.
    if constexpr (operandCount == 1) {
        layer = mBuilder.Create<T>(shape, first);
    } else {
        QAVREN_MAP_TRY(qir::Tensor* const second, in.Tensor(1));
        layer = mBuilder.Create<T>(shape, first, second);
    }
    DefLayer(outputs[0], layer);
    return kMapped;
}

// Builds the arithmetic layer and leaves the optional fused activation to BindFused. The table
// admits three inputs for add, sub, mul and div, the third being the fuse code, and two for
// maximum and minimum, which therefore keep QAVREN_FUSED_NONE.
MapResult ModelMapper::MapElementWiseOp(Indexes inputs, Indexes outputs, OperationType type) {
    const OperandReader in = Read(inputs);
    int32_t fuseCode = QAVREN_FUSED_NONE;
    if (in.size() >= 3) {
        // The fuse code selects which layers are created, so its value has to be known while
        // mapping; one computed by the graph cannot be used.
        if (!in.IsConstant(2)) {
            QAVREN_LOG(INFO) << "MapElementWiseOp: Not supported weight as input for fusion code";
            return kNotSupported;
        }
        QAVREN_MAP_TRY(fuseCode, in.Int(2));
    }
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapElementWiseOp"));
    QAVREN_MAP_TRY(qir::Tensor* const first, in.Tensor(0));
    QAVREN_MAP_TRY(qir::Tensor* const second, in.Tensor(1));
    qir::Layer* layer = nullptr;
    switch (type) {
        case QAVREN_ADD:
            layer = mBuilder.CreateElementWiseAdd(shape, first, second);
            break;
        case QAVREN_MUL:
            layer = mBuilder.CreateElementWiseMul(shape, first, second);
            break;
        case QAVREN_DIV:
            layer = mBuilder.CreateElementWiseDiv(shape, first, second);
            break;
        case QAVREN_SUB:
            layer = mBuilder.CreateElementWiseSub(shape, first, second);
            break;
        case QAVREN_MAXIMUM:
            layer = mBuilder.CreateElementWiseMax(shape, first, second);
            break;
        // The table sends QAVREN_MINIMUM here. A further operation type routed to this method
        // needs its own case, or it becomes a minimum.
        default:
            layer = mBuilder.CreateElementWiseMin(shape, first, second);
            break;
    }
    return BindFused(outputs, shape, layer, fuseCode);
}

// The default case serves QAVREN_TANH, so a new activation must get a case above it before it is
// routed here.
MapResult ModelMapper::MapActivation(Indexes inputs, Indexes outputs, OperationType type) {
    constexpr std::string_view kRoutine = "MapActivation";
    switch (type) {
        case QAVREN_LOGISTIC:
            return MapSimple<qir::SigmoidLayer, 1>(inputs, outputs, kRoutine, false);
        case QAVREN_RELU:
            return MapSimple<qir::ReLULayer, 1>(inputs, outputs, kRoutine, false);
        case QAVREN_RELU1:
            return MapSimple<qir::ReLU1Layer, 1>(inputs, outputs, kRoutine, false);
        case QAVREN_RELU6:
            return MapSimple<qir::ReLU6Layer, 1>(inputs, outputs, kRoutine, false);
        default:
            return MapSimple<qir::TanhLayer, 1>(inputs, outputs, kRoutine, false);
    }
}

// Repeats the rank and extent guard of MapSimple because that template passes tensors only and has
// no way to hand over alpha.
MapResult ModelMapper::MapElu(Indexes inputs, Indexes outputs) {
    if (Is4DPlusShape(inputs, outputs) && IsDynamicShape(inputs, outputs)) {
        QAVREN_LOG(INFO) << "MapElu not support [5D + dynamic shape] case";
        return kNotSupported;
    }
    const OperandReader in = Read(inputs);
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapElu"));
    QAVREN_MAP_TRY(const OperandInfo* const input, in.Info(0));
    // The flag says whether the input is a Float16 tensor, so the input's operand info has to be
    // fetched before alpha.
    QAVREN_MAP_TRY(const float alpha, in.Float(1, input->type == kTensorFloat16));
    QAVREN_MAP_TRY(qir::Tensor* const tensor, in.Tensor(0));
    DefLayer(outputs[0], mBuilder.CreateElu(shape, tensor, alpha));
    return kMapped;
}

// Form of ELU without an alpha operand: alpha is fixed at 1.0 and only input 0 is read.
MapResult ModelMapper::MapEluExt(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapElu"));
    QAVREN_MAP_TRY(qir::Tensor* const tensor, in.Tensor(0));
    DefLayer(outputs[0], mBuilder.CreateElu(shape, tensor, 1.0F));
    return kMapped;
}

// The final true turns on the refusal of rank 5 and up with unknown extents.
MapResult ModelMapper::MapHardSwish(Indexes inputs, Indexes outputs) {
    return MapSimple<qir::HardSwishLayer, 1>(inputs, outputs, "MapHardSwish", true);
}

MapResult ModelMapper::MapPRelu(Indexes inputs, Indexes outputs) {
    return MapSimple<qir::PReluLayer, 2>(inputs, outputs, "MapPRelu", false);
}

MapResult ModelMapper::MapPow(Indexes inputs, Indexes outputs) {
    return MapSimple<qir::PowLayer, 2>(inputs, outputs, "MapPow", false);
}

MapResult ModelMapper::MapSquaredDifference(Indexes inputs, Indexes outputs) {
    return MapSimple<qir::SquaredDifferenceLayer, 2>(inputs, outputs, "CreateSquaredDifference",
                                                     false);
}

// The default case serves QAVREN_NOT_EQUAL; the six comparisons differ only in the layer type they
// instantiate.
MapResult ModelMapper::MapComparisonOp(Indexes inputs, Indexes outputs, OperationType type) {
    constexpr std::string_view kRoutine = "MapComparisonOp";
    switch (type) {
        case QAVREN_EQUAL:
            return MapSimple<qir::EqualLayer, 2>(inputs, outputs, kRoutine, false);
        case QAVREN_GREATER:
            return MapSimple<qir::GreaterLayer, 2>(inputs, outputs, kRoutine, false);
        case QAVREN_GREATER_EQUAL:
            return MapSimple<qir::GreaterEqualLayer, 2>(inputs, outputs, kRoutine, false);
        case QAVREN_LESS:
            return MapSimple<qir::LessLayer, 2>(inputs, outputs, kRoutine, false);
        case QAVREN_LESS_EQUAL:
            return MapSimple<qir::LessEqualLayer, 2>(inputs, outputs, kRoutine, false);
        default:
            return MapSimple<qir::NotEqualLayer, 2>(inputs, outputs, kRoutine, false);
    }
}

// Anything but QAVREN_LOGICAL_AND is mapped as a logical or, so only those two types may be routed
// here.
MapResult ModelMapper::MapLogicalOp(Indexes inputs, Indexes outputs, OperationType type) {
    if (type == QAVREN_LOGICAL_AND) {
        return MapSimple<qir::LogicalAndLayer, 2>(inputs, outputs, "MapLogicalOp", false);
    }
    return MapSimple<qir::LogicalOrLayer, 2>(inputs, outputs, "MapLogicalOp", false);
}

MapResult ModelMapper::MapLogicalNot(Indexes inputs, Indexes outputs) {
    return MapSimple<qir::LogicalNotLayer, 1>(inputs, outputs, "MapLogicalNot", false);
}

MapResult ModelMapper::MapAbs(Indexes inputs, Indexes outputs) {
    return MapSimple<qir::AbsLayer, 1>(inputs, outputs, "MapAbs", true);
}

MapResult ModelMapper::MapExp(Indexes inputs, Indexes outputs) {
    return MapSimple<qir::ExpLayer, 1>(inputs, outputs, "MapExp", false);
}

MapResult ModelMapper::MapFloor(Indexes inputs, Indexes outputs) {
    return MapSimple<qir::FloorLayer, 1>(inputs, outputs, "MapFloor", false);
}

MapResult ModelMapper::MapLog(Indexes inputs, Indexes outputs) {
    return MapSimple<qir::LogLayer, 1>(inputs, outputs, "MapLog", false);
}

MapResult ModelMapper::MapNeg(Indexes inputs, Indexes outputs) {
    return MapSimple<qir::NegLayer, 1>(inputs, outputs, "MapNeg", true);
}

MapResult ModelMapper::MapSqrtOps(Indexes inputs, Indexes outputs, OperationType type) {
    if (type == QAVREN_RSQRT) {
        return MapSimple<qir::RSqrtLayer, 1>(inputs, outputs, "MapSqrtOps", true);
    }
    return MapSimple<qir::SqrtLayer, 1>(inputs, outputs, "MapSqrtOps", true);
}

MapResult ModelMapper::MapSquare(Indexes inputs, Indexes outputs) {
    return MapSimple<qir::SquareLayer, 1>(inputs, outputs, "MapSquare", false);
}

// No target type is passed on: the cast's result type comes from the output operand, whose type
// code OutputShape has already converted. An output of type 0, for example, makes it a cast to
// Float32.
MapResult ModelMapper::MapCast(Indexes inputs, Indexes outputs) {
    return MapSimple<qir::CastLayer, 1>(inputs, outputs, "MapCast", false);
}

}  // namespace qavren::adapter
