/*
 * Lists the QIR layer kinds with their operand and result counts, and builds one sample layer of a
 * requested kind. The constructor prepares one input tensor, three constants and two branch
 * graphs, and Make wires these same few objects into the layers it builds, so layers from one
 * catalog share operands. The table in Entries and the switch in Make cover the same kinds in the
 * same order. A row's two counts have to agree with the operands and result shapes that Make
 * passes for that kind, so a new kind needs both a row and a case.
 */
#include "tests/support/LayerCatalog.h"

#include <array>
#include <cstdint>

#include "qavren/common/Logging.h"

namespace qavren::test {
namespace {

using namespace qavren::qir;
using Kind = Layer::Kind;

// Four values for the Int32 constant of shape {4}. Depending on the layer that reads them they
// serve as indices, axes or sizes; as axes they name each axis of the rank-4 ResultShape once.
const int32_t kInts[] = {0, 1, 2, 3};
// 8 * 3 * 3 * 2 = 144 elements, exactly what the filter's shape needs. The bias reads the first 8
// of the same array, so the array may not become smaller than the larger of the two shapes.
const float kFloats[8 * 3 * 3 * 2] = {};

/// Room for a T in the context's arena.
template <typename T>
T* Room(const Context& context) {
    // This hands out storage, and the placement new at the call site constructs the object in it.
    // The type given to Room and the type constructed have to be the same, since the storage is
    // sized for T. The memory belongs to the allocator, so a layer built this way must not be
    // passed to delete.
    return context.GetAllocator().allocate<T>();
}

/// `count` slots that all read `tensor`.
template <size_t kCount>
std::array<Tensor*, kCount> Operands(Tensor* tensor) {
    // The array starts out uninitialised and fill sets each slot. The count is a template argument
    // because it is part of the array's type: Operands<26> yields a std::array of 26 pointers,
    // which are 26 operands of a layer although they name one tensor.
    std::array<Tensor*, kCount> operands;
    operands.fill(tensor);
    return operands;
}

}  // namespace

// The module is created from mContext in the initialiser list. Members are initialised in the
// order of their declaration, so mContext has to be declared ahead of mModule in the class.
LayerCatalog::LayerCatalog() : mModule(Module::Create(mContext)) {
    // The pointer to this first graph is not kept. It makes the two branch graphs the second and
    // third that the module creates, so moving this call below them would turn a branch into the
    // module's first graph.
    mModule->CreateGraph();
    mBranches[0] = mModule->CreateGraph();
    mBranches[1] = mModule->CreateGraph();
    // The one non-constant operand of the catalog. It has the same shape as the results, so it
    // fits wherever a layer wants an operand as large as its output.
    mInput = mContext.CreateTensor<Auxiliary>(ResultShape());
    mInts = Constant::Create(mContext, Shape(DataType::Int32, {4}), kInts);
    // The leading 8 equals the channel count of ResultShape and the length of the bias below.
    // Changing one of these three means changing the others, and kFloats with them.
    mFilter = Constant::Create(mContext, Shape(DataType::Float32, {8, 3, 3, 2}), kFloats);
    mBias = Constant::Create(mContext, Shape(DataType::Float32, {8}), kFloats);
}

Shape LayerCatalog::ResultShape() {
    // 1 * 4 * 4 * 8 = 128 elements. Make uses this shape for the results it declares whatever the
    // kind, so a result's shape and type say nothing about what the operation would compute.
    return Shape(DataType::Float32, {1, 4, 4, 8});
}

const std::vector<LayerCatalog::Entry>& LayerCatalog::Entries() {
    // Built on the first call and kept for the rest of the program, so references into it stay
    // valid. The columns are the kind, a class name that groups it, the operand count and the
    // result count; the name is plain "Layer" where the row gives no narrower group. Operands are
    // counted by slot, not by distinct tensor: PReluLayer has 2 although Make passes the same
    // tensor twice. A composite counts what enters from outside, here the input, filter and bias
    // of its convolution.
    static const std::vector<Entry> kEntries = {
        {Kind::ReLULayer, "ActivationBase", 1, 1},
        {Kind::ReLU1Layer, "ActivationBase", 1, 1},
        {Kind::ReLU6Layer, "ActivationBase", 1, 1},
        {Kind::SigmoidLayer, "ActivationBase", 1, 1},
        {Kind::TanhLayer, "ActivationBase", 1, 1},
        {Kind::ClipLayer, "ActivationBase", 1, 1},
        {Kind::EluLayer, "ActivationBase", 1, 1},
        {Kind::PReluLayer, "ActivationBase", 2, 1},
        {Kind::SoftMaxLayer, "ActivationBase", 1, 1},
        {Kind::LogSoftMaxLayer, "ActivationBase", 1, 1},
        {Kind::HardSwishLayer, "ActivationBase", 1, 1},
        {Kind::ArgMaxLayer, "ArgBase", 1, 1},
        {Kind::ArgMinLayer, "ArgBase", 1, 1},
        {Kind::BatchMatMulLayer, "Layer", 2, 1},
        {Kind::BatchToSpaceLayer, "Layer", 3, 1},
        {Kind::BoxNmsLimitLayer, "Layer", 3, 4},
        {Kind::BboxTransformLayer, "Layer", 4, 1},
        {Kind::ChannelWiseAddLayer, "ChannelWiseBase", 2, 1},
        {Kind::ChannelWiseMulLayer, "ChannelWiseBase", 2, 1},
        {Kind::ChannelWiseMulAddLayer, "ChannelWiseBase", 3, 1},
        {Kind::ChannelWiseSubLayer, "ChannelWiseBase", 2, 1},
        {Kind::ChannelWiseRSubLayer, "ChannelWiseBase", 2, 1},
        {Kind::ChannelWiseMinLayer, "ChannelWiseBase", 2, 1},
        {Kind::ChannelWiseMaxLayer, "ChannelWiseBase", 2, 1},
        {Kind::ChannelShuffleLayer, "Layer", 1, 1},
        {Kind::ConcatLayer, "Layer", 3, 1},
        {Kind::IfLayer, "ControlFlowBase", 3, 2},
        {Kind::WhileLayer, "ControlFlowBase", 3, 3},
        {Kind::Conv2DLayer, "Convolution2DBase", 3, 1},
        {Kind::DepthwiseConv2DLayer, "Convolution2DBase", 3, 1},
        {Kind::GroupConv2DLayer, "Convolution2DBase", 3, 1},
        {Kind::TransposeConv2DLayer, "Convolution2DBase", 3, 1},
        {Kind::TransposeConv2DVariant, "Convolution2DBase", 3, 1},
        {Kind::Conv3DLayer, "Convolution3DBase", 3, 1},
        {Kind::FullyConnectedLayer, "ConvolutionBase", 3, 1},
        {Kind::DepthToSpaceLayer, "Layer", 1, 1},
        {Kind::ElementWiseAddLayer, "ElementWiseBase", 2, 1},
        {Kind::ElementWiseDivLayer, "ElementWiseBase", 2, 1},
        {Kind::ElementWiseMaxLayer, "ElementWiseBase", 2, 1},
        {Kind::ElementWiseMinLayer, "ElementWiseBase", 2, 1},
        {Kind::ElementWiseMulLayer, "ElementWiseBase", 2, 1},
        {Kind::ElementWiseRSubLayer, "ElementWiseBase", 2, 1},
        {Kind::ElementWiseSubLayer, "ElementWiseBase", 2, 1},
        {Kind::SquaredDifferenceLayer, "ElementWiseBase", 2, 1},
        {Kind::LessLayer, "ComparisonBase", 2, 1},
        {Kind::LessEqualLayer, "ComparisonBase", 2, 1},
        {Kind::EqualLayer, "ComparisonBase", 2, 1},
        {Kind::NotEqualLayer, "ComparisonBase", 2, 1},
        {Kind::GreaterLayer, "ComparisonBase", 2, 1},
        {Kind::GreaterEqualLayer, "ComparisonBase", 2, 1},
        {Kind::LogicalNotLayer, "Layer", 1, 1},
        {Kind::LogicalAndLayer, "BinaryLogicalBase", 2, 1},
        {Kind::LogicalOrLayer, "BinaryLogicalBase", 2, 1},
        {Kind::DequantizeLayer, "Layer", 1, 1},
        {Kind::GatherLayer, "Layer", 2, 1},
        {Kind::GenerateProposalsLayer, "Layer", 4, 3},
        {Kind::HeatmapMaxKeyLayer, "Layer", 2, 2},
        {Kind::InitOnceLayer, "Layer", 2, 1},
        {Kind::L2NormLayer, "Layer", 2, 1},
        {Kind::InstanceNormLayer, "Layer", 3, 1},
        {Kind::LayerNormLayer, "Layer", 3, 1},
        {Kind::LoadLayer, "Layer", 1, 1},
        {Kind::LRNLayer, "Layer", 1, 1},
        {Kind::LSTMLayer, "Layer", 26, 4},
        {Kind::MirrorPadLayer, "PadBase", 2, 1},
        {Kind::PadLayer, "PadBase", 3, 1},
        {Kind::RepeatPadLayer, "PadBase", 2, 1},
        {Kind::AvgPool2DLayer, "Pool2DBase", 1, 1},
        {Kind::L2Pool2DLayer, "Pool2DBase", 1, 1},
        {Kind::MaxPool2DLayer, "Pool2DBase", 1, 1},
        {Kind::MinPool2DLayer, "Pool2DBase", 1, 1},
        {Kind::Recip2DSumLayer, "Pool2DBase", 1, 1},
        {Kind::RecipSqrtOf2DMeanLayer, "Pool2DBase", 1, 1},
        {Kind::AvgPool3DLayer, "Pool3DBase", 1, 1},
        {Kind::L2Pool3DLayer, "Pool3DBase", 1, 1},
        {Kind::MaxPool3DLayer, "Pool3DBase", 1, 1},
        {Kind::MinPool3DLayer, "Pool3DBase", 1, 1},
        {Kind::PowLayer, "Layer", 2, 1},
        {Kind::QLSTMLayer, "Layer", 15, 2},
        {Kind::QLSTMV2Layer, "Layer", 24, 3},
        {Kind::QuantizeLayer, "Layer", 1, 1},
        {Kind::StoreLayer, "Layer", 2, 1},
        {Kind::ReduceAnyLayer, "ReduceBase", 2, 1},
        {Kind::ReduceMaxLayer, "ReduceBase", 2, 1},
        {Kind::ReduceMinLayer, "ReduceBase", 2, 1},
        {Kind::MeanLayer, "ReduceBase", 2, 1},
        {Kind::SumLayer, "ReduceBase", 2, 1},
        {Kind::RequantizeLayer, "Layer", 1, 1},
        {Kind::ReshapeLayer, "Layer", 1, 1},
        {Kind::ReverseLayer, "Layer", 2, 1},
        {Kind::CropAndResizeLayer, "ResizeBase", 3, 1},
        {Kind::ResizeLayer, "ResizeBase", 1, 1},
        {Kind::RoiAlignLayer, "Layer", 3, 1},
        {Kind::AbsLayer, "SingleOperandElementWiseBase", 1, 1},
        {Kind::CeilLayer, "SingleOperandElementWiseBase", 1, 1},
        {Kind::FloorLayer, "SingleOperandElementWiseBase", 1, 1},
        {Kind::ExpLayer, "SingleOperandElementWiseBase", 1, 1},
        {Kind::LogLayer, "SingleOperandElementWiseBase", 1, 1},
        {Kind::NegLayer, "SingleOperandElementWiseBase", 1, 1},
        {Kind::RecipLayer, "SingleOperandElementWiseBase", 1, 1},
        {Kind::RoundLayer, "SingleOperandElementWiseBase", 1, 1},
        {Kind::RSqrtLayer, "SingleOperandElementWiseBase", 1, 1},
        {Kind::SqrtLayer, "SingleOperandElementWiseBase", 1, 1},
        {Kind::SquareLayer, "SingleOperandElementWiseBase", 1, 1},
        {Kind::SliceLayer, "SliceBase", 3, 1},
        {Kind::StridedSliceLayer, "SliceBase", 3, 1},
        {Kind::CastLayer, "Layer", 1, 1},
        {Kind::RelayoutLayer, "Layer", 1, 1},
        {Kind::SelectLayer, "Layer", 3, 1},
        {Kind::SpaceToBatchLayer, "Layer", 3, 1},
        {Kind::SpaceToDepthLayer, "Layer", 1, 1},
        {Kind::SplitLayer, "Layer", 1, 2},
        {Kind::TileLayer, "Layer", 2, 1},
        {Kind::TransposeLayer, "Layer", 2, 1},
        {Kind::TopKLayer, "Layer", 2, 2},
        {Kind::IdentityLayer, "Layer", 1, 1},
        {Kind::UpdateInputLayer, "Layer", 1, 0},
        {Kind::FillLayer, "Layer", 2, 1},
        {Kind::PackLayer, "Layer", 2, 1},
        {Kind::UnpackLayer, "Layer", 1, 4},
        {Kind::AfbcCompressLayer, "Layer", 1, 1},
        {Kind::AfbcDecompressLayer, "Layer", 1, 1},
        {Kind::BayerToRGBLayer, "Layer", 1, 1},
        {Kind::RGBToBayerLayer, "Layer", 1, 1},
        {Kind::BackendCustomLayer, "CustomLayerBase", 2, 2},
        {Kind::CommonCustomLayer, "CustomLayerBase", 1, 1},
        {Kind::CVCommonLayer, "CustomLayerBase", 3, 1},
        {Kind::OutputLayer, "Layer", 1, 0},
        {Kind::CompositeLayer, "Layer", 3, 1},
        {Kind::WaitLayer, "Layer", 0, 0},
        {Kind::WakeLayer, "Layer", 0, 0},
        {Kind::UnknownLayer, "Layer", 2, 1},
        {Kind::NopLayer, "Layer", 0, 0},
    };
    return kEntries;
}

// Builds a new layer on each call, so asking twice for a kind gives two layers over the same
// operands. The layers live in the context's storage and must not be used after the catalog is
// gone. Kinds whose operand or result lists vary in length go through a static Create that is
// given the context, while the others are constructed in place in memory from Room.
Layer* LayerCatalog::Make(Kind kind) {
    const Context& context = mContext;
    Tensor* const in = mInput;
    Tensor* const ints = mInts;
    Tensor* const filter = mFilter;
    Tensor* const bias = mBias;
    // The vector's length is what sets the number of results, so the count passed here has to
    // match the last column of the kind's row. The empty capture is enough because ResultShape is
    // static and needs no object.
    const auto Shapes = [](size_t count) { return std::vector<Shape>(count, ResultShape()); };
    // Builds a composite of two sub-layers, a convolution and a ReLU over its result. The
    // convolution has to exist first, because the ReLU takes the convolution's result tensor as
    // its operand. The list keeps the same order, with the producer ahead of its reader.
    const auto MakeComposite = [&] {
        CompositeLayer* const composite = CompositeLayer::Create(context);
        LayerList& subLayers = composite->GetSubLayers();
        auto* const conv = new (Room<Conv2DLayer>(context))
            Conv2DLayer(ResultShape(), in, filter, bias, {1, 1}, {}, {1, 1});
        subLayers.push_back(conv);
        subLayers.push_back(new (Room<ReLULayer>(context))
                                ReLULayer(ResultShape(), conv->GetResult(0)));
        // Called once both sub-layers are in the list, as this call cannot see one that is added
        // later. Seen from outside, the pair has three operands and one result; the tensor between
        // the convolution and the ReLU stays inside. That is the 3 and 1 in the table's row for
        // CompositeLayer.
        UpdateDefineUseForComposite(composite);
        return composite;
    };
    // There is no default case, so a compiler that warns about unhandled enumerators can point out
    // a kind that was added to the enum but not here. At run time such a kind reaches the fatal
    // log after the switch.
    switch (kind) {
        case Kind::ReLULayer:
            return new (Room<ReLULayer>(context)) ReLULayer(ResultShape(), in);
        case Kind::ReLU1Layer:
            return new (Room<ReLU1Layer>(context)) ReLU1Layer(ResultShape(), in);
        case Kind::ReLU6Layer:
            return new (Room<ReLU6Layer>(context)) ReLU6Layer(ResultShape(), in);
        case Kind::SigmoidLayer:
            return new (Room<SigmoidLayer>(context)) SigmoidLayer(ResultShape(), in);
        case Kind::TanhLayer:
            return new (Room<TanhLayer>(context)) TanhLayer(ResultShape(), in);
        case Kind::ClipLayer: {
            auto* const layer = new (Room<ClipLayer>(context)) ClipLayer(ResultShape(), in);
            // The constructor takes just the shape and the input, so the bounds are set as fields
            // afterwards. The floor has to stay below the ceiling for the range to make sense,
            // here -1 to 6.
            layer->mCeiling = 6.0f;
            layer->mFloor = -1.0f;
            return layer;
        }
        case Kind::EluLayer: {
            auto* const layer = new (Room<EluLayer>(context)) EluLayer(ResultShape(), in);
            layer->mAlpha = 0.5f;
            return layer;
        }
        case Kind::PReluLayer:
            // The shared input fills the slope's slot as well, which makes up the two operands of
            // the table's row. The same trick serves most layers below that need several tensors.
            return new (Room<PReluLayer>(context)) PReluLayer(ResultShape(), in, in);
        case Kind::SoftMaxLayer:
            // An axis of -1, counted from the back in the usual way, is 3 on a rank-4 shape. The
            // log variant below writes 3 outright, so the two cases show both spellings of the
            // last axis.
            return new (Room<SoftMaxLayer>(context)) SoftMaxLayer(ResultShape(), in, 1.0f, -1);
        case Kind::LogSoftMaxLayer:
            return new (Room<LogSoftMaxLayer>(context)) LogSoftMaxLayer(ResultShape(), in, 0.5f, 3);
        case Kind::HardSwishLayer:
            return new (Room<HardSwishLayer>(context)) HardSwishLayer(ResultShape(), in);
        case Kind::ArgMaxLayer:
            return new (Room<ArgMaxLayer>(context)) ArgMaxLayer(ResultShape(), in, -1);
        case Kind::ArgMinLayer:
            return new (Room<ArgMinLayer>(context)) ArgMinLayer(ResultShape(), in, 1);
        case Kind::BatchMatMulLayer:
            return new (Room<BatchMatMulLayer>(context))
                BatchMatMulLayer(ResultShape(), in, in, true, false);
        case Kind::BatchToSpaceLayer:
            return new (Room<BatchToSpaceLayer>(context))
                BatchToSpaceLayer(ResultShape(), in, ints, ints);
        case Kind::BoxNmsLimitLayer: {
            auto* const layer =
                new (Room<BoxNmsLimitLayer>(context)) BoxNmsLimitLayer(Shapes(4), in, in, in);
            // The settings are plain fields assigned after construction. The three float
            // thresholds hold different values (0.5, 0.3 and 0.2), so reading one in place of
            // another can be noticed.
            layer->mScoreThreshold = 0.5f;
            layer->mMaxNumBox = 10;
            layer->mKernelKind = 1;
            layer->mIoUThreshold = 0.3f;
            layer->mSigma = 0.1f;
            layer->mNmsScoreThreshold = 0.2f;
            return layer;
        }
        case Kind::BboxTransformLayer:
            return new (Room<BboxTransformLayer>(context))
                BboxTransformLayer(ResultShape(), in, in, in, in);
        case Kind::ChannelWiseAddLayer:
            return new (Room<ChannelWiseAddLayer>(context))
                ChannelWiseAddLayer(ResultShape(), in, in);
        case Kind::ChannelWiseMulLayer:
            return new (Room<ChannelWiseMulLayer>(context))
                ChannelWiseMulLayer(ResultShape(), in, in);
        case Kind::ChannelWiseMulAddLayer:
            // The one channel-wise kind with three operands; the six around it take two. Its row
            // in the table says 3 for the same reason.
            return new (Room<ChannelWiseMulAddLayer>(context))
                ChannelWiseMulAddLayer(ResultShape(), in, in, in);
        case Kind::ChannelWiseSubLayer:
            return new (Room<ChannelWiseSubLayer>(context))
                ChannelWiseSubLayer(ResultShape(), in, in);
        case Kind::ChannelWiseRSubLayer:
            return new (Room<ChannelWiseRSubLayer>(context))
                ChannelWiseRSubLayer(ResultShape(), in, in);
        case Kind::ChannelWiseMinLayer:
            return new (Room<ChannelWiseMinLayer>(context))
                ChannelWiseMinLayer(ResultShape(), in, in);
        case Kind::ChannelWiseMaxLayer:
            return new (Room<ChannelWiseMaxLayer>(context))
                ChannelWiseMaxLayer(ResultShape(), in, in);
        case Kind::ChannelShuffleLayer:
            return new (Room<ChannelShuffleLayer>(context))
                ChannelShuffleLayer(ResultShape(), in, 2u, -1);
        case Kind::ConcatLayer:
            // The inputs come as a list of any length, and its three entries are the 3 in the
            // table. Create receives the context instead of memory from Room, because the size of
            // the operand list is not fixed by the type.
            return ConcatLayer::Create(context, ResultShape(), {in, in, in}, -1);
        case Kind::IfLayer:
            // The integer constant takes the first slot, ahead of two ordinary inputs. The two
            // result shapes and the three operands match the row's 3 and 2. Both graphs were
            // created empty by the constructor, and nothing in this class fills them.
            return IfLayer::Create(context, Shapes(2), {ints, in, in}, mBranches[0], mBranches[1]);
        case Kind::WhileLayer:
            // Three operands and three results, one for one, as a loop hands its values from one
            // round to the next. It refers to the same two graphs as IfLayer, so changing a graph
            // through one layer changes it for the other.
            return WhileLayer::Create(context, Shapes(3), {in, in, in}, mBranches[0], mBranches[1]);
        case Kind::Conv2DLayer:
            return new (Room<Conv2DLayer>(context))
                Conv2DLayer(ResultShape(), in, filter, bias, {2, 1}, {1, 1, 1, 1}, {1, 1});
        case Kind::DepthwiseConv2DLayer:
            return new (Room<DepthwiseConv2DLayer>(context))
                DepthwiseConv2DLayer(ResultShape(), in, filter, bias, {1, 1}, {0, 1, 0, 1}, {2, 2});
        case Kind::GroupConv2DLayer:
            return new (Room<GroupConv2DLayer>(context))
                GroupConv2DLayer(ResultShape(), in, filter, bias, {1, 1}, {}, {1, 1});
        case Kind::TransposeConv2DLayer:
            return new (Room<TransposeConv2DLayer>(context))
                TransposeConv2DLayer(ResultShape(), in, filter, bias, {2, 2}, {1, 0, 1, 0}, {1, 1});
        case Kind::TransposeConv2DVariant:
            // The argument order differs from the four cases above: the padding comes first and
            // the two sizes follow. The types are spelled out, which makes that order visible at
            // the call and stops a brace list from being taken for another parameter.
            return new (Room<TransposeConv2DVariant>(context)) TransposeConv2DVariant(
                ResultShape(), in, filter, bias, NNPadding{2, 2, 2, 2}, NNSize{1, 1}, NNSize{1, 1});
        case Kind::Conv3DLayer:
            return new (Room<Conv3DLayer>(context))
                Conv3DLayer(ResultShape(), in, filter, bias, {1, 1, 1}, {}, {1, 1, 1});
        case Kind::FullyConnectedLayer:
            return new (Room<FullyConnectedLayer>(context))
                FullyConnectedLayer(ResultShape(), in, filter, bias);
        case Kind::DepthToSpaceLayer: {
            auto* const layer =
                new (Room<DepthToSpaceLayer>(context)) DepthToSpaceLayer(ResultShape(), in);
            // Set as a field, since the constructor takes no block size. SpaceToDepthLayer below
            // uses the same 2, so the two samples are inverse in their block size.
            layer->mBlockSize = 2;
            return layer;
        }
        case Kind::ElementWiseAddLayer:
            // From here through SquaredDifferenceLayer the binary kinds are built alike, with the
            // shared input on both sides. Subtraction and reversed subtraction therefore look the
            // same by their operands, and the kind alone tells them apart.
            return new (Room<ElementWiseAddLayer>(context))
                ElementWiseAddLayer(ResultShape(), in, in);
        case Kind::ElementWiseDivLayer:
            return new (Room<ElementWiseDivLayer>(context))
                ElementWiseDivLayer(ResultShape(), in, in);
        case Kind::ElementWiseMaxLayer:
            return new (Room<ElementWiseMaxLayer>(context))
                ElementWiseMaxLayer(ResultShape(), in, in);
        case Kind::ElementWiseMinLayer:
            return new (Room<ElementWiseMinLayer>(context))
                ElementWiseMinLayer(ResultShape(), in, in);
        case Kind::ElementWiseMulLayer:
            return new (Room<ElementWiseMulLayer>(context))
                ElementWiseMulLayer(ResultShape(), in, in);
        case Kind::ElementWiseRSubLayer:
            return new (Room<ElementWiseRSubLayer>(context))
                ElementWiseRSubLayer(ResultShape(), in, in);
        case Kind::ElementWiseSubLayer:
            return new (Room<ElementWiseSubLayer>(context))
                ElementWiseSubLayer(ResultShape(), in, in);
        case Kind::SquaredDifferenceLayer:
            return new (Room<SquaredDifferenceLayer>(context))
                SquaredDifferenceLayer(ResultShape(), in, in);
        case Kind::LessLayer:
            // The comparison and logical kinds also take ResultShape, so their results are
            // declared Float32 here. Code that needs a boolean result type cannot rely on these
            // samples for it.
            return new (Room<LessLayer>(context)) LessLayer(ResultShape(), in, in);
        case Kind::LessEqualLayer:
            return new (Room<LessEqualLayer>(context)) LessEqualLayer(ResultShape(), in, in);
        case Kind::EqualLayer:
            return new (Room<EqualLayer>(context)) EqualLayer(ResultShape(), in, in);
        case Kind::NotEqualLayer:
            return new (Room<NotEqualLayer>(context)) NotEqualLayer(ResultShape(), in, in);
        case Kind::GreaterLayer:
            return new (Room<GreaterLayer>(context)) GreaterLayer(ResultShape(), in, in);
        case Kind::GreaterEqualLayer:
            return new (Room<GreaterEqualLayer>(context)) GreaterEqualLayer(ResultShape(), in, in);
        case Kind::LogicalNotLayer:
            return new (Room<LogicalNotLayer>(context)) LogicalNotLayer(ResultShape(), in);
        case Kind::LogicalAndLayer:
            return new (Room<LogicalAndLayer>(context)) LogicalAndLayer(ResultShape(), in, in);
        case Kind::LogicalOrLayer:
            return new (Room<LogicalOrLayer>(context)) LogicalOrLayer(ResultShape(), in, in);
        case Kind::DequantizeLayer:
            return new (Room<DequantizeLayer>(context)) DequantizeLayer(ResultShape(), in);
        case Kind::GatherLayer:
            // Axis -2 on a rank-4 input is axis 2, as 4 - 2 = 2. That axis has 4 elements, so the
            // indices 0 to 3 in the integer constant are all in range.
            return new (Room<GatherLayer>(context)) GatherLayer(ResultShape(), in, ints, -2);
        case Kind::GenerateProposalsLayer:
            return new (Room<GenerateProposalsLayer>(context))
                GenerateProposalsLayer(Shapes(3), in, in, in, in, 16.0f, 8.0f, 100, 10, 0.5f, 1.0f);
        case Kind::HeatmapMaxKeyLayer:
            return new (Room<HeatmapMaxKeyLayer>(context)) HeatmapMaxKeyLayer(Shapes(2), in, in);
        case Kind::InitOnceLayer:
            return new (Room<InitOnceLayer>(context)) InitOnceLayer(ResultShape(), in, in);
        case Kind::L2NormLayer:
            return new (Room<L2NormLayer>(context)) L2NormLayer(ResultShape(), in, in);
        case Kind::InstanceNormLayer:
            return new (Room<InstanceNormLayer>(context))
                InstanceNormLayer(ResultShape(), in, bias, bias, 1e-5f);
        case Kind::LayerNormLayer:
            return new (Room<LayerNormLayer>(context))
                LayerNormLayer(ResultShape(), in, bias, bias, 3, 0);
        case Kind::LoadLayer:
            return new (Room<LoadLayer>(context))
                LoadLayer(ResultShape(), in, {0, 1, 2, 3}, {2, 1, 1}, true);
        case Kind::LRNLayer:
            return new (Room<LRNLayer>(context)) LRNLayer(ResultShape(), in, 2, 1.0f, 0.5f, 0.75f);
        case Kind::LSTMLayer:
            return new (Room<LSTMLayer>(context))
                LSTMLayer(Shapes(4), Operands<26>(in), LSTMLayer::Mode::TANH);
        case Kind::MirrorPadLayer:
            return new (Room<MirrorPadLayer>(context))
                MirrorPadLayer(ResultShape(), in, ints, MirrorPadLayer::Mode::SYMMETRIC);
        case Kind::PadLayer:
            return new (Room<PadLayer>(context))
                PadLayer(ResultShape(), in, ints, context.CreateTensor<qir::Invalid>());
        case Kind::RepeatPadLayer:
            return new (Room<RepeatPadLayer>(context)) RepeatPadLayer(ResultShape(), in, in);
        case Kind::AvgPool2DLayer:
            return new (Room<AvgPool2DLayer>(context))
                AvgPool2DLayer(ResultShape(), in, {2, 2}, {1, 1}, {0, 1, 1, 0});
        case Kind::L2Pool2DLayer:
            return new (Room<L2Pool2DLayer>(context))
                L2Pool2DLayer(ResultShape(), in, {2, 2}, {1, 1}, {0, 1, 1, 0});
        case Kind::MaxPool2DLayer:
            return new (Room<MaxPool2DLayer>(context))
                MaxPool2DLayer(ResultShape(), in, {2, 2}, {1, 1}, {0, 1, 1, 0});
        case Kind::MinPool2DLayer:
            return new (Room<MinPool2DLayer>(context))
                MinPool2DLayer(ResultShape(), in, {2, 2}, {1, 1}, {0, 1, 1, 0});
        case Kind::Recip2DSumLayer:
            return new (Room<Recip2DSumLayer>(context))
                Recip2DSumLayer(ResultShape(), in, {2, 2}, {1, 1}, {0, 1, 1, 0});
        case Kind::RecipSqrtOf2DMeanLayer:
            return new (Room<RecipSqrtOf2DMeanLayer>(context))
                RecipSqrtOf2DMeanLayer(ResultShape(), in, {2, 2}, {1, 1}, {0, 1, 1, 0});
        case Kind::AvgPool3DLayer:
            return new (Room<AvgPool3DLayer>(context))
                AvgPool3DLayer(ResultShape(), in, {1, 2, 2}, {1, 1, 1}, {});
        case Kind::L2Pool3DLayer:
            return new (Room<L2Pool3DLayer>(context))
                L2Pool3DLayer(ResultShape(), in, {1, 2, 2}, {1, 1, 1}, {});
        case Kind::MaxPool3DLayer:
            return new (Room<MaxPool3DLayer>(context))
                MaxPool3DLayer(ResultShape(), in, {1, 2, 2}, {1, 1, 1}, {});
        case Kind::MinPool3DLayer:
            return new (Room<MinPool3DLayer>(context))
                MinPool3DLayer(ResultShape(), in, {1, 2, 2}, {1, 1, 1}, {});
        case Kind::PowLayer:
            return new (Room<PowLayer>(context)) PowLayer(ResultShape(), in, in);
        case Kind::QLSTMLayer:
            return new (Room<QLSTMLayer>(context)) QLSTMLayer(Shapes(2), Operands<15>(in));
        case Kind::QLSTMV2Layer:
            return new (Room<QLSTMV2Layer>(context)) QLSTMV2Layer(
                Shapes(3), Operands<24>(in), 1.0f, 2.0f, 0.1f, 0.2f, 0.3f, 0.4f, 5, 0.5f, true);
        case Kind::QuantizeLayer:
            return new (Room<QuantizeLayer>(context)) QuantizeLayer(ResultShape(), in);
        case Kind::StoreLayer:
            return StoreLayer::Create(context, ResultShape(), {in, in},
                                      {{0, 0, 0, 0}, {0, 0, 0, 8}}, {{1, 1, 1}, {1, 2, 1}});
        case Kind::ReduceAnyLayer:
            return new (Room<ReduceAnyLayer>(context))
                ReduceAnyLayer(ResultShape(), in, ints, true);
        case Kind::ReduceMaxLayer:
            return new (Room<ReduceMaxLayer>(context))
                ReduceMaxLayer(ResultShape(), in, ints, true);
        case Kind::ReduceMinLayer:
            return new (Room<ReduceMinLayer>(context))
                ReduceMinLayer(ResultShape(), in, ints, true);
        case Kind::MeanLayer:
            return new (Room<MeanLayer>(context)) MeanLayer(ResultShape(), in, ints, true);
        case Kind::SumLayer:
            return new (Room<SumLayer>(context)) SumLayer(ResultShape(), in, ints, true);
        case Kind::RequantizeLayer:
            return new (Room<RequantizeLayer>(context)) RequantizeLayer(ResultShape(), in);
        case Kind::ReshapeLayer:
            return new (Room<ReshapeLayer>(context)) ReshapeLayer(ResultShape(), in);
        case Kind::ReverseLayer:
            return new (Room<ReverseLayer>(context)) ReverseLayer(ResultShape(), in, in);
        case Kind::CropAndResizeLayer:
            return new (Room<CropAndResizeLayer>(context)) CropAndResizeLayer(
                ResultShape(), in, in, in, 0.25f, CropAndResizeLayer::Mode::NEAREST);
        case Kind::ResizeLayer:
            return new (Room<ResizeLayer>(context))
                ResizeLayer(ResultShape(), in, ResizeLayer::Mode::NEAREST, true, false);
        case Kind::RoiAlignLayer: {
            auto* const layer =
                new (Room<RoiAlignLayer>(context)) RoiAlignLayer(ResultShape(), in, in, in);
            // Height and width hold different values in both pairs, 0.5 against 0.25 and 2 against
            // 3, so mixing up the two directions cannot go unnoticed.
            layer->mHeightRatio = 0.5f;
            layer->mWidthRatio = 0.25f;
            layer->mSamplingHeight = 2;
            layer->mSamplingWidth = 3;
            return layer;
        }
        case Kind::AbsLayer:
            // The single-operand kinds down to SquareLayer have no settings, so the shape and the
            // input describe them completely.
            return new (Room<AbsLayer>(context)) AbsLayer(ResultShape(), in);
        case Kind::CeilLayer:
            return new (Room<CeilLayer>(context)) CeilLayer(ResultShape(), in);
        case Kind::FloorLayer:
            return new (Room<FloorLayer>(context)) FloorLayer(ResultShape(), in);
        case Kind::ExpLayer:
            return new (Room<ExpLayer>(context)) ExpLayer(ResultShape(), in);
        case Kind::LogLayer:
            return new (Room<LogLayer>(context)) LogLayer(ResultShape(), in);
        case Kind::NegLayer:
            return new (Room<NegLayer>(context)) NegLayer(ResultShape(), in);
        case Kind::RecipLayer:
            return new (Room<RecipLayer>(context)) RecipLayer(ResultShape(), in);
        case Kind::RoundLayer:
            return new (Room<RoundLayer>(context)) RoundLayer(ResultShape(), in);
        case Kind::RSqrtLayer:
            return new (Room<RSqrtLayer>(context)) RSqrtLayer(ResultShape(), in);
        case Kind::SqrtLayer:
            return new (Room<SqrtLayer>(context)) SqrtLayer(ResultShape(), in);
        case Kind::SquareLayer:
            return new (Room<SquareLayer>(context)) SquareLayer(ResultShape(), in);
        case Kind::SliceLayer:
            // Begin and size are operands too, not attributes, and the shared input stands in for
            // them. That makes three operands, as for StridedSliceLayer.
            return new (Room<SliceLayer>(context)) SliceLayer(ResultShape(), in, in, in);
        case Kind::StridedSliceLayer:
            return new (Room<StridedSliceLayer>(context))
                StridedSliceLayer(ResultShape(), in, in, in);
        case Kind::CastLayer:
            return new (Room<CastLayer>(context)) CastLayer(ResultShape(), in);
        case Kind::RelayoutLayer: {
            auto* const layer = new (Room<RelayoutLayer>(context)) RelayoutLayer(ResultShape(), in);
            // The innermost input pitch of 8 equals the channel count of ResultShape, while the
            // output has 16. The layouts on the two sides therefore differ, and exchanging the two
            // fields would change the layer.
            layer->mInputPitch = {8, 4, 4};
            layer->mOutputPitch = {16, 4, 4};
            return layer;
        }
        case Kind::SelectLayer:
            return new (Room<SelectLayer>(context)) SelectLayer(ResultShape(), in, in, in);
        case Kind::SpaceToBatchLayer:
            return new (Room<SpaceToBatchLayer>(context))
                SpaceToBatchLayer(ResultShape(), in, in, in);
        case Kind::SpaceToDepthLayer: {
            auto* const layer =
                new (Room<SpaceToDepthLayer>(context)) SpaceToDepthLayer(ResultShape(), in);
            layer->mBlockSize = 2;
            return layer;
        }
        case Kind::SplitLayer:
            // The number of parts follows from the two result shapes. Each part is declared with
            // the full ResultShape, so the parts are not halves of the input along the last axis.
            return SplitLayer::Create(context, Shapes(2), in, -1, true);
        case Kind::TileLayer:
            return new (Room<TileLayer>(context)) TileLayer(ResultShape(), in, in);
        case Kind::TransposeLayer:
            return new (Room<TransposeLayer>(context)) TransposeLayer(ResultShape(), in, in);
        case Kind::TopKLayer:
            return new (Room<TopKLayer>(context)) TopKLayer(Shapes(2), in, ints);
        case Kind::IdentityLayer:
            return new (Room<IdentityLayer>(context)) IdentityLayer(ResultShape(), in);
        case Kind::UpdateInputLayer:
            // No result shape is passed, since the layer has no results and its row ends in 0. The
            // link carries the number 3 in a type of its own, so that a bare integer is not
            // mistaken for it.
            return new (Room<UpdateInputLayer>(context)) UpdateInputLayer(in, qir::IOLink(3));
        case Kind::FillLayer:
            return new (Room<FillLayer>(context)) FillLayer(ResultShape(), in, in);
        case Kind::PackLayer:
            // Two inputs are joined along axis 1, and the length of the list gives the operand
            // count. UnpackLayer below works the other way round with one input and a list of
            // results.
            return PackLayer::Create(context, ResultShape(), {in, in}, 1);
        case Kind::UnpackLayer:
            // Axis 1 of the input has 4 elements and unpacking gives one result for each, hence
            // Shapes(4). If that extent in ResultShape changes, this count and the table's row
            // have to follow.
            return UnpackLayer::Create(context, Shapes(4), in, 1);
        case Kind::AfbcCompressLayer:
            return new (Room<AfbcCompressLayer>(context)) AfbcCompressLayer(
                ResultShape(), in, AfbcCompressLayer::Mode::RGBA2UFBC, {8, 4, 4}, {1, 2});
        case Kind::AfbcDecompressLayer:
            return new (Room<AfbcDecompressLayer>(context)) AfbcDecompressLayer(
                ResultShape(), in, AfbcDecompressLayer::Mode::UFBC2RGB, {8, 4, 4}, {0, 0});
        case Kind::BayerToRGBLayer:
            return new (Room<BayerToRGBLayer>(context))
                BayerToRGBLayer(ResultShape(), in, BayerToRGBLayer::Mode::BAYER_12_TO_RGGB_16,
                                {8, 4, 4}, {16, 4, 4}, {2, 2});
        case Kind::RGBToBayerLayer:
            return new (Room<RGBToBayerLayer>(context))
                RGBToBayerLayer(ResultShape(), in, RGBToBayerLayer::Mode::RGGB_16_TO_BAYER_10,
                                {8, 4, 4}, {16, 4, 4}, {0, 2});
        case Kind::BackendCustomLayer:
            // The three strings are matched by position and share a type, so exchanging two would
            // compile. The inputs come last here and for CVCommonLayer, but before the strings for
            // CommonCustomLayer.
            return BackendCustomLayer::Create(context, Shapes(2), "op", "vendor", "target",
                                              {in, in});
        case Kind::CommonCustomLayer:
            return CommonCustomLayer::Create(context, Shapes(1), {in}, "op", "vendor", "target",
                                             std::vector<uint8_t>{1, 2, 3});
        case Kind::CVCommonLayer:
            return CVCommonLayer::Create(context, Shapes(1), "op", "vendor", "target",
                                         {in, in, in});
        case Kind::OutputLayer:
            // Like UpdateInputLayer it consumes a tensor and produces none, so it takes no shape.
            return new (Room<OutputLayer>(context)) OutputLayer(in);
        case Kind::CompositeLayer:
            return MakeComposite();
        case Kind::WaitLayer:
            // WaitLayer, WakeLayer and NopLayer have neither operands nor results. Code that walks
            // the catalog has to check the counts before it asks a layer for its first operand or
            // result.
            return new (Room<WaitLayer>(context)) WaitLayer();
        case Kind::WakeLayer:
            return new (Room<WakeLayer>(context)) WakeLayer();
        case Kind::UnknownLayer:
            return UnknownLayer::Create(context, ResultShape(), {in, in});
        case Kind::NopLayer:
            return new (Room<NopLayer>(context)) NopLayer();
    }
    // Reached by a kind without a case, or by a number cast to Kind that names no enumerator. The
    // kind is printed as a number because the cast makes it streamable. The return after it gives
    // the function a value on this path as well.
    QAVREN_LOG(FATAL) << "no layer of kind " << static_cast<int>(kind);
    return nullptr;
}

}  // namespace qavren::test
