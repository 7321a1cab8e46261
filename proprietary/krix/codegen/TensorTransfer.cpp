/*
 * Estimates how many bytes the commands move for each tensor, then rehearses buffer placement with
 * those figures and marks the outcome on the commands. CalculateTensorTransferPass charges inputs,
 * weights and outputs to a size map keyed by tensor id. BufferMappingDrillPass fetches that map
 * from the result keeper, so it has to run later to see any estimates; otherwise the drill works
 * from an empty map. BufferMapperDrill turns the command list into tensor and access records, has
 * a mapping strategy place them under the cost from MakeTransferCost, and returns the affinities
 * that the pass stores in mGSMMode.
 */
#include "qavren/proprietary/krix/codegen/TensorTransfer.h"

#include <algorithm>
#include <limits>

#include "qavren/common/Arithmetic.h"
#include "qavren/proprietary/krix/info/FindLayer.h"
#include "qavren/proprietary/krix/info/HardwareData.h"
#include "qavren/proprietary/krix/tiling/TileEncodeConfig.h"
#include "qavren/proprietary/krix/tiling/TileWalker.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/ConvolutionLayers.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix::V1_X {
namespace {

// The size reported for a dynamic shape, whose extents give no product: 4294967295 in a 64-bit
// value, so such a tensor counts as huge and not as empty.
constexpr uint64_t kDynamicSize = std::numeric_limits<uint32_t>::max();
/// The interval-colouring granule of the rehearsal, in bytes.
constexpr uint32_t kDrillAlignment = 256;

// The command must carry tile configs, as the pointer is followed directly.
const TileEncodeConfig& CurrentTiling(const ci::CommandInfo& info) {
    return info.mTileEncodeConfigs->GetCurrent();
}

/// A command whose first input the tiling reads tile by tile.
bool ReadsTiled(const qir::Layer& layer) {
    // Only these two families are charged through GetTiledReadSize, and so need tile configs;
    // other layers are charged their whole input shape.
    return GetFirstQIRLayer<qir::ConvolutionBase>(&layer) != nullptr ||
           GetFirstQIRLayer<qir::Pool2DBase>(&layer) != nullptr;
}

/// Channels as the unit loads a weight: to 4 up to 4, else to 16.
uint64_t AlignWeightChannels(uint64_t channels) {
    // For example 3 channels count as 4, 5 count as 16 and 17 count as 32.
    return channels <= 4 ? AlignUp<uint64_t>(channels, 4) : AlignUp<uint64_t>(channels, 16);
}

/// Input elements that the tiles' padding supplies rather than memory, over one tile row and
/// column each, before the unit size and the channels.
uint64_t PaddedElements(const TileEncodeConfig& config) {
    // Walks the tile grid and adds up the padded border of each tile; only tiles on the grid's
    // edge have one. With 2x2 tiles of 10x10, top 1, left 1 and no other padding, the tiles give
    // 19, 10, 10 and 0, so 39 elements.
    const NNPadding& modifier = config.mITileModifier;
    if (!modifier.HasPadding()) {
        return 0;
    }
    const uint64_t rows = config.mTileCount.height;
    const uint64_t columns = config.mTileCount.width;
    uint64_t sum = 0;
    for (uint64_t i = 0; i < rows; ++i) {
        uint64_t vertical = 0;
        if (i == 0) {
            // A single row is both first and last, and the branch for the last row is not reached
            // for it, so its bottom padding is added here. The columns below follow the same rule.
            vertical = modifier.top + (rows == 1 ? modifier.bottom : 0);
        } else if (i == rows - 1) {
            vertical = modifier.bottom;
        }
        for (uint64_t j = 0; j < columns; ++j) {
            uint64_t horizontal = 0;
            if (j == 0) {
                horizontal = modifier.left + (columns == 1 ? modifier.right : 0);
            } else if (j == columns - 1) {
                horizontal = modifier.right;
            }
            if (vertical != 0 || horizontal != 0) {
                // The side strips cover only the rows that the top and bottom strips leave, so a
                // corner is not counted twice: 1 * 10 + 1 * (10 - 1) = 19 for the first tile of
                // the example above.
                sum +=
                    vertical * config.mITile.width + horizontal * (config.mITile.height - vertical);
            }
        }
    }
    return sum;
}

}  // namespace

uint64_t GetPhysicalSize(const CommandShape& shape) {
    // The unit size is widened first, so the whole left-to-right product is formed in 64 bits.
    return uint64_t{GetTargetUnitSize(shape.mDataType)} * shape.mN * shape.mH * shape.mW * shape.mC;
}

// Measures the tensor as laid out in memory: width, height and channels come from the pitch, and
// only the batch from the shape. The dynamic case must return before the extents are read.
uint64_t GetPhysicalSize(const qir::BasicShape& shape, const qir::Pitch& pitch) {
    const qir::Dimensions& dimensions = shape.GetDimensions();
    if (dimensions.IsDynamic()) {
        return kDynamicSize;
    }
    const uint64_t batch = qir::Dimensions::NormalizeTo4D(dimensions).GetDims()[0];
    return uint64_t{GetTargetUnitSize(shape.GetDataType())} * batch * pitch.width * pitch.height *
           pitch.channel;
}

// The returned function keeps a reference to `sizes`, so the map must outlive it; the two
// bandwidths are copied. A tensor's flag selects the bandwidth its bytes are divided by: true for
// on-chip, false for external.
compiler::BufferMapperBuilder::CostFunction MakeTransferCost(
    const qir::TransferSizeMap& sizes, const compiler::CompilerOptions& options) {
    // A hint of 0 counts as the slowest bandwidth, so that no cost is infinite or undefined.
    const double external = std::max(options.krixBandwidth, 1U);
    const double onChip = options.onChipBandwidth;
    return [&sizes, external, onChip](const std::unordered_map<uint64_t, bool>& tensors,
                                      uint64_t count) {
        // The bytes are summed exactly, by bandwidth, before any division: the map's order
        // follows the tensor ids, and a sum of quotients in that order would differ in its last
        // bits from one compile to the next.
        uint64_t externalBytes = 0;
        uint64_t onChipBytes = 0;
        for (const auto& [id, flagged] : tensors) {
            (flagged ? onChipBytes : externalBytes) += sizes.GetAccessSize(id);
        }
        // With bandwidths of 2 external and 8 on-chip, 100 external bytes, 400 on-chip bytes and a
        // count of 3, the cost is 3 * (50 + 50) = 300.
        return static_cast<double>(count) * (static_cast<double>(externalBytes) / external +
                                             static_cast<double>(onChipBytes) / onChip);
    };
}

namespace ci {
namespace {

std::unique_ptr<CIPass> MakeCalculateTensorTransferPass(const CIPassArguments& /*arguments*/) {
    return CIPass::Create<CalculateTensorTransferPass>();
}

std::unique_ptr<CIPass> MakeBufferMappingDrillPass(const CIPassArguments& arguments) {
    return CIPass::Create<BufferMappingDrillPass>(arguments.options);
}

const CIPassRegistration<CalculateTensorTransferPass> kTransfer(
    CIPassSlot::CalculateTensorTransferPass, MakeCalculateTensorTransferPass);
const CIPassRegistration<BufferMappingDrillPass> kDrill(CIPassSlot::BufferMappingDrillPass,
                                                        MakeBufferMappingDrillPass);

}  // namespace

// Starts from the activation bytes of one tile, scales them to the tile grid and takes off what
// padding supplies. Which figure is returned depends on the work mode, then the walker mode, then
// the layer, tested in that order.
uint64_t CalculateTensorTransferPass::GetTiledReadSize(const CommandInfo& info) {
    const TileEncodeConfig& config = CurrentTiling(info);
    const qir::Layer& layer = info.GetLayer();
    const uint64_t act =
        TileMetricReporter::GetActAndWgt(layer, ToDim3(config.mITile), ToDim3(config.mOTile)).mAct;
    const uint64_t x = config.mTileCount.width;
    const uint64_t y = config.mTileCount.height;
    const uint64_t z = config.mTileCount.channel;
    const qir::Tensor& input = *info.GetIOTensor(IORole::Input).mTensor;
    const uint64_t inputChannels =
        qir::Shape::NormalizeTo4D(input.GetShape()).GetDimensions().GetDims()[3];
    // A tile channel count of 0 stands for all the input's channels.
    const uint64_t tileChannels =
        config.mITile.channel != 0 ? config.mITile.channel : inputChannels;
    const uint64_t pad =
        PaddedElements(config) * GetTargetUnitSize(input.GetShape().GetDataType()) * tileChannels;
    // With several tiles in the plane, the input is read again for each of the z channel tiles;
    // with one, it is read once whatever z is. For act 1000, pad 100 and z 3, a 2x2 grid gives
    // (4000 - 100) * 3 = 11700 and a single tile gives 900.
    const uint64_t reload = x * y == 1 ? act - pad : (act * x * y - pad) * z;
    if (config.mActWorkMode != 1) {
        return GetPhysicalSize(info.mInputShape);
    }
    // These walker modes pay for the plane once, without the factor z: 3900 for the 2x2 grid
    // above.
    if (config.mTileWalkerMode > 1) {
        return act * x * y - pad;
    }
    if (GetFirstQIRLayer<qir::Pool2DBase>(&layer) != nullptr) {
        // Scales by the share of the input channels that the z tiles cover. The ratio stays
        // fractional until the end: 24 channels over one tile of 16 make 1.5 passes, so a reload
        // of 1000 becomes 1500.
        const double passes =
            static_cast<double>(inputChannels) / static_cast<double>(z * config.mITile.channel);
        return static_cast<uint64_t>(passes * static_cast<double>(reload));
    }
    return reload;
}

bool CalculateTensorTransferPass::Run(CommandInfoList& list) {
    // Sizes accumulate through the Add calls, so a repeated run has to start from an empty map.
    mSizes = qir::TransferSizeMap();
    for (const CommandInfo& info : list) {
        if (const IOTensor& input = info.GetIOTensor(IORole::Input); !input.IsEmpty()) {
            uint64_t bytes = 0;
            // An input handed over by the previous command in a fused pair costs no memory read;
            // it is still entered, with 0 bytes.
            if (info.mFusedWithPrev == 0) {
                bytes = ReadsTiled(info.GetLayer()) ? GetTiledReadSize(info)
                                                    : GetPhysicalSize(info.mInputShape);
            }
            mSizes.AddReadSize(input.mTensor->GetId(), bytes);
        }
        if (const IOTensor& second = info.GetIOTensor(IORole::SecondInput); !second.IsEmpty()) {
            mSizes.AddReadSize(second.mTensor->GetId(), GetPhysicalSize(info.mInputShape));
        }
        if (const IOTensor& weight = info.GetIOTensor(IORole::Weight); !weight.IsEmpty()) {
            const qir::Shape shape = qir::Shape::NormalizeTo4D(weight.mTensor->GetShape());
            const ArrayRef<uint32_t> extents = shape.GetDimensions().GetDims();
            // The first extent stays out of the product. A weight of 1x3x3x20 with one-byte units
            // counts as 3 * 3 * 32 = 288 bytes.
            mSizes.AddReadSize(weight.mTensor->GetId(),
                               uint64_t{GetTargetUnitSize(shape.GetDataType())} * extents[1] *
                                   extents[2] * AlignWeightChannels(extents[3]));
        }
        if (const IOTensor& output = info.GetIOTensor(IORole::Output); !output.IsEmpty()) {
            uint64_t bytes = info.mFusedWithNext != 0 ? 0 : GetPhysicalSize(info.mOutputShape);
            // A single-channel output is charged as four channels; an output fused into the next
            // command stays at 0.
            if (info.mOutputShape.mC == 1) {
                bytes *= 4;
            }
            mSizes.AddWriteSize(output.mTensor->GetId(), bytes);
        }
    }
    return true;
}

BufferMapperDrill::BufferMapperDrill(const CommandInfoList& list, const qir::TransferSizeMap& sizes,
                                     const compiler::MemoryAffinityTable* affinities)
    : mList(list),
      mHints(compiler::BufferMappingStrategy::ToMemoryHintTable(affinities)),
      mSizes(sizes) {
    // BuildInputForMapper adds its commands to the first sequence, so one has to exist beforehand.
    mAccesses.AddSequence();
}

// Only results of operations are recorded, so constants, for one, do not reach the access records.
// The entry is keyed by the command's address and is created even when nothing is added to it.
void BufferMapperDrill::AddInputRecord(const CommandInfo& info, const IOTensor& input) {
    std::vector<uint64_t>& inputs = mInputs[&info];
    if (!input.IsEmpty() && qir::isa<qir::OpResult>(input.mTensor)) {
        inputs.push_back(input.mTensor->GetId());
    }
}

// A command fused with its predecessor has no recorded inputs of its own, so the predecessor's are
// returned. A command without an entry gets an empty list.
const std::vector<uint64_t>& BufferMapperDrill::GetRealInputTensors(const CommandInfo& info) {
    const CommandInfo* reader = &info;
    if (info.mFusedWithPrev != 0 && info.getPrevNode() != nullptr) {
        reader = info.getPrevNode();
    }
    return mInputs[reader];
}

// Turns a fused pair into one access: the first command supplies the reads and the second the
// write. List order matters, since the first command's inputs must be recorded before the second
// looks them up.
void BufferMapperDrill::BuildInputForMapper() {
    for (const CommandInfo& info : mList) {
        if (info.mFusedWithPrev == 0) {
            AddInputRecord(info, info.GetIOTensor(IORole::Input));
            if (const IOTensor& second = info.GetIOTensor(IORole::SecondInput); !second.IsEmpty()) {
                AddInputRecord(info, second);
            }
        }
        // The result goes straight to the next command, so there is no buffer to place; the inputs
        // recorded above wait for that command.
        if (info.mFusedWithNext != 0) {
            continue;
        }
        const IOTensor& output = info.GetIOTensor(IORole::Output);
        const qir::Tensor& tensor = *output.mTensor;
        compiler::AccessRecord::CommandAccess& access = mAccesses.AddFirstSequenceCommand();
        access.writes = {tensor.GetId()};
        access.reads = GetRealInputTensors(info);
        const qir::Pitch& pitch = mList.DCheckGetTensorPitch(&tensor);
        mTensors.Add(compiler::TensorRecord::TensorTrait(tensor),
                     GetPhysicalSize(tensor.GetShape(), pitch), qir::DataType::Invalid,
                     dla::TensorInfoPitch());
    }
}

// Meant for one call per object, because the records built here are appended to members. If there
// is no strategy or no map, the result is empty and the pass leaves the commands as they were.
compiler::MemoryAffinityTable BufferMapperDrill::Run(const compiler::CompilerOptions& options) {
    BuildInputForMapper();
    const compiler::BufferMapperBuilder builder{
        .options = options,
        .tensors = mTensors,
        .accesses = mAccesses,
        .hints = &mHints,
        .costFunction = MakeTransferCost(mSizes, options),
        .alignment = kDrillAlignment,
        .baseOffset = 0,
    };
    compiler::MemoryAffinityTable affinities;
    const std::unique_ptr<compiler::BufferMappingStrategy> strategy = builder.Create();
    if (strategy == nullptr) {
        return affinities;
    }
    const std::unique_ptr<dla::MemoryMap> map = strategy->Map();
    if (map == nullptr) {
        return affinities;
    }
    // Tensors for which the map holds no buffer are left out of the result.
    for (const auto& [id, activation] : mTensors) {
        if (const dla::MemoryMap::BufferInfo* buffer = map->QueryBufferInfo(id)) {
            affinities.emplace(id, buffer->memoryAffinity);
        }
    }
    return affinities;
}

bool BufferMappingDrillPass::Run(CommandInfoList& list) {
    const auto* transfer = GetResultKeeper()->Get<CalculateTensorTransferPass>();
    // Static, so that the references the drill and its cost function may hold to it stay valid.
    static const qir::TransferSizeMap kNoTransfers;
    BufferMapperDrill drill(list,
                            transfer != nullptr ? transfer->GetTransferSizeMap() : kNoTransfers);
    const compiler::MemoryAffinityTable affinities = drill.Run(mOptions);
    for (CommandInfo& info : list) {
        // Covers every role, so a tensor gets the same mode where it is written and where it is
        // read. Tensors that are not a recorded output, such as constant weights, keep the mode
        // they had.
        for (IOTensor& tensor : info.mIOTensors) {
            if (tensor.IsEmpty()) {
                continue;
            }
            if (const auto entry = affinities.find(tensor.mTensor->GetId());
                entry != affinities.end()) {
                tensor.mGSMMode = static_cast<uint8_t>(entry->second);
            }
        }
    }
    return true;
}

}  // namespace ci
}  // namespace qavren::krix::V1_X
