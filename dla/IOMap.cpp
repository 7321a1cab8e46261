#include "qavren/dla/IOMap.h"

#include <algorithm>

#include "qavren/qir/Graph.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/ControlFlowLayers.h"

namespace qavren::dla {

IOOpndToTensorMap::IOOpndToTensorMap(const qir::Graph& graph) {
    for (const qir::Input* input : graph.GetInputs()) {
        AddMapping<true>(input->GetLink().mLinkId, *input);
    }
    for (const qir::OutputLayer* output : graph.GetOutputs()) {
        AddMapping<false>(output->mLink.mLinkId, *output->GetOperand(0));
    }
}

template <bool kIsInput>
void IOOpndToTensorMap::AddMapping(uint64_t key, uint64_t id, bool unused) {
    std::vector<IOTensorInfo>& records = (kIsInput ? mInputMap : mOutputMap)[key];
    const bool present = std::any_of(records.begin(), records.end(),
                                     [&](const IOTensorInfo& record) { return record.mId == id; });
    if (!present) {
        records.push_back(
            {id, IOTensorInfo::kNoCompiledResult, unused ? IOTensorInfo::kUnused : 0});
    }
}

template <bool kIsInput>
void IOOpndToTensorMap::AddMapping(uint64_t key, const qir::Tensor& tensor) {
    AddMapping<kIsInput>(key, tensor.GetId(), !tensor.HasUses());
}

template void IOOpndToTensorMap::AddMapping<true>(uint64_t, uint64_t, bool);
template void IOOpndToTensorMap::AddMapping<false>(uint64_t, uint64_t, bool);
template void IOOpndToTensorMap::AddMapping<true>(uint64_t, const qir::Tensor&);
template void IOOpndToTensorMap::AddMapping<false>(uint64_t, const qir::Tensor&);

void IOOpndToTensorMap::SetCompiledResultIdx(uint32_t index) {
    for (MapType* side : {&mInputMap, &mOutputMap}) {
        for (auto& [key, records] : *side) {
            for (IOTensorInfo& record : records) {
                record.mCompiledResultIdx = index;
            }
        }
    }
}

ArrayRef<IOTensorInfo> IOOpndToTensorMap::GetTensorInfos(uint64_t key) const {
    const auto found = mOutputMap.find(key);
    if (found == mOutputMap.end()) {
        return {};
    }
    return found->second;
}

std::vector<IOTensorInfo>& GraphIOMap::MapType::operator[](uint64_t index) {
    if (mData.size() <= index) {
        mData.resize(index + 1);
    }
    return mData[index];
}

bool GraphIOMap::MapType::IsUnused(uint64_t index) const {
    return index >= mData.size() || mData[index].empty() || mData[index].front().IsUnused();
}

void GraphIOMap::CollectFrontendIOTensors(const IOOpndToTensorMap& ioMap) {
    // A slot is unused when its first record is, so a used record goes ahead of the unused ones:
    // a result that does not read an input must not hide it from another that does.
    const auto collect = [](const IOOpndToTensorMap::MapType& from, MapType& to) {
        for (const auto& [key, records] : from) {
            if (!IsFrontendKey(key)) {
                continue;
            }
            std::vector<IOTensorInfo>& slot = to[key];
            for (const IOTensorInfo& record : records) {
                const auto firstUnused =
                    record.IsUnused()
                        ? slot.end()
                        : std::find_if(slot.begin(), slot.end(),
                                       [](const IOTensorInfo& held) { return held.IsUnused(); });
                slot.insert(firstUnused, record);
            }
        }
    };
    collect(ioMap.GetInputMap(), mInputMap);
    collect(ioMap.GetOutputMap(), mOutputMap);
}

void GraphIOMap::ClearExceptUseless() {
    // Every record that names a result comes back when the results are collected again, and a
    // result's record may by then have moved to an adapter; only the marks of slots that no
    // result reads stay.
    for (MapType* side : {&mInputMap, &mOutputMap}) {
        for (std::vector<IOTensorInfo>& slot : side->mData) {
            std::erase_if(slot, [](const IOTensorInfo& record) {
                return !record.IsUnused() ||
                       record.mCompiledResultIdx != IOTensorInfo::kNoCompiledResult;
            });
        }
    }
}

}  // namespace qavren::dla
