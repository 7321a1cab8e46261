// Control flow, quantisation, the quantised LSTM, custom layers and vendor operations.

#include <algorithm>
#include <array>
#include <iterator>

#include "adapter/mapper/ModelMapper.h"
#include "qavren/Qavren.h"
#include "qavren/adapter/Extensions.h"
#include "qavren/adapter/Utils.h"
#include "qavren/common/Logging.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::adapter {
namespace {

using enum MapResult;

constexpr OperandType kPerChannelQuant8 = 11;

// MapCustom copies operands of these types into constants by value, where others are passed on as
// tensors.
bool IsScalarValueType(OperandType type) {
    return type == 0 || type == 1 || type == 2 || type == 6 || type == 10;
}

/// "dsp" devices run on the vector unit, "krix" ones on the accelerator, the others anywhere.
std::string_view GetTargetName(std::string_view device) {
    // The search is for a part of the name, so "tvx-krix" gives "krix". An empty device name, as a
    // vendor string may carry, ends up as "common".
    if (device.find("dsp") != std::string_view::npos) {
        return "vpu";
    }
    if (device.find("krix") != std::string_view::npos) {
        return "krix";
    }
    return "common";
}

}  // namespace

// Input 0 is the condition, 1 and 2 are the graphs of the two branches, and the rest are the
// values they work on. The layer gets the condition as its first operand, followed by inputs 3 and
// up in their order, while the graphs are passed apart from the operands.
MapResult ModelMapper::MapIf(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    // An absent condition is turned away before the graphs and tensors are read, so the operation
    // is reported as not supported.
    if (in.IsAbsent(0)) {
        QAVREN_LOG(INFO) << "Cannot read IF condition operand value.";
        return kNotSupported;
    }
    QAVREN_MAP_TRY(qir::Graph* const thenGraph, in.Graph(1));
    QAVREN_MAP_TRY(qir::Graph* const elseGraph, in.Graph(2));
    std::vector<qir::Tensor*> operands;
    QAVREN_MAP_TRY(qir::Tensor* const condition, in.Tensor(0));
    operands.push_back(condition);
    for (size_t k = 3; k < in.size(); ++k) {
        QAVREN_MAP_TRY(qir::Tensor* const tensor, in.Tensor(k));
        operands.push_back(tensor);
    }
    const std::vector<qir::Shape> shapes = OutputShapes(outputs);
    qir::Layer* const layer = mBuilder.CreateIf(shapes, operands, thenGraph, elseGraph);
    DefResults(layer, outputs);
    return kMapped;
}

// Inputs 0 and 1 are the graphs of the condition and the body, and the loop's values start at
// input 2. Unlike in MapIf, no condition tensor goes in front: with five inputs the operands are
// inputs 2, 3 and 4.
MapResult ModelMapper::MapWhile(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    QAVREN_MAP_TRY(qir::Graph* const conditionGraph, in.Graph(0));
    QAVREN_MAP_TRY(qir::Graph* const bodyGraph, in.Graph(1));
    std::vector<qir::Tensor*> operands;
    for (size_t k = 2; k < in.size(); ++k) {
        QAVREN_MAP_TRY(qir::Tensor* const tensor, in.Tensor(k));
        operands.push_back(tensor);
    }
    const std::vector<qir::Shape> shapes = OutputShapes(outputs);
    qir::Layer* const layer = mBuilder.CreateWhile(shapes, operands, conditionGraph, bodyGraph);
    DefResults(layer, outputs);
    return kMapped;
}

// Picks one of three layers. The operation type alone decides for dequantising; for the others,
// equal operand types on both sides mean a change of scale or zero point and give a requantise
// layer, and differing types give a quantise layer.
MapResult ModelMapper::MapQuantizeOps(Indexes inputs, Indexes outputs, OperationType type) {
    const OperandReader in = Read(inputs);
    QAVREN_MAP_TRY(const OperandInfo* const input, in.Info(0));
    // For per-channel input only channel dimension 0 is accepted. The field is looked at for this
    // one type, so its value in other operands does not matter.
    if (input->type == kPerChannelQuant8 && input->extraParams.channelDim != 0) {
        QAVREN_LOG(INFO) << "MapQuantizeOps does not support non-zero channel dim.";
        return kNotSupported;
    }
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapQuantizeOps"));
    QAVREN_MAP_TRY(qir::Tensor* const tensor, in.Tensor(0));
    if (type == QAVREN_DEQUANTIZE) {
        DefLayer(outputs[0], mBuilder.CreateDequantize(shape, tensor));
    } else if (input->type == (*mOperands)[outputs[0]].type) {
        DefLayer(outputs[0], mBuilder.CreateRequantize(shape, tensor));
    } else {
        DefLayer(outputs[0], mBuilder.CreateQuantize(shape, tensor));
    }
    return kMapped;
}

// Serves both the vendor table and MapExtension. It reads input 0 only and takes the target form
// from the shape of output 0, so further inputs have no effect.
MapResult ModelMapper::MapRequantize(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    QAVREN_MAP_TRY(const qir::Shape shape, OutputShape(outputs, 0, "MapRequantize"));
    QAVREN_MAP_TRY(qir::Tensor* const tensor, in.Tensor(0));
    DefLayer(outputs[0], mBuilder.CreateRequantize(shape, tensor));
    return kMapped;
}

// Slot k of the operands holds input k, for 15 inputs in a fixed order, so the layer can tell them
// apart by position. Shapes are taken from outputs 0 and 1 only, while DefResults gets the whole
// output list.
MapResult ModelMapper::MapQLSTM(Indexes inputs, Indexes outputs) {
    const OperandReader in = Read(inputs);
    QAVREN_MAP_TRY(const qir::Shape state, OutputShape(outputs, 0, "MapQLSTM"));
    QAVREN_MAP_TRY(const qir::Shape output, OutputShape(outputs, 1, "MapQLSTM"));
    std::array<qir::Tensor*, 15> operands{};
    for (size_t k = 0; k < operands.size(); ++k) {
        QAVREN_MAP_TRY(operands[k], in.Tensor(k));
    }
    qir::Layer* const layer = mBuilder.CreateQLSTM(state, output, operands);
    DefResults(layer, outputs);
    return kMapped;
}

MapResult ModelMapper::MapExtension(Indexes inputs, Indexes outputs, std::string_view name,
                                    std::string_view vendor, std::string_view device) {
    if (IsDebugEnabled(kDebugCompile)) {
        QAVREN_LOG(INFO) << "MapExtension: " << name << "/" << vendor << "/" << device;
    }
    // The plain names are found in kVendorOperations before this method is reached, so this test
    // catches the form with colons: "TVX_REQUANTIZE::" splits into that name with an empty device
    // and vendor. With a device given, the same name becomes a custom layer.
    if (device.empty() && (name == "TVX_REQUANTIZE" || name == "requantizetvx")) {
        return MapRequantize(inputs, outputs);
    }
    return MapCustom(inputs, outputs, name, vendor, device);
}

// Builds a layer for an operation known only by its name. Inputs become operands in order, with
// scalars turned into constants; a constant in last place is instead copied into the layer as raw
// bytes. One output without a usable shape rejects the whole operation.
MapResult ModelMapper::MapCustom(Indexes inputs, Indexes outputs, std::string_view name,
                                 std::string_view vendor, std::string_view device) {
    const OperandReader in = Read(inputs);
    std::vector<qir::Shape> shapes;
    for (const uint32_t index : outputs) {
        shapes.push_back(ConvertToQIRShape(GetShape((*mOperands)[index])));
        // The check runs on the converted shape, before any operand is read or a layer is created,
        // so a rejected operation leaves no layer behind.
        if (shapes.back().GetDataType().GetKind() == qir::DataType::Invalid) {
            QAVREN_LOG(ERROR) << "MapCustom does not support invalid shape.";
            return kNotSupported;
        }
    }
    std::vector<qir::Tensor*> operands;
    for (size_t k = 0; k < in.size(); ++k) {
        QAVREN_MAP_TRY(const OperandInfo* const operand, in.Info(k));
        // Scalars are tested first because they need a constant of their own, with no dimensions.
        // The number of bytes read follows from the data type and not from the operand's stored
        // length.
        if (IsScalarValueType(operand->type)) {
            const qir::Shape shape(GetDataType(GetShape(*operand)), qir::Dimensions());
            const size_t size = shape.GetDataType().GetSize();
            QAVREN_MAP_TRY(const uint8_t* const value, in.Bytes(k, size));
            operands.push_back(CopyConstant(shape, value, size));
        } else if (in.IsAbsent(k)) {
            // An absent input leaves no gap, so later operands move up: a tensor, an absent input
            // and another tensor give two operands, and the layer cannot see which one was left
            // out.
            continue;
        } else if (k + 1 != in.size() || !in.IsConstant(k)) {
            // The last input is held back here only if it is constant, since its bytes go into
            // mOpData below. A last input that is not constant is an ordinary tensor.
            QAVREN_MAP_TRY(qir::Tensor* const tensor, in.Tensor(k));
            operands.push_back(tensor);
        }
    }
    auto* const layer =
        mBuilder.CreateCustom(shapes, name, vendor, GetTargetName(device), operands);
    // The test for an empty list must come first, as in.size() - 1 would wrap around without
    // inputs. A constant scalar in last place passes as well, so it is both an operand and the
    // layer's data.
    if (!in.GetIndexes().empty() && in.IsConstant(in.size() - 1)) {
        const OperandInfo& last = (*mOperands)[in.GetIndexes().back()];
        QAVREN_MAP_TRY(const uint8_t* const bytes, in.Bytes(in.size() - 1, last.length));
        // The bytes are copied, so the layer's data does not depend on how long the operand's
        // buffer lives.
        layer->mOpData.assign(bytes, bytes + last.length);
    }
    DefResults(layer, outputs);
    return kMapped;
}

// Pairs a vendor name with its routine. The routine is a plain function pointer, so it cannot
// capture anything and gets the mapper as an argument.
struct ModelMapper::VendorEntry {
    std::string_view name;
    MapResult (*routine)(ModelMapper& mapper, Indexes inputs, Indexes outputs);
};

// Every routine gets the operation's inputs without the last one, which names the vendor
// operation and is never a parameter.
#define QAVREN_VENDOR(call) [](ModelMapper& m, Indexes in, Indexes out) { return m.call; }

// Names are compared whole and by exact case, and the first match wins. The text in QAVREN_VENDOR
// is pasted after "m.", so an entry must write its call with the parameter names in and out.
// Several names may share a routine, told apart by an operation code or by the name passed along.
const ModelMapper::VendorEntry ModelMapper::kVendorOperations[] = {
    {"TVXEXT_ABS", QAVREN_VENDOR(MapAbs(in, out))},
    {"TVXEXT_ARG_MAX", QAVREN_VENDOR(MapArgOps(in, out, QAVREN_ARGMAX))},
    {"TVXEXT_ARG_MIN", QAVREN_VENDOR(MapArgOps(in, out, QAVREN_ARGMIN))},
    {"TVXEXT_AVERAGE_POOL_3D", QAVREN_VENDOR(MapPool3DOem(in, out, "TVXEXT_AVERAGE_POOL_3D"))},
    {"TVXEXT_CAST", QAVREN_VENDOR(MapCast(in, out))},
    {"TVXEXT_CONV_2D", QAVREN_VENDOR(MapConv2D(in, out, QAVREN_CONV_2D, true))},
    {"TVXEXT_CONV_3D", QAVREN_VENDOR(MapConv3DOem(in, out))},
    {"TVXEXT_CROP_AND_RESIZE", QAVREN_VENDOR(MapCropAndResize(in, out))},
    {"TVXEXT_DEPTH_TO_SPACE", QAVREN_VENDOR(MapDepthToSpace(in, out))},
    {"TVXEXT_DEPTHWISE_CONV_2D", QAVREN_VENDOR(MapConv2D(in, out, QAVREN_DEPTHWISE_CONV_2D, true))},
    {"TVXEXT_DIV", QAVREN_VENDOR(MapElementWiseOp(in, out, QAVREN_DIV))},
    {"TVXEXT_ELU", QAVREN_VENDOR(MapEluExt(in, out))},
    {"TVXEXT_EXP", QAVREN_VENDOR(MapExp(in, out))},
    {"TVXEXT_EQUAL", QAVREN_VENDOR(MapComparisonOp(in, out, QAVREN_EQUAL))},
    {"TVXEXT_FULLY_CONNECTED", QAVREN_VENDOR(MapFullyConnected(in, out))},
    {"TVXEXT_GREATER", QAVREN_VENDOR(MapComparisonOp(in, out, QAVREN_GREATER))},
    {"TVXEXT_GREATER_EQUAL", QAVREN_VENDOR(MapComparisonOp(in, out, QAVREN_GREATER_EQUAL))},
    {"TVXEXT_HARD_SWISH", QAVREN_VENDOR(MapHardSwish(in, out))},
    {"TVXEXT_L2_NORMALIZATION", QAVREN_VENDOR(MapL2Norm(in, out))},
    {"TVXEXT_LESS", QAVREN_VENDOR(MapComparisonOp(in, out, QAVREN_LESS))},
    {"TVXEXT_LESS_EQUAL", QAVREN_VENDOR(MapComparisonOp(in, out, QAVREN_LESS_EQUAL))},
    {"TVXEXT_LOG", QAVREN_VENDOR(MapLog(in, out))},
    {"TVXEXT_MAX_POOL_3D", QAVREN_VENDOR(MapPool3DOem(in, out, "TVXEXT_MAX_POOL_3D"))},
    {"TVXEXT_NEG", QAVREN_VENDOR(MapNeg(in, out))},
    {"TVXEXT_NOT_EQUAL", QAVREN_VENDOR(MapComparisonOp(in, out, QAVREN_NOT_EQUAL))},
    {"TVXEXT_POW", QAVREN_VENDOR(MapPow(in, out))},
    {"TVXEXT_PRELU", QAVREN_VENDOR(MapPRelu(in, out))},
    {"TVXEXT_RELU", QAVREN_VENDOR(MapActivation(in, out, QAVREN_RELU))},
    {"TVXEXT_RELU6", QAVREN_VENDOR(MapActivation(in, out, QAVREN_RELU6))},
    {"TVXEXT_REDUCE_MAX", QAVREN_VENDOR(MapReduceOps(in, out, QAVREN_REDUCE_MAX))},
    {"TVXEXT_REDUCE_MIN", QAVREN_VENDOR(MapReduceOps(in, out, QAVREN_REDUCE_MIN))},
    {"TVXEXT_ROI_ALIGN", QAVREN_VENDOR(MapRoiAlignOem(in, out))},
    {"TVX_REQUANTIZE", QAVREN_VENDOR(MapRequantize(in, out))},
    {"requantizetvx", QAVREN_VENDOR(MapRequantize(in, out))},
    {"TVXEXT_REQUANTIZE", QAVREN_VENDOR(MapRequantize(in, out))},
    {"TVXEXT_RESIZE_BILINEAR", QAVREN_VENDOR(MapResizeBilinearOem(in, out))},
    {"TVXEXT_RSQRT", QAVREN_VENDOR(MapSqrtOps(in, out, QAVREN_RSQRT))},
    {"TVXEXT_SPACE_TO_DEPTH", QAVREN_VENDOR(MapSpaceToDepth(in, out))},
    {"TVXEXT_SQUARE", QAVREN_VENDOR(MapSquare(in, out))},
    {"TVXEXT_SQUARED_DIFFERENCE", QAVREN_VENDOR(MapSquaredDifference(in, out))},
    {"TVXEXT_SQRT", QAVREN_VENDOR(MapSqrtOps(in, out, QAVREN_SQRT))},
    {"TVXEXT_SUM", QAVREN_VENDOR(MapSum(in, out))},
    {"TVXEXT_TILE", QAVREN_VENDOR(MapTile(in, out))},
    {"TVXEXT_TRANSPOSE_CONV_2D",
     QAVREN_VENDOR(MapTransposeConv2DExt(in, out, "TVXEXT_TRANSPOSE_CONV_2D"))},
    {"TVX_TRANSPOSE_CONV", QAVREN_VENDOR(MapTransposeConv2DExt(in, out, "TVX_TRANSPOSE_CONV"))},
};

#undef QAVREN_VENDOR

// Maps an operation whose last input spells out what it is. The checks run from the outside in:
// the extension must accept the operation, then the last input must have an extension type, and
// only then is its text read. A name in the table goes to its routine; other text must have the
// form name:device:vendor and goes to MapExtension.
MapResult ModelMapper::MapGeneralOpration(Indexes inputs, Indexes outputs,
                                          const Operation& operation) {
    const ExtensionResolver resolver;
    const ExtensionBase* const extension = resolver.FindExtension(ExtensionGeneralOperation::kName);
    if (extension == nullptr || !extension->ValidateOperation(operation, *mModel)) {
        QAVREN_LOG(ERROR) << "Unknown extension type: " << mOperationName;
        return kNotSupported;
    }
    // The test for empty inputs guards the calls to back() here and the size() - 1 further down.
    if (inputs.empty() || !IsExtensionType((*mOperands)[inputs.back()].type)) {
        QAVREN_LOG(ERROR) << "Not oem operation";
        return kNotSupported;
    }
    const OperandInfo& nameOperand = (*mOperands)[inputs.back()];
    // A name operand without a buffer is passed with length 0, whatever length it claims, so that
    // nothing is read through the null pointer.
    const std::string argument = ExtensionGeneralOperation::ConvertOemScalarToString(
        nameOperand.type, nameOperand.buffer,
        nameOperand.buffer == nullptr ? 0 : nameOperand.length);
    if (IsDebugEnabled(kDebugCompile)) {
        QAVREN_LOG(INFO) << "argString: " << argument;
    }
    // A view of all inputs but the last; nothing is copied, so it is valid only as long as the
    // inputs are.
    const Indexes parameters(inputs.data(), inputs.size() - 1);
    const auto* const entry =
        std::find_if(std::begin(kVendorOperations), std::end(kVendorOperations),
                     [&](const VendorEntry& e) { return e.name == argument; });
    if (entry != std::end(kVendorOperations)) {
        return entry->routine(*this, parameters, outputs);
    }
    const size_t first = argument.find(':');
    // Without a first colon the second search must not run, because npos + 1 is 0 and it would
    // start again from the beginning.
    const size_t second = first == std::string::npos ? first : argument.find(':', first + 1);
    if (second == std::string::npos) {
        QAVREN_LOG(ERROR) << "Vendor operation \"" << argument << "\" is unknown";
        // Text that is neither in the table nor has two colons gives kInvalid, where the checks
        // above give kNotSupported.
        return kInvalid;
    }
    // "blur:tvx-dsp:x" has its colons at 4 and 12, which gives the name "blur", the device
    // "tvx-dsp" of 12 - 4 - 1 = 7 characters and the vendor "x". Further colons stay in the vendor
    // part. The three views point into argument and end with this method, so whatever outlives it
    // needs its own copy.
    const std::string_view text = argument;
    const std::string_view name = text.substr(0, first);
    const std::string_view device = text.substr(first + 1, second - first - 1);
    const std::string_view vendor = text.substr(second + 1);
    return MapExtension(parameters, outputs, name, vendor, device);
}

}  // namespace qavren::adapter
