#include "qavren/proprietary/krix/info/CommandInfo.h"

#include <ostream>

#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/info/CommandBuffer.h"
#include "qavren/proprietary/krix/info/HardwareData.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Layer.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/Utils.h"

namespace qavren::krix {

int64_t CommandPitch::GetWidth() const {
    const qir::Pitch strides = mStrides.value_or(qir::Pitch());
    const int64_t rows = RowStep() * strides.width * strides.channel;
    const int64_t columns = strides.channel * ColumnStep();
    return mSwapWC != 0 ? columns : rows;
}

int64_t CommandPitch::GetChannel() const {
    const qir::Pitch strides = mStrides.value_or(qir::Pitch());
    const int64_t rows = RowStep() * strides.width * strides.channel;
    const int64_t columns = strides.channel * ColumnStep();
    return mSwapWC != 0 ? rows : columns;
}

uint32_t CommandPitch::GetDataSize() const {
    return GetTargetUnitSize(mDataType);
}

}  // namespace qavren::krix

namespace qavren::krix::V1_X {
namespace {

constexpr uint32_t kDynamic = 0xFFFFFFFF;

// A tensor that is neither a value nor a layer's result (an intermediate between commands) keeps
// the rank it was made with, so whatever is still not at rank 4 goes through the same fallback.
CommandShape NormalizedShapeOf(const qir::Tensor* tensor) {
    std::optional<qir::Shape> shape =
        qir::TryGetNormalizedShape(tensor, qir::Dimensions::NormalizeTo4D);
    if (!shape) {
        return CommandShape();
    }
    if (shape->GetRank() != 4) {
        const std::optional<qir::Dimensions> dimensions =
            qir::Dimensions::TryNormalizeTo4D(shape->GetDimensions());
        if (!dimensions) {
            return CommandShape();
        }
        shape->SetDimensions(*dimensions);
    }
    return CommandShape(*shape);
}

}  // namespace

CommandShape::CommandShape(const qir::BasicShape& shape) : mDataType(shape.GetDataType()) {
    const auto extent = [&](qir::Dimensions::Index index, uint32_t dynamic) {
        const uint32_t size = shape.GetSizeOf(index);
        return size == kDynamic ? dynamic : size;
    };
    mN = static_cast<uint16_t>(extent(qir::Dimensions::N, 1));
    mH = static_cast<uint16_t>(extent(qir::Dimensions::H, 0));
    mW = static_cast<uint16_t>(extent(qir::Dimensions::W, 0));
    mC = extent(qir::Dimensions::C, 0);
}

std::ostream& operator<<(std::ostream& out, const CommandShape& shape) {
    return out << shape.mDataType << "{" << shape.mN << "," << shape.mH << "," << shape.mW << ","
               << shape.mC << "}";
}

namespace ci {

bool IOTensor::IsOutput() const {
    return mTensor != nullptr && mTensor->IsOutput();
}

uint32_t IOTensor::GetTensorAddrOffsetInBytes(const qir::Pitch& pitch) const {
    const NNTesseract& start = mStartCoord;
    const uint32_t elements =
        ((start.n * pitch.height + start.h) * pitch.width + start.w) * pitch.channel + start.c;
    return elements * GetTargetUnitSize(mTensor->GetShape().GetDataType());
}

CommandInfo::CommandInfo(const qir::Layer* layer, const qir::Tensor* input,
                         const qir::Tensor* secondInput)
    : mLayer(layer),
      mInputShape(NormalizedShapeOf(input)),
      mOutputShape(NormalizedShapeOf(layer->GetResult(0))) {
    GetIOTensor(IORole::Input) = IOTensor(input);
    GetIOTensor(IORole::SecondInput) = IOTensor(secondInput);
    GetIOTensor(IORole::Output) = IOTensor(layer->GetResult(0));
}

void CommandInfo::Destroy(CommandInfo& info) {
    info.mTileEncodeConfigs.reset();
}

bool CommandInfo::IsCommandAllocated() const {
    return mOwner != nullptr && mOwner->GetCommandBuffer() != nullptr;
}

Command& CommandInfo::GetCommand() const {
    QAVREN_CHECK(IsCommandAllocated()) << "the command buffer is not allocated yet";
    return mOwner->GetCommandBuffer()->GetCommands()[mCommandIdx];
}

CommandInfoList& CommandInfoListTraits::GetList() {
    return static_cast<CommandInfoList&>(*this);
}

void CommandInfoListTraits::OnAdd(CommandInfo& info) {
    info.mOwner = &GetList();
    UpdateLoadCIMap(info);
    UpdateStoreCIMap(info);
    UpdateDynWeightCIMap(info);
}

void CommandInfoListTraits::OnRemove(CommandInfo& info) {
    info.mOwner = nullptr;
    CleanUpLoadStoreCIMaps(info);
}

void CommandInfoListTraits::transferNodesFromList(CommandInfoListTraits& source,
                                                  ilist_iterator<CommandInfo> first,
                                                  ilist_iterator<CommandInfo> last) {
    if (&source == this) {
        return;
    }
    for (auto position = first; position != last; ++position) {
        source.CleanUpLoadStoreCIMaps(*position);
        OnAdd(*position);
    }
}

void CommandInfoListTraits::UpdateLoadCIMap(CommandInfo& info) {
    const qir::Tensor* input = info.GetIOTensor(IORole::Input).mTensor;
    const qir::Tensor* second = info.GetIOTensor(IORole::SecondInput).mTensor;
    AddImpl(input->GetId(), &info, mLoad);
    if (second != nullptr && second->GetId() != input->GetId()) {
        AddImpl(second->GetId(), &info, mLoad);
    }
}

void CommandInfoListTraits::UpdateStoreCIMap(CommandInfo& info) {
    AddImpl(info.GetIOTensor(IORole::Output).mTensor->GetId(), &info, mStore);
}

void CommandInfoListTraits::UpdateDynWeightCIMap(CommandInfo& info) {
    if (const qir::Tensor* weight = info.GetIOTensor(IORole::Weight).mTensor) {
        AddImpl(weight->GetId(), &info, mDynWeight);
    }
}

void CommandInfoListTraits::CleanUpLoadStoreCIMaps(CommandInfo& info) {
    if (const qir::Tensor* weight = info.GetIOTensor(IORole::Weight).mTensor) {
        RemoveImpl(weight->GetId(), &info, mDynWeight);
    }
    RemoveImpl(info.GetIOTensor(IORole::Output).mTensor->GetId(), &info, mStore);
    const qir::Tensor* input = info.GetIOTensor(IORole::Input).mTensor;
    const qir::Tensor* second = info.GetIOTensor(IORole::SecondInput).mTensor;
    RemoveImpl(input->GetId(), &info, mLoad);
    if (second != nullptr && second->GetId() != input->GetId()) {
        RemoveImpl(second->GetId(), &info, mLoad);
    }
}

ArrayRef<CommandInfo*> CommandInfoListTraits::GetLoadCIs(const qir::Tensor* tensor) const {
    return TensorCIMap::GetLoadCIs(tensor->GetId());
}

ArrayRef<CommandInfo*> CommandInfoListTraits::GetStoreCIs(const qir::Tensor* tensor) const {
    return TensorCIMap::GetStoreCIs(tensor->GetId());
}

ArrayRef<CommandInfo*> CommandInfoListTraits::GetDynWeightCIs(const qir::Tensor* tensor) const {
    return TensorCIMap::GetDynWeightCIs(tensor->GetId());
}

CommandInfoList::CommandInfoList(compiler::TargetId::Kind kind) : mKind(kind) {}

CommandInfoList::~CommandInfoList() {
    ClearTensorCIMap();
    mCommandBuffer.reset();
    // The nodes leave through OnRemove, which finds the maps empty already.
    clear();
}

void CommandInfoList::SetCommandBuffer(std::unique_ptr<CommandBuffer> buffer) {
    mCommandBuffer = std::move(buffer);
}

uint32_t GetPitchMode(const CommandInfoList& list, const qir::Tensor* tensor) {
    const uint32_t channel = list.DCheckGetTensorPitch(tensor).channel;
    return channel == 1 || channel == 4 ? channel : 16;
}

CommandInfo* CIBuilder::LowerQIR(const qir::Layer* layer, const qir::Tensor* input,
                                 const qir::Tensor* secondInput) {
    QAVREN_CHECK(input != nullptr) << "a command reads at least one tensor";
    auto* info = new (mContext.GetAllocator().allocate<CommandInfo>())
        CommandInfo(layer, input, secondInput);
    return Insert(info);
}

CommandInfo* CIBuilder::Insert(CommandInfo* info) {
    mList.push_back(info);
    return info;
}

}  // namespace ci
}  // namespace qavren::krix::V1_X

namespace qavren::krix::ci {

void TensorPitchMap::SetTensorPitch(const qir::Tensor* tensor, const qir::Pitch& pitch) {
    mPitches[tensor] = pitch;
}

const qir::Pitch& TensorPitchMap::DCheckGetTensorPitch(const qir::Tensor* tensor) const {
    const auto found = mPitches.find(tensor);
    QAVREN_CHECK(found != mPitches.end()) << "the tensor " << tensor->GetId() << " has no pitch";
    return found->second;
}

void TensorPitchMap::DCheckOverwriteTensorPitch(const qir::Tensor* tensor,
                                                const qir::Pitch& pitch) {
    const auto found = mPitches.find(tensor);
    QAVREN_CHECK(found != mPitches.end()) << "the tensor " << tensor->GetId() << " has no pitch";
    found->second = pitch;
}

}  // namespace qavren::krix::ci
