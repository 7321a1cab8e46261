#include "qavren/adapter/BindingTable.h"

#include <algorithm>

#include "qavren/Qavren.h"
#include "qavren/common/Logging.h"
#include "qavren/runtime/Environment.h"

namespace qavren::adapter {
namespace {

const dla::GraphIOMap::MapType* SlotsOf(const Environment& environment, BindingTable::Side side) {
    const dla::CompiledNetwork* network = environment.GetCompiledNetwork();
    if (network == nullptr || network->GetGraphs().empty()) {
        return nullptr;
    }
    const dla::GraphIOMap& ioMap = network->GetEntryGraph().GetIOMap();
    return side == BindingTable::Side::kInput ? &ioMap.GetInputMap() : &ioMap.GetOutputMap();
}

const char* NameOf(BindingTable::Side side) {
    return side == BindingTable::Side::kInput ? "Input" : "Output";
}

}  // namespace

bool BindingTable::HasSlot(const Environment& environment, Side side, uint32_t index) {
    const dla::GraphIOMap::MapType* slots = SlotsOf(environment, side);
    return slots != nullptr && index < slots->mData.size();
}

std::optional<uint64_t> BindingTable::NeededBytes(const Environment& environment, Side side,
                                                  uint32_t index) {
    if (!HasSlot(environment, side, index)) {
        return std::nullopt;
    }
    const dla::CompiledGraph& graph = environment.GetEntryGraph();
    const DeviceOptions& options = environment.GetDeviceOptions();
    const bool suppressed =
        side == Side::kInput ? options.IsInputSuppressed() : options.IsOutputSuppressed();
    std::optional<uint64_t> needed;
    for (const dla::IOTensorInfo& record : SlotsOf(environment, side)->mData[index]) {
        if (record.IsUnused() || record.mCompiledResultIdx >= graph.GetCompiledResults().size()) {
            continue;
        }
        const dla::MemoryMap& map =
            graph.GetCompiledResults()[record.mCompiledResultIdx]->GetMemoryMap();
        const dla::MemoryObject* object = map.QueryObject(record.mId);
        const dla::MemoryMap::BufferInfo* buffer = map.QueryBufferInfo(record.mId);
        if (object == nullptr || buffer == nullptr) {
            continue;
        }
        const qir::BasicShape shape = object->GetGraphShape();
        if (shape.GetDimensions().IsDynamic()) {
            return std::nullopt;
        }
        // Without conversion the caller's bytes are the device's layout, padding included.
        const bool raw = suppressed || shape.GetDataType().GetKind() == qir::DataType::Raw;
        const uint64_t bytes = raw ? buffer->targetSize : shape.GetPhysicalSize();
        needed = std::max(needed.value_or(0), bytes);
    }
    return needed;
}

void BindingTable::Bind(const Environment& environment, Side side, uint32_t index, void* data,
                        uint64_t length, bool fromPool) {
    std::vector<std::optional<Binding>>& slots = SideOf(side);
    if (slots.size() <= index) {
        slots.resize(index + 1);
    }
    slots[index] = Binding{.data = data, .length = length, .fromPool = fromPool};
    if (side == Side::kOutput) {
        slots[index]->needed = NeededBytes(environment, side, index);
    }
}

void BindingTable::ReleasePoolBindings() {
    for (auto* slots : {&mInputs, &mOutputs}) {
        for (std::optional<Binding>& binding : *slots) {
            if (binding && binding->fromPool) {
                binding->released = true;
            }
        }
    }
}

int BindingTable::CheckComplete(const Environment& environment) const {
    for (const Side side : {Side::kInput, Side::kOutput}) {
        const dla::GraphIOMap::MapType* slots = SlotsOf(environment, side);
        if (slots == nullptr) {
            QAVREN_LOG(ERROR) << "No compiled network to run";
            return QAVREN_INVALID_ARGUMENT;
        }
        const auto& bindings = side == Side::kInput ? mInputs : mOutputs;
        for (uint32_t index = 0; index < slots->mData.size(); ++index) {
            if (slots->IsUnused(index)) {
                continue;
            }
            if (index >= bindings.size() || !bindings[index]) {
                QAVREN_LOG(ERROR) << NameOf(side) << " #" << index << " is not bound";
                return QAVREN_INVALID_ARGUMENT;
            }
            if (bindings[index]->released) {
                QAVREN_LOG(ERROR) << NameOf(side) << " #" << index
                                  << " is bound to memory that the last run released";
                return QAVREN_INVALID_ARGUMENT;
            }
        }
    }
    for (uint32_t index = 0; index < mOutputs.size(); ++index) {
        const std::optional<Binding>& output = mOutputs[index];
        if (output && output->needed && output->length < *output->needed) {
            QAVREN_LOG(ERROR) << "Output #" << index << " has " << output->length << " bytes, "
                              << *output->needed << " are needed";
            return QAVREN_OUTPUT_BUFFER_TOO_SMALL;
        }
    }
    return QAVREN_SUCCESS;
}

bool BindingTable::HandTo(Executor& executor) const {
    // A frame left behind by a refused binding would carry its records into this run.
    while (executor.GetFrameCount() != 0) {
        executor.Pop();
    }
    bool bound = true;
    for (uint32_t index = 0; bound && index < mInputs.size(); ++index) {
        if (mInputs[index]) {
            bound = executor.SetInferenceInput(index, mInputs[index]->data, mInputs[index]->length,
                                               nullptr, 0);
        }
    }
    for (uint32_t index = 0; bound && index < mOutputs.size(); ++index) {
        if (mOutputs[index]) {
            bound = executor.SetInferenceOutput(index, mOutputs[index]->data,
                                                mOutputs[index]->length, nullptr, 0);
        }
    }
    if (!bound) {
        while (executor.GetFrameCount() != 0) {
            executor.Pop();
        }
    }
    return bound;
}

}  // namespace qavren::adapter
