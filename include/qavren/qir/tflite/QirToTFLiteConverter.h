#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qavren/qir/Visitor.h"
#include "qavren/qir/tflite/TFLiteModelBuilder.h"
#include "qavren/target/DebugInfo.h"

namespace qavren::qir {

class Graph;

/// Writes the top-level layers of one graph as a TFLite model: each supported layer becomes one
/// operator and each tensor one TFLite tensor, named by its id. A layer that TFLite cannot express
/// (its kind, an attribute, a composite's combination, an element type) is reported with an ERROR
/// record, the others are still converted, and no model is finished. Serves one conversion:
/// construct, Convert, then save through the builder.
class QirToTFLiteConverter : public Visitor {
public:
    /// The operator's input and output tensor indices.
    struct OperatorTensors {
        std::vector<int32_t> inputs;
        std::vector<int32_t> outputs;
    };

    explicit QirToTFLiteConverter(const Graph& graph);

    /// Visits every top-level layer, then finishes the model when all of them were converted;
    /// true when it did.
    bool Convert();

    const TFLiteModelBuilder& GetBuilder() const { return mBuilder; }

    /// The layers that each operator came from, by operator index.
    const dla::DebugInfo& GetSourceInfo() const { return mSourceInfo; }

    /// The TFLite index of the tensor, which is added on first use; `channel` quantises weights
    /// along the last axis. -1, with an ERROR record, for an element type that TFLite lacks.
    int32_t AddTFLiteTensor(const Tensor& tensor, bool channel);

    /// The present operands and the results of the layer, each added and, when it is a graph
    /// input or output, recorded as one of the model's.
    OperatorTensors AddInputOutputTensor(const Layer& layer);

    /// Adds a graph input, once, to the model's inputs.
    void RecordModelInput(const Tensor& tensor);

    /// Adds a tensor that an output layer reads to the model's outputs.
    void RecordModelOutput(const Tensor& tensor);

    /// Records the layer's location against the operator.
    void AddSourceInfoMapping(uint32_t operatorIndex, const Layer& layer);

    /// Reports the layer as unsupported.
    void VisitLayer(const Layer& layer) override;

    void VisitReLULayer(const ReLULayer& layer) override;
    void VisitReLU1Layer(const ReLU1Layer& layer) override;
    void VisitReLU6Layer(const ReLU6Layer& layer) override;
    void VisitSigmoidLayer(const SigmoidLayer& layer) override;
    void VisitTanhLayer(const TanhLayer& layer) override;
    void VisitEluLayer(const EluLayer& layer) override;
    void VisitPReluLayer(const PReluLayer& layer) override;
    void VisitSoftMaxLayer(const SoftMaxLayer& layer) override;
    void VisitHardSwishLayer(const HardSwishLayer& layer) override;
    void VisitConcatLayer(const ConcatLayer& layer) override;
    void VisitConv2DLayer(const Conv2DLayer& layer) override;
    void VisitDepthwiseConv2DLayer(const DepthwiseConv2DLayer& layer) override;
    void VisitTransposeConv2DLayer(const TransposeConv2DLayer& layer) override;
    void VisitFullyConnectedLayer(const FullyConnectedLayer& layer) override;
    void VisitDepthToSpaceLayer(const DepthToSpaceLayer& layer) override;
    void VisitElementWiseAddLayer(const ElementWiseAddLayer& layer) override;
    void VisitElementWiseDivLayer(const ElementWiseDivLayer& layer) override;
    void VisitElementWiseMinLayer(const ElementWiseMinLayer& layer) override;
    void VisitElementWiseMulLayer(const ElementWiseMulLayer& layer) override;
    void VisitElementWiseSubLayer(const ElementWiseSubLayer& layer) override;
    void VisitLessLayer(const LessLayer& layer) override;
    void VisitLessEqualLayer(const LessEqualLayer& layer) override;
    void VisitEqualLayer(const EqualLayer& layer) override;
    void VisitNotEqualLayer(const NotEqualLayer& layer) override;
    void VisitGreaterLayer(const GreaterLayer& layer) override;
    void VisitGreaterEqualLayer(const GreaterEqualLayer& layer) override;
    void VisitLogicalNotLayer(const LogicalNotLayer& layer) override;
    void VisitLogicalAndLayer(const LogicalAndLayer& layer) override;
    void VisitLogicalOrLayer(const LogicalOrLayer& layer) override;
    void VisitDequantizeLayer(const DequantizeLayer& layer) override;
    void VisitGatherLayer(const GatherLayer& layer) override;
    void VisitLayerNormLayer(const LayerNormLayer& layer) override;
    void VisitMirrorPadLayer(const MirrorPadLayer& layer) override;
    void VisitPadLayer(const PadLayer& layer) override;
    void VisitAvgPool2DLayer(const AvgPool2DLayer& layer) override;
    void VisitL2Pool2DLayer(const L2Pool2DLayer& layer) override;
    void VisitMaxPool2DLayer(const MaxPool2DLayer& layer) override;
    void VisitPowLayer(const PowLayer& layer) override;
    void VisitQuantizeLayer(const QuantizeLayer& layer) override;
    void VisitReduceMaxLayer(const ReduceMaxLayer& layer) override;
    void VisitReduceMinLayer(const ReduceMinLayer& layer) override;
    void VisitMeanLayer(const MeanLayer& layer) override;
    void VisitSumLayer(const SumLayer& layer) override;
    void VisitRequantizeLayer(const RequantizeLayer& layer) override;
    void VisitReshapeLayer(const ReshapeLayer& layer) override;
    void VisitReverseLayer(const ReverseLayer& layer) override;
    void VisitResizeLayer(const ResizeLayer& layer) override;
    void VisitAbsLayer(const AbsLayer& layer) override;
    void VisitExpLayer(const ExpLayer& layer) override;
    void VisitNegLayer(const NegLayer& layer) override;
    void VisitSquareLayer(const SquareLayer& layer) override;
    void VisitSliceLayer(const SliceLayer& layer) override;
    void VisitCastLayer(const CastLayer& layer) override;
    void VisitSpaceToDepthLayer(const SpaceToDepthLayer& layer) override;
    void VisitSplitLayer(const SplitLayer& layer) override;
    void VisitTransposeLayer(const TransposeLayer& layer) override;
    void VisitPackLayer(const PackLayer& layer) override;
    void VisitUnpackLayer(const UnpackLayer& layer) override;

    /// One operator with a fused activation, for a layer of a fusable kind followed by ReLU,
    /// ReLU1 or ReLU6; two operators for such a layer followed by any other layer.
    void VisitCompositeLayer(const CompositeLayer& layer) override;

    /// Adds the output's tensor when no converted layer produces it: a graph input or a constant.
    void VisitOutputLayer(const OutputLayer& layer) override;

private:
    static constexpr size_t kNoChannelOperand = SIZE_MAX;

    using PlainAdder = int32_t (TFLiteModelBuilder::*)(TFLiteModelBuilder::Indices inputs,
                                                       TFLiteModelBuilder::Indices outputs);
    using CustomAdder = int32_t (TFLiteModelBuilder::*)(TFLiteModelBuilder::Indices inputs,
                                                        TFLiteModelBuilder::Indices outputs,
                                                        const char* customCode);

    /// AddInputOutputTensor, with the operand in slot `channelOperand` quantised per channel.
    OperatorTensors CollectTensors(const Layer& layer, size_t channelOperand);

    /// Collects the layer's tensors, lets `add` add the operator over them, records the layer
    /// (a composite's first and last sub-layers) and appends the tag to the description.
    template <typename Add>
    void Emit(const Layer& layer, std::string_view tag, Add add,
              size_t channelOperand = kNoChannelOperand);

    void EmitPlain(const Layer& layer, std::string_view tag, PlainAdder adder);
    void EmitCustom(const Layer& layer, std::string_view tag, CustomAdder adder,
                    const char* customCode);

    /// The layer of a kind that TFLite can fuse an activation into, alone or as the first layer
    /// of a composite; reported as unsupported when its attributes have no TFLite form.
    void EmitFusable(const Layer& layer, const Layer& first,
                     tflite::ActivationFunctionType activation, std::string_view tagSuffix);

    /// A constant INT32 tensor that only this operator reads, outside the tensor map.
    int32_t AddInt32Tensor(ArrayRef<int32_t> values, const char* name);

    /// Writes the ERROR record of a layer that TFLite cannot express, and fails the conversion.
    void ReportUnsupported(const Layer& layer);

    const Graph& mGraph;
    TFLiteModelBuilder mBuilder;
    std::string mDescription;
    std::vector<int32_t> mInputs;
    std::vector<int32_t> mOutputs;
    std::unordered_map<uint64_t, int32_t> mTensorMap;
    dla::DebugInfo mSourceInfo;
    bool mSucceeded = true;
};

}  // namespace qavren::qir
