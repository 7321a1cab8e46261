// Composites, control flow, graph boundaries, synchronisation and the memory kinds.

#include <cmath>

#include "qavren/qir/Graph.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/support/evaluator/Rules.h"

namespace qavren::testing::evaluator {
namespace {

using Kind = qir::Layer::Kind;

/// A loop that has not ended after this many turns is taken to run forever.
constexpr size_t kMaxLoopTurns = 100000;

/// The sub-layers in order.
Arrays Composite(const Step& step) {
    const auto& composite = step.As<qir::CompositeLayer>();
    return step.evaluation.RunSubLayers(step.layer, composite.GetSubLayers(), step.operands);
}

/// Graph 0 with the values after the condition when the condition holds, else graph 1.
Arrays If(const Step& step) {
    const auto& layer = step.As<qir::IfLayer>();
    const Array& condition = step.Operand(0);
    if (condition.GetSize() != 1) {
        Refuse(step.layer, "the condition is not one element");
    }
    const Arrays values(step.operands.begin() + 1, step.operands.end());
    const qir::Graph* branch = layer.GetGraph(condition.values[0] != 0 ? 0 : 1);
    return step.evaluation.RunGraph(*branch, values);
}

/// While graph 0 gives true for the loop values, graph 1 gives the next values of the first
/// ones, as many as the layer has results; the others pass unchanged to every turn.
Arrays While(const Step& step) {
    const auto& layer = step.As<qir::WhileLayer>();
    Arrays values = step.operands;
    const size_t carried = layer.GetNumResults();
    if (carried > values.size()) {
        Refuse(step.layer, "it has more results than loop values");
    }
    for (size_t turn = 0;; ++turn) {
        const Arrays condition = step.evaluation.RunGraph(*layer.GetGraph(0), values);
        if (condition.size() != 1 || condition[0].GetSize() != 1) {
            Refuse(step.layer, "the condition graph does not give one element");
        }
        if (condition[0].values[0] == 0) {
            break;
        }
        if (turn == kMaxLoopTurns) {
            Refuse(step.layer, "the loop does not end");
        }
        Arrays next = step.evaluation.RunGraph(*layer.GetGraph(1), values);
        if (next.size() != carried) {
            Refuse(step.layer, "the body graph does not give one value per result");
        }
        for (size_t index = 0; index < carried; ++index) {
            values[index] = std::move(next[index]);
        }
    }
    values.resize(carried);
    return values;
}

/// Layers without results whose effect lies outside one run of a graph: an output only names
/// its value, an input update serves the next run, and in a run that is done in order there is
/// nothing to wait for.
Arrays Nothing(const Step&) {
    return {};
}

/// The whole of a first run: its result is the initial value.
Arrays InitOnce(const Step& step) {
    return {step.Operand(1)};
}

/// Result (n, h, w, c) reads the input at the offset plus (n, h, w) stepped by the pitch
/// multipliers (mHeight steps N, mWidth H and mChannel W) plus c.
Arrays Load(const Step& step) {
    const auto& layer = step.As<qir::LoadLayer>();
    const Array& input = step.Operand(0);
    RequireRank(step.layer, input, 4, "the input");
    const qir::Dimensions& dims = step.ResultDims();
    if (dims.GetRank() != 4) {
        Refuse(step.layer, "its result does not have rank 4");
    }
    Array result = Filled(input.dataType, dims);
    const NNTesseract offset = layer.mOffset;
    const NNMultiplier step4 = layer.mPitchMultiplier;
    for (uint32_t n = 0; n < dims.GetDims()[0]; ++n) {
        for (uint32_t h = 0; h < dims.GetDims()[1]; ++h) {
            for (uint32_t w = 0; w < dims.GetDims()[2]; ++w) {
                for (uint32_t c = 0; c < dims.GetDims()[3]; ++c) {
                    const int64_t from[4] = {int64_t{offset.n} + int64_t{step4.mHeight} * n,
                                             int64_t{offset.h} + int64_t{step4.mWidth} * h,
                                             int64_t{offset.w} + int64_t{step4.mChannel} * w,
                                             int64_t{offset.c} + c};
                    for (int axis = 0; axis < 4; ++axis) {
                        if (from[axis] < 0 || from[axis] >= input.GetExtent(axis)) {
                            Refuse(step.layer, "it reads outside its input");
                        }
                    }
                    At(result, n, h, w, c) = At(input, from[0], from[1], from[2], from[3]);
                }
            }
        }
    }
    return {result};
}

/// Each input written into the result at its offset, stepped by its pitch multipliers as a Load
/// reads. Elements that no input writes have no value: they are NaN, so that reading one shows.
Arrays Store(const Step& step) {
    const auto& layer = step.As<qir::StoreLayer>();
    if (layer.mOffsets.size() != step.operands.size() ||
        layer.mPitchMultipliers.size() != step.operands.size()) {
        Refuse(step.layer, "it does not have one offset and one multiplier per input");
    }
    const qir::Dimensions& dims = step.ResultDims();
    if (dims.GetRank() != 4) {
        Refuse(step.layer, "its result does not have rank 4");
    }
    Array result = Filled(step.ResultShape().GetDataType(), dims, NAN);
    for (size_t index = 0; index < step.operands.size(); ++index) {
        const Array& input = step.operands[index];
        RequireRank(step.layer, input, 4, "an input");
        const NNTesseract offset = layer.mOffsets[index];
        const NNMultiplier pitch = layer.mPitchMultipliers[index];
        for (uint32_t n = 0; n < input.GetExtent(0); ++n) {
            for (uint32_t h = 0; h < input.GetExtent(1); ++h) {
                for (uint32_t w = 0; w < input.GetExtent(2); ++w) {
                    for (uint32_t c = 0; c < input.GetExtent(3); ++c) {
                        const int64_t to[4] = {int64_t{offset.n} + int64_t{pitch.mHeight} * n,
                                               int64_t{offset.h} + int64_t{pitch.mWidth} * h,
                                               int64_t{offset.w} + int64_t{pitch.mChannel} * w,
                                               int64_t{offset.c} + c};
                        for (int axis = 0; axis < 4; ++axis) {
                            if (to[axis] < 0 || to[axis] >= dims.GetDims()[axis]) {
                                Refuse(step.layer, "it writes outside its result");
                            }
                        }
                        At(result, to[0], to[1], to[2], to[3]) = At(input, n, h, w, c);
                    }
                }
            }
        }
    }
    return {result};
}

const RuleRow kRows[] = {
    {Kind::CompositeLayer, Composite}, {Kind::IfLayer, If},
    {Kind::WhileLayer, While},         {Kind::OutputLayer, Nothing},
    {Kind::UpdateInputLayer, Nothing}, {Kind::WaitLayer, Nothing},
    {Kind::WakeLayer, Nothing},        {Kind::NopLayer, Nothing},
    {Kind::InitOnceLayer, InitOnce},   {Kind::LoadLayer, Load},
    {Kind::StoreLayer, Store},
};

}  // namespace

ArrayRef<RuleRow> StructuralRules() {
    return kRows;
}

}  // namespace qavren::testing::evaluator
