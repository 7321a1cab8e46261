/*
 * Writes each command of a list by running CrossOpEmitter and then SingleOpEmitter over its layer,
 * visiting the sub-layers one by one when the layer is composite. Failure travels through mOk:
 * RunEmitter clears it when a register field overflows, and the emitters hold the generator so
 * that they can report their own failures. CodeGenerationPass runs this over the list and returns
 * the result as its own.
 */
#include "qavren/proprietary/krix/codegen/CodeGenerator.h"

#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/codegen/CommandEmitter.h"
#include "qavren/proprietary/krix/command/Command.h"
#include "qavren/qir/layers/CompositeLayer.h"
#include "qavren/qir/print/Printing.h"

namespace qavren::krix::V1_X {

bool CodeGenerator::Emit(const ci::CommandInfoList& list) {
    mOk = true;
    mList = &list;
    for (const ci::CommandInfo& info : list) {
        // The command that failed is still finished; the ones after it are not started.
        if (!mOk) {
            break;
        }
        const qir::Layer& layer = info.GetLayer();
        if (qir::isa<qir::CompositeLayer>(layer)) {
            RunEmitter<true>(info, layer);
        } else {
            RunEmitter<false>(info, layer);
        }
    }
    mList = nullptr;
    return mOk;
}

template <bool Composite>
void CodeGenerator::RunEmitter(const ci::CommandInfo& info, const qir::Layer& layer) {
    // Opened before the inner block and read after it, because the engines' encoding, where a
    // field can overflow, is over only once that block has closed.
    const FieldOverflowScope overflow;
    {
        CrossOpEmitter(info, *this).Emit<Composite>(layer);
        SingleOpEmitter emitter(info, *this);
        if constexpr (Composite) {
            for (const qir::Layer& subLayer :
                 qir::cast<qir::CompositeLayer>(layer).GetSubLayers()) {
                subLayer.Accept(emitter);
            }
        } else {
            layer.Accept(emitter);
        }
    }
    // Engines encode as they go out of scope, within the emitters' visits.
    if (!overflow.Reason().empty()) {
        QAVREN_LOG(ERROR) << "Cannot encode the command of "
                          << qir::Printing::PrettyLayer(layer, false) << ": " << overflow.Reason();
        mOk = false;
    }
}

namespace ci {
namespace {

std::unique_ptr<CIPass> MakeCodeGenerationPass(const CIPassArguments& /*arguments*/) {
    return CIPass::Create<CodeGenerationPass>();
}

const CIPassRegistration<CodeGenerationPass> kRegistration(CIPassSlot::CodeGenerationPass,
                                                           MakeCodeGenerationPass);

}  // namespace

bool CodeGenerationPass::Run(CommandInfoList& list) {
    CodeGenerator generator;
    if (!generator.Emit(list)) {
        QAVREN_LOG(ERROR) << "Fail to emit commands";
        return false;
    }
    return true;
}

}  // namespace ci
}  // namespace qavren::krix::V1_X
