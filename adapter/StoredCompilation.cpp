// A compilation stored as one byte string: the version, the model without its operations, the
// compilation's settings, each behind its u64 length, then the compiled-network container.

#include "adapter/StoredCompilation.h"

#include <algorithm>
#include <cstring>
#include <istream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "qavren/adapter/ModelBuilder.h"
#include "qavren/adapter/PreparedModel.h"
#include "qavren/common/Logging.h"
#include "qavren/common/MemoryStreamBuf.h"
#include "qavren/freezer/BinFormatter.h"
#include "qavren/freezer/Freezer.h"
#include "qavren/freezer/Heater.h"
#include "qavren/freezer/InputCursor.h"
#include "qavren/runtime/Environment.h"

namespace qavren::adapter {
namespace {

using Formatter = freezer::formatter::BinFormatter;
using LifeTime = QavrenOperandLifeTime;

constexpr size_t kVersionBytes = sizeof(uint32_t);
constexpr size_t kLengthBytes = sizeof(uint64_t);

StoredOperand ToStored(const OperandInfo& operand) {
    return {.type = operand.type,
            .dimensions = operand.dimensions,
            .scale = operand.scale,
            .zeroPoint = operand.zeroPoint,
            .length = operand.length,
            .lifetime = operand.lifetime,
            .location = operand.location,
            .extraParams = {.scaleCount = operand.extraParams.scaleCount,
                            .scales = operand.extraParams.scales}};
}

std::vector<StoredOperand> ToStored(const std::vector<OperandInfo>& operands) {
    std::vector<StoredOperand> stored;
    stored.reserve(operands.size());
    for (const OperandInfo& operand : operands) {
        stored.push_back(ToStored(operand));
    }
    return stored;
}

StoredSubgraph ToStored(const Subgraph& subgraph) {
    return {.operands = ToStored(subgraph.operands),
            .inputIndexes = subgraph.inputIndexes,
            .outputIndexes = subgraph.outputIndexes};
}

/// Null when the models nest deeper than a reader follows.
std::unique_ptr<StoredModel> ToStored(const Model& model, unsigned depth) {
    if (depth > ModelBuilder::kMaxStoredModelDepth) {
        return nullptr;
    }
    auto stored = std::make_unique<StoredModel>();
    stored->mMain = ToStored(model.mMain);
    for (const Subgraph& subgraph : model.mReferenced) {
        stored->mReferenced.push_back(ToStored(subgraph));
    }
    for (const Model* referenced : model.mReferencedModels) {
        std::unique_ptr<StoredModel> nested = ToStored(*referenced, depth + 1);
        if (nested == nullptr) {
            return nullptr;
        }
        stored->mReferencedModels.push_back(std::move(nested));
    }
    stored->mSmallOperandValues = model.mSmallOperandValues;
    stored->mCompletedModel = model.mCompletedModel;
    stored->mRelaxComputationFloat32toFloat16 = model.mRelaxComputationFloat32toFloat16;
    stored->mSuppressInputConversion = model.mSuppressInputConversion;
    stored->mSuppressOutputConversion = model.mSuppressOutputConversion;
    return stored;
}

OperandInfo FromStored(const StoredOperand& stored) {
    OperandInfo operand;
    operand.type = stored.type;
    operand.dimensions = stored.dimensions;
    operand.scale = stored.scale;
    operand.zeroPoint = stored.zeroPoint;
    operand.length = stored.length;
    operand.lifetime = stored.lifetime;
    operand.location = stored.location;
    operand.extraParams = stored.extraParams;
    if (stored.lifetime == LifeTime::kSubgraph) {
        operand.subgraphIndex = static_cast<int32_t>(stored.location.offset);
    }
    return operand;
}

std::vector<OperandInfo> FromStored(const std::vector<StoredOperand>& stored) {
    std::vector<OperandInfo> operands;
    operands.reserve(stored.size());
    for (const StoredOperand& operand : stored) {
        operands.push_back(FromStored(operand));
    }
    return operands;
}

/// The u64 length of the record, then the record.
template <typename Record>
std::optional<std::string> LengthAndRecord(const Record& record) {
    std::ostringstream out;
    const uint64_t placeholder = 0;
    out.write(reinterpret_cast<const char*>(&placeholder), sizeof(placeholder));
    if (!freezer::Freezer<Formatter>(out).Freeze(&record)) {
        return std::nullopt;
    }
    std::string bytes = std::move(out).str();
    const uint64_t length = bytes.size() - kLengthBytes;
    std::memcpy(bytes.data(), &length, sizeof(length));
    return bytes;
}

/// The bytes of the record whose u64 length begins at `offset`; none when the length or the
/// record runs past the end of the blob.
std::optional<ArrayRef<uint8_t>> RecordAt(ArrayRef<uint8_t> blob, size_t offset) {
    if (offset > blob.size() || blob.size() - offset < kLengthBytes) {
        return std::nullopt;
    }
    uint64_t length = 0;
    std::memcpy(&length, blob.data() + offset, sizeof(length));
    if (length > blob.size() - offset - kLengthBytes) {
        return std::nullopt;
    }
    return ArrayRef<uint8_t>(blob.data() + offset + kLengthBytes, static_cast<size_t>(length));
}

/// Whether a restored graph's indexes stay within what it and its model hold.
bool IsConsistent(const Subgraph& subgraph, size_t referencedCount) {
    const size_t count = subgraph.operands.size();
    const auto inRange = [count](uint32_t index) { return index < count; };
    if (!std::ranges::all_of(subgraph.inputIndexes, inRange) ||
        !std::ranges::all_of(subgraph.outputIndexes, inRange)) {
        return false;
    }
    return std::ranges::all_of(subgraph.operands, [&](const OperandInfo& operand) {
        const auto lifetime = static_cast<int32_t>(operand.lifetime);
        return lifetime >= static_cast<int32_t>(LifeTime::kTemporaryVariable) &&
               lifetime <= static_cast<int32_t>(LifeTime::kSubgraph) &&
               (operand.lifetime != LifeTime::kSubgraph ||
                operand.location.offset < referencedCount);
    });
}

/// Points the graph's copied values into the pool of the model that owns the graph; false when
/// one lies outside it.
bool BindCopiedValues(Subgraph& subgraph, const std::vector<uint8_t>& pool) {
    for (OperandInfo& operand : subgraph.operands) {
        if (operand.lifetime != LifeTime::kConstantCopy) {
            continue;
        }
        const uint64_t end = uint64_t{operand.location.offset} + operand.location.length;
        if (end > pool.size()) {
            return false;
        }
        operand.buffer = pool.data() + operand.location.offset;
    }
    return true;
}

/// Reads stored models by walking their members in the order StoredModel lists them, following
/// nested models to a bounded depth: the generic reader would follow them as deep as the bytes
/// say, on the stack.
class StoredModelReader {
public:
    explicit StoredModelReader(std::istream& in) : mIn(in), mCursor(in) {}

    bool Read(Model& model, unsigned depth) {
        if (depth > ModelBuilder::kMaxStoredModelDepth) {
            QAVREN_LOG(ERROR) << "Referenced models nest deeper than "
                              << ModelBuilder::kMaxStoredModelDepth << " levels";
            return false;
        }
        StoredSubgraph main;
        std::vector<StoredSubgraph> referenced;
        if (!SkipFrame() || !Heat(main) || !Heat(referenced) ||
            !ReadReferencedModels(model, depth) || !Heat(model.mSmallOperandValues) ||
            !Heat(model.mCompletedModel) || !Heat(model.mRelaxComputationFloat32toFloat16) ||
            !Heat(model.mSuppressInputConversion) || !Heat(model.mSuppressOutputConversion)) {
            return false;
        }
        model.mMain = ToSubgraph(main);
        for (const StoredSubgraph& subgraph : referenced) {
            model.mReferenced.push_back(ToSubgraph(subgraph));
        }
        return IsIntact(model);
    }

private:
    static Subgraph ToSubgraph(const StoredSubgraph& stored) {
        Subgraph subgraph;
        subgraph.operands = FromStored(stored.operands);
        subgraph.inputIndexes = stored.inputIndexes;
        subgraph.outputIndexes = stored.outputIndexes;
        return subgraph;
    }

    /// Each entry of the referenced graphs has the model whose main graph it copies.
    static bool IsIntact(Model& model) {
        const size_t count = model.mReferenced.size();
        if (model.mReferencedModels.size() != count || !IsConsistent(model.mMain, count) ||
            !BindCopiedValues(model.mMain, model.mSmallOperandValues)) {
            return false;
        }
        for (size_t index = 0; index < count; ++index) {
            if (!IsConsistent(model.mReferenced[index], count) ||
                !BindCopiedValues(model.mReferenced[index],
                                  model.mReferencedModels[index]->mSmallOperandValues)) {
                return false;
            }
        }
        return true;
    }

    bool ReadReferencedModels(Model& model, unsigned depth) {
        uint64_t count = 0;
        // Every nested model takes at least its pointer's frame.
        if (!SkipFrame() || !mCursor.Read(&count, sizeof(count)) ||
            !mCursor.Holds(count, Formatter::kLeastValueSize)) {
            return false;
        }
        for (uint64_t index = 0; index < count; ++index) {
            auto nested = std::make_shared<Model>();
            if (!SkipFrame() || !Read(*nested, depth + 1)) {
                return false;
            }
            model.mReferencedModels.push_back(nested.get());
            model.mRestoredModels.push_back(std::move(nested));
        }
        return true;
    }

    /// Frame lengths are not used: the members are walked in order.
    bool SkipFrame() {
        uint32_t length = 0;
        return mCursor.Read(&length, sizeof(length));
    }

    template <typename T>
    bool Heat(T& value) {
        return freezer::Heater<Formatter>(mIn).Heat(&value);
    }

    std::istream& mIn;
    freezer::internal::InputCursor mCursor;
};

}  // namespace

bool ModelBuilder::Serialize(std::ostream& out) const {
    const std::unique_ptr<StoredModel> stored = ToStored(*mModel, 1);
    if (stored == nullptr) {
        QAVREN_LOG(ERROR) << "Referenced models nest deeper than " << kMaxStoredModelDepth
                          << " levels";
        return false;
    }
    const std::optional<std::string> bytes = LengthAndRecord(*stored);
    if (!bytes) {
        QAVREN_LOG(ERROR) << "Fail to serialize the model";
        return false;
    }
    out << *bytes;
    return static_cast<bool>(out);
}

size_t ModelBuilder::Deserialize(ArrayRef<uint8_t> blob, size_t offset) {
    if (offset > blob.size() || blob.size() - offset < kVersionBytes) {
        QAVREN_LOG(ERROR) << "Fail to deserialize compiled network: it is too short";
        return blob.size();
    }
    uint32_t version = 0;
    std::memcpy(&version, blob.data() + offset, sizeof(version));
    if (version != kBlobVersion) {
        QAVREN_LOG(ERROR) << "Fail to deserialize compiled network (version: " << version << ")";
        return blob.size();
    }
    const std::optional<ArrayRef<uint8_t>> record = RecordAt(blob, offset + kVersionBytes);
    if (!record) {
        QAVREN_LOG(ERROR) << "Fail to deserialize compiled network: the model runs past its end";
        return blob.size();
    }
    util::MemoryStreamBuf buffer(record->data(), record->size());
    std::istream in(&buffer);
    if (!StoredModelReader(in).Read(*mModel, 1)) {
        QAVREN_LOG(ERROR) << "Fail to deserialize compiled network: the model is damaged";
        return blob.size();
    }
    return offset + kVersionBytes + kLengthBytes + record->size();
}

std::string PreparedModel::Serialize() const {
    StoredPreparedModelData record{.mReferenceOperands = {},
                                   .mPreference = mData.mPreference,
                                   .mPriority = mData.mPriority,
                                   .mOptimizationCode = mData.mOptimizationCode,
                                   .mTrimIOAlignment = mData.mTrimIOAlignment,
                                   .mSWDilatedConv = mData.mSWDilatedConv};
    for (const std::vector<OperandInfo>& operands : mData.mReferenceOperands) {
        record.mReferenceOperands.push_back(ToStored(operands));
    }
    return LengthAndRecord(record).value_or("");
}

size_t PreparedModel::Deserialize(const void* buffer, size_t size, size_t offset) {
    const ArrayRef<uint8_t> blob(static_cast<const uint8_t*>(buffer), size);
    const std::optional<ArrayRef<uint8_t>> record = RecordAt(blob, offset);
    if (!record) {
        QAVREN_LOG(ERROR) << "Fail to deserialize compilation: its settings run past its end";
        return size;
    }
    util::MemoryStreamBuf stream(record->data(), record->size());
    std::istream in(&stream);
    StoredPreparedModelData stored;
    if (!freezer::Heater<Formatter>(in).Heat(&stored)) {
        QAVREN_LOG(ERROR) << "Fail to deserialize compilation: its settings are damaged";
        return size;
    }
    // The settings pass the checks of their setters, and reach the quality-of-service bridge as
    // a setter's would.
    if (stored.mPreference >= 4 ||
        (stored.mPriority != QAVREN_PRIORITY_LOW && stored.mPriority != QAVREN_PRIORITY_MEDIUM &&
         stored.mPriority != QAVREN_PRIORITY_HIGH)) {
        QAVREN_LOG(ERROR) << "Fail to deserialize compilation: preference " << stored.mPreference
                          << " or priority " << stored.mPriority << " is out of range";
        return size;
    }
    mData.mReferenceOperands.clear();
    for (const std::vector<StoredOperand>& operands : stored.mReferenceOperands) {
        mData.mReferenceOperands.push_back(FromStored(operands));
    }
    mData.mPreference = stored.mPreference;
    mData.mPriority = stored.mPriority;
    mData.mOptimizationCode = stored.mOptimizationCode;
    mData.mTrimIOAlignment = stored.mTrimIOAlignment;
    mData.mSWDilatedConv = stored.mSWDilatedConv;
    mQoS.SetPreference(stored.mPreference);
    mQoS.SetPriority(stored.mPriority);
    return offset + kLengthBytes + record->size();
}

int PreparedModel::StoreCompiledNetwork() {
    std::ostringstream out;
    const uint32_t version = ModelBuilder::kBlobVersion;
    out.write(reinterpret_cast<const char*>(&version), sizeof(version));
    if (!ModelBuilder(&mModel).Serialize(out)) {
        return QAVREN_INVALID_ARGUMENT;
    }
    const std::string settings = Serialize();
    if (settings.empty()) {
        QAVREN_LOG(ERROR) << "Fail to serialize the compilation";
        return QAVREN_INVALID_ARGUMENT;
    }
    out << settings;
    if (!mEnvironment->StoreCompiledNetwork(out)) {
        return QAVREN_INVALID_ARGUMENT;
    }
    mCompiledNetworkBlob = std::move(out).str();
    if (mCompiledNetworkBlob.empty()) {
        QAVREN_LOG(ERROR) << "Size of generated compiled network is zero";
        return QAVREN_INVALID_ARGUMENT;
    }
    return QAVREN_SUCCESS;
}

int PreparedModel::GetCompiledNetworkSize(size_t* size) {
    const ExecutionGate::Lock lock = mGate.Enter();
    if (!mFinished) {
        QAVREN_LOG(ERROR)
            << "QavrenCompilation_getCompiledNetworkSize called with unfinished compilation";
        return QAVREN_INVALID_STATE;
    }
    if (mEnvironment->IsExecutionStarted()) {
        QAVREN_LOG(ERROR) << "QavrenCompilation_getCompiledNetworkSize called with restored "
                             "compilation or called after QavrenExecution_create";
        return QAVREN_INVALID_STATE;
    }
    if (mCompiledNetworkBlob.empty() && StoreCompiledNetwork() != QAVREN_SUCCESS) {
        QAVREN_LOG(ERROR)
            << "QavrenCompilation_getCompiledNetworkSize: Failed to get compiled network";
        return QAVREN_INVALID_ARGUMENT;
    }
    *size = mCompiledNetworkBlob.size();
    return QAVREN_SUCCESS;
}

int PreparedModel::GetCompiledNetwork(void* buffer, size_t size) {
    const ExecutionGate::Lock lock = mGate.Enter();
    if (!mFinished) {
        QAVREN_LOG(ERROR) << "QavrenCompilation_getCompiledNetwork called with unfinished "
                             "compilation";
        return QAVREN_INVALID_STATE;
    }
    if (mEnvironment->IsExecutionStarted()) {
        QAVREN_LOG(ERROR) << "QavrenCompilation_getCompiledNetwork called with restored "
                             "compilation or called after QavrenExecution_create";
        return QAVREN_INVALID_STATE;
    }
    if (size != mCompiledNetworkBlob.size()) {
        QAVREN_LOG(ERROR) << "QavrenCompilation_getCompiledNetwork: user provided size dose not "
                             "match the buffer size previously returned";
        return QAVREN_INVALID_ARGUMENT;
    }
    if (size == 0) {
        QAVREN_LOG(ERROR) << "Size of generated compiled network is zero. Make sure "
                             "QavrenCompilation_getCompiledNetworkSize is successfully returned";
        return QAVREN_INVALID_ARGUMENT;
    }
    std::memcpy(buffer, mCompiledNetworkBlob.data(), size);
    return QAVREN_SUCCESS;
}

int PreparedModel::LoadCompilation(const void* buffer, size_t size) {
    // The environment keeps its own copy of the bytes, which the loaded network points into.
    if (!mEnvironment->LoadCompiledNetwork(buffer, size)) {
        QAVREN_LOG(ERROR) << "QavrenModel_restoreFromCompiledNetwork - Failed to load compiled "
                             "network from the given buffer";
        return QAVREN_INVALID_ARGUMENT;
    }
    mFinished = true;
    return QAVREN_SUCCESS;
}

}  // namespace qavren::adapter
