#pragma once

// Copy layers where a tensor's channel layout must change: dummy convolutions behind graph
// inputs and in front of graph outputs of few channels, and bridges around the layers whose
// small-channel layouts the accelerator cannot read or write directly.

#include <unordered_set>

#include "qavren/qir/LayerList.h"
#include "qavren/qir/Visitor.h"
#include "qavren/qir/pass/Pass.h"
#include "qavren/target/CompilerOptions.h"

namespace qavren::qir {
class Context;
class Tensor;
}  // namespace qavren::qir

namespace qavren::krix::V1_X::pass {

using InsertedLayers = std::unordered_set<const qir::Layer*>;

/// Whether the layer fits the accelerator's buffers as a copy at the graph's inputs and outputs.
bool CanFitKRIXBufferAtIO(compiler::TargetId::Kind kind, const compiler::CompilerOptions& options,
                          const qir::Layer& layer);
/// Whether the layer fits the accelerator's buffers as a bridge between two layers.
bool CanFitKRIXBuffer(compiler::TargetId::Kind kind, const compiler::CompilerOptions& options,
                      const qir::Layer& layer);

/// Puts a dummy 1x1 convolution behind each graph input and in front of each graph output of few
/// channels that the accelerator would otherwise move in a layout of its own. Always true.
class InsertDummyConv2DAtIOPass : public qir::GraphPass {
public:
    InsertDummyConv2DAtIOPass(uint64_t id, compiler::TargetId::Kind kind,
                              const compiler::CompilerOptions& options)
        : GraphPass(id), mKind(kind), mOptions(options) {}

    /// Only with "trim-io-alignment" and a compile for EDMA 2.0.
    static bool CanBeEnabled(const compiler::CompilerOptions& options);

    const char* GetPassName() const override { return "InsertDummyConv2DAtIOPass"; }
    bool KeepsResult() const override { return true; }

    const InsertedLayers& GetInsertedLayers() const { return mInserted; }

protected:
    bool Run(qir::Graph& graph) override;

private:
    compiler::TargetId::Kind mKind;
    const compiler::CompilerOptions& mOptions;
    InsertedLayers mInserted;
};

/// Bridges around DepthToSpace layers and, on KRIX 1.5 and 1.7, around Reshape layers of few
/// channels. Always true.
class InsertPitchBridgingLayersPass : public qir::GraphPass {
public:
    InsertPitchBridgingLayersPass(uint64_t id, compiler::TargetId::Kind kind,
                                  const compiler::CompilerOptions& options)
        : GraphPass(id), mKind(kind), mOptions(options) {}

    const char* GetPassName() const override { return "InsertPitchBridgingLayersPass"; }
    bool KeepsResult() const override { return true; }

    const InsertedLayers& GetInsertedLayers() const { return mInserted; }

protected:
    bool Run(qir::Graph& graph) override;

private:
    InsertedLayers mInserted;
    compiler::TargetId::Kind mKind;
    const compiler::CompilerOptions& mOptions;
};

/// Builds the replacement of one layer: a copy of it with bridges before or after, in a list of
/// its own. The list stays empty when some bridge does not fit.
class BridgeLayerInserter {
public:
    BridgeLayerInserter(compiler::TargetId::Kind kind, const qir::Context& context,
                        const compiler::CompilerOptions& options, InsertedLayers& inserted)
        : mKind(kind), mContext(context), mOptions(options), mInserted(inserted) {}
    BridgeLayerInserter(const BridgeLayerInserter&) = delete;
    BridgeLayerInserter& operator=(const BridgeLayerInserter&) = delete;
    virtual ~BridgeLayerInserter() = default;

    void InsertBeforeAndAfter(const qir::Layer& layer);
    void InsertBefore(const qir::Layer& layer);
    void InsertAfter(const qir::Layer& layer);

    qir::LayerList& GetLayers() { return mLayers; }

protected:
    /// A layer that copies `tensor` unchanged.
    virtual qir::Layer* CreateBridgeLayer(const qir::Context& context, qir::Tensor* tensor) = 0;

private:
    void Insert(const qir::Layer& layer, bool before, bool after);
    bool InsertBeforeImpl(qir::Layer& copy);
    bool InsertAfterImpl(qir::Layer& copy);
    void FailHandler(const qir::Layer& layer);

    compiler::TargetId::Kind mKind;
    const qir::Context& mContext;
    const compiler::CompilerOptions& mOptions;
    qir::LayerList mLayers;
    InsertedLayers& mInserted;
};

/// Bridges that are dummy 1x1 convolutions.
class DummyConv2DsInserter : public BridgeLayerInserter {
public:
    using BridgeLayerInserter::BridgeLayerInserter;

protected:
    qir::Layer* CreateBridgeLayer(const qir::Context& context, qir::Tensor* tensor) override;
};

/// Bridges that are reshapes of a tensor to its own shape.
class DummyReshapesInserter : public BridgeLayerInserter {
public:
    using BridgeLayerInserter::BridgeLayerInserter;

protected:
    qir::Layer* CreateBridgeLayer(const qir::Context& context, qir::Tensor* tensor) override;
};

/// Has the inserter bridge the layers whose small-channel layouts need one; ignores all others.
class LayerWorkarounder : public qir::Visitor {
public:
    LayerWorkarounder(compiler::TargetId::Kind kind, BridgeLayerInserter& inserter)
        : mKind(kind), mInserter(inserter) {}

    void VisitDepthToSpaceLayer(const qir::DepthToSpaceLayer& layer) override;
    void VisitReshapeLayer(const qir::ReshapeLayer& layer) override;

private:
    compiler::TargetId::Kind mKind;
    BridgeLayerInserter& mInserter;
};

}  // namespace qavren::krix::V1_X::pass
