#include "qavren/proprietary/zovsys/RizizECompiledResult.h"

#include "qavren/common/Logging.h"

namespace qavren::platforms::zovsys::V1_0 {

RizizECompiledResult::RizizECompiledResult(
    std::vector<std::unique_ptr<dla::CompiledResult>> grouped, NodeBuilder builder)
    : mBuilder(std::move(builder)), mGrouped(std::move(grouped)) {
    mOwners.max_load_factor(1.0f);
    for (const std::unique_ptr<dla::CompiledResult>& result : mGrouped) {
        for (const dla::MemoryObject& object : result->GetMemoryMap().GetObjects()) {
            mOwners.try_emplace(object.objId, result.get());
        }
    }
}

std::unique_ptr<dla::CompiledResult> RizizECompiledResult::Create(
    dla::BindingTable bindings, dla::MemoryMap memoryMap, uint64_t codeObjectId,
    std::vector<std::unique_ptr<dla::CompiledResult>> grouped, NodeBuilder builder,
    dla::IOOpndToTensorMap ioMap) {
    auto result =
        std::make_unique<dla::CompiledResult>(compiler::TargetId::ZOVSYS_1_0, std::move(bindings),
                                              std::move(memoryMap), std::move(ioMap), codeObjectId);
    result->SetSectionList(std::unique_ptr<dla::SectionList>(
        new RizizECompiledResult(std::move(grouped), std::move(builder))));
    return result;
}

RizizECompiledResult* RizizECompiledResult::Of(const dla::CompiledResult& result) {
    if (result.GetTargetKind() != compiler::TargetId::ZOVSYS_1_0) {
        return nullptr;
    }
    return dynamic_cast<RizizECompiledResult*>(result.GetSectionList());
}

dla::CompiledResult& RizizECompiledResult::GetCompiledResult(uint64_t objectId) const {
    const auto found = mOwners.find(objectId);
    QAVREN_CHECK(found != mOwners.end()) << "no grouped result holds object " << objectId;
    return *found->second;
}

bool RizizECompiledResult::AreAllInputZeroSize(const dla::CompiledResult& result) const {
    for (const auto& [key, records] : result.GetIOMap().GetInputMap()) {
        for (const dla::IOTensorInfo& record : records) {
            const std::optional<qir::Dimensions> dims =
                GetCompiledResult(record.mId).GetConcreteShape(record.mId);
            if (!dims || dims->GetSize() != 0) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace qavren::platforms::zovsys::V1_0
