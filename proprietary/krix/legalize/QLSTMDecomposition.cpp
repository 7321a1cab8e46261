#include "qavren/proprietary/krix/legalize/QLSTMDecomposition.h"

#include <cmath>
#include <limits>
#include <vector>

#include "qavren/qir/Casting.h"

namespace qavren::krix {

using qir::DataType;
using qir::Dimensions;

namespace {

/// The fixed-point steps of the decomposition: 2^-12 for the gates before their activations,
/// 2^-15 after them.
constexpr float kGateInputScale = 0.000244140625f;
constexpr float kGateScale = 0.000030517578125f;

const DataType kQuantisedInt16(DataType::Int16, true, false);

qir::Shape Int16(const Dimensions& dimensions, float scale) {
    return qir::Shape(kQuantisedInt16, dimensions, scale, 0);
}

}  // namespace

void CreateQLstmFcWeight(const qir::Constant& weight, int8_t* fused, uint32_t rowLength,
                         uint32_t row, uint32_t column) {
    const ArrayRef<uint32_t> extents = weight.GetShape().GetDimensions().GetDims();
    const uint32_t rows = extents[extents.size() - 2];
    const uint32_t columns = extents.back();
    const ArrayRef<int8_t> elements = weight.GetData<int8_t>();
    for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t c = 0; c < columns; ++c) {
            fused[size_t{row + r} * rowLength + column + c] = elements[size_t{r} * columns + c];
        }
    }
}

std::pair<qir::Tensor*, qir::Tensor*> DecomposeQLSTM(const qir::QLSTMLayer& qlstm,
                                                     qir::LayerBuilder& builder,
                                                     bool useBiasScale) {
    const qir::Context& context = builder.GetContext();
    qir::Tensor* const input = qlstm.GetOperand(0);
    const uint32_t batch = input->GetShape().GetDimensions().GetDims().front();
    const uint32_t inputSize = input->GetShape().GetDimensions().GetLastSize();
    const uint32_t units = qlstm.GetOperand(9)->GetShape().GetDimensions().GetLastSize();
    const uint32_t fusedColumns = inputSize + units;

    // The gates in the order input, cell, forget, output, each its input and recurrent weights
    // side by side.
    const size_t gateOrder[] = {0, 2, 1, 3};
    int8_t* const weights =
        context.GetAllocator().allocate<int8_t>(size_t{4} * units * fusedColumns);
    int32_t* const biases = context.GetAllocator().allocate<int32_t>(size_t{4} * units);
    for (uint32_t block = 0; block < 4; ++block) {
        const size_t gate = gateOrder[block];
        CreateQLstmFcWeight(*qir::cast<qir::Constant>(qlstm.GetOperand(1 + gate)), weights,
                            fusedColumns, block * units, 0);
        CreateQLstmFcWeight(*qir::cast<qir::Constant>(qlstm.GetOperand(5 + gate)), weights,
                            fusedColumns, block * units, inputSize);
        const ArrayRef<int32_t> bias =
            qir::cast<qir::Constant>(qlstm.GetOperand(9 + gate))->GetData<int32_t>();
        std::copy_n(bias.begin(), units, biases + size_t{block} * units);
    }
    qir::Shape weightShape = qlstm.GetOperand(1)->GetShape();
    weightShape.SetDimensions(Dimensions({4 * units, fusedColumns}));
    qir::Shape biasShape = qlstm.GetOperand(9)->GetShape();
    biasShape.SetDimensions(Dimensions(4 * units));

    qir::Shape joinedShape = input->GetShape();
    joinedShape.SetDimensions(Dimensions({batch, fusedColumns}));
    qir::Tensor* const inputs[] = {input, qlstm.GetOperand(14)};
    qir::Tensor* const joined = builder.CreateConcat(joinedShape, inputs, 1)->GetResult(0);

    float scale = kGateInputScale;
    if (useBiasScale) {
        const float biasScale = qlstm.GetOperand(9)->GetShape().GetQuantParams().GetScale();
        scale = biasScale < kGateInputScale
                    ? kGateInputScale
                    : std::nextafter(biasScale, std::numeric_limits<float>::infinity());
    }
    const Dimensions gatesDims({batch, 4 * units});
    qir::Tensor* gates =
        builder
            .CreateFullyConnected(Int16(gatesDims, scale), joined,
                                  qir::Constant::Create(context, weightShape, weights),
                                  qir::Constant::Create(context, biasShape, biases))
            ->GetResult(0);
    if (scale != kGateInputScale) {
        gates = builder.CreateRequantize(Int16(gatesDims, kGateInputScale), gates)->GetResult(0);
    }

    const Dimensions& outputDims = qlstm.GetResult(1)->GetShape().GetDimensions();
    const qir::Shape gateShape = Int16(outputDims, kGateScale);
    const qir::Shape splitShape = Int16(outputDims, kGateInputScale);
    const qir::Shape& cellShape = qlstm.GetResult(0)->GetShape();
    const std::vector<qir::Shape> parts(4, splitShape);
    qir::SplitLayer* const split = builder.CreateSplit(parts, gates, 1, true);

    qir::Tensor* const inputGate =
        builder.CreateSigmoid(gateShape, split->GetResult(0))->GetResult(0);
    qir::Tensor* const candidate = builder.CreateTanh(gateShape, split->GetResult(1))->GetResult(0);
    qir::Tensor* const admitted =
        builder.CreateElementWiseMul(gateShape, inputGate, candidate)->GetResult(0);
    qir::Tensor* const forgetGate =
        builder.CreateSigmoid(gateShape, split->GetResult(2))->GetResult(0);
    qir::Tensor* const kept =
        builder.CreateElementWiseMul(cellShape, forgetGate, qlstm.GetOperand(13))->GetResult(0);
    qir::Tensor* const cell =
        builder
            .CreateElementWiseAdd(cellShape,
                                  builder.CreateRequantize(cellShape, admitted)->GetResult(0), kept)
            ->GetResult(0);
    qir::Tensor* const squashed =
        builder.CreateTanh(gateShape, builder.CreateRequantize(splitShape, cell)->GetResult(0))
            ->GetResult(0);
    qir::Tensor* const outputGate =
        builder.CreateSigmoid(gateShape, split->GetResult(3))->GetResult(0);
    qir::Tensor* const gated =
        builder.CreateElementWiseMul(gateShape, squashed, outputGate)->GetResult(0);
    qir::Tensor* const output =
        builder.CreateRequantize(qlstm.GetResult(1)->GetShape(), gated)->GetResult(0);
    return {cell, output};
}

}  // namespace qavren::krix
