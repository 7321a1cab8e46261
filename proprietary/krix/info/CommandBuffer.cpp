#include "qavren/proprietary/krix/info/CommandBuffer.h"

#include <iostream>

#include "qavren/common/Logging.h"
#include "qavren/compiler/InstArray.h"
#include "qavren/dla/CompiledResult.h"
#include "qavren/dla/DeviceMemoryManager.h"
#include "qavren/proprietary/krix/command/CommandVerifier.h"
#include "qavren/proprietary/krix/info/CommandInfo.h"

namespace qavren::krix::V1_X {

std::unique_ptr<CommandBuffer> CommandBuffer::Allocate(DeviceMemoryManager& memoryManager,
                                                       ci::CommandInfoList& list) {
    const uint64_t count = list.size();
    const uint64_t handle =
        memoryManager.Allocate(count * kCommandBytes, dla::MemoryMap::BufferType::Code,
                               dla::MemoryMap::MemoryType::DRAM, nullptr);
    if (handle == dla::MemoryMap::kNoHandle) {
        QAVREN_LOG(ERROR) << "Fail to allocate command buffer";
        return nullptr;
    }
    auto* const commands = static_cast<Command*>(memoryManager.GetHostPtr(handle));
    SetupCommandInfos(list, commands);
    return std::make_unique<CommandBuffer>(std::span<Command>(commands, count), handle);
}

void SetupCommandInfos(ci::CommandInfoList& list, Command* commands) {
    uint32_t index = 0;
    for (ci::CommandInfo& info : list) {
        info.mCommandIdx = index;
        commands[index] = Command();
        commands[index].Set(RegFieldId::SwcmdId, index + 1);
        ++index;
    }
}

bool CommandBuffer::Verify() const {
    CrossCommandVerifier crossVerifier;
    for (const Command& command : mCommands) {
        if (!CommandVerifier::Verify(WithDeviceRevision(command)) ||
            !crossVerifier.Verify(command)) {
            return false;
        }
    }
    return true;
}

void CommandBuffer::Dump(std::ostream& stream) const {
    for (const Command& command : mCommands) {
        command.DumpPretty(stream);
    }
}

void CommandBuffer::DumpResult(const dla::CompiledResult& result,
                               const DeviceMemoryManager& memoryManager) {
    for (const Command& command : compiler::GetInstArray<const Command>(result, memoryManager)) {
        command.DumpPretty(std::cout);
    }
}

}  // namespace qavren::krix::V1_X
