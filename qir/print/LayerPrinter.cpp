#include "qavren/qir/print/LayerPrinter.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "qavren/qir/Graph.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/print/Printing.h"
#include "qir/print/TextParts.h"

namespace qavren::qir {
namespace {

/// An attribute whose dump label is not the one of its attribute list.
struct Relabel {
    Layer::Kind kind;
    std::string_view name;
    std::string_view label;
};

constexpr Relabel kRelabels[] = {
    {Layer::Kind::BoxNmsLimitLayer, "mIoUThreshold", "IoUThreshold"},
    {Layer::Kind::ResizeLayer, "mHeightScale", "heightScaling"},
    {Layer::Kind::ResizeLayer, "mWidthScale", "widthScaling"},
    {Layer::Kind::OutputLayer, "mLink", "IO index"},
};

constexpr std::string_view LabelOf(Layer::Kind kind, std::string_view name,
                                   std::string_view label) {
    for (const Relabel& relabel : kRelabels) {
        if (relabel.kind == kind && relabel.name == name) {
            return relabel.label;
        }
    }
    return label;
}

/// The attributes in the order of the dump: that of the class's list, except that the variant
/// of the transposed convolution shows its rate after those of every convolution.
template <typename Class>
constexpr auto DumpAttributes() {
    constexpr const auto& list = Class::kAttributes;
    if constexpr (std::is_same_v<Class, TransposeConv2DVariant>) {
        return std::tuple{std::get<1>(list), std::get<2>(list), std::get<3>(list),
                          std::get<0>(list)};
    } else {
        return list;
    }
}

/// The elements of a constant of 4-byte elements that holds them all, read as signed; none for
/// any other tensor.
std::optional<ArrayRef<int32_t>> Int32Values(const Tensor& tensor) {
    const auto* const constant = dyn_cast<Constant>(&tensor);
    if (constant == nullptr || constant->GetDataSize() != sizeof(int32_t) ||
        !HoldsAllElements(*constant)) {
        return std::nullopt;
    }
    return constant->GetData<int32_t>();
}

constexpr std::string_view kRule =
    "--------------------------------------------------------------------------------";

}  // namespace

std::ostream& LayerPrinter::PrintList(const LayerList& list, std::ostream& out) {
    LayerPrinter printer(out);
    for (const Layer& layer : list) {
        layer.Accept(printer);
    }
    return out;
}

std::ostream& LayerPrinter::PrintLayer(const Layer& layer, std::ostream& out) {
    LayerPrinter printer(out);
    layer.Accept(printer);
    return out;
}

void LayerPrinter::PrintEntry(const Layer& layer) {
    mOut << "QIR[" << mCounter++ << "]: " << Printing::PrettyLayer(layer, true) << '\n';
    mOut << "  input ->\n";
    for (const Use& use : layer.GetOperands()) {
        mOut << kTensorIndent << *use.GetDefTensor() << "\n\n";
    }
    if (!layer.HasResult()) {
        return;
    }
    mOut << "  output ->\n";
    for (const OpResult& result : layer.GetResults()) {
        mOut << kTensorIndent << result << "\n\n";
    }
}

void LayerPrinter::PrintAttributes(const Layer& layer) {
    dispatch(layer, [&]<typename Class>(const Class& concrete) {
        std::apply(
            [&](const auto&... attributes) {
                ((mOut << "  " << LabelOf(Class::kKind, attributes.name, attributes.label) << ": ",
                  PrintAttributeValue(mOut, concrete.*attributes.member), mOut << '\n'),
                 ...);
            },
            DumpAttributes<Class>());
    });
}

void LayerPrinter::PrintValueLine(std::string_view label, const Tensor& operand) {
    mOut << "  " << label << ':';
    PrintConstantOrTensor(mOut, operand);
    mOut << '\n';
}

void LayerPrinter::PrintWithValueOperand(const Layer& layer, std::string_view label,
                                         bool valueFirst) {
    PrintEntry(layer);
    if (valueFirst) {
        PrintValueLine(label, *layer.GetOperand(1));
        PrintAttributes(layer);
    } else {
        PrintAttributes(layer);
        PrintValueLine(label, *layer.GetOperand(1));
    }
    mOut << '\n';
}

void LayerPrinter::VisitLayer(const Layer& layer) {
    PrintEntry(layer);
    PrintAttributes(layer);
    mOut << '\n';
}

void LayerPrinter::VisitElementWiseBase(const ElementWiseBase& layer) {
    mOut << "QIR[" << mCounter++ << "]: " << Printing::PrettyLayer(layer, true) << '\n';
    mOut << "  input1 ->\n" << kTensorIndent << *layer.GetInput1() << '\n';
    mOut << "  input2 ->\n" << kTensorIndent << *layer.GetInput2() << '\n';
    mOut << "  output ->\n" << kTensorIndent << *layer.GetResult(0) << '\n';
    mOut << '\n';
}

void LayerPrinter::VisitControlFlowBase(const ControlFlowBase& layer) {
    PrintEntry(layer);
}

void LayerPrinter::VisitCustomLayerBase(const CustomLayerBase& layer) {
    PrintEntry(layer);
    mOut << "  Op Name: " << layer.mOpName << '\n';
    mOut << "  Vendor Name: " << layer.mVendorName << '\n';
    mOut << '\n';
}

void LayerPrinter::VisitPadBase(const PadBase& layer) {
    PrintWithValueOperand(layer, "paddings", true);
}

void LayerPrinter::VisitReduceBase(const ReduceBase& layer) {
    PrintWithValueOperand(layer, "axis", false);
}

void LayerPrinter::VisitSliceBase(const SliceBase& layer) {
    PrintWithValueOperand(layer, "begin", true);
}

void LayerPrinter::VisitL2NormLayer(const L2NormLayer& layer) {
    PrintWithValueOperand(layer, "axis", true);
}

void LayerPrinter::VisitPowLayer(const PowLayer& layer) {
    PrintWithValueOperand(layer, "exp", true);
}

void LayerPrinter::VisitReverseLayer(const ReverseLayer& layer) {
    PrintWithValueOperand(layer, "axis", true);
}

void LayerPrinter::VisitTransposeLayer(const TransposeLayer& layer) {
    PrintWithValueOperand(layer, "perm", true);
}

void LayerPrinter::VisitTopKLayer(const TopKLayer& layer) {
    PrintWithValueOperand(layer, "k", true);
}

void LayerPrinter::PrintBoxes(const Tensor& boxes) {
    // Boxes of four coordinates each, as many as the first extent says.
    constexpr size_t kCoordinates = 4;
    const auto* const constant = dyn_cast<Constant>(&boxes);
    const ArrayRef<uint32_t> extents = boxes.GetShape().GetDimensions().GetDims();
    const bool printable =
        constant != nullptr && !extents.empty() && HoldsAllElements(*constant) &&
        uint64_t{extents[0]} * kCoordinates <= constant->GetShape().GetDimensions().GetSize();
    if (!printable) {
        mOut << kTensorIndent << boxes << "\n\n";
        return;
    }
    mOut << "  number of boxes: " << extents[0] << '\n';
    mOut << "  box: [[ ";
    for (size_t box = 0; box < extents[0]; ++box) {
        PrintElements(mOut, *constant, box * kCoordinates, kCoordinates);
        mOut << "], [";
    }
    mOut << "]]\n";
}

void LayerPrinter::VisitCropAndResizeLayer(const CropAndResizeLayer& layer) {
    PrintEntry(layer);
    mOut << "  mode -> ";
    if (layer.mMode == CropAndResizeLayer::Mode::BILINEAR) {
        mOut << "BILINEAR\n";
    } else if (layer.mMode == CropAndResizeLayer::Mode::NEAREST) {
        mOut << "NEAREST\n";
    }
    PrintBoxes(*layer.GetOperand(1));
    mOut << "  box index: ";
    if (const std::optional<ArrayRef<int32_t>> indices = Int32Values(*layer.GetOperand(2))) {
        mOut << "[ ";
        for (const int32_t index : *indices) {
            mOut << index << ' ';
        }
        mOut << ']';
    } else {
        mOut << *layer.GetOperand(2);
    }
    mOut << '\n';
    mOut << "  extrapolation value: ";
    PrintAttributeValue(mOut, layer.mExtrapolationValue);
    mOut << '\n';
}

void LayerPrinter::VisitSpaceToBatchLayer(const SpaceToBatchLayer& layer) {
    PrintEntry(layer);
    const std::optional<ArrayRef<int32_t>> blockSize = Int32Values(*layer.GetOperand(1));
    if (blockSize && blockSize->size() >= 2) {
        mOut << "  block size: [" << (*blockSize)[0] << ", " << (*blockSize)[1] << "]\n";
    }
    mOut << "  Paddings[top, bottom][left, right] :";
    const std::optional<ArrayRef<int32_t>> paddings = Int32Values(*layer.GetOperand(2));
    if (paddings && paddings->size() >= 4) {
        const ArrayRef<int32_t> p = *paddings;
        mOut << '[' << p[0] << ", " << p[1] << "][" << p[2] << ", " << p[3] << ']';
    } else {
        mOut << *layer.GetOperand(2);
    }
    mOut << '\n';
}

void LayerPrinter::VisitCompositeLayer(const CompositeLayer& layer) {
    PrintEntry(layer);
    mOut << "  size -> " << layer.GetSubLayers().size() << "\n\n";
    mOut << kRule << "\n  [Sub-layers begin]\n" << kRule << '\n';
    PrintList(layer.GetSubLayers(), mOut);
    mOut << kRule << "\n  [Sub-layers end]\n" << kRule << "\n\n";
}

std::ostream& operator<<(std::ostream& out, const Module& module) {
    for (const Graph& graph : module.GetGraphs()) {
        out << graph;
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const Graph& graph) {
    out << "# of Inputs in this graph: " << graph.GetNumInputs() << '\n';
    out << "# of Outputs in this graph: " << graph.GetOutputs().size() << '\n';
    for (const Input* input : graph.GetInputs()) {
        out << "  Input: " << *input << '\n';
    }
    out << '\n';
    return out << graph.GetLayers();
}

std::ostream& operator<<(std::ostream& out, const LayerList& list) {
    return LayerPrinter::PrintList(list, out);
}

std::ostream& operator<<(std::ostream& out, const Layer& layer) {
    return LayerPrinter::PrintLayer(layer, out);
}

}  // namespace qavren::qir
