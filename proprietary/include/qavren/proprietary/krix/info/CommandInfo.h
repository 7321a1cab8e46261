#pragma once

// The command-info model: one KRIX command under construction per CommandInfo, in execution
// order in a CommandInfoList, which also knows which commands load, store and weigh each tensor.

#include <algorithm>
#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "qavren/common/ArrayRef.h"
#include "qavren/common/Geometry.h"
#include "qavren/common/IntrusiveList.h"
#include "qavren/qir/DataType.h"
#include "qavren/qir/Dimensions.h"
#include "qavren/qir/Shape.h"
#include "qavren/target/TargetId.h"

namespace qavren::qir {
class Context;
class Layer;
class Tensor;
}  // namespace qavren::qir

namespace qavren::krix::V1_X {
class Command;
class CommandBuffer;
}  // namespace qavren::krix::V1_X

namespace qavren::krix {

/// How a command walks a tensor in memory: the strides of the tensor's buffer, in elements, and
/// multipliers that step through it, possibly backwards.
struct CommandPitch {
    bool operator==(const CommandPitch& other) const {
        return mStrides == other.mStrides && mMultiplier == other.mMultiplier;
    }

    bool HasMultiplier() const { return mMultiplier != NNMultiplier{1, 1, 1}; }
    /// Strides are set and no multiplier is 0.
    bool IsValid() const { return mStrides.has_value() && mMultiplier.IsValid(); }

    /// The multiplier of each step. The multiplier's W steps from row to row, its H from batch
    /// to batch and its C from column to column.
    int64_t RowStep() const { return mMultiplier.mWidth; }
    int64_t BatchStep() const { return mMultiplier.mHeight; }
    int64_t ColumnStep() const { return mMultiplier.mChannel; }

    /// Elements from one row to the next, and from one column to the next; exchanged when the
    /// command swaps W and C. Negative when the command walks backwards.
    int64_t GetWidth() const;
    int64_t GetChannel() const;
    /// Bytes per element on the accelerator.
    uint32_t GetDataSize() const;

    std::optional<qir::Pitch> mStrides;
    /// The type of the operand as the command moves it.
    qir::DataType mDataType;
    NNMultiplier mMultiplier{1, 1, 1};
    uint8_t mSwapWC = 0;
};

class IOTensorBase {
public:
    virtual ~IOTensorBase() = default;
};

}  // namespace qavren::krix

namespace qavren::krix::V1_X {

/// The extents of an operand as a command encodes them. A dynamic batch counts as 1, any other
/// dynamic extent as 0; extents are cut to their fields' widths.
struct CommandShape {
    CommandShape() = default;
    /// From a shape of rank 4.
    explicit CommandShape(const qir::BasicShape& shape);

    bool operator==(const CommandShape&) const = default;

    qir::DataType mDataType;
    uint16_t mN = 0;
    uint16_t mH = 0;
    uint16_t mW = 0;
    uint32_t mC = 0;
};

/// The data type as the IR prints it, then "{N,H,W,C}".
std::ostream& operator<<(std::ostream& out, const CommandShape& shape);

struct TileEncodeConfigs;

/// Releases a tiling by the function that the tiling's maker gave: this model only holds the
/// tiling records, which lie above it.
struct TileEncodeConfigsDeleter {
    void operator()(TileEncodeConfigs* configs) const { mDelete(configs); }

    void (*mDelete)(TileEncodeConfigs*) = nullptr;
};

/// The tiling that a tiler leaves on a command.
using TileEncodeConfigsPtr = std::unique_ptr<TileEncodeConfigs, TileEncodeConfigsDeleter>;

namespace ci {

class CommandInfoList;

/// An operand of a command: its tensor, where the command's view of it begins, and its pitch.
class IOTensor : public IOTensorBase {
public:
    IOTensor() = default;
    explicit IOTensor(const qir::Tensor* tensor) : mTensor(tensor) {}

    bool IsEmpty() const { return mTensor == nullptr; }
    /// Whether the tensor is an output of the graph.
    bool IsOutput() const;

    /// Bytes from the buffer's start to the view's, under `pitch`'s strides. Wraps.
    uint32_t GetTensorAddrOffsetInBytes(const qir::Pitch& pitch) const;

    const qir::Tensor* mTensor = nullptr;
    NNTesseract mStartCoord;
    /// Invalid channels before the start, and invalid columns.
    uint8_t mInvalidC = 0;
    CommandPitch mPitch;
    uint8_t mInvalidX = 0;
    /// 1 and 2 keep the operand in the GSM.
    uint8_t mGSMMode = 0;
};

/// The operands of a command, by role.
enum class IORole : uint8_t { Input = 0, SecondInput = 1, Output = 2, Weight = 3 };

using IOTensorList = std::array<IOTensor, 4>;

/// One command under construction. Lives in the IR context's arena and is never freed: erasing it
/// from its list releases only its tiling.
class CommandInfo : public ilist_node<CommandInfo> {
public:
    /// The command of `layer`, reading `input` (not null) and `secondInput` (may be null) and
    /// writing the layer's first result.
    CommandInfo(const qir::Layer* layer, const qir::Tensor* input, const qir::Tensor* secondInput);

    /// Releases the tiling.
    static void Destroy(CommandInfo& info);

    IOTensor& GetIOTensor(IORole role) { return mIOTensors[static_cast<size_t>(role)]; }
    const IOTensor& GetIOTensor(IORole role) const { return mIOTensors[static_cast<size_t>(role)]; }
    const qir::Layer& GetLayer() const { return *mLayer; }
    CommandInfoList* GetOwner() const { return mOwner; }

    /// Whether the owning list has its command buffer, so that GetCommand is valid.
    bool IsCommandAllocated() const;
    /// The command of this info in the owner's buffer, which must be allocated.
    Command& GetCommand() const;

    /// Whether every block of the current tiling is a 1-channel, or a 4-channel, block. The
    /// command must be tiled. Defined with the tiling records.
    bool Is1CHMode() const;
    bool Is4CHMode() const;

    IOTensorList mIOTensors;
    uint8_t mTransOnLoad = 0;
    uint8_t mTransOnStore = 0;
    const qir::Layer* mLayer;
    CommandShape mInputShape;
    CommandShape mOutputShape;
    /// All zero until a reshape is folded into the command.
    CommandShape mStoreShape;
    TileEncodeConfigsPtr mTileEncodeConfigs;
    /// The command's position in the command buffer, set when the buffer is allocated.
    uint32_t mCommandIdx = 0;
    /// The crop box of a CropAndResize command.
    uint32_t mCropIdx = 0;
    /// Set on the second and on the first command of a fused pair.
    uint8_t mFusedWithPrev = 0;
    uint8_t mFusedWithNext = 0;
    /// The right shift, 0 to 8, of 40-bit accumulation; 0 for none.
    uint8_t mAcc40BitShift = 0;
    uint8_t mReshapePostprocessed = 0;

private:
    friend struct CommandInfoListTraits;

    CommandInfoList* mOwner = nullptr;
};

}  // namespace ci
}  // namespace qavren::krix::V1_X

namespace qavren::krix::ci {

/// Which commands load, store and take as dynamic weight each tensor, by tensor id. A command
/// appears once in an entry, and no entry is empty.
template <typename CI>
class TensorCIMap {
public:
    using Map = std::unordered_map<uint64_t, std::vector<CI*>>;

    /// Valid until that entry changes.
    ArrayRef<CI*> GetLoadCIs(uint64_t id) const { return Find(mLoad, id); }
    ArrayRef<CI*> GetStoreCIs(uint64_t id) const { return Find(mStore, id); }
    ArrayRef<CI*> GetDynWeightCIs(uint64_t id) const { return Find(mDynWeight, id); }

    void Clear() {
        mLoad.clear();
        mStore.clear();
        mDynWeight.clear();
    }

protected:
    /// Appends `ci` to the entry unless it is there already, keeping the order of insertion.
    static void AddImpl(uint64_t id, CI* ci, Map& map) {
        std::vector<CI*>& entry = map[id];
        if (std::find(entry.begin(), entry.end(), ci) == entry.end()) {
            entry.push_back(ci);
        }
    }

    /// Puts the entry's last command in `ci`'s place, and drops the entry once empty.
    static void RemoveImpl(uint64_t id, CI* ci, Map& map) {
        const auto entry = map.find(id);
        if (entry == map.end()) {
            return;
        }
        std::vector<CI*>& commands = entry->second;
        const auto position = std::find(commands.begin(), commands.end(), ci);
        if (position == commands.end()) {
            return;
        }
        *position = commands.back();
        commands.pop_back();
        if (commands.empty()) {
            map.erase(entry);
        }
    }

    Map mLoad;
    Map mStore;
    Map mDynWeight;

private:
    static ArrayRef<CI*> Find(const Map& map, uint64_t id) {
        const auto entry = map.find(id);
        return entry == map.end() ? ArrayRef<CI*>() : ArrayRef<CI*>(entry->second);
    }
};

/// The pitch chosen for each tensor, by identity.
class TensorPitchMap {
public:
    void SetTensorPitch(const qir::Tensor* tensor, const qir::Pitch& pitch);
    bool HasTensorPitch(const qir::Tensor* tensor) const { return mPitches.contains(tensor); }
    /// The tensor must have a pitch.
    const qir::Pitch& DCheckGetTensorPitch(const qir::Tensor* tensor) const;
    void DCheckOverwriteTensorPitch(const qir::Tensor* tensor, const qir::Pitch& pitch);

private:
    std::unordered_map<const qir::Tensor*, qir::Pitch> mPitches;
};

}  // namespace qavren::krix::ci

namespace qavren::krix::V1_X::ci {

/// The hooks that keep a list's tensor maps in step with its commands.
struct CommandInfoListTraits : ilist_traits<CommandInfo>,
                               krix::ci::TensorCIMap<CommandInfo>,
                               krix::ci::TensorPitchMap {
    void OnAdd(CommandInfo& info);
    void OnRemove(CommandInfo& info);
    void transferNodesFromList(CommandInfoListTraits& source, ilist_iterator<CommandInfo> first,
                               ilist_iterator<CommandInfo> last);
    /// Commands live in the arena: only their tiling is released.
    void Delete(CommandInfo& info) { CommandInfo::Destroy(info); }

    void UpdateLoadCIMap(CommandInfo& info);
    void UpdateStoreCIMap(CommandInfo& info);
    void UpdateDynWeightCIMap(CommandInfo& info);
    /// Removes the command from the entries of its tensors as they are now.
    void CleanUpLoadStoreCIMaps(CommandInfo& info);
    void ClearTensorCIMap() { Clear(); }

    ArrayRef<CommandInfo*> GetLoadCIs(const qir::Tensor* tensor) const;
    ArrayRef<CommandInfo*> GetStoreCIs(const qir::Tensor* tensor) const;
    ArrayRef<CommandInfo*> GetDynWeightCIs(const qir::Tensor* tensor) const;

private:
    CommandInfoList& GetList();
};

/// The commands of one compiled step in execution order, with the tensor maps, the pitch of each
/// tensor and, once allocated, the command buffer. The maps follow insertions and removals;
/// a change of a command's tensors needs an explicit Update. Used on the compiling thread only.
class CommandInfoList : public iplist<CommandInfo, CommandInfoListTraits> {
public:
    explicit CommandInfoList(compiler::TargetId::Kind kind);
    CommandInfoList(const CommandInfoList&) = delete;
    CommandInfoList& operator=(const CommandInfoList&) = delete;
    ~CommandInfoList();

    compiler::TargetId::Kind GetKind() const { return mKind; }
    CommandBuffer* GetCommandBuffer() const { return mCommandBuffer.get(); }
    void SetCommandBuffer(std::unique_ptr<CommandBuffer> buffer);

private:
    std::unique_ptr<CommandBuffer> mCommandBuffer;
    compiler::TargetId::Kind mKind;
};

/// The channel mode of a tensor by its recorded pitch: 1 or 4 for those channel strides, else 16.
uint32_t GetPitchMode(const CommandInfoList& list, const qir::Tensor* tensor);

/// Makes command infos in the IR context's arena and appends them to a list.
class CIBuilder {
public:
    CIBuilder(const qir::Context& context, CommandInfoList& list)
        : mContext(context), mList(list) {}

    /// A new command info for `layer`, appended. `input` must not be null.
    CommandInfo* LowerQIR(const qir::Layer* layer, const qir::Tensor* input,
                          const qir::Tensor* secondInput = nullptr);
    CommandInfo* Insert(CommandInfo* info);
    /// For a command whose weight was set after it was inserted.
    void UpdateDynWeightCIMap(CommandInfo* info) { mList.UpdateDynWeightCIMap(*info); }

private:
    const qir::Context& mContext;
    CommandInfoList& mList;
};

}  // namespace qavren::krix::V1_X::ci
