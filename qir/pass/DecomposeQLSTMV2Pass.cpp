/*
 * Rewrites a QLSTMV2 layer into fully connected, element-wise, normalisation, activation and clip
 * layers. Run tries each layer with IsEligible, whose checks are preconditions for the casts and
 * extent reads in QLSTMV2Decomposer; a layer that fails them stays as it was. The decomposer adds
 * its layers to a separate list in execution order, and Build returns one tensor for each old
 * result. Run then splices that list into the graph, redirects the uses and, after the walk,
 * erases the old layers. Eligibility must be settled first, since building may change the extents
 * of graph inputs in place.
 */
#include "qavren/qir/pass/DecomposeQLSTMV2Pass.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "qavren/common/Float16.h"
#include "qavren/common/OptionRegistry.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/target/CompilerOptions.h"

namespace qavren::qir::pass {
namespace {

// CanBeEnabled looks the flag up by this same string, so the two have to change together.
const OptionRegistry<OptionTraits> kOptions{{
    {"decompose-qlstmv2", "Decompose QLSTM V2 to sub-OPs", FlagValue()},
}};

/// The operand slots of a QLSTMV2 layer.
enum Slot : size_t {
    kInput = 0,
    kInputToInputWeights = 1,
    kInputToForgetWeights = 2,
    kInputToCellWeights = 3,
    kInputToOutputWeights = 4,
    kRecurrentToInputWeights = 5,
    kRecurrentToForgetWeights = 6,
    kRecurrentToCellWeights = 7,
    kRecurrentToOutputWeights = 8,
    // IsEligible walks slots 9 to 11 as a range, and likewise the gate biases, 12 to 15, and the
    // normalisation weights, 20 to 23. The members of each range must stay consecutive.
    kFirstPeepholeWeights = 9,
    kLastPeepholeWeights = 11,
    kInputGateBias = 12,
    kForgetGateBias = 13,
    kCellGateBias = 14,
    kOutputGateBias = 15,
    kProjectionWeights = 16,
    kProjectionBias = 17,
    kOutputStateIn = 18,
    kCellStateIn = 19,
    kInputNormWeights = 20,
    kForgetNormWeights = 21,
    kCellNormWeights = 22,
    kOutputNormWeights = 23,
};

// These values index both the results of the layer and the array that Build returns, so Build has
// to list its tensors in this order.
enum ResultSlot : size_t { kOutputStateOut = 0, kCellStateOut = 1, kOutput = 2 };

// Each of these must be a Constant: a layer whose projection bias is Invalid, for example, is left
// whole. The input and the two states are not listed because they may be known only at run time,
// and the peephole slots because they must be Invalid instead.
constexpr std::array kConstantSlots = {
    kInputToInputWeights,
    kInputToForgetWeights,
    kInputToCellWeights,
    kInputToOutputWeights,
    kRecurrentToInputWeights,
    kRecurrentToForgetWeights,
    kRecurrentToCellWeights,
    kRecurrentToOutputWeights,
    kInputGateBias,
    kForgetGateBias,
    kCellGateBias,
    kOutputGateBias,
    kProjectionWeights,
    kProjectionBias,
    kInputNormWeights,
    kForgetNormWeights,
    kCellNormWeights,
    kOutputNormWeights,
};

constexpr DataType kQuantizedInt32{DataType::Int32, true};

/// Sigmoid and tanh results in [-1, 1] at the finest scale of a 16-bit integer.
constexpr float kActivationScale = 1.0f / 32768.0f;

/// Rank 2, or rank 4 with H and W 1: extents that [N, 1, 1, C] can stand for.
bool HasRowShape(const Tensor* tensor) {
    // [1, 8] and [1, 1, 1, 8] pass, while [1, 2, 2, 8] does not, because its H and W cannot be
    // dropped without losing elements.
    const Dimensions& dims = tensor->GetShape().GetDimensions();
    return dims.GetRank() == 2 ||
           (dims.GetRank() == 4 && dims[Dimensions::H] == 1 && dims[Dimensions::W] == 1);
}

// A state that the layer updates itself has to pass this test, because WriteBack casts the operand
// to Input and writes through its link.
bool IsFrontendInput(const Tensor* tensor) {
    const auto* const input = dyn_cast<Input>(tensor);
    return input != nullptr && input->GetLink().IsFrontend();
}

bool HasIntegerKind(const Tensor* tensor, std::initializer_list<DataType::Kind> kinds) {
    const DataType::Kind kind = tensor->GetShape().GetDataType().GetKind();
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

uint64_t ElementCount(const Tensor* tensor) {
    return tensor->GetShape().GetDimensions().GetSize();
}

// The first extent of a weight matrix is the number of units it produces: weights of [16, 8] turn
// 8 values into 16. The tensor needs at least one extent for front() to be valid.
uint32_t Rows(const Tensor* weights) {
    return weights->GetShape().GetDimensions().GetDims().front();
}

bool IsEligible(const QLSTMV2Layer& layer) {
    for (const size_t slot : kConstantSlots) {
        if (!isa<Constant>(layer.GetOperand(slot))) {
            return false;
        }
    }
    // Peephole connections are not built below; a layer that uses them cannot be decomposed.
    for (size_t slot = kFirstPeepholeWeights; slot <= kLastPeepholeWeights; ++slot) {
        if (!isa<Invalid>(layer.GetOperand(slot))) {
            return false;
        }
    }
    const Tensor* const input = layer.GetOperand(kInput);
    const Tensor* const outputWeights = layer.GetOperand(kInputToOutputWeights);
    // The gates are [N, 1, 1, C], and a fully connected layer reads the extent before its last
    // as its batch: only a batch of one is computed by the layers built below.
    const Dimensions& inputDims = input->GetShape().GetDimensions();
    // The rank is tested first because front() needs an extent to read. An input of [1, 8] goes on
    // from here, one of [2, 8] is refused.
    if (inputDims.GetRank() == 0 || inputDims.GetDims().front() != 1) {
        return false;
    }
    // The zero biases built later take their scale from the product of an input scale and a weight
    // scale, which has a meaning only for quantised tensors.
    if (!input->GetShape().GetDataType().IsQuantized() ||
        !outputWeights->GetShape().GetDataType().IsQuantized()) {
        return false;
    }
    // Build works on the three operands as rows of four extents and hands the results back in the
    // extents of the old ones, so all six tensors need a form that a plain reshape can convert.
    const std::initializer_list<const Tensor*> rows = {
        input,
        layer.GetOperand(kOutputStateIn),
        layer.GetOperand(kCellStateIn),
        layer.GetResult(kOutputStateOut),
        layer.GetResult(kCellStateOut),
        layer.GetResult(kOutput),
    };
    for (const Tensor* tensor : rows) {
        if (!HasRowShape(tensor)) {
            return false;
        }
    }
    // The biases and normalisation weights are read as integers of their element size.
    const Tensor* const projectionWeights = layer.GetOperand(kProjectionWeights);
    const Tensor* const projectionBias = layer.GetOperand(kProjectionBias);
    // The rank tests stand first so that Rows finds a first extent. The forget gate's bias lends
    // its extents to the zero biases of all four gates, so its element count has to match the
    // units: 16 rows of weights need 16 elements. Build reads the projection bias as int32_t,
    // which rules out a 16-bit one.
    if (outputWeights->GetShape().GetRank() != 2 || projectionWeights->GetShape().GetRank() != 2 ||
        ElementCount(layer.GetOperand(kForgetGateBias)) != Rows(outputWeights) ||
        ElementCount(projectionBias) != Rows(projectionWeights) ||
        !HasIntegerKind(projectionBias, {DataType::Int32})) {
        return false;
    }
    // GetDequantizedFp16Constant reads whatever is not Int16 as Int32, so no other element type
    // may get past this loop or the next one.
    for (size_t slot = kInputGateBias; slot <= kOutputGateBias; ++slot) {
        if (!HasIntegerKind(layer.GetOperand(slot), {DataType::Int16, DataType::Int32})) {
            return false;
        }
    }
    for (size_t slot = kInputNormWeights; slot <= kOutputNormWeights; ++slot) {
        if (!HasIntegerKind(layer.GetOperand(slot), {DataType::Int16, DataType::Int32})) {
            return false;
        }
    }
    // A self-updating layer writes its states back into the caller's inputs.
    return !layer.mSelfUpdate || (IsFrontendInput(layer.GetOperand(kOutputStateIn)) &&
                                  IsFrontendInput(layer.GetOperand(kCellStateIn)));
}

/// A 32-bit integer constant of `dims` over an arena copy of `values`.
Constant* CreateInt32ConstantFromIntegerParam(const Context& context, const Dimensions& dims,
                                              const std::vector<int32_t>& values) {
    // The copy belongs to the context's allocator, so the constant does not depend on how long the
    // caller's vector lives.
    int32_t* const data = context.GetAllocator().allocate<int32_t>(values.size());
    std::copy(values.begin(), values.end(), data);
    return Constant::Create(context, Shape(DataType::Int32, dims), data);
}

/// The values of an integer constant of 16 or 32 bits, dequantised, as Float16.
Constant* GetDequantizedFp16Constant(const Context& context, const Constant& constant) {
    const Shape& shape = constant.GetShape();
    const QuantParams& quantParams = shape.GetQuantParams();
    const float scale = quantParams.GetScale();
    const int32_t offset = quantParams.GetOffset();
    const size_t count = shape.GetDimensions().GetSize();
    Float16* const data = context.GetAllocator().allocate<Float16>(count);
    // One generic lambda serves both element types. The subtraction is done in 64 bits because a
    // 32-bit value minus the offset can overflow an int32_t. With scale 0.5 and offset 2, a stored
    // 5 becomes 0.5 * 3 = 1.5.
    const auto dequantize = [&](auto values) {
        for (size_t index = 0; index < count; ++index) {
            data[index] =
                Float16(scale * static_cast<float>(static_cast<int64_t>(values[index]) - offset));
        }
    };
    if (shape.GetDataType().GetKind() == DataType::Int16) {
        dequantize(constant.GetData<int16_t>());
    } else {
        dequantize(constant.GetData<int32_t>());
    }
    return Constant::Create(context, Shape(DataType::Float16, shape.GetDimensions()), data);
}

/// The clip bound `clip` in steps of `scale`, clamped to the range of Integer and truncated.
template <typename Integer>
Integer QuantizeClip(float clip, float scale) {
    // The clamp comes before the cast because converting a float outside the range of Integer is
    // undefined. For int16_t, a clip of 10 at scale 1/2048 gives 20480, while at scale 1/4096 the
    // 40960 steps are held to 32767. A clip smaller than one step truncates to 0, which ClipTo
    // takes to mean no clipping.
    const float steps =
        std::clamp(clip / scale, static_cast<float>(std::numeric_limits<Integer>::lowest()),
                   static_cast<float>(std::numeric_limits<Integer>::max()));
    return static_cast<Integer>(steps);
}

/// Builds the layers that compute one QLSTMV2 layer, and names the tensors that stand for its
/// results.
class QLSTMV2Decomposer {
public:
    QLSTMV2Decomposer(const Context& context, LayerList& layers, const QLSTMV2Layer& layer)
        : mContext(context), mBuilder(context, layers), mLayer(layer) {}

    /// One tensor per result of the layer, in result order.
    std::array<Tensor*, 3> Build();

private:
    Tensor* Operand(size_t slot) const { return mLayer.GetOperand(slot); }
    const Constant* ConstOperand(size_t slot) const { return cast<Constant>(Operand(slot)); }
    float Scale(const Tensor* tensor) const {
        return tensor->GetShape().GetQuantParams().GetScale();
    }

    Tensor* ToRows(Tensor* tensor);
    Tensor* WithExtentsOf(Tensor* tensor, const Tensor* model);
    Tensor* ReadState(Tensor* state);
    Constant* CreateBias(const Constant& model, std::vector<int32_t> values, float scale);
    Constant* CreateZeroBias(size_t weightSlot, float inputScale);
    Tensor* CreateGate(const Shape& gateShape, Tensor* input, size_t inputWeightSlot, Tensor* state,
                       size_t recurrentWeightSlot, size_t normWeightSlot, size_t gateBiasSlot);
    Tensor* Activate(Layer::Kind kind, Tensor* tensor);
    Tensor* ClipTo(Tensor* tensor, int32_t bound);
    void WriteBack(Tensor* value, size_t stateSlot);

    const Context& mContext;
    LayerBuilder mBuilder;
    // Held by reference: the layer and its operands have to stay in place until Build returns.
    const QLSTMV2Layer& mLayer;
    // Build sets this before it creates the first gate, and Activate relies on it.
    Dimensions mGateDims;
};

/// [N, 1, 1, C] for a tensor of rank 2: in place for a graph input that this layer alone reads,
/// else through a reshape, so that no other reader or producer sees its extents change.
Tensor* QLSTMV2Decomposer::ToRows(Tensor* tensor) {
    const Dimensions& dims = tensor->GetShape().GetDimensions();
    if (dims.GetRank() == 4) {
        return tensor;
    }
    const Dimensions rows = Dimensions::Normalize2DTo4DNC(dims);
    // An input that fills two slots of this layer still counts as its own, since each use names
    // the same user; the second call then finds rank 4 and returns at once. One reader elsewhere
    // is enough to force the reshape, because that reader expects the old extents.
    const ConstUseRange uses = std::as_const(*tensor).GetUses();
    const bool isOwnInput =
        isa<Input>(tensor) && std::all_of(uses.begin(), uses.end(),
                                          [&](const Use& use) { return use.GetUser() == &mLayer; });
    if (isOwnInput) {
        tensor->GetMutableShape().SetDimensions(rows);
        return tensor;
    }
    return mBuilder
        .CreateReshape(
            Shape(tensor->GetShape().GetDataType(), rows, tensor->GetShape().GetQuantParams()),
            tensor)
        ->GetResult(0);
}

/// `tensor`, reshaped to the extents of `model` where they differ, with the model's shape.
Tensor* QLSTMV2Decomposer::WithExtentsOf(Tensor* tensor, const Tensor* model) {
    if (tensor->GetShape().GetDimensions() == model->GetShape().GetDimensions()) {
        return tensor;
    }
    return mBuilder.CreateReshape(model->GetShape(), tensor)->GetResult(0);
}

/// The state as the step reads it: with self update, initialised once to its zero point.
Tensor* QLSTMV2Decomposer::ReadState(Tensor* state) {
    if (!mLayer.mSelfUpdate) {
        return state;
    }
    const Shape& shape = state->GetShape();
    // The zero point is the stored integer that stands for a real 0. With an offset of -3 the
    // state therefore starts out as -3, not as a stored 0, which would mean a nonzero value.
    Constant* const initial =
        Constant::Create<int32_t>(mContext, shape, shape.GetQuantParams().GetOffset());
    return mBuilder.CreateInitOnce(shape, state, initial)->GetResult(0);
}

/// `values` as a quantised Int32 constant with the extents and first zero point of `model`.
Constant* QLSTMV2Decomposer::CreateBias(const Constant& model, std::vector<int32_t> values,
                                        float scale) {
    // The model gives only its extents and its offset; its values and its scale are not used.
    // `values` has to fill those extents exactly, as nothing here compares the two counts.
    const Dimensions& dims = model.GetShape().GetDimensions();
    const Constant* const plain = CreateInt32ConstantFromIntegerParam(mContext, dims, values);
    const Shape shape(kQuantizedInt32, dims, scale, model.GetShape().GetQuantParams().GetOffset());
    return Constant::Create(mContext, shape, plain->GetRawData().data());
}

/// A zero bias for the product of the weights in `weightSlot` with a tensor of `inputScale`.
Constant* QLSTMV2Decomposer::CreateZeroBias(size_t weightSlot, float inputScale) {
    const Tensor* const weights = Operand(weightSlot);
    // Integer sums of input times weight come in steps of the product of both scales, and a bias
    // added to them has to use the same step: scales of 0.5 and 0.01 give 0.005.
    return CreateBias(*ConstOperand(kForgetGateBias), std::vector<int32_t>(Rows(weights), 0),
                      inputScale * Scale(weights));
}

/// The input and the state, each through its weights, added; then normalised with the layer's
/// normalisation weights and the gate bias, when there are normalisation weights.
Tensor* QLSTMV2Decomposer::CreateGate(const Shape& gateShape, Tensor* input, size_t inputWeightSlot,
                                      Tensor* state, size_t recurrentWeightSlot,
                                      size_t normWeightSlot, size_t gateBiasSlot) {
    // Both products get a zero bias because the gate bias enters further down, in the layer
    // normalisation; giving it to a product as well would count it twice.
    Tensor* const fromInput =
        mBuilder
            .CreateFullyConnected(gateShape, input, Operand(inputWeightSlot),
                                  CreateZeroBias(inputWeightSlot, Scale(Operand(kInput))))
            ->GetResult(0);
    // The scale is read from the layer's own operand rather than from `state`. The two agree,
    // because ToRows and ReadState change the extents or the producer but keep the quantisation.
    Tensor* const fromState =
        mBuilder
            .CreateFullyConnected(
                gateShape, state, Operand(recurrentWeightSlot),
                CreateZeroBias(recurrentWeightSlot, Scale(Operand(kOutputStateIn))))
            ->GetResult(0);
    Tensor* const sum =
        mBuilder.CreateElementWiseAdd(gateShape, fromInput, fromState)->GetResult(0);
    const auto* const normWeights = dyn_cast<Constant>(Operand(normWeightSlot));
    if (normWeights == nullptr) {
        return sum;
    }
    // Normalisation runs on real values, so the sum, the weights and the bias are all brought to
    // Float16 first, each with its own scale and offset.
    const Shape halfShape(DataType::Float16, gateShape.GetDimensions());
    Tensor* const real = mBuilder.CreateDequantize(halfShape, sum)->GetResult(0);
    Tensor* const normalised =
        mBuilder
            .CreateLayerNorm(halfShape, real, GetDequantizedFp16Constant(mContext, *normWeights),
                             GetDequantizedFp16Constant(mContext, *ConstOperand(gateBiasSlot)), -1,
                             -1)
            ->GetResult(0);
    const Shape quantizedShape(normWeights->GetShape().GetDataType(), gateShape.GetDimensions(),
                               Scale(normWeights), 0);
    return mBuilder.CreateQuantize(quantizedShape, normalised)->GetResult(0);
}

// Any kind other than SigmoidLayer yields tanh. Both results take the data type of the cell state
// with a zero offset and kActivationScale, so a stored 16384 stands for 0.5 whichever gate it
// comes from.
Tensor* QLSTMV2Decomposer::Activate(Layer::Kind kind, Tensor* tensor) {
    const Shape shape(Operand(kCellStateIn)->GetShape().GetDataType(), mGateDims, kActivationScale,
                      0);
    if (kind == Layer::Kind::SigmoidLayer) {
        return mBuilder.CreateSigmoid(shape, tensor)->GetResult(0);
    }
    return mBuilder.CreateTanh(shape, tensor)->GetResult(0);
}

/// `tensor` clipped to [-bound, bound] when the bound is at least 1; else `tensor`.
Tensor* QLSTMV2Decomposer::ClipTo(Tensor* tensor, int32_t bound) {
    if (bound < 1) {
        return tensor;
    }
    return mBuilder
        .CreateClip(tensor->GetShape(), tensor, static_cast<float>(bound),
                    -static_cast<float>(bound))
        ->GetResult(0);
}

/// With self update, writes `value` into the graph input that the state in `stateSlot` reads.
void QLSTMV2Decomposer::WriteBack(Tensor* value, size_t stateSlot) {
    if (!mLayer.mSelfUpdate) {
        return;
    }
    // The cast holds because IsEligible demands a frontend Input for both states under self
    // update. The value takes the current extents of the state, which ToRows may already have
    // changed from [1, 8] to [1, 1, 1, 8]. No layer reads the update; it survives
    // DeadCodeEliminationPass because that pass counts it as a terminator.
    auto* const state = cast<Input>(Operand(stateSlot));
    mBuilder.CreateUpdateInput(WithExtentsOf(value, state), state->GetLink());
}

// Creation order is execution order here. The forget, cell and input gates come first, then the
// new cell state, the output gate, the hidden state and its projection. All four gates read the
// output state of the previous step, while the output activation reads the new cell state.
std::array<Tensor*, 3> QLSTMV2Decomposer::Build() {
    Tensor* const input = ToRows(Operand(kInput));
    Tensor* const outputState = ReadState(ToRows(Operand(kOutputStateIn)));
    Tensor* const cellState = ReadState(ToRows(Operand(kCellStateIn)));

    // IsEligible has fixed this extent at 1. It reads the same whether or not ToRows has reshaped
    // the input in place, since the first extent stays first.
    const uint32_t batch = Operand(kInput)->GetShape().GetDimensions().GetDims().front();
    const uint32_t units = Rows(Operand(kInputToOutputWeights));
    mGateDims = Dimensions(batch, 1, 1, units);
    const DataType cellType = cellState->GetShape().GetDataType();
    const Shape forgetShape(cellType, mGateDims, mLayer.mScaleForgetGate, 0);
    const Shape cellGateShape(cellType, mGateDims, mLayer.mScaleCellGate, 0);
    const Shape inputGateShape(cellType, mGateDims, mLayer.mScaleInputGate, 0);
    const Shape outputGateShape(cellType, mGateDims, mLayer.mScaleOutputGate, 0);
    const Shape hiddenShape(outputState->GetShape().GetDataType(), mGateDims,
                            mLayer.mScaleHiddenState, mLayer.mZeroPointHiddenState);

    Tensor* const forgetGate =
        Activate(Layer::Kind::SigmoidLayer,
                 CreateGate(forgetShape, input, kInputToForgetWeights, outputState,
                            kRecurrentToForgetWeights, kForgetNormWeights, kForgetGateBias));
    Tensor* const cellGate =
        Activate(Layer::Kind::TanhLayer,
                 CreateGate(cellGateShape, input, kInputToCellWeights, outputState,
                            kRecurrentToCellWeights, kCellNormWeights, kCellGateBias));
    Tensor* const inputGate =
        Activate(Layer::Kind::SigmoidLayer,
                 CreateGate(inputGateShape, input, kInputToInputWeights, outputState,
                            kRecurrentToInputWeights, kInputNormWeights, kInputGateBias));

    // The new cell state is forget gate times old state plus input gate times cell gate. With
    // gates of 0.5 and 0.25, an old state of 2 and a cell gate of 0.8, that is 1.0 + 0.2 = 1.2.
    // Both products use the shape of the cell state, so the addition works on operands of one
    // scale.
    const Shape& cellShape = cellState->GetShape();
    Tensor* const kept =
        mBuilder.CreateElementWiseMul(cellShape, forgetGate, cellState)->GetResult(0);
    Tensor* const added =
        mBuilder.CreateElementWiseMul(cellShape, inputGate, cellGate)->GetResult(0);
    Tensor* cell = mBuilder.CreateElementWiseAdd(cellShape, kept, added)->GetResult(0);
    if (mLayer.mCellClip > 0) {
        cell = ClipTo(cell, QuantizeClip<int16_t>(mLayer.mCellClip, Scale(cellState)));
    }
    // The write comes after `kept`, the last layer to read the old cell state. The layers below
    // read `cell` instead, so the update cannot disturb them.
    WriteBack(cell, kCellStateIn);

    Tensor* const outputGate =
        Activate(Layer::Kind::SigmoidLayer,
                 CreateGate(outputGateShape, input, kInputToOutputWeights, outputState,
                            kRecurrentToOutputWeights, kOutputNormWeights, kOutputGateBias));
    Tensor* const cellActivation = Activate(Layer::Kind::TanhLayer, cell);
    Tensor* const hidden =
        mBuilder
            .CreateElementWiseMul(
                hiddenShape, mBuilder.CreateRequantize(hiddenShape, outputGate)->GetResult(0),
                mBuilder.CreateRequantize(hiddenShape, cellActivation)->GetResult(0))
            ->GetResult(0);

    const Tensor* const projectionWeights = Operand(kProjectionWeights);
    const ArrayRef<int32_t> projectionBiasValues =
        ConstOperand(kProjectionBias)->GetData<int32_t>();
    // The stored integers are kept as they are and relabelled with the step of the projection's
    // products, hidden state scale times weight scale; they are not rescaled.
    Constant* const projectionBias =
        CreateBias(*ConstOperand(kProjectionBias),
                   std::vector<int32_t>(projectionBiasValues.begin(), projectionBiasValues.end()),
                   mLayer.mScaleHiddenState * Scale(projectionWeights));
    const Shape& outputShape = mLayer.GetResult(kOutputStateOut)->GetShape();
    const Shape projectionShape(outputShape.GetDataType(),
                                Dimensions::Normalize2DTo4DNC(outputShape.GetDimensions()),
                                outputShape.GetQuantParams());
    Tensor* output = mBuilder
                         .CreateFullyConnected(projectionShape, hidden, Operand(kProjectionWeights),
                                               projectionBias)
                         ->GetResult(0);
    if (mLayer.mProjectionClip > 0) {
        output =
            ClipTo(output, QuantizeClip<int8_t>(mLayer.mProjectionClip, Scale(projectionWeights)));
    }
    // This write has to follow all four gates, because each of them reads the previous output
    // state; placed earlier, it could feed the output gate a value from the current step.
    WriteBack(output, kOutputStateIn);

    // The first and third results carry the same value, each reshaped only if its own extents
    // differ from the projection's.
    return {WithExtentsOf(output, mLayer.GetResult(kOutputStateOut)),
            WithExtentsOf(cell, mLayer.GetResult(kCellStateOut)),
            WithExtentsOf(output, mLayer.GetResult(kOutput))};
}

}  // namespace

// An option without a value counts as false, so the pass stays off unless it is asked for.
bool DecomposeQLSTMV2Pass::CanBeEnabled(const compiler::CompilerOptions& options) {
    return options.GetAs<bool>("decompose-qlstmv2").value_or(false);
}

bool DecomposeQLSTMV2Pass::Run(Graph& graph) {
    const Context& context = graph.GetContext();
    std::vector<Layer*> decomposed;
    for (Layer& layer : graph) {
        auto* const qlstm = dyn_cast<QLSTMV2Layer>(&layer);
        if (qlstm == nullptr || !IsEligible(*qlstm)) {
            continue;
        }
        LayerList replacement;
        const std::array<Tensor*, 3> outputs =
            QLSTMV2Decomposer(context, replacement, *qlstm).Build();
        for (Layer& newLayer : replacement) {
            newLayer.SetLocation(qlstm->GetLocation());
        }
        // The new layers go in where the old one stands, after the producers of its operands and
        // before the readers of its results. The old layer must still be in the list, as its
        // iterator marks the spot.
        graph.GetLayers().splice(layer.getIterator(), replacement);
        // Once this loop is done the old results have no readers left, which the erase below
        // depends on. A later QLSTMV2 layer fed by this one is then built on the new tensors.
        for (size_t index = 0; index < outputs.size(); ++index) {
            qlstm->GetResult(index)->ReplaceAllUsesWith(outputs[index]);
        }
        decomposed.push_back(qlstm);
    }
    // Erasing waits until the walk is over, because the loop above still stands on a layer at the
    // moment it is replaced.
    for (Layer* layer : decomposed) {
        graph.GetLayers().erase(layer->getIterator());
    }
    return true;
}

}  // namespace qavren::qir::pass
