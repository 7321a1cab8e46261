/*
 * Removes placeholder convolutions that turn out to copy their input unchanged, once layers have
 * become commands. The IR passes that inserted them keep records, which are read back through the
 * result keeper. A command is dropped only if its layer is in those records and CanBeErased finds
 * its two ends alike. Run first gathers the candidates, then connects the readers or the graph
 * output to the copy's input, and only then erases the command.
 */
#include "qavren/proprietary/krix/target/DummyConvErasing.h"

#include <vector>

#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/codegen/InvalidChannels.h"
#include "qavren/proprietary/krix/codegen/LoadStoreErasing.h"
#include "qavren/proprietary/krix/target/PitchBridging.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix::V1_X::ci {
namespace {

std::unique_ptr<CIPass> MakeDummyConvErasingPass(const CIPassArguments& arguments) {
    return CIPass::Create<DummyConvErasingPass>(arguments.options, arguments.irKeeper);
}

const CIPassRegistration<DummyConvErasingPass> kRegistration(CIPassSlot::DummyConvErasingPass,
                                                             MakeDummyConvErasingPass);

/// The dummy convolutions that the IR pipeline recorded.
pass::InsertedLayers CollectDummyLayers(const compiler::CompilerOptions& options,
                                        const qir::PassResultKeeper* keeper) {
    pass::InsertedLayers dummies;
    // Without a keeper there are no records, so the set stays empty and Run erases nothing.
    if (keeper == nullptr) {
        return dummies;
    }
    const auto* io = keeper->Get<pass::InsertDummyConv2DAtIOPass>();
    if (io != nullptr && pass::InsertDummyConv2DAtIOPass::CanBeEnabled(options)) {
        dummies.insert(io->GetInsertedLayers().begin(), io->GetInsertedLayers().end());
    }
    if (const auto* bridging = keeper->Get<pass::InsertPitchBridgingLayersPass>()) {
        for (const qir::Layer* layer : bridging->GetInsertedLayers()) {
            // The bridging pass records layers of other kinds too; only its convolutions are
            // candidates for erasing.
            if (qir::isa<qir::Conv2DLayer>(layer)) {
                dummies.insert(layer);
            }
        }
    }
    return dummies;
}

/// Points the graph's output layer behind `output` at `tensor`.
void RepointOutput(const qir::Tensor& output, qir::Tensor* tensor) {
    // Only the first use is moved, and the check insists that it is the graph's output layer.
    qir::Use& use = *const_cast<qir::Tensor&>(output).GetUses().begin();
    QAVREN_CHECK(use.GetUser()->GetKind() == qir::Layer::Kind::OutputLayer)
        << "a dummy convolution at a graph output feeds the output directly";
    use.SetDefTensor(tensor);
}

}  // namespace

// Input and output must agree in pitch and shape and both start at coordinate zero, so that the
// input can stand in for the output. A graph output asks for more: exactly one command may store
// the input, and it must be able to take over the final write.
bool DummyConvErasingPass::CanBeErased(const CommandInfoList& list, const CommandInfo& info) {
    const IOTensor& input = info.GetIOTensor(IORole::Input);
    const IOTensor& output = info.GetIOTensor(IORole::Output);
    if (!(input.mPitch == output.mPitch) ||
        !(input.mTensor->GetShape() == output.mTensor->GetShape()) || !input.mStartCoord.IsZero() ||
        !output.mStartCoord.IsZero() || input.mPitch.mMultiplier != output.mPitch.mMultiplier) {
        return false;
    }
    if (!output.IsOutput()) {
        return true;
    }
    const ArrayRef<CommandInfo*> storers = list.GetStoreCIs(input.mTensor);
    return storers.size() == 1 &&
           CanBeReshapePostprocessed(*storers.front(), list.DCheckGetTensorPitch(input.mTensor),
                                     *input.mTensor, list.GetKind());
}

bool DummyConvErasingPass::Run(CommandInfoList& list) {
    const pass::InsertedLayers dummies = CollectDummyLayers(mOptions, mIRKeeper);
    std::vector<CommandInfo*> candidates;
    for (CommandInfo& info : list) {
        // Candidates are collected before anything changes, because erasing while walking the list
        // would disturb the walk.
        if (qir::isa<qir::Conv2DLayer>(info.mLayer) && dummies.contains(info.mLayer) &&
            CanBeErased(list, info)) {
            candidates.push_back(&info);
        }
    }
    for (CommandInfo* copy : candidates) {
        const qir::Tensor* input = copy->GetIOTensor(IORole::Input).mTensor;
        const qir::Tensor* output = copy->GetIOTensor(IORole::Output).mTensor;
        if (!output->IsOutput()) {
            const ArrayRef<CommandInfo*> found = list.GetLoadCIs(output);
            // Copied because the redirects below may change the list that the ArrayRef only views.
            const std::vector<CommandInfo*> readers(found.begin(), found.end());
            for (CommandInfo* reader : readers) {
                // One command can read the tensor through both roles, so each is tested, and empty
                // ones are skipped.
                for (const IORole role : {IORole::Input, IORole::SecondInput}) {
                    const IOTensor& io = reader->GetIOTensor(role);
                    if (!io.IsEmpty() && io.mTensor->GetId() == output->GetId()) {
                        RedirectRole(list, *reader, role, input);
                    }
                }
            }
        } else if (list.GetStoreCIs(input).empty()) {
            // A graph input handed straight to an output: the copy is the only command.
            continue;
        } else {
            RepointOutput(*output, const_cast<qir::Tensor*>(input));
        }
        list.erase(CommandInfoList::iterator(copy));
    }
    return true;
}

}  // namespace qavren::krix::V1_X::ci
