#include "qavren/compiler/CompilationProgress.h"
#include "qavren/dla/TensorRecord.h"
#include "qavren/qir/Utils.h"

namespace qavren::compiler {

CompilationState::CompilationState() = default;

CompilationState::~CompilationState() = default;

void CompilationState::SetIOMap(dla::IOOpndToTensorMap&& map) {
    ioMap = std::make_unique<dla::IOOpndToTensorMap>(std::move(map));
    stage = Stage::IOMap;
}

void CompilationState::SetTensorRecord(TensorRecord&& record) {
    tensorRecord = std::make_unique<TensorRecord>(std::move(record));
    stage = Stage::TensorRecord;
}

void CompilationState::SetAccessRecord(AccessRecord&& record) {
    accessRecord = std::make_unique<AccessRecord>(std::move(record));
    stage = Stage::AccessRecord;
}

void CompilationState::SetTransferSizeMap(qir::TransferSizeMap&& sizes) {
    transferSizes = std::make_unique<qir::TransferSizeMap>(std::move(sizes));
}

void CompilationState::SetTransferSizeMap(const qir::TransferSizeMap& sizes) {
    transferSizes = std::make_unique<qir::TransferSizeMap>(sizes);
}

void CompilationState::SetMemoryHintTable(MemoryHintTable&& hints) {
    memoryHints = std::make_unique<MemoryHintTable>(std::move(hints));
}

void CompilationState::SetMemoryHintTable(const MemoryHintTable& hints) {
    memoryHints = std::make_unique<MemoryHintTable>(hints);
}

}  // namespace qavren::compiler
