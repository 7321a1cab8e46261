#pragma once

// What the commands of a list move to and from memory: the bytes each tensor is read and
// written, and a rehearsal of the buffer mapping that tells each command where its tensors would
// lie, for the choice of tiling that follows.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "qavren/compiler/BufferMapper.h"
#include "qavren/dla/TensorRecord.h"
#include "qavren/proprietary/krix/codegen/CIPassPipeline.h"
#include "qavren/qir/Utils.h"

namespace qavren::krix::V1_X {

/// Bytes of a command's view of a tensor, N x H x W x C elements of its type's unit size.
uint64_t GetPhysicalSize(const CommandShape& shape);
/// Bytes of a tensor under a pitch: unit size x N x the pitch's W, H and C, N from the shape
/// normalised to rank 4. All ones in 32 bits for a shape with a dynamic extent.
uint64_t GetPhysicalSize(const qir::BasicShape& shape, const qir::Pitch& pitch);

/// The cost that keeping the tensors flagged true in on-chip memory has, given to interval
/// colouring: n x the sum of each tensor's transferred bytes over the bandwidth it moves at.
compiler::BufferMapperBuilder::CostFunction MakeTransferCost(
    const qir::TransferSizeMap& sizes, const compiler::CompilerOptions& options);

namespace ci {

/// Bytes read and written of each tensor by the commands. Kept for its result.
class CalculateTensorTransferPass : public CIPass {
public:
    using CIPass::CIPass;

    /// Always true.
    bool Run(CommandInfoList& list) override;
    bool KeepResult() const override { return true; }
    std::string GetPassName() const override { return "CalculateTensorTransferPass"; }

    const qir::TransferSizeMap& GetTransferSizeMap() const { return mSizes; }

    /// What a command reads of its first input, by its tiling.
    static uint64_t GetTiledReadSize(const CommandInfo& info);

private:
    qir::TransferSizeMap mSizes;
};

/// The buffer mapping rehearsed over the commands of a list, before the memory mapper exists.
class BufferMapperDrill {
public:
    BufferMapperDrill(const CommandInfoList& list, const qir::TransferSizeMap& sizes,
                      const compiler::MemoryAffinityTable* affinities = nullptr);

    /// The memory each tensor that the commands touch would be placed in, by tensor id.
    compiler::MemoryAffinityTable Run(const compiler::CompilerOptions& options);

private:
    void BuildInputForMapper();
    void AddInputRecord(const CommandInfo& info, const IOTensor& input);
    const std::vector<uint64_t>& GetRealInputTensors(const CommandInfo& info);

    const CommandInfoList& mList;
    std::unordered_map<const CommandInfo*, std::vector<uint64_t>> mInputs;
    compiler::TensorRecord mTensors;
    compiler::AccessRecord mAccesses;
    compiler::MemoryHintTable mHints;
    const qir::TransferSizeMap& mSizes;
};

/// Writes into each command's tensors where the rehearsed mapping placed them. Always true.
class BufferMappingDrillPass : public CIPass {
public:
    BufferMappingDrillPass(uint64_t passId, const compiler::CompilerOptions& options)
        : CIPass(passId), mOptions(options) {}

    bool Run(CommandInfoList& list) override;
    bool NeedResult() const override { return true; }
    std::string GetPassName() const override { return "BufferMappingDrillPass"; }

private:
    const compiler::CompilerOptions& mOptions;
};

}  // namespace ci
}  // namespace qavren::krix::V1_X
