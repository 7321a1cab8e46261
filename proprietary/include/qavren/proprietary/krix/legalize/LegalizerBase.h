#pragma once

// The rules that every KRIX version's legalizer shares: each turns one layer that the accelerator
// cannot run as it stands into an equivalent run of layers that it can, and states exactly when it
// fires. Support is decided elsewhere, on what the rules emit.

#include "qavren/qir/Dimensions.h"
#include "qavren/qir/LayerConverter.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/target/CompilerOptions.h"
#include "qavren/target/TargetId.h"

namespace qavren::krix {

/// A layer converter for one layer at a time, built on the stack. It owns nothing: every layer,
/// constant and shape that it makes lives in its context. A layer gives the same rewrite each
/// time it is visited, and every rewrite makes progress, so that converting what a rule emits
/// ends.
class LegalizerBase : public qir::LayerConverter {
public:
    /// The shared rules alone, as the version's legalizer applies them. The options outlive it.
    LegalizerBase(const qir::Context& context, compiler::TargetId::Kind kind,
                  const compiler::CompilerOptions& options);

    void VisitSoftMaxLayer(const qir::SoftMaxLayer& layer) override;
    void VisitHardSwishLayer(const qir::HardSwishLayer& layer) override;
    void VisitElementWiseAddLayer(const qir::ElementWiseAddLayer& layer) override;
    void VisitElementWiseDivLayer(const qir::ElementWiseDivLayer& layer) override;
    void VisitElementWiseMaxLayer(const qir::ElementWiseMaxLayer& layer) override;
    void VisitElementWiseMinLayer(const qir::ElementWiseMinLayer& layer) override;
    void VisitElementWiseMulLayer(const qir::ElementWiseMulLayer& layer) override;
    void VisitElementWiseRSubLayer(const qir::ElementWiseRSubLayer& layer) override;
    void VisitElementWiseSubLayer(const qir::ElementWiseSubLayer& layer) override;
    void VisitInstanceNormLayer(const qir::InstanceNormLayer& layer) override;
    void VisitLayerNormLayer(const qir::LayerNormLayer& layer) override;
    void VisitSumLayer(const qir::SumLayer& layer) override;

    /// Rebuilds a layer whose input or output is not 4-D between reshapes to and from the 4-D
    /// form; false for a 4-D layer. Instances: InstanceNorm, LayerNorm, SoftMax, Sum and Mean.
    template <typename T>
    bool NormalizeQir(const T& layer);

    /// Computes the layer in `type` between conversions of its input and output; false when
    /// both already have it. Instances: InstanceNorm, LayerNorm, SoftMax and Sum.
    template <typename T>
    bool LegalizeIOToFPType(const T& layer, qir::DataType type);

    /// A constant of one element of the shape's data type standing for `value`: for a
    /// quantised type the largest element with the scale that makes it `value`.
    static qir::Constant* CreateConstForHardSwish(const qir::Context& context,
                                                  const qir::Shape& shape, float value);

    /// x x ReLU6(x + 3) / 6, with the intermediate quantisation of element type T.
    template <typename T>
    struct MapHardSwishDispatchee {
        static void Run(const qir::Context& context, const qir::HardSwishLayer& hardSwish,
                        qir::LayerBuilder& builder);
    };

    /// `tensor` broadcast along one more axis towards `target` by the factors of the target's
    /// axes; null when no factor repeats anything.
    qir::Tensor* BroadcastByConcat(qir::Tensor* tensor,
                                   const qir::Dimensions::BroadcastFactors& factors,
                                   const qir::Dimensions& target);

    /// a - b as a channel-wise addition of the negated constant b, for floats.
    bool LegalizeSubToBnAddImpl(const qir::Shape& output, qir::Tensor* a, qir::Tensor* b);

    /// Whether every element of the constant stands for `value`; true for none.
    static bool IsValue(const qir::Constant& constant, float value);

protected:
    compiler::TargetId::Kind mKind;
    const compiler::CompilerOptions& mOptions;

private:
    template <typename T>
    void VisitElementWise(const T& layer);

    template <typename T>
    bool TrySwapInputsForBroadcast(const T& layer);
    template <typename T>
    bool TryLegalizeXYBroadcast(const T& layer);
    template <typename T>
    bool TrySwapInputsForConvElwFuse(const T& layer);
    template <typename T>
    bool TryLegalizeElwBroadcast(const T& layer);
    template <typename T>
    bool TryLegalizeElwBroadcastBySplit(const T& layer);
    bool TryLegalizeSubToBnAdd(const qir::ElementWiseSubLayer& layer);
    bool TryLegalizeRSubToBnAdd(const qir::ElementWiseRSubLayer& layer);
    bool TryLegalizeElementWiseDiv(const qir::ElementWiseDivLayer& layer);

    /// `tensor` concatenated with itself along `axis` until it is `count` times as long.
    qir::Tensor* ConcatByDoubling(qir::Tensor* tensor, int32_t axis, uint32_t count);
    /// A concatenation along `axis`, its shape the first's with the extents summed.
    qir::Tensor* Concat(ArrayRef<qir::Tensor*> tensors, int32_t axis);
};

/// Element kinds: Int4 to Int64 and UInt4 to UInt64; Float16 to DLFloat16.
bool IsIntegerKind(qir::DataType type);
bool IsFloatingKind(qir::DataType type);

}  // namespace qavren::krix
