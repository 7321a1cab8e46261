#pragma once

// IR passes of the KRIX pipeline that keep data types consistent around layers whose input and
// output disagree in quantisation, fold quantisation layers into the convolutions and element-wise
// layers that feed them, and give unsigned inputs unsigned weights. None fails.

#include "qavren/qir/pass/Pass.h"
#include "qavren/target/TargetId.h"

namespace qavren::qir {
class Constant;
class Context;
}  // namespace qavren::qir

namespace qavren::krix::pass {

/// A layer other than a convolution or a Quantize whose input is a float and whose result is
/// quantised computes in float, and a new Quantize behind it makes the quantised result.
class QuantizationPass : public qir::GraphPass {
public:
    QuantizationPass(uint64_t id, compiler::TargetId::Kind kind) : GraphPass(id), mKind(kind) {}
    const char* GetPassName() const override { return "QuantizationPass"; }

protected:
    bool Run(qir::Graph& graph) override;

private:
    compiler::TargetId::Kind mKind;
};

/// The mirror of QuantizationPass: a quantised input and a float result get a Dequantize.
class DequantizationPass : public qir::GraphPass {
public:
    DequantizationPass(uint64_t id, compiler::TargetId::Kind kind) : GraphPass(id), mKind(kind) {}
    const char* GetPassName() const override { return "DequantizationPass"; }

protected:
    bool Run(qir::Graph& graph) override;

private:
    compiler::TargetId::Kind mKind;
};

/// A Quantize, Dequantize or Requantize that alone reads a convolution's result is folded into
/// the convolution's output, where its requantiser can produce that output and the 40-bit
/// accumulator does not overflow.
class MergeQuantizationRelatedOpsIntoConvPass : public qir::GraphPass {
public:
    MergeQuantizationRelatedOpsIntoConvPass(uint64_t id, compiler::TargetId::Kind kind)
        : GraphPass(id), mKind(kind) {}
    const char* GetPassName() const override { return "MergeQuantizationRelatedOpsIntoConvPass"; }

protected:
    bool Run(qir::Graph& graph) override;

private:
    compiler::TargetId::Kind mKind;
};

/// A Requantize of unchanged bit width that alone reads a quantised Max, Min, Abs, Neg or ReLU is
/// folded into that layer's output quantisation.
class MergeRequantizeIntoEwePass : public qir::GraphPass {
public:
    using GraphPass::GraphPass;
    const char* GetPassName() const override { return "MergeRequantizeIntoEwePass"; }

protected:
    bool Run(qir::Graph& graph) override;
};

/// Symmetric Int8 constant weights of a convolution over an asymmetric UInt8 input become
/// asymmetric UInt8 weights with zero point 128.
class LegalizeWeightPass : public qir::GraphPass {
public:
    using GraphPass::GraphPass;
    const char* GetPassName() const override { return "LegalizeWeightPass"; }

protected:
    bool Run(qir::Graph& graph) override;
};

/// The weights in the unsigned form: each byte plus 128, the same scales, zero point 128.
qir::Constant* LegalizeWeight(const qir::Context& context, const qir::Constant& weights);

}  // namespace qavren::krix::pass

namespace qavren::krix::V1_X::pass {

/// Requantises the inputs of loads, resizes and pools, the inputs or output of a concatenation,
/// the inputs of Max and Min, and the output of a quantised convolution whose requantiser cannot
/// reach its output scale.
class RequantizationPass : public qir::GraphPass {
public:
    RequantizationPass(uint64_t id, compiler::TargetId::Kind kind) : GraphPass(id), mKind(kind) {}
    const char* GetPassName() const override { return "RequantizationPass"; }

protected:
    bool Run(qir::Graph& graph) override;

private:
    compiler::TargetId::Kind mKind;
};

}  // namespace qavren::krix::V1_X::pass
