#pragma once

// Changing the 8-bit quantised types of a graph.

#include "qavren/qir/pass/Pass.h"

namespace qavren::compiler {
class CompilerOptions;
}  // namespace qavren::compiler

namespace qavren::qir {
class Constant;
class Context;
class Graph;
class Tensor;
}  // namespace qavren::qir

namespace qavren::qir::pass {

/// Computes asymmetric signed 8-bit tensors as asymmetric unsigned ones: every zero point is
/// raised by 128 and every constant value stored as v + 128. The entry graph keeps its signed
/// inputs, outputs and state writes through Requantize layers at its boundary; the other graphs,
/// called by control-flow layers, convert their inputs and outputs as well. A module with dynamic
/// shapes is left alone.
class ConvertAsymInt8ToAsymUInt8Pass : public GraphPass {
public:
    using GraphPass::GraphPass;

    /// "int8-to-uint8" was given.
    static bool CanBeEnabled(const compiler::CompilerOptions& options);

    bool NeedsResults() const override { return true; }
    const char* GetPassName() const override { return "ConvertAsymInt8ToAsymUInt8Pass"; }

    /// Whether a constant is converted: its type is asymmetric quantised Int8.
    virtual bool NeedConversion(const Constant& constant) const;

    /// The tensor's one user is an UpdateInput layer.
    static bool IsUsedByUpdateInputLayer(const Tensor* tensor);

    /// Puts a Requantize between each UpdateInput layer and the asymmetric Int8 tensor that it
    /// writes back, so that the state stays signed.
    static void InsertRequantForUpdate(Graph& graph);

    /// A new constant of `constant`'s extents: asymmetric quantised UInt8, zero points + 128, and
    /// each value v stored as v + 128.
    static Constant* ConvertConstantImpl(const Context& context, const Constant& constant);

    /// Gives every layer that reads a constant needing conversion a converted copy of it. In the
    /// entry graph output layers keep the original, whose values the caller reads.
    void ConvertConstTensors(Graph& graph) const;

protected:
    bool Run(Graph& graph) override;

private:
    void ConvertEntryGraph(Graph& graph) const;
    void ConvertSubgraph(Graph& graph) const;
};

/// Retypes symmetric quantised Int8 tensors as asymmetric ones; values and quantisation stay.
class ConvertSymInt8ToAsymInt8Pass : public GraphPass {
public:
    using GraphPass::GraphPass;

    const char* GetPassName() const override { return "ConvertSymInt8ToAsymInt8Pass"; }

protected:
    bool Run(Graph& graph) override;
};

}  // namespace qavren::qir::pass
