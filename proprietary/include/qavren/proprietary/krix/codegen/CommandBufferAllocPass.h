#pragma once

#include <string>

#include "qavren/proprietary/krix/codegen/CIPassPipeline.h"

namespace qavren::krix::V1_X::ci {

/// Gives the list its command buffer in code memory of the step's device, numbering the commands.
/// Fails, after an ERROR, when the memory manager has no room.
class CommandBufferAllocPass : public CIPass {
public:
    CommandBufferAllocPass(uint64_t passId, DeviceMemoryManager& memoryManager)
        : CIPass(passId), mMemoryManager(memoryManager) {}

    bool Run(CommandInfoList& list) override;
    std::string GetPassName() const override { return "CommandBufferAllocPass"; }

private:
    DeviceMemoryManager& mMemoryManager;
};

}  // namespace qavren::krix::V1_X::ci
