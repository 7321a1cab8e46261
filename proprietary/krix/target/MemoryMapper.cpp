/*
 * Decides for each command which tensor addresses go into which of its registers, and records the
 * tensors that memory must hold and the ids each command reads and writes. `Map` takes the
 * commands in list order and points `mCurrent` at the one in work, on which nearly every helper
 * relies. For each command the layer visit binds filters and tables, then come the input and
 * output addresses, the tensor records and finally the access record, which uses the reads noted
 * on the way. Static data is not written here: fillers are registered and receive their
 * destination and size later, so what they capture has to last until then.
 */
#include "qavren/proprietary/krix/target/MemoryMapper.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "qavren/common/Arithmetic.h"
#include "qavren/common/Float16.h"
#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/codegen/ChannelWiseTables.h"
#include "qavren/proprietary/krix/codegen/ConvEngine.h"
#include "qavren/proprietary/krix/codegen/LookupTables.h"
#include "qavren/proprietary/krix/codegen/PReluTables.h"
#include "qavren/proprietary/krix/codegen/QuantEngine.h"
#include "qavren/proprietary/krix/codegen/TargetFilter.h"
#include "qavren/proprietary/krix/codegen/TensorTransfer.h"
#include "qavren/proprietary/krix/command/Command.h"
#include "qavren/proprietary/krix/info/ElwPadding.h"
#include "qavren/proprietary/krix/info/FindLayer.h"
#include "qavren/proprietary/krix/info/HardwareData.h"
#include "qavren/proprietary/krix/target/FilterCreator.h"
#include "qavren/proprietary/krix/weights/Bias.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/CompositeLayer.h"
#include "qavren/qir/layers/ConvolutionLayers.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix::V1_X {
namespace {

using qir::Layer;
using TensorTrait = compiler::TensorRecord::TensorTrait;

// Registers are four bytes wide, so the register with index 5 lies at byte 20 of its command.
constexpr uint32_t Offset(RegId reg) {
    return 4 * static_cast<uint32_t>(reg);
}

const ci::IOTensor& Role(const ci::CommandInfo& info, ci::IORole role) {
    return info.GetIOTensor(role);
}

/// The weight that a target filter replaced, as the add tables read it.
const qir::Constant& SourceWeight(const qir::Context& context, const qir::ConvolutionBase& layer) {
    const auto& filter = *qir::cast<qir::Constant>(layer.GetFilter());
    const TargetFilter& record = TargetFilter::Get(filter);
    // Combines the filter's shape with the source bytes kept in its record, as the filter's own
    // data has already been replaced by the target form.
    const qir::Constant* source = qir::Constant::Create(context, filter.GetShape(), record.mSource);
    QAVREN_CHECK(source != nullptr) << "a target filter without its source weight";
    return *source;
}

/// The add table of every filter into a scratch table, then as much of it as fits `size`.
template <void (*Compute)(uint8_t*, const qir::ConvolutionBase&, const qir::Constant&)>
void FillAddTable(uint8_t* destination, uint64_t size, const qir::ConvolutionBase& layer,
                  const qir::Constant& weight) {
    const std::array<uint32_t, 4> extents = GetFilterExtents(weight.GetShape());
    const bool depthwise = qir::isa<qir::DepthwiseConv2DLayer>(layer);
    // There is one entry per output channel, which is the last extent of a depthwise filter and
    // the first extent of any other.
    const uint64_t entries = depthwise ? extents[3] : extents[0];
    std::vector<int32_t> table(entries, 0);
    Compute(reinterpret_cast<uint8_t*>(table.data()), layer, weight);
    std::memset(destination, 0, size);
    std::memcpy(destination, table.data(), std::min<uint64_t>(size, entries * sizeof(int32_t)));
}

// Gives the template instance a plain name that the visits can pass as an `AddTableFiller`.
void FillConvAddTable(uint8_t* destination, uint64_t size, const qir::ConvolutionBase& layer,
                      const qir::Constant& weight) {
    FillAddTable<quant_table::ComputeTableForConv>(destination, size, layer, weight);
}

void FillDepthwiseAddTable(uint8_t* destination, uint64_t size, const qir::ConvolutionBase& layer,
                           const qir::Constant& weight) {
    FillAddTable<quant_table::ComputeTableForDepthwiseConv2D>(destination, size, layer, weight);
}

/// The bias as the command loads it: half biases as 32-bit floats, integer biases of a symmetric
/// 16-bit input shifted by the 40-bit accumulator's shift, any other bias as it is.
void FillBias(uint8_t* destination, uint64_t size, const qir::ConvolutionBase& layer) {
    const qir::Constant& bias = *layer.GetConstBias();
    const ArrayRef<uint8_t> data = bias.GetRawData();
    std::memset(destination, 0, size);
    if (bias.GetShape().GetDataType() == qir::DataType::Float16) {
        // Each half grows from two bytes to four, hence the doubled byte count: ten biases occupy
        // 20 bytes in the constant and 40 in the destination.
        FillHalfBias(destination, data.data(), std::min<uint64_t>(size, data.size() * 2));
        return;
    }
    const bool symmetric16 = layer.GetInput()->GetShape().GetDataType().GetValue() == 0x8D;
    // A shift of 0 leaves the biases at their stored values. Bytes of the destination beyond the
    // constant's data stay zero from the clearing above.
    FillIntegerBias(destination, data.data(), std::min<uint64_t>(size, data.size()),
                    symmetric16 ? GetAcc40BitShiftLength(layer) : 0);
}

// Results of these two kinds can be put together by several commands, one per operand, which
// `CloseCommandScope` has to tell apart from a result with a single writer. A tensor that no layer
// produces is neither.
bool IsStoreOrConcat(const qir::Tensor& tensor) {
    const auto* result = qir::dyn_cast<qir::OpResult>(&tensor);
    if (result == nullptr || result->GetOwner() == nullptr) {
        return false;
    }
    const Layer::Kind kind = result->GetOwner()->GetKind();
    return kind == Layer::Kind::StoreLayer || kind == Layer::Kind::ConcatLayer;
}

/// Whether `tensor` is the constant coefficients of a channel-wise addition, multiplication or
/// multiply-add of the command's layer: its tables, not the tensor, are the command's data.
bool IsCoefficientTable(const Layer& layer, const qir::Tensor& tensor) {
    if (!qir::isa<qir::Constant>(tensor)) {
        return false;
    }
    // Operands are compared by address, so another tensor with equal contents does not match.
    // Addition and multiplication have one coefficient operand, multiply-add has two.
    const auto isCoefficient = [&tensor](const Layer& candidate) {
        const Layer::Kind kind = candidate.GetKind();
        if (kind == Layer::Kind::ChannelWiseAddLayer || kind == Layer::Kind::ChannelWiseMulLayer) {
            return candidate.GetOperand(1) == &tensor;
        }
        if (kind == Layer::Kind::ChannelWiseMulAddLayer) {
            return candidate.GetOperand(1) == &tensor || candidate.GetOperand(2) == &tensor;
        }
        return false;
    };
    // The command's layer may be a chain, in which case a match in any sub-layer is enough.
    if (const auto* composite = qir::dyn_cast<qir::CompositeLayer>(&layer)) {
        for (const Layer& subLayer : composite->GetSubLayers()) {
            if (isCoefficient(subLayer)) {
                return true;
            }
        }
        return false;
    }
    return isCoefficient(layer);
}

/// A composite whose first sub-layer is one of the convolution family.
bool LedByConvolution(const Layer& layer) {
    // A convolution standing alone gives false as well, because only a composite is accepted.
    const auto* composite = qir::dyn_cast<qir::CompositeLayer>(&layer);
    if (composite == nullptr || composite->GetSubLayers().empty()) {
        return false;
    }
    const auto kind = static_cast<uint32_t>(composite->GetSubLayers().front().GetKind());
    // The range test covers the enumerators from `Conv2DLayer` to `FullyConnectedLayer`, so it
    // depends on their order and on which kinds are declared between them.
    return kind >= static_cast<uint32_t>(Layer::Kind::Conv2DLayer) &&
           kind <= static_cast<uint32_t>(Layer::Kind::FullyConnectedLayer);
}

}  // namespace

// Follows the fusion links to the last command of the chain and returns its output, which is where
// the result of the fused commands reaches memory. An unfused command returns its own output. The
// walk also ends if the command belongs to no list or has no successor.
const ci::IOTensor& GetRealStoreTensor(const ci::CommandInfo& info) {
    const ci::CommandInfo* store = &info;
    const ci::CommandInfoList* list = info.GetOwner();
    while (store->mFusedWithNext != 0 && list != nullptr) {
        const ci::CommandInfo* next = list->getNextNode(*store);
        if (next == nullptr) {
            break;
        }
        store = next;
    }
    return Role(*store, ci::IORole::Output);
}

MemoryMapperImpl::MemoryMapperImpl(const qir::Context& context,
                                   const compiler::CompilerOptions& options)
    : mContext(context), mOptions(options) {
    // `CloseCommandScope` adds its records to the first sequence, so that sequence has to exist
    // before any command is mapped.
    mAccesses.AddSequence();
}

// Commands lie one after another at a fixed size, so command 3 starts at three times
// `kCommandBytes`. Binding offsets count from this base.
uint32_t MemoryMapperImpl::GetCmdBase() const {
    return mCurrent->mCommandIdx * static_cast<uint32_t>(kCommandBytes);
}

// `offset` locates the register within the current command, while `offsetInObject` is the byte
// distance from the tensor's start to the data wanted.
void MemoryMapperImpl::AddBinding(uint32_t offset, const qir::Tensor& tensor,
                                  int32_t offsetInObject) {
    mBindings.AddBinding(GetCmdBase(), offset, tensor, dla::Binding::LengthType::k32Bit,
                         offsetInObject);
}

// Reads are kept per command rather than in one list, so that the second command of a fused pair
// can later fetch those of the first. A tensor noted twice appears twice.
void MemoryMapperImpl::AddInputRecord(const qir::Tensor& tensor) {
    mInputs[mCurrent].push_back(tensor.GetId());
}

// The table has one element per output channel of the current command, whatever the layer's own
// shapes say.
qir::Auxiliary* MemoryMapperImpl::CreateAuxForQTable(qir::DataType type) const {
    return mContext.CreateTensor<qir::Auxiliary>(qir::Shape(type, {GetCIOutputChannel()}, 1.0f, 0));
}

// Pitches are kept by the command list, so the current command must belong to one.
const qir::Pitch& MemoryMapperImpl::PitchOf(const qir::Tensor& tensor) const {
    return mCurrent->GetOwner()->DCheckGetTensorPitch(&tensor);
}

// Stops at the first command that cannot be mapped and returns false; what was recorded for
// earlier commands stays. The calls in the loop must keep their order, as the last one uses the
// reads that `AddBindingForInputAndOutput` notes.
bool MemoryMapperImpl::Map(const ci::CommandInfoList& list) {
    for (const ci::CommandInfo& info : list) {
        mCurrent = &info;
        info.GetLayer().Accept(*this);
        // Visit methods return nothing, so a convolution that cannot be mapped reports it through
        // this member.
        if (mFailed) {
            return false;
        }
        AddBindingForInputAndOutput();
        if (!InputMemoryMap()) {
            return false;
        }
        OutputMemoryMap();
        CloseCommandScope();
    }
    return true;
}

void MemoryMapperImpl::VisitConv2DLayer(const qir::Conv2DLayer& layer) {
    BindConvolutionBase(layer, FillConvAddTable);
}

void MemoryMapperImpl::VisitTransposeConv2DVariant(const qir::TransposeConv2DVariant& layer) {
    BindConvolutionBase(layer, FillConvAddTable);
}

void MemoryMapperImpl::VisitDepthwiseConv2DLayer(const qir::DepthwiseConv2DLayer& layer) {
    // Only the add table differs from the other convolutions: a depthwise filter is counted by its
    // last extent.
    BindConvolutionBase(layer, FillDepthwiseAddTable);
}

void MemoryMapperImpl::VisitFullyConnectedLayer(const qir::FullyConnectedLayer& layer) {
    BindConvolutionBase(layer, FillConvAddTable);
}

void MemoryMapperImpl::VisitCompositeLayer(const qir::CompositeLayer& layer) {
    // `mCurrent` does not change between the sub-layers, so all their tables are bound to the one
    // command of the chain.
    layer.AcceptEachSubLayer(*this);
}

// Binds the table's address to a register and registers the function that will write its contents.
// The filler is moved into the stored callback, which receives the layer again as owner, so the
// layer has to remain alive until the tables are written.
void MemoryMapperImpl::BindTable(uint32_t offset, const qir::Tensor& table, const Layer& layer,
                                 StaticDataFiller filler) {
    AddBinding(offset, table);
    mTensors.AddStatic(
        TensorTrait(table), &layer,
        [filler = std::move(filler)](uint8_t* destination, uint64_t size, const Layer* owner) {
            filler(destination, size, *owner);
        });
}

// Elements are single bytes, so the extent equals the size; callers do their own rounding up.
const qir::Tensor& MemoryMapperImpl::CreateByteTable(uint32_t bytes) const {
    return *mContext.CreateTensor<qir::Auxiliary>(qir::Shape(qir::DataType::UInt8, {bytes}));
}

// The template argument picks the function and the result's data type picks the builder for it.
// All table-based activations share one register, so a command has room for one such table.
template <ElementWiseEngineImpl::ActMode mode>
void MemoryMapperImpl::BindLutActi(const Layer& layer) {
    const qir::DataType type = layer.GetResult(0)->GetShape().GetDataType();
    // Only quantised results go through a lookup table; for other types nothing is bound.
    if (!QirTypeToKRIXType::IsQuantized(type)) {
        return;
    }
    BindTable(Offset(RegId::ActiLutAddr), *elw_helper::CreateAuxForActiLut(mContext), layer,
              LutBuilderHelper<mode>::SelectLutBuilder(type));
}

void MemoryMapperImpl::VisitSigmoidLayer(const qir::SigmoidLayer& layer) {
    BindLutActi<ElementWiseEngineImpl::ActMode::SIGMOID>(layer);
}

void MemoryMapperImpl::VisitTanhLayer(const qir::TanhLayer& layer) {
    BindLutActi<ElementWiseEngineImpl::ActMode::TANH>(layer);
}

void MemoryMapperImpl::VisitExpLayer(const qir::ExpLayer& layer) {
    BindLutActi<ElementWiseEngineImpl::ActMode::EXP>(layer);
}

void MemoryMapperImpl::VisitEluLayer(const qir::EluLayer& layer) {
    BindLutActi<ElementWiseEngineImpl::ActMode::ELU>(layer);
}

void MemoryMapperImpl::VisitRecipLayer(const qir::RecipLayer& layer) {
    BindLutActi<ElementWiseEngineImpl::ActMode::RCP>(layer);
}

void MemoryMapperImpl::VisitSqrtLayer(const qir::SqrtLayer& layer) {
    BindLutActi<ElementWiseEngineImpl::ActMode::SQRT>(layer);
}

void MemoryMapperImpl::VisitHardSwishLayer(const qir::HardSwishLayer& layer) {
    BindLutActi<ElementWiseEngineImpl::ActMode::HARDSWISH>(layer);
}

void MemoryMapperImpl::VisitPReluLayer(const qir::PReluLayer& layer) {
    // A leaky variant needs no table of slopes, so none is bound.
    if (layer.IsLeakyRelu()) {
        return;
    }
    const ci::CommandInfo& info = GetCI();
    // Entries the command skips still take up room, so they are added to the slopes: 30 slopes and
    // 2 skipped entries make tables of 32 entries.
    const auto slopes = static_cast<uint32_t>(
        layer.GetAlpha()->GetShape().GetDimensions().GetSize() + GetSkippedEntryCount(info));
    const qir::DataType type = layer.GetResult(0)->GetShape().GetDataType();
    // Types that are not quantised need a single table with two bytes per slope, rounded up to 32
    // bytes: 10 slopes take 20 bytes and reserve 32.
    if (!type.IsQuantized()) {
        BindTable(Offset(RegId::PreluMultAddr), CreateByteTable(AlignUp(2 * slopes, 32u)), layer,
                  PReluHelper::SelectMulTableFiller(type, info));
        return;
    }
    // Quantised slopes are split into a four-byte multiplier and a one-byte shift, each in its own
    // table and register. Ten slopes reserve 64 bytes for multipliers and 16 for shifts.
    const qir::Tensor& multipliers = CreateByteTable(AlignUp(4 * slopes, 64u));
    const qir::Tensor& shifts = CreateByteTable(AlignUp(slopes, 16u));
    BindTable(Offset(RegId::PreluMultAddr), multipliers, layer,
              PReluHelper::SelectMulTableFiller(type, info));
    BindTable(Offset(RegId::PreluShiftAddr), shifts, layer,
              PReluHelper::SelectShiftTableFiller(type, info));
}

// The table's type follows the layer's input, not the coefficients. `selector` chooses the filler,
// which lets plain additions and the second half of a multiply-add share this method.
void MemoryMapperImpl::BindChannelWiseAdd(const Layer& layer, const qir::Tensor& input,
                                          const qir::Tensor& operand, TableSelector selector) {
    const qir::DataType type = input.GetShape().GetDataType();
    const qir::Tensor* table =
        ElwChannelWiseHelper::CreateAuxForAdd(type, GetCI(), mContext, &input, &operand);
    BindTable(Offset(RegId::BnAddAddr), *table, layer, selector(type, GetCI()));
}

// Counterpart of `BindChannelWiseAdd` for factors. It uses a different register, so one command
// can carry both tables.
void MemoryMapperImpl::BindChannelWiseMul(const Layer& layer, const qir::Tensor& input,
                                          const qir::Tensor& operand, TableSelector selector) {
    const qir::DataType type = input.GetShape().GetDataType();
    const qir::Tensor* table =
        ElwChannelWiseHelper::CreateAuxForMul(type, GetCI(), mContext, &input, &operand);
    BindTable(Offset(RegId::BnMultAddr), *table, layer, selector(type, GetCI()));
}

// Points the register that otherwise holds the multiplication table at the operand tensor itself.
// No static data is registered here, since the command reads the tensor as it lies in memory.
void MemoryMapperImpl::BindCFLDXYBroadcast(const Layer& layer) {
    // Erasing a reshape or a dummy convolution may have given the command's second input
    // another tensor, or a window of one, than the layer's own operand.
    const ci::IOTensor& second = Role(*mCurrent, ci::IORole::SecondInput);
    // Without a second input on the command, the layer's own operand is bound from its first byte.
    if (second.IsEmpty()) {
        AddBinding(Offset(RegId::BnMultAddr), *layer.GetOperand(1));
        return;
    }
    // The second input may be a window into a larger tensor, so the byte offset of the window's
    // start goes into the binding.
    AddBinding(Offset(RegId::BnMultAddr), *second.mTensor,
               static_cast<int32_t>(second.GetTensorAddrOffsetInBytes(PitchOf(*second.mTensor))));
}

void MemoryMapperImpl::VisitChannelWiseAddLayer(const qir::ChannelWiseAddLayer& layer) {
    // Constant coefficients become a table built for the command; anything else is read from
    // memory as a second input.
    if (!qir::isa<qir::Constant>(layer.GetOperand(1))) {
        BindCFLDXYBroadcast(layer);
        return;
    }
    BindChannelWiseAdd(layer, *layer.GetOperand(0), *layer.GetOperand(1),
                       &ElwChannelWiseHelper::SelectFillerForAdd);
}

void MemoryMapperImpl::VisitChannelWiseMulLayer(const qir::ChannelWiseMulLayer& layer) {
    if (!qir::isa<qir::Constant>(layer.GetOperand(1))) {
        BindCFLDXYBroadcast(layer);
        return;
    }
    BindChannelWiseMul(layer, *layer.GetOperand(0), *layer.GetOperand(1),
                       &ElwChannelWiseHelper::SelectFillerForMul);
}

void MemoryMapperImpl::VisitChannelWiseMulAddLayer(const qir::ChannelWiseMulAddLayer& layer) {
    // Operand 1 holds the factors and operand 2 the summands. Both tables take their type from
    // operand 0 and are bound to the same command, each with a filler made for multiply-add.
    BindChannelWiseMul(layer, *layer.GetOperand(0), *layer.GetOperand(1),
                       &ElwChannelWiseHelper::SelectCoeff1FillerForMulAdd);
    BindChannelWiseAdd(layer, *layer.GetOperand(0), *layer.GetOperand(2),
                       &ElwChannelWiseHelper::SelectCoeff2FillerForMulAdd);
}

void MemoryMapperImpl::VisitChannelWiseSubLayer(const qir::ChannelWiseSubLayer& layer) {
    // Subtraction, reversed subtraction, minimum and maximum have no table form here. Even a
    // constant operand is bound as a tensor, and its contents are recorded later by `RecordInput`.
    BindCFLDXYBroadcast(layer);
}

void MemoryMapperImpl::VisitChannelWiseRSubLayer(const qir::ChannelWiseRSubLayer& layer) {
    BindCFLDXYBroadcast(layer);
}

void MemoryMapperImpl::VisitChannelWiseMinLayer(const qir::ChannelWiseMinLayer& layer) {
    BindCFLDXYBroadcast(layer);
}

void MemoryMapperImpl::VisitChannelWiseMaxLayer(const qir::ChannelWiseMaxLayer& layer) {
    BindCFLDXYBroadcast(layer);
}

// Binds what a convolution needs besides its activations: the filter with its optional header,
// either an add table or the bias, and the tables of per-channel quantisation. `addTable` matters
// only for inputs that need zero-point corrections.
void MemoryMapperImpl::BindConvolutionBase(const qir::ConvolutionBase& layer,
                                           AddTableFiller addTable) {
    // A run-time filter comes as the command's weight operand; its bias and per-channel
    // tables are still the command's static data.
    if (!layer.HasDynamicWeight()) {
        const auto& filter = *qir::cast<qir::Constant>(layer.GetFilter());
        const TargetFilter& record = TargetFilter::Get(filter);
        // This register also takes a run-time filter, which `AddBindingForInputAndOutput` binds
        // from the weight role. The test above keeps the two from claiming it together.
        AddBinding(Offset(RegId::InputWtAddr), filter);
        mTensors.AddStatic(
            TensorTrait(filter), &layer,
            [](uint8_t* destination, uint64_t size, const qir::ConvolutionBase* owner) {
                ConvEngineImpl::FillConvFilter(destination, size, *owner);
            },
            record.mTargetSize);
        BindWtHeader(layer, filter);
    }
    // The add table and the bias use the same register, so exactly one of the two branches may
    // bind it. Types in this range get the table; for others the bias is bound, and only if it has
    // a non-zero value.
    if (layer.GetInput()->GetShape().GetDataType().GetValue() >= 0xC0) {
        if (layer.HasDynamicWeight()) {
            // The zero-point corrections need the weights, which only the run has.
            QAVREN_LOG(ERROR) << "Fail to map command " << mCurrent->mCommandIdx
                              << ": an asymmetric input with a run-time filter";
            mFailed = true;
            return;
        }
        BindAddQTable(layer, addTable);
    } else if (qir::HasNonZeroData(layer.GetConstBias())) {
        BindBiasForNonAsymQuant8Bit(layer);
    }
    // Independent of the branch above: per-channel tables come in addition to an add table or a
    // bias.
    if (layer.UsePerChannelQuant()) {
        BindPerChannelTables(layer);
    }
}

void MemoryMapperImpl::BindWtHeader(const qir::ConvolutionBase& layer,
                                    const qir::Constant& filter) {
    const TargetFilter& record = TargetFilter::Get(filter);
    // Not every target filter comes with a header. Without one the register stays unbound.
    if (record.mWtHeader == nullptr) {
        return;
    }
    const qir::Auxiliary* header = record.GetWtHeaderAux(mContext);
    AddBinding(Offset(RegId::CblFcWtHdAddr), *header);
    mTensors.AddStatic(TensorTrait(*header), &layer,
                       [](uint8_t* destination, uint64_t size, const qir::ConvolutionBase* owner) {
                           ConvEngineImpl::FillWtHeader(destination, size, *owner);
                       });
}

void MemoryMapperImpl::BindAddQTable(const qir::ConvolutionBase& layer, AddTableFiller addTable) {
    const qir::Auxiliary* table = CreateAuxForQTable(qir::DataType::Int32);
    AddBinding(Offset(RegId::Conv1Param), *table);
    // The source weight is looked up now and not in the filler, so a missing one is caught while
    // mapping. The filler keeps only the pointer.
    const qir::Constant* weight = &SourceWeight(mContext, layer);
    mTensors.AddStatic(
        TensorTrait(*table), &layer,
        [addTable, weight](uint8_t* destination, uint64_t size, const qir::ConvolutionBase* owner) {
            addTable(destination, size, *owner, *weight);
        });
}

// Binds the bias constant itself instead of a new auxiliary tensor; `FillBias` converts the values
// when the memory is written.
void MemoryMapperImpl::BindBiasForNonAsymQuant8Bit(const qir::ConvolutionBase& layer) {
    const qir::Constant& bias = *layer.GetConstBias();
    AddBinding(Offset(RegId::Conv1Param), bias);
    mTensors.AddStatic(
        TensorTrait(bias), &layer,
        [](uint8_t* destination, uint64_t size, const qir::ConvolutionBase* owner) {
            FillBias(destination, size, *owner);
        },
        bias.GetShape().GetDimensions().GetSize() * 4);
}

// Binds three tables with one entry per output channel, each to its own register: 8-bit
// multipliers, 32-bit requantisation multipliers and 8-bit shifts.
void MemoryMapperImpl::BindPerChannelTables(const qir::ConvolutionBase& layer) {
    // A command outside any list has no target kind to ask for, so a default value stands in.
    const compiler::TargetId::Kind kind = mCurrent->GetOwner() != nullptr
                                              ? mCurrent->GetOwner()->GetKind()
                                              : compiler::TargetId::Kind{};
    // Copied now because the fillers run later, when `mCurrent` may point at another command.
    const uint32_t acc40Shift = mCurrent->mAcc40BitShift;

    const qir::Auxiliary* multipliers = CreateAuxForQTable(qir::DataType::Int8);
    AddBinding(Offset(RegId::Conv0Param), *multipliers);
    mTensors.AddStatic(TensorTrait(*multipliers), &layer,
                       [](uint8_t* destination, uint64_t size, const qir::ConvolutionBase* owner) {
                           quant_table::ComputeMulQTable(destination, size, *owner);
                       });

    // Multipliers and shifts come from one object that both fillers share. Shared ownership keeps
    // it alive until the last of them is gone, in whichever order they run.
    const auto tables = std::make_shared<quant_table::RequantisationTables>(kind, acc40Shift);
    const qir::Auxiliary* requantise = CreateAuxForQTable(qir::DataType::Int32);
    AddBinding(Offset(RegId::Conv4Param), *requantise);
    mTensors.AddStatic(
        TensorTrait(*requantise), &layer,
        [tables](uint8_t* destination, uint64_t size, const qir::ConvolutionBase* owner) {
            // Clearing first leaves zeros in any bytes that the multipliers do not reach.
            std::memset(destination, 0, size);
            tables->FillMultipliers(destination, size, *owner);
        });

    const qir::Auxiliary* shifts = CreateAuxForQTable(qir::DataType::Int8);
    AddBinding(Offset(RegId::Conv5Param), *shifts);
    mTensors.AddStatic(
        TensorTrait(*shifts), &layer,
        [tables](uint8_t* destination, uint64_t size, const qir::ConvolutionBase* owner) {
            tables->FillShifts(destination, size, *owner);
        });
}

// Binds the addresses of the activations and of a run-time filter, and notes each tensor read from
// memory for the access record. The noted reads must match what the command loads, since
// `CloseCommandScope` builds its record from them.
void MemoryMapperImpl::AddBindingForInputAndOutput() {
    const ci::CommandInfo& info = *mCurrent;
    const Layer& layer = info.GetLayer();
    if (IsInputBindingNeeded()) {
        const ci::IOTensor& input = Role(info, ci::IORole::Input);
        // The binding points at the start of the window the command reads, which need not be the
        // start of the tensor.
        AddBinding(Offset(RegId::InputActiAddr), *input.mTensor,
                   static_cast<int32_t>(input.GetTensorAddrOffsetInBytes(PitchOf(*input.mTensor))));
        AddInputRecord(*input.mTensor);

        const ci::IOTensor& second = Role(info, ci::IORole::SecondInput);
        if (!second.IsEmpty()) {
            if (const auto* eltwise = FindFirstQIRLayer<qir::ElementWiseBase>(&layer)) {
                const qir::Pitch& pitch = PitchOf(*second.mTensor);
                // The second operand of an element-wise layer is addressed ahead of its data by
                // this padding. With a window offset of 256 bytes and a padding of 64 the binding
                // gets 192.
                const uint32_t padding = ElwPadding::Of(*eltwise).ComputeBufferOffset(
                    uint64_t{pitch.width} * pitch.channel, pitch.channel,
                    input.mTensor->GetShape().GetDataType());
                // In a chain led by a convolution the weight register already holds the filter, so
                // the second operand moves to a register of its own.
                const RegId reg =
                    LedByConvolution(layer) ? RegId::InputActi2Addr : RegId::InputWtAddr;
                AddBinding(
                    Offset(reg), *second.mTensor,
                    static_cast<int32_t>(second.GetTensorAddrOffsetInBytes(pitch) - padding));
                AddInputRecord(*second.mTensor);
            } else if (FindFirstQIRLayer<qir::ChannelWiseBase>(&layer) != nullptr &&
                       !IsCoefficientTable(layer, *second.mTensor)) {
                // The address was bound during the layer visit, so only the read is noted.
                // Coefficient tables are left out because the command loads the table instead of
                // this tensor.
                AddInputRecord(*second.mTensor);
            }
        }
    }
    // This runs only if the block above was skipped, so a second input is never noted by both.
    if (const ci::IOTensor& second = Role(info, ci::IORole::SecondInput);
        !IsInputBindingNeeded() && !second.IsEmpty()) {
        // The second of a fused pair still reads its other operand from memory.
        AddInputRecord(*second.mTensor);
    }
    // The role is filled for filters that arrive at run time. Constant filters were bound in
    // `BindConvolutionBase` and do not come through here.
    if (const ci::IOTensor& weight = Role(info, ci::IORole::Weight); !weight.IsEmpty()) {
        AddBinding(Offset(RegId::InputWtAddr), *weight.mTensor);
        AddInputRecord(*weight.mTensor);
    }
    // For the first command of a fused pair this is the output of the last one, so both are bound
    // to the same destination.
    const ci::IOTensor& store = GetRealStoreTensor(info);
    AddBinding(Offset(RegId::OutputActiAddr), *store.mTensor,
               static_cast<int32_t>(store.GetTensorAddrOffsetInBytes(PitchOf(*store.mTensor))));
}

// Makes sure that each tensor the command reads has a memory record, and gives up at the first one
// that cannot have one.
bool MemoryMapperImpl::InputMemoryMap() {
    const ci::CommandInfo& info = *mCurrent;
    if (!RecordInput(*Role(info, ci::IORole::Input).mTensor)) {
        return false;
    }
    // Constant coefficients are skipped, since their contents reach the device through the tables
    // bound in the layer visit.
    if (const ci::IOTensor& second = Role(info, ci::IORole::SecondInput);
        !second.IsEmpty() && !IsCoefficientTable(info.GetLayer(), *second.mTensor) &&
        !RecordInput(*second.mTensor)) {
        return false;
    }
    const Layer::Kind kind = info.GetLayer().GetKind();
    const ci::IOTensor& weight = Role(info, ci::IORole::Weight);
    // Limited to commands whose layer is itself one of these two convolutions.
    if ((kind == Layer::Kind::Conv2DLayer || kind == Layer::Kind::DepthwiseConv2DLayer) &&
        !weight.IsEmpty()) {
        return RecordInput(*weight.mTensor);
    }
    return true;
}

bool MemoryMapperImpl::RecordInput(const qir::Tensor& tensor) {
    // The result of another layer is recorded by the command that writes it, in `OutputMemoryMap`,
    // so there is nothing to add.
    if (qir::isa<qir::OpResult>(tensor)) {
        return true;
    }
    const qir::Pitch& pitch = PitchOf(tensor);
    if (qir::isa<qir::Input>(tensor)) {
        // Graph inputs are filled from outside, so their record also carries the element type and
        // strides.
        MapIOTensor(tensor, GetPhysicalSize(tensor.GetShape(), pitch), pitch);
        return true;
    }
    if (const auto* constant = qir::dyn_cast<qir::Constant>(&tensor)) {
        MapConstantData(*constant, pitch);
        return true;
    }
    // What remains is neither a layer result, nor a graph input, nor a constant, so nothing could
    // supply its contents. The false return makes `Map` stop.
    QAVREN_LOG(ERROR) << "Fail to map the constant input " << tensor.GetId() << " of command "
                      << mCurrent->mCommandIdx;
    return false;
}

void MemoryMapperImpl::MapConstantData(const qir::Constant& constant, const qir::Pitch& pitch) {
    const qir::Shape& shape = constant.GetShape();
    // This is the padded size under the pitch, which can exceed the size of the constant's own
    // data.
    const uint64_t size = GetPhysicalSize(shape, pitch);
    // Laid out as the device lays out an input: pixels of `pitch.channel` elements, rows of
    // `pitch.width` pixels, images of `pitch.height` rows; Float32 data as half precision.
    mTensors.AddStatic(
        TensorTrait(constant),
        [&constant, pitch](uint8_t* destination, uint64_t bytes) {
            // The pitch can leave gaps after channels, rows and images. They are cleared here
            // because the loops write only real elements.
            std::memset(destination, 0, bytes);
            // The loops expect four dimensions, so constants of lower rank are brought to that
            // form first.
            const qir::Dimensions dims =
                qir::Dimensions::NormalizeTo4D(constant.GetShape().GetDimensions());
            const bool single = constant.GetShape().GetDataType() == qir::DataType::Float32;
            // Element size in the destination. Float32 sources are read in steps of four bytes but
            // written in steps of two.
            const size_t element = single ? 2 : constant.GetShape().GetDataType().GetSize();
            const ArrayRef<uint8_t> raw = constant.GetRawData();
            // Counts through the source, which is packed without gaps, and so advances once per
            // element regardless of the pitch.
            uint64_t index = 0;
            for (uint32_t n = 0; n < dims[qir::Dimensions::N]; ++n) {
                for (uint32_t h = 0; h < dims[qir::Dimensions::H]; ++h) {
                    // Image `n` starts at row `n * pitch.height`, not at `n` times the real
                    // height. The widening to 64 bits comes before the multiplication, so large
                    // tensors do not overflow.
                    const uint64_t row = uint64_t{n} * pitch.height + h;
                    for (uint32_t w = 0; w < dims[qir::Dimensions::W]; ++w) {
                        // Position counted in elements. With a pitch of 10 pixels per row and 32
                        // elements per pixel, row 1, column 2 starts at element 384; its channel 3
                        // in half precision lies at byte 387 * 2 = 774.
                        const uint64_t pixel = (row * pitch.width + w) * pitch.channel;
                        for (uint32_t c = 0; c < dims[qir::Dimensions::C]; ++c, ++index) {
                            uint8_t* const to = destination + (pixel + c) * element;
                            if (single) {
                                float value = 0.0f;
                                // Copying bytes avoids reading a float through a pointer that may
                                // not be aligned for it.
                                std::memcpy(&value, raw.data() + index * 4, 4);
                                const uint16_t bits = Float16(value).GetBits();
                                std::memcpy(to, &bits, 2);
                            } else {
                                std::memcpy(to, raw.data() + index * element, element);
                            }
                        }
                    }
                }
            }
        },
        size);
}

// Records the command's own output tensor, unlike the address binding, which follows the fusion
// chain. Commands whose output needs no binding add nothing.
void MemoryMapperImpl::OutputMemoryMap() {
    if (!IsOutputBindingNeeded()) {
        return;
    }
    const qir::Tensor& output = *Role(*mCurrent, ci::IORole::Output).mTensor;
    const qir::Pitch& pitch = PitchOf(output);
    const auto size = static_cast<uint32_t>(GetPhysicalSize(output.GetShape(), pitch));
    // A graph output is read from outside and needs its type and strides. Other results stay
    // inside the program, so their size is enough and the type is marked invalid.
    if (output.IsOutput()) {
        MapIOTensor(output, size, pitch);
        return;
    }
    mTensors.Add(TensorTrait(output), size, qir::DataType::Invalid, dla::TensorInfoPitch());
}

void MemoryMapperImpl::MapIOTensor(const qir::Tensor& tensor, uint64_t size,
                                   const qir::Pitch& pitch) {
    qir::DataType type = tensor.GetShape().GetDataType();
    // The device holds single-precision tensors in half precision, so the record names the type
    // that is really in memory.
    if (type == qir::DataType::Float32) {
        type = qir::DataType::Float16;
    }
    // Strides count elements, not bytes: a row, an image and a pixel. A pitch of width 10, height
    // 8 and channel 32 gives 320, 2560 and 32.
    const dla::TensorInfoPitch strides(pitch.width * pitch.channel,
                                       pitch.width * pitch.height * pitch.channel, pitch.channel);
    mTensors.Add(TensorTrait(tensor), size, type, strides);
}

// Creates a tensor that exists only for its id, through which `CloseCommandScope` links two access
// records. Its layer gets an invalid tensor as operand, as it computes nothing.
const qir::Tensor* MemoryMapperImpl::GenDummyLayer() {
    qir::Tensor* invalid = mContext.CreateTensor<qir::Invalid>();
    const qir::Shape shape(qir::DataType::UInt8, qir::Dimensions(), 1.0f, 0);
    const qir::UnknownLayer* dummy = qir::UnknownLayer::Create(mContext, shape, {&invalid, 1});
    const qir::Tensor* result = dummy->GetResult(0);
    const qir::BasicShape& resultShape = result->GetShape();
    // A size of zero lets the id appear among the tensors without claiming memory.
    mTensors.Add(TensorTrait(result->GetId(), &resultShape, compiler::TensorCategory::Temporary), 0,
                 qir::DataType::Invalid, dla::TensorInfoPitch());
    return result;
}

// Writes the access record that tells which tensors the command reads and writes. A fused pair
// gets its record from the command whose output is bound, so its reads have to be gathered from
// both commands.
void MemoryMapperImpl::CloseCommandScope() {
    if (!IsOutputBindingNeeded()) {
        return;
    }
    const qir::Tensor& store = *GetRealStoreTensor(*mCurrent).mTensor;
    // The previous command is taken as the reader if the current one is fused to it; its reads
    // come first in the list.
    const ci::CommandInfo* reader = mCurrent;
    if (mCurrent->mFusedWithPrev != 0 && mCurrent->getPrevNode() != nullptr) {
        reader = mCurrent->getPrevNode();
    }
    // Both commands of a fused pair read memory: the pair's entry reads the inputs of both.
    std::vector<uint64_t> reads;
    // The lookup uses `find` so that a command without noted reads does not gain an empty entry.
    if (const auto entry = mInputs.find(reader); entry != mInputs.end()) {
        reads = entry->second;
    }
    // Without this test an unfused command would list its own reads twice.
    if (reader != mCurrent) {
        if (const auto entry = mInputs.find(mCurrent); entry != mInputs.end()) {
            reads.insert(reads.end(), entry->second.begin(), entry->second.end());
        }
    }
    // True if the command writes straight into the result of a store or concat that is not its own
    // layer's result, so it may supply only one part of that tensor. The access is then recorded
    // in two steps joined by a dummy: `whole` reads the inputs and writes the dummy, `part` reads
    // the dummy and writes the shared tensor.
    if (store.GetId() != mCurrent->GetLayer().GetResult(0)->GetId() && IsStoreOrConcat(store)) {
        const qir::Tensor* dummy = GenDummyLayer();
        compiler::AccessRecord::CommandAccess& part = mAccesses.AddFirstSequenceCommand();
        // `part` is filled completely before the next record is added, so its reference need not
        // stay valid if the container grows.
        part.reads = {dummy->GetId()};
        part.writes = {store.GetId()};
        compiler::AccessRecord::CommandAccess& whole = mAccesses.AddFirstSequenceCommand();
        whole.reads = std::move(reads);
        whole.writes = {dummy->GetId()};
        return;
    }
    // In the ordinary case one record holds everything: the gathered reads and the single tensor
    // that receives the result.
    compiler::AccessRecord::CommandAccess& access = mAccesses.AddFirstSequenceCommand();
    access.reads = std::move(reads);
    access.writes = {store.GetId()};
}

}  // namespace qavren::krix::V1_X
