#pragma once

#include <cstdint>
#include <iosfwd>
#include <string_view>

#include "qavren/qir/Visitor.h"

namespace qavren::qir {

class LayerList;
class Tensor;

/// Writes the dump entry of each layer it visits, numbered in visiting order from 0: its label,
/// its operands and results, and the attribute lines of its kind. A printer serves one call, so
/// every list printed, a composite's sub-list too, is numbered from 0.
class LayerPrinter : public Visitor {
public:
    explicit LayerPrinter(std::ostream& out) : mOut(out) {}

    static std::ostream& PrintList(const LayerList& list, std::ostream& out);
    static std::ostream& PrintLayer(const Layer& layer, std::ostream& out);

    /// The common entry, the kind's attributes in the order of its attribute list, an empty line.
    void VisitLayer(const Layer& layer) override;

    void VisitElementWiseBase(const ElementWiseBase& layer) override;
    void VisitControlFlowBase(const ControlFlowBase& layer) override;
    void VisitCustomLayerBase(const CustomLayerBase& layer) override;
    void VisitPadBase(const PadBase& layer) override;
    void VisitReduceBase(const ReduceBase& layer) override;
    void VisitSliceBase(const SliceBase& layer) override;
    void VisitL2NormLayer(const L2NormLayer& layer) override;
    void VisitPowLayer(const PowLayer& layer) override;
    void VisitReverseLayer(const ReverseLayer& layer) override;
    void VisitTransposeLayer(const TransposeLayer& layer) override;
    void VisitTopKLayer(const TopKLayer& layer) override;
    void VisitCropAndResizeLayer(const CropAndResizeLayer& layer) override;
    void VisitSpaceToBatchLayer(const SpaceToBatchLayer& layer) override;
    void VisitCompositeLayer(const CompositeLayer& layer) override;

private:
    /// "QIR[n]: " and the label, the operands and the results.
    void PrintEntry(const Layer& layer);

    /// The lines of the attributes in the class's attribute list.
    void PrintAttributes(const Layer& layer);

    /// The entry, the attributes and operand 1 by value, in the order `valueFirst` says, then
    /// the empty line.
    void PrintWithValueOperand(const Layer& layer, std::string_view label, bool valueFirst);

    /// "  label:" and the constant printer, or the tensor printer for an operand that is no
    /// constant with data.
    void PrintValueLine(std::string_view label, const Tensor& operand);

    void PrintBoxes(const Tensor& boxes);

    uint64_t mCounter = 0;
    std::ostream& mOut;
};

}  // namespace qavren::qir
