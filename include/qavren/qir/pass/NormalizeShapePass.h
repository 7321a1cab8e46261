#pragma once

#include <cstdint>

#include "qavren/qir/Visitor.h"
#include "qavren/qir/pass/Pass.h"

namespace qavren::qir {
class Constant;
class Context;
}  // namespace qavren::qir

namespace qavren::qir::pass {

/// Gives the results, inputs and constant operands of each layer it visits rank 4, extents padded
/// in front (Dimensions::NormalizeTo4D), and moves the axes and constant vectors that index them
/// along. Layers are changed in place, although the visitor sees them as const.
class ShapeNormalizerVisitor : public Visitor {
public:
    explicit ShapeNormalizerVisitor(const Context& context) : mContext(&context) {}

    /// False once a layer could not be normalised: a rank above 4 where an axis or a vector must
    /// move, or a constant vector that is not of 32-bit or 64-bit integers. That layer is left as
    /// it was.
    bool Succeeded() const { return mSucceeded; }

    /// Operand 0 and the results.
    void VisitLayer(const Layer& layer) override;
    /// All operands and the result; for the element-wise kinds too.
    void VisitChannelWiseBase(const ChannelWiseBase& layer) override;
    void VisitElementWiseBase(const ElementWiseBase& layer) override;
    void VisitConcatLayer(const ConcatLayer& layer) override;
    /// Rank 3 for the inputs and rank 4 for the result; an input that other layers read at rank 4
    /// reaches the Pack through a Reshape.
    void VisitPackLayer(const PackLayer& layer) override;
    void VisitSplitLayer(const SplitLayer& layer) override;
    /// Rank 4 for the input and rank 3 for the results, which their readers read through a
    /// Reshape to rank 4.
    void VisitUnpackLayer(const UnpackLayer& layer) override;
    void VisitSliceLayer(const SliceLayer& layer) override;
    void VisitStridedSliceLayer(const StridedSliceLayer& layer) override;
    void VisitTransposeLayer(const TransposeLayer& layer) override;

    /// A new Int32 constant of 4 elements: `fill` for each one that `constant` lacks, then its
    /// values. Null when it has more than 4 elements, or elements of another type than 32-bit or
    /// 64-bit integers.
    static Constant* NormalizeConstVector(const Context& context, const Constant& constant,
                                          int32_t fill);

private:
    /// Normalises operand 0, or every operand, when it is an input or a constant; results are
    /// their producers' to normalise.
    static void NormalizeInputs(Layer& layer, bool allOperands);
    static void NormalizeResults(Layer& layer);

    /// Rank 4 for operand 0 and every result, with the axis moved by what the padding adds in
    /// front of `rank`, the rank of the extents that the axis indexes.
    void NormalizeAlongAxis(Layer& layer, uint32_t& axis, size_t rank, bool allOperands);

    /// The NormalizeConstVector of a constant operand; any other operand itself.
    Tensor* NormalizedVector(Tensor* operand, int32_t fill) const;

    /// Replaces the constant vectors in slots 1 and 2 of a slice (begin, and size or strides) by
    /// their NormalizeConstVector with these fills. Only this layer reads the new vectors: other
    /// readers of the constants keep them. False, with nothing changed, when one cannot be.
    bool NormalizeVectorOperands(Layer& layer, int32_t beginFill, int32_t lastFill);

    void Fail() { mSucceeded = false; }

    const Context* mContext;
    bool mSucceeded = true;
};

/// Rewrites a graph so that every layer works on rank-4 tensors. Fails at the first layer that
/// cannot be normalised.
class NormalizeShapePass : public GraphPass {
public:
    using GraphPass::GraphPass;

    const char* GetPassName() const override { return "NormalizeShapePass"; }

protected:
    bool Run(Graph& graph) override;
};

}  // namespace qavren::qir::pass
