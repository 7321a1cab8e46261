/*
 * Inserts value-preserving copies around tensors with few channels, at the graph's inputs and
 * outputs and around DepthToSpace and Reshape layers. A candidate is built first, tested against a
 * tiler and destroyed when it does not fit, so a tensor that cannot be bridged keeps its readers.
 * At inputs and outputs the copy is linked straight into the graph. Elsewhere LayerWorkarounder
 * picks the sides to bridge, and a BridgeLayerInserter gathers a clone and its bridges in its own
 * list, which then replaces the original layer.
 */
#include "qavren/proprietary/krix/target/PitchBridging.h"

#include <memory>
#include <optional>
#include <vector>

#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/legalize/ConvolutionUtilities.h"
#include "qavren/proprietary/krix/target/KRIXLayerVerifier.h"
#include "qavren/proprietary/krix/tiling/Tiler.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix::V1_X::pass {
namespace {

using compiler::TargetId;

/// The filter scale and value of a copy that keeps quantised values: 64 / 64.
constexpr float kCopyFilterScale = 0.015625f;
constexpr uint32_t kCopyFilterValue = 64;

/// Few channels: the accelerator lays such tensors out in 1- or 4-channel blocks.
constexpr uint32_t kSmallChannels = 4;

// Makes a tiler for this one layer and asks whether it can cover the layer; no tiler means no fit.
// The layer need not be in the graph yet, so callers can test a candidate before linking it.
bool Fits(TargetId::Kind kind, const compiler::CompilerOptions& options, const qir::Layer& layer,
          bool excludeChannelBlocks) {
    const std::unique_ptr<tile::ITiler> tiler =
        tile::TilerCreator::Get(options).MakeTiler(kind, layer);
    if (tiler == nullptr) {
        return false;
    }
    tile::TilerCapabilityChecker checker(*tiler, GetLayerLowering(), excludeChannelBlocks, true);
    return checker.CanSupport(layer);
}

uint32_t GetLimit(const qir::Tensor& tensor) {
    return tensor.GetShape().GetDataType().GetSize() == 1 ? 8194 : 4095;
}

// The copy takes the full shape of the tensor it reads, so it can stand in for that tensor.
// Callers must pass a scale and value whose product is 1, or the copy would rescale the data.
qir::Layer* CreateCopy(const qir::Context& context, qir::Tensor* tensor, float filterScale,
                       uint32_t filterValue) {
    return CreateDummyConvolution<false>(context, tensor, tensor->GetShape(), filterScale,
                                         GetLimit(*tensor), filterValue);
}

// Relies on the enumerators from Float16 to DLFloat16 being contiguous; another kind placed
// between them would count as float.
bool IsFloat(qir::DataType type) {
    return type.GetKind() >= qir::DataType::Float16 && type.GetKind() <= qir::DataType::DLFloat16;
}

/// N, H, W and C of a static shape, or nothing.
std::optional<qir::Dimensions> StaticExtents(const qir::Tensor& tensor) {
    const qir::Dimensions& dims = tensor.GetShape().GetDimensions();
    // The callers compare actual extents, so a dynamic shape yields nothing, which both of them
    // treat as a reason to skip.
    if (dims.IsDynamic()) {
        return std::nullopt;
    }
    return qir::Dimensions::TryNormalizeTo4D(dims);
}

/// Whether a 1-channel tensor's rows are laid out in a way the copy cannot bridge.
bool IsUnbridgeableSingleChannel(const qir::Dimensions& extents) {
    // Multiplied in 64 bits so that N * H cannot wrap. With N = 1 and H = 3 the row count is odd
    // and the tensor is refused; N = 2 and H = 3 give 6 rows, which pass if the width is a
    // multiple of 16, such as 32.
    const uint64_t rows = uint64_t{extents[qir::Dimensions::N]} * extents[qir::Dimensions::H];
    return rows % 2 != 0 || extents[qir::Dimensions::W] % 16 != 0;
}

// A tensor without readers yields true, so SkipsInput leaves an unread input alone.
bool IsReadBy(const qir::Tensor& tensor, qir::Layer::Kind first, qir::Layer::Kind second) {
    for (const qir::Use& use : tensor.GetUses()) {
        const qir::Layer::Kind kind = use.GetUser()->GetKind();
        if (kind != first && kind != second) {
            return false;
        }
    }
    return true;
}

// True means that the input gets no copy. Left over are static, non-float inputs, not 16 bits
// wide, with at most 4 channels but not 2. An 8-bit 1 x 224 x 224 x 3 input reaches the reader
// test, while the same plane with 2 channels is skipped.
bool SkipsInput(const qir::Tensor& input) {
    const std::optional<qir::Dimensions> extents = StaticExtents(input);
    const qir::DataType type = input.GetShape().GetDataType();
    if (!extents || IsFloat(type) || type.GetBitWidth() == 16) {
        return true;
    }
    const uint32_t channels = (*extents)[qir::Dimensions::C];
    if (channels > kSmallChannels || channels == 2) {
        return true;
    }
    if (channels == 1 &&
        (IsUnbridgeableSingleChannel(*extents) || (*extents)[qir::Dimensions::W] > 1024)) {
        return true;
    }
    // One reader of another kind is enough to ask for a copy, which then serves all the readers.
    return IsReadBy(input, qir::Layer::Kind::DepthToSpaceLayer, qir::Layer::Kind::Conv2DLayer);
}

bool SkipsOutput(const qir::Tensor& output) {
    const std::optional<qir::Dimensions> extents = StaticExtents(output);
    if (!extents || IsFloat(output.GetShape().GetDataType())) {
        return true;
    }
    const uint32_t channels = (*extents)[qir::Dimensions::C];
    if (channels > kSmallChannels || (channels == 1 && IsUnbridgeableSingleChannel(*extents))) {
        return true;
    }
    // A tensor that no layer produces, such as a graph input passed straight through, has no
    // producer to test and is not skipped.
    const auto* result = qir::dyn_cast<qir::OpResult>(&output);
    if (result == nullptr) {
        return false;
    }
    const qir::Layer::Kind producer = result->GetOwner()->GetKind();
    return producer == qir::Layer::Kind::Conv2DLayer ||
           producer == qir::Layer::Kind::DepthToSpaceLayer;
}

bool HasSmallChannels(const qir::Tensor& tensor, uint32_t limit) {
    return tensor.GetShape().GetDimensions().GetLastSize() <= limit;
}

bool IsKrix15Or17(TargetId::Kind kind) {
    return kind == TargetId::KRIX_1_5 || kind == TargetId::KRIX_1_7;
}

}  // namespace

bool CanFitKRIXBufferAtIO(TargetId::Kind kind, const compiler::CompilerOptions& options,
                          const qir::Layer& layer) {
    return Fits(kind, options, layer, false);
}

// Differs from CanFitKRIXBufferAtIO only in excluding channel blocks from the check, as the
// bridges inside the graph require.
bool CanFitKRIXBuffer(TargetId::Kind kind, const compiler::CompilerOptions& options,
                      const qir::Layer& layer) {
    return Fits(kind, options, layer, true);
}

bool InsertDummyConv2DAtIOPass::CanBeEnabled(const compiler::CompilerOptions& options) {
    return options.trimIoAlignment && options.HasTarget(TargetId::EDMA_2_0);
}

// Inputs come first, so the output tests see a graph that already holds the input copies. The
// result is true even when nothing was inserted.
bool InsertDummyConv2DAtIOPass::Run(qir::Graph& graph) {
    const qir::Context& context = graph.GetContext();
    for (qir::Input* input : graph.GetInputs()) {
        if (SkipsInput(*input)) {
            continue;
        }
        // The copy reads the input from its creation on, so a rejected one has to be destroyed or
        // it would linger among the input's readers.
        qir::Layer* copy = CreateCopy(context, input, kCopyFilterScale, kCopyFilterValue);
        if (!CanFitKRIXBufferAtIO(mKind, mOptions, *copy)) {
            qir::Layer::Destroy(copy);
            continue;
        }
        // At the front the copy precedes every reader of the input. The order among the copies
        // does not matter, since each reads only its own graph input.
        graph.InsertAt(graph.GetLayers().begin(), copy);
        // Without the exception the copy would read its own result.
        input->ReplaceAllUsesExcept(copy->GetResult(0), {copy});
        mInserted.insert(copy);
    }
    const std::vector<qir::OutputLayer*> outputs(graph.GetOutputs().begin(),
                                                 graph.GetOutputs().end());
    for (qir::OutputLayer* output : outputs) {
        qir::Tensor* tensor = output->GetOperand(0);
        if (SkipsOutput(*tensor)) {
            continue;
        }
        qir::Layer* copy = CreateCopy(context, tensor, kCopyFilterScale, kCopyFilterValue);
        if (!CanFitKRIXBufferAtIO(mKind, mOptions, *copy)) {
            qir::Layer::Destroy(copy);
            continue;
        }
        if (const auto* result = qir::dyn_cast<qir::OpResult>(tensor)) {
            copy->SetLocation(result->GetOwner()->GetLocation());
        }
        // Only this output is redirected to the copy; other readers of the tensor keep the
        // original, unlike at the inputs.
        graph.GetLayers().insert(output->getIterator(), copy);
        output->GetOperands()[0].SetDefTensor(copy->GetResult(0));
        mInserted.insert(copy);
    }
    return true;
}

bool InsertPitchBridgingLayersPass::Run(qir::Graph& graph) {
    const qir::Context& context = graph.GetContext();
    const bool convolutions =
        mOptions.HasTarget(TargetId::KRIX_1_5) || mOptions.HasTarget(TargetId::KRIX_1_7);
    std::vector<qir::Layer*> replaced;
    for (qir::Layer& layer : graph.GetLayers()) {
        std::unique_ptr<BridgeLayerInserter> inserter;
        if (convolutions) {
            inserter = std::make_unique<DummyConv2DsInserter>(mKind, context, mOptions, mInserted);
        } else {
            inserter = std::make_unique<DummyReshapesInserter>(mKind, context, mOptions, mInserted);
        }
        LayerWorkarounder workarounder(mKind, *inserter);
        layer.Accept(workarounder);
        qir::LayerList& bridged = inserter->GetLayers();
        if (bridged.empty()) {
            continue;
        }
        for (qir::Layer& added : bridged) {
            added.SetLocation(layer.GetLocation());
        }
        // The last layer is the clone or the bridge behind it, so its result is the one that the
        // old readers must see. It is fetched before the splice moves the layers out of the list.
        qir::Tensor* result = bridged.back().GetResult(0);
        graph.GetLayers().splice(layer.getIterator(), bridged);
        layer.GetResult(0)->ReplaceAllUsesWith(result);
        // Erased after the loop, because the iteration still stands on this layer. The new layers
        // go in front of it and so are not visited, which keeps a cloned layer from being bridged
        // again.
        replaced.push_back(&layer);
    }
    for (qir::Layer* layer : replaced) {
        graph.GetLayers().erase(layer->getIterator());
    }
    return true;
}

void BridgeLayerInserter::InsertBeforeAndAfter(const qir::Layer& layer) {
    Insert(layer, true, true);
}

void BridgeLayerInserter::InsertBefore(const qir::Layer& layer) {
    Insert(layer, true, false);
}

void BridgeLayerInserter::InsertAfter(const qir::Layer& layer) {
    Insert(layer, false, true);
}

// Works on a clone, so the original stays in use until Run replaces it. The clone enters the list
// first because both bridges are placed relative to it; with both sides the list ends as bridge,
// clone, bridge. It is all or nothing: if the first side fails the second is not tried, and any
// failure drops the whole list.
void BridgeLayerInserter::Insert(const qir::Layer& layer, bool before, bool after) {
    qir::Layer* copy = layer.Clone(mContext);
    mLayers.push_back(copy);
    const bool inserted =
        (!before || InsertBeforeImpl(*copy)) && (!after || InsertAfterImpl(*copy));
    if (!inserted) {
        FailHandler(layer);
    }
}

bool BridgeLayerInserter::InsertBeforeImpl(qir::Layer& copy) {
    qir::Layer* bridge = CreateBridgeLayer(mContext, copy.GetOperand(0));
    if (!CanFitKRIXBuffer(mKind, mOptions, *bridge)) {
        qir::Layer::Destroy(bridge);
        return false;
    }
    // The bridge was built on the clone's old operand, so the clone may be turned to the bridge
    // only after that.
    copy.GetOperands()[0].SetDefTensor(bridge->GetResult(0));
    mInserted.insert(bridge);
    mLayers.insert(copy.getIterator(), bridge);
    return true;
}

bool BridgeLayerInserter::InsertAfterImpl(qir::Layer& copy) {
    // Nothing else reads the clone's result yet, so no reader has to be redirected here; Run later
    // moves the original's readers to the end of the list.
    qir::Layer* bridge = CreateBridgeLayer(mContext, copy.GetResult(0));
    if (!CanFitKRIXBuffer(mKind, mOptions, *bridge)) {
        qir::Layer::Destroy(bridge);
        return false;
    }
    mInserted.insert(bridge);
    mLayers.insertAfter(copy.getIterator(), bridge);
    return true;
}

// The emptied list is the signal by which Run leaves the original layer in place.
void BridgeLayerInserter::FailHandler(const qir::Layer& layer) {
    QAVREN_LOG(WARNING) << "Fail to insert pitch bridging layers for "
                        << static_cast<const void*>(layer.GetLocation());
    // Destroying the copy and its bridges unlinks them from the tensors that they read, which
    // keep only the graph's readers.
    mLayers.clear();
}

// The filter stands for 1 either way: 64 * 0.015625 for quantised tensors and 1 * 1.0 for the
// others.
qir::Layer* DummyConv2DsInserter::CreateBridgeLayer(const qir::Context& context,
                                                    qir::Tensor* tensor) {
    const bool quantized = tensor->GetShape().GetDataType().IsQuantized();
    return CreateCopy(context, tensor, quantized ? kCopyFilterScale : 1.0f,
                      quantized ? kCopyFilterValue : 1);
}

qir::Layer* DummyReshapesInserter::CreateBridgeLayer(const qir::Context& context,
                                                     qir::Tensor* tensor) {
    return new (context.GetAllocator().allocate<qir::ReshapeLayer>())
        qir::ReshapeLayer(tensor->GetShape(), tensor);
}

// A side is bridged when its last extent is at most 4 and it is not a graph input or output. A
// 16-channel input with a 4-channel inner output leads to InsertAfter alone.
void LayerWorkarounder::VisitDepthToSpaceLayer(const qir::DepthToSpaceLayer& layer) {
    const qir::Tensor& input = *layer.GetOperand(0);
    const qir::Tensor& output = *layer.GetResult(0);
    const bool smallInput = HasSmallChannels(input, kSmallChannels) && !qir::isa<qir::Input>(input);
    const bool smallOutput = HasSmallChannels(output, kSmallChannels) && !output.IsOutput();
    if (smallInput && smallOutput) {
        mInserter.InsertBeforeAndAfter(layer);
    } else if (smallInput) {
        mInserter.InsertBefore(layer);
    } else if (smallOutput) {
        mInserter.InsertAfter(layer);
    }
}

// Acts for KRIX 1.5 and 1.7 only. Unlike for DepthToSpace, a side that is a graph input or output
// is not exempt.
void LayerWorkarounder::VisitReshapeLayer(const qir::ReshapeLayer& layer) {
    if (!IsKrix15Or17(mKind)) {
        return;
    }
    const bool smallInput = HasSmallChannels(*layer.GetOperand(0), kSmallChannels);
    const bool smallOutput = HasSmallChannels(*layer.GetResult(0), kSmallChannels);
    if (smallInput && smallOutput) {
        mInserter.InsertBeforeAndAfter(layer);
    } else if (smallInput) {
        mInserter.InsertBefore(layer);
    } else if (smallOutput) {
        mInserter.InsertAfter(layer);
    }
}

}  // namespace qavren::krix::V1_X::pass
