#include "qavren/compiler/CompiledObjectPasses.h"

#include <map>

#include "qavren/common/Logging.h"
#include "qavren/compiler/GraphsCoordinator.h"
#include "qavren/runtime/Device.h"

namespace qavren::compiler {

void CompiledResultPassBuilder::RegisterPasses() {
    RegisterProprietaryCompiledResultPasses(*this);
}

void CompiledNetworkPassBuilder::RegisterPasses() {
    AddPass<pass::GraphCoordinatingPass>(mExecutor, GetOptions());
    RegisterProprietaryCompiledNetworkPasses(*this);
}

bool BindHardwareSemaphorePass::Run(dla::CompiledResult& result) {
    DeviceMemoryManager& manager = mDevice.GetDeviceMemoryManager();
    std::vector<dla::CodeInfo>& codes = result.GetCodeInfoTable();

    // Object id to the code entry that waits on it and to the one that signals it.
    std::map<uint64_t, uint64_t> waiters;
    std::map<uint64_t, uint64_t> signallers;
    for (uint64_t entry = 0; entry < codes.size(); ++entry) {
        for (const dla::Binding& binding : codes[entry].mBindings.GetBindings()) {
            if (KindOf(binding) == 3) {
                waiters[binding.mObjId] = entry;
            } else if (KindOf(binding) == 2) {
                signallers[binding.mObjId] = entry;
            }
        }
    }
    for (const auto& [objectId, entry] : signallers) {
        if (!waiters.contains(objectId)) {
            QAVREN_LOG(ERROR) << "Hardware semaphore " << objectId << " has no waiter";
            return false;
        }
    }

    std::map<uint64_t, uint64_t> numberOfPair;
    std::map<uint64_t, uint64_t> numberOfObject;
    for (const auto& [objectId, waiter] : waiters) {
        const auto signaller = signallers.find(objectId);
        if (signaller == signallers.end()) {
            QAVREN_LOG(ERROR) << "Hardware semaphore " << objectId << " has no signaller";
            return false;
        }
        const uint64_t pair = signaller->second | waiter << 8;
        const auto number = numberOfPair.try_emplace(pair, numberOfPair.size()).first;
        numberOfObject[objectId] = number->second;
    }

    for (const auto& [objectId, waiter] : waiters) {
        for (const uint64_t entry : {waiter, signallers.at(objectId)}) {
            if (result.GetCodeBuffer(manager, entry) == nullptr) {
                QAVREN_LOG(ERROR) << "Code object " << entry
                                  << " has no buffer to bind semaphores in";
                return false;
            }
        }
    }

    for (uint64_t entry = 0; entry < codes.size(); ++entry) {
        dla::BindingTable& bindings = codes[entry].mBindings;
        void* const code = result.GetCodeBuffer(manager, entry);
        if (code == nullptr) {
            continue;
        }
        bindings.Bind(code, result.GetCodeBufferSize(entry),
                      [&](const dla::Binding& binding) -> std::optional<uint64_t> {
                          if (!IsSemaphore(binding)) {
                              return std::nullopt;
                          }
                          const auto number = numberOfObject.find(binding.mObjId);
                          if (number == numberOfObject.end()) {
                              return std::nullopt;
                          }
                          return number->second;
                      });
        bindings.RemoveBindingsIf(IsSemaphore);
    }
    return true;
}

}  // namespace qavren::compiler
