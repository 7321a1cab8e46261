#include "qavren/proprietary/krix/codegen/ConcatErasing.h"

#include <optional>
#include <vector>

#include "qavren/proprietary/krix/codegen/EnlargeChannel.h"
#include "qavren/proprietary/krix/codegen/LoadStoreErasing.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix::V1_X::ci {
namespace {

std::unique_ptr<CIPass> MakeConcatErasingPass(const CIPassArguments& /*arguments*/) {
    return CIPass::Create<ConcatErasingPass>();
}

const CIPassRegistration<ConcatErasingPass> kRegistration(CIPassSlot::ConcatErasingPass,
                                                          MakeConcatErasingPass);

/// The concatenation of one input whose producer can write into the result in place.
bool IsErasableConcat(const CommandInfoList& list, const CommandInfo& info) {
    const auto* concat = qir::dyn_cast<qir::ConcatLayer>(info.mLayer);
    if (concat == nullptr) {
        return false;
    }
    const qir::Tensor* input = info.GetIOTensor(IORole::Input).mTensor;
    const auto* result = qir::dyn_cast<qir::OpResult>(input);
    if (result == nullptr || !input->HasOneUse()) {
        return false;
    }
    // A reshape folded into its writer stores the rows it reshaped, not the concatenation's.
    if (qir::isa<qir::ReshapeLayer>(result->GetOwner()) && concat->mAxis == 1) {
        return false;
    }
    // A widened writer would write its extra channels over the next input's.
    if (HasWidenedWriter(list, input)) {
        return false;
    }
    return GetPitchMode(list, input) ==
           GetPitchMode(list, info.GetIOTensor(IORole::Output).mTensor);
}

/// Whether a writer of `tensor` stores it through a folded reshape. Such a writer stores the
/// rows it reshaped, the batches one after another as rows, which a concatenation along the
/// height would interleave with its other inputs' rows.
bool HasReshapingWriter(const CommandInfoList& list, const qir::Tensor* tensor) {
    for (const CommandInfo* writer : list.GetStoreCIs(tensor)) {
        if (writer->mStoreShape.mDataType != qir::DataType::Invalid) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool ConcatErasingPass::Run(CommandInfoList& list) {
    std::vector<CommandInfo*> candidates;
    for (CommandInfo& info : list) {
        if (IsErasableConcat(list, info)) {
            candidates.push_back(&info);
        }
    }
    for (CommandInfo* concat : candidates) {
        // The writers are looked up now: an erased inner concatenation has made its writers
        // this one's, a reshape's among them.
        const qir::Tensor* input = concat->GetIOTensor(IORole::Input).mTensor;
        if (qir::cast<qir::ConcatLayer>(concat->mLayer)->mAxis == 1 &&
            HasReshapingWriter(list, input)) {
            continue;
        }
        RedirectWriters(list, input, concat->GetIOTensor(IORole::Output), std::nullopt);
        list.erase(CommandInfoList::iterator(concat));
    }
    return true;
}

}  // namespace qavren::krix::V1_X::ci
