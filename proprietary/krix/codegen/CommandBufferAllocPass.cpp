/*
 * Allocates one command buffer for the whole command list, from the memory manager given when the
 * pass was created, and fails the pass if the allocation yields nothing.
 */
#include "qavren/proprietary/krix/codegen/CommandBufferAllocPass.h"

#include <utility>

#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/info/CommandBuffer.h"

namespace qavren::krix::V1_X::ci {
namespace {

std::unique_ptr<CIPass> MakeCommandBufferAllocPass(const CIPassArguments& arguments) {
    return CIPass::Create<CommandBufferAllocPass>(arguments.memoryManager);
}

const CIPassRegistration<CommandBufferAllocPass> kRegistration(CIPassSlot::CommandBufferAllocPass,
                                                               MakeCommandBufferAllocPass);

}  // namespace

bool CommandBufferAllocPass::Run(CommandInfoList& list) {
    std::unique_ptr<CommandBuffer> buffer = CommandBuffer::Allocate(mMemoryManager, list);
    if (buffer == nullptr) {
        QAVREN_LOG(ERROR) << "Fail to allocate command buffer";
        return false;
    }
    // The list takes ownership of the buffer; a failed allocation has returned before this call.
    list.SetCommandBuffer(std::move(buffer));
    return true;
}

}  // namespace qavren::krix::V1_X::ci
