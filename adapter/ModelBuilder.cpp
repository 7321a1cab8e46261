/*
 * Assembles a model call by call, checks it and turns it into compilations. Operands have to be
 * added first, because values, per-channel parameters and the input and output lists name them by
 * index. Finish then checks the graph, gathers nested graphs into one list, sets the pointers into
 * the pool of small values and closes the model. From then on the methods that would change it
 * refuse, and only then do the two create functions accept it.
 */
#include "qavren/adapter/ModelBuilder.h"

#include "qavren/adapter/DebugCompilation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>

#include "qavren/adapter/Extensions.h"
#include "qavren/adapter/GraphDump.h"
#include "qavren/adapter/PreparedModel.h"
#include "qavren/adapter/Utils.h"
#include "qavren/common/DynamicOptions.h"
#include "qavren/common/Logging.h"
#include "qavren/runtime/Environment.h"

namespace qavren::adapter {
namespace {

using LifeTime = QavrenOperandLifeTime;

constexpr char kPerChannelTag[] = "QavrenModel_setOperandSymmPerChannelQuantParams";

/// Writes a failed comparison as a check does: "Check failed: a < b (a=1, b=0) <tag><more>".
template <typename Left, typename Right>
bool Require(bool holds, const char* leftText, const char* relation, const char* rightText,
             const Left& left, const Right& right, const std::string& more = "") {
    // Both values are printed beside their expressions: channel 4 of a rank 4 operand logs
    // channelQuant.channelDim=4 and operand.dimensions.size()=4. The arguments are evaluated even
    // when the test fails, so none may depend on it holding.
    if (!holds) {
        QAVREN_LOG(ERROR) << "Check failed: " << leftText << " " << relation << " " << rightText
                          << " (" << leftText << "=" << left << ", " << rightText << "=" << right
                          << ") " << kPerChannelTag << more;
    }
    return holds;
}

// Accepts parameters with one positive scale for each slice along the channel dimension:
// dimensions 16, 3, 3 and 8 with channelDim 3 need eight scales. The checks build on each other:
// channelDim must be in range before it is used as an index, and scales must not be null before
// the loop reads it.
bool ValidateOperandSymmPerChannelQuantParams(const OperandInfo& operand,
                                              const QavrenSymmPerChannelQuantParams& params) {
    if (operand.type != QAVREN_TENSOR_QUANT8_SYMM_PER_CHANNEL) {
        return false;
    }
    if (!Require(params.channelDim < operand.dimensions.size(), "channelQuant.channelDim", "<",
                 "operand.dimensions.size()", params.channelDim, operand.dimensions.size())) {
        return false;
    }
    if (params.scales == nullptr) {
        QAVREN_LOG(ERROR) << "Check failed: channelQuant.scales != nullptr " << kPerChannelTag;
        return false;
    }
    const uint32_t channels = operand.dimensions[params.channelDim];
    // With no scales and a dimension of 0 the counts agree, so the second test is what refuses a
    // dimension that is still unspecified.
    if (!Require(params.scaleCount == channels, "channelQuant.scaleCount", "==",
                 "operand.dimensions[channelQuant.channelDim]", params.scaleCount, channels) ||
        !Require(
            channels != 0, "operand.dimensions[channelQuant.channelDim]", "!=", "0u", channels, 0U,
            " channel dimension " + std::to_string(params.channelDim) + " is underspecified")) {
        return false;
    }
    for (uint32_t i = 0; i < params.scaleCount; ++i) {
        // The comparison is false for NaN too, so that is refused along with zero and negative
        // scales.
        if (!Require(params.scales[i] > 0.0F, "channelQuant.scales[i]", ">", "0.0f",
                     params.scales[i], 0.0F, " invalid scaleArray[" + std::to_string(i) + "]")) {
            return false;
        }
    }
    return true;
}

/// Pads the pool so that a value of `length` bytes starts aligned to its size, up to 4.
size_t AlignedEnd(size_t end, size_t length) {
    // With the pool ending at 5, a 4-byte value starts at 8, a 3-byte one at 6 and a single byte
    // at 5. Longer values also get an alignment of 4.
    const size_t alignment = length >= 4 ? 4 : length >= 2 ? 2 : 1;
    return (end + alignment - 1) / alignment * alignment;
}

/// Why no operation may write an operand that the caller gives, or null for one it may write.
const char* GivenByTheCaller(bool modelInput, LifeTime lifetime) {
    // Being in the input list is tested first, since a later SetOperandValue can change the
    // lifetime of an input to that of a constant.
    if (modelInput) {
        return " is a model input and written by operation ";
    }
    const bool value = lifetime == LifeTime::kConstantCopy ||
                       lifetime == LifeTime::kConstantReference || lifetime == LifeTime::kSubgraph;
    return value ? " has a value and is written by operation " : nullptr;
}

/// Whether every operand that the graph's operations write is written once and is not given by
/// the caller; an ERROR naming the first that is. Indexes past the operands are left to the
/// compile, which refuses them.
bool CheckWriters(const Subgraph& graph) {
    // The largest 32-bit number stands for an operand that nothing has written yet; other entries
    // are operation numbers.
    constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
    std::vector<uint32_t> writers(graph.operands.size(), kNone);
    std::vector<bool> inputs(graph.operands.size(), false);
    for (const uint32_t index : graph.inputIndexes) {
        if (index < inputs.size()) {
            inputs[index] = true;
        }
    }
    for (uint32_t k = 0; k < graph.operations.size(); ++k) {
        for (const uint32_t index : graph.operations[k].outputs) {
            if (index >= writers.size()) {
                continue;
            }
            // Also catches one operation that lists the same output twice, which is logged with
            // the same number on both sides.
            if (writers[index] != kNone) {
                QAVREN_LOG(ERROR) << "QavrenModel_finish operand " << index
                                  << " is written by operations " << writers[index] << " and " << k;
                return false;
            }
            if (const char* given =
                    GivenByTheCaller(inputs[index], graph.operands[index].lifetime)) {
                QAVREN_LOG(ERROR) << "QavrenModel_finish operand " << index << given << k;
                return false;
            }
            writers[index] = k;
        }
    }
    return true;
}

/// The zero points that an operand type can hold, for the quantised types.
struct ZeroPointRange {
    int32_t lowest;
    int32_t highest;
};

std::optional<ZeroPointRange> ZeroPointRangeOf(OperandType type) {
    switch (type) {
        case QAVREN_TENSOR_QUANT8_ASYMM:
            return ZeroPointRange{0, 255};
        case QAVREN_TENSOR_QUANT8_ASYMM_SIGNED:
            return ZeroPointRange{-128, 127};
        case QAVREN_TENSOR_QUANT16_ASYMM:
            return ZeroPointRange{0, 65535};
        // Symmetric types are centred on zero, so no other zero point is accepted.
        case QAVREN_TENSOR_QUANT8_SYMM:
        case QAVREN_TENSOR_QUANT8_SYMM_PER_CHANNEL:
        case QAVREN_TENSOR_QUANT16_SYMM:
            return ZeroPointRange{0, 0};
        default:
            return std::nullopt;
    }
}

/// Whether every quantised operand has a zero point its type holds and a usable scale; an ERROR
/// naming the first that has not. A per-channel operand takes its scales from its own
/// parameters, and a 32-bit integer tensor without a scale is not quantised.
bool CheckQuantization(const Subgraph& graph) {
    for (uint32_t index = 0; index < graph.operands.size(); ++index) {
        const OperandInfo& operand = graph.operands[index];
        const float scale = operand.scale;
        // The test is written as a negation so that NaN, which fails any ordering test, is refused
        // as well. A scale of 0 passes here, and the type then has no zero point range and skips
        // the rest.
        if (operand.type == QAVREN_TENSOR_INT32 && !(scale >= 0.0F && std::isfinite(scale))) {
            QAVREN_LOG(ERROR) << "QavrenModel_finish operand " << index << " has the scale "
                              << scale << ", which is neither 0 nor a finite positive number";
            return false;
        }
        const std::optional<ZeroPointRange> range = ZeroPointRangeOf(operand.type);
        if (!range) {
            continue;
        }
        // Both ends are included: for the signed 8-bit type 127 passes and 128 is refused.
        if (operand.zeroPoint < range->lowest || operand.zeroPoint > range->highest) {
            QAVREN_LOG(ERROR) << "QavrenModel_finish operand " << index << " has the zero point "
                              << operand.zeroPoint << ", outside " << range->lowest << ".."
                              << range->highest << " of its type " << operand.type;
            return false;
        }
        const bool isPerChannel = operand.type == QAVREN_TENSOR_QUANT8_SYMM_PER_CHANNEL;
        // Zero is refused here, unlike for 32-bit integers, and the negated form again refuses
        // NaN.
        if (!isPerChannel && !(scale > 0.0F && std::isfinite(scale))) {
            QAVREN_LOG(ERROR) << "QavrenModel_finish operand " << index << " has the scale "
                              << scale << ", which is not a finite positive number";
            return false;
        }
    }
    return true;
}

// Writes to a file when a path is configured and to the log otherwise. A file that cannot be
// opened costs only the dump, as nothing is reported back to Finish.
void DumpFinishedModel(const Model& model) {
    constexpr char kHeader[] = "ModelBuilder::finish";
    const std::string path = DynamicOptions().AdapterGraphDumpPath();
    if (path.empty()) {
        graphDump(kHeader, model, nullptr);
        return;
    }
    // The time is joined on directly, so the path works as a prefix: a directory needs its
    // trailing separator.
    const std::string name = path + GetCurrDataTime();
    std::ofstream file(name, std::ios::out | std::ios::trunc);
    if (!file) {
        QAVREN_LOG(ERROR) << "Cannot open the graph dump file " << name;
        return;
    }
    graphDump(kHeader, model, &file);
}

}  // namespace

bool ModelBuilder::CheckIndex(uint32_t index, const char* what) const {
    const size_t count = mModel->mMain.operands.size();
    if (index < count) {
        return true;
    }
    QAVREN_LOG(ERROR) << what << " setting operand " << index << " of " << count;
    return false;
}

// A finished model must stay as it is, because its operands point into its pool and other models
// may have copied its graph.
bool ModelBuilder::CheckBuilding(const char* function) const {
    if (!mModel->mCompletedModel) {
        return true;
    }
    QAVREN_LOG(ERROR) << function << " can't modify after model finished";
    return false;
}

// The new operand's index is its position in the list; callers have to count along, as no index is
// returned. Scale and zero point are taken as given, and Finish checks them once the graph is
// complete.
int ModelBuilder::AddOperand(const QavrenOperandType& type) {
    if (!CheckBuilding("QavrenModel_addOperand")) {
        return QAVREN_INVALID_STATE;
    }
    OperandInfo& operand = mModel->mMain.operands.emplace_back();
    operand.type = type.type;
    // With a count of 0 the dimensions pointer is not read, so it may be null.
    if (type.dimensionCount != 0) {
        operand.dimensions.assign(type.dimensions, type.dimensions + type.dimensionCount);
    }
    operand.scale = type.scale;
    operand.zeroPoint = type.zeroPoint;
    return QAVREN_SUCCESS;
}

// Gives an operand a constant. Up to kMaxCopiedValueBytes the bytes are copied into the model's
// pool; a longer value is kept as a pointer, so the caller's buffer must stay valid and unchanged
// for as long as the model is in use.
int ModelBuilder::SetOperandValue(uint32_t index, const void* value, size_t length) {
    if (IsDebugEnabled(kDebugModel)) {
        QAVREN_LOG(INFO) << "SetOperandValue for operand " << index << " size " << length;
    }
    if (!CheckBuilding("QavrenModel_SetOperandValue")) {
        return QAVREN_INVALID_STATE;
    }
    if (!CheckIndex(index, "QavrenModel_setOperandValue")) {
        return QAVREN_INVALID_ARGUMENT;
    }
    OperandInfo& operand = mModel->mMain.operands[index];
    // A model output takes no value: the call succeeds and changes nothing.
    if (operand.lifetime == LifeTime::kModelOutput) {
        return QAVREN_SUCCESS;
    }
    // A null value with length 0 marks the operand as left out; a null value with any other length
    // is an error.
    if (value == nullptr) {
        if (length != 0) {
            QAVREN_LOG(ERROR)
                << "QavrenModel_setOperandValue buffer is nullptr but length is not 0";
            return QAVREN_INVALID_ARGUMENT;
        }
        operand.lifetime = LifeTime::kNoValue;
        operand.buffer = nullptr;
        operand.subgraphIndex = -1;
        return QAVREN_SUCCESS;
    }
    // Lengths are stored in 32 bits. Without this test an extension value of 4 GiB plus 8 bytes
    // would be recorded as 8 bytes long.
    if (length > std::numeric_limits<uint32_t>::max()) {
        QAVREN_LOG(ERROR) << "QavrenModel_setOperandValue value length of " << length
                          << " exceeds max size";
        return QAVREN_INVALID_ARGUMENT;
    }
    // Extension types skip the size check and keep the length that is given. For the others the
    // length must match exactly: a 2 by 3 tensor of 4-byte elements takes 24 bytes.
    if (!IsExtensionType(operand.type)) {
        uint64_t needed = 0;
        const bool fits = GetNeededSize(operand.type, operand.dimensions, &needed);
        if (!fits || length != needed) {
            // A shape whose size wraps around 64 bits matches no length.
            const std::string neededText =
                fits ? std::to_string(needed)
                     : "more than " + std::to_string(std::numeric_limits<uint64_t>::max());
            QAVREN_LOG(ERROR) << "QavrenModel_setOperandValue setting " << length
                              << " bytes for index " << index << " when needing " << neededText;
            return QAVREN_INVALID_ARGUMENT;
        }
    }

    const auto length32 = static_cast<uint32_t>(length);
    operand.length = length32;
    // A value replaces a referenced model: the operand names no graph any more.
    operand.subgraphIndex = -1;
    if (length32 > Model::kMaxCopiedValueBytes) {
        operand.lifetime = LifeTime::kConstantReference;
        operand.location = {0, length32};
        operand.buffer = static_cast<const uint8_t*>(value);
        mModel->mLargeValues.push_back({index, value});
        return QAVREN_SUCCESS;
    }
    std::vector<uint8_t>& pool = mModel->mSmallOperandValues;
    // A pool of 5 bytes and a value of 4 give offset 8 and a new size of 12; the gap is filled
    // with zeros. Setting an operand again appends anew and leaves its old bytes unused in the
    // pool.
    const size_t offset = AlignedEnd(pool.size(), length32);
    pool.resize(offset + length32);
    if (length32 != 0) {  // An empty pool has no storage to copy into.
        std::memcpy(pool.data() + offset, value, length32);
    }
    operand.lifetime = LifeTime::kConstantCopy;
    operand.location = {static_cast<uint32_t>(offset), length32};
    // The pool may still move: the buffer is set when the model is finished.
    operand.buffer = nullptr;
    return QAVREN_SUCCESS;
}

// Copies the main graph of a finished model into this one's list and points the operand at the
// copy. The copied operands still point into the other model's pool, and Finish reads its lists,
// so that model must outlive the use of this one.
int ModelBuilder::SetOperandValueFromModel(uint32_t index, const Model* value) {
    if (IsDebugEnabled(kDebugModel)) {
        QAVREN_LOG(INFO) << "SetOperandValueFromModel for operand " << index << " model "
                         << static_cast<const void*>(value);
    }
    if (!CheckBuilding("QavrenModel_SetOperandValueFromModel")) {
        return QAVREN_INVALID_STATE;
    }
    if (!value->mCompletedModel) {
        QAVREN_LOG(ERROR) << "QavrenModel_SetOperandValueFromModel value model must be finished";
        return QAVREN_INVALID_STATE;
    }
    if (!CheckIndex(index, "QavrenModel_setOperandValueFromModel")) {
        return QAVREN_INVALID_ARGUMENT;
    }
    // Taken before the graph is appended, so it is the position the copy will get: 0 for the first
    // reference, 1 for the second.
    const auto subgraph = static_cast<uint32_t>(mModel->mReferenced.size());
    OperandInfo& operand = mModel->mMain.operands[index];
    operand.lifetime = LifeTime::kSubgraph;
    operand.location = {subgraph, 0};
    operand.subgraphIndex = static_cast<int32_t>(subgraph);
    // The two lists must grow together: TakeInReferencedGraphs pairs a graph with its model by
    // position.
    mModel->mReferenced.push_back(value->mMain);
    mModel->mReferencedModels.push_back(value);
    return QAVREN_SUCCESS;
}

int ModelBuilder::SetOperandSymmPerChannelQuantParams(
    uint32_t index, const QavrenSymmPerChannelQuantParams& params) {
    if (!CheckBuilding(kPerChannelTag)) {
        return QAVREN_INVALID_STATE;
    }
    if (!CheckIndex(index, kPerChannelTag)) {
        return QAVREN_INVALID_ARGUMENT;
    }
    OperandInfo& operand = mModel->mMain.operands[index];
    if (!ValidateOperandSymmPerChannelQuantParams(operand, params)) {
        return QAVREN_INVALID_ARGUMENT;
    }
    operand.extraParams.channelDim = params.channelDim;
    operand.extraParams.scales.assign(params.scales, params.scales + params.scaleCount);
    operand.extraParams.scaleCount = params.scaleCount;
    return QAVREN_SUCCESS;
}

// Operand indexes are stored as given. The order of the calls numbers the operations, and those
// numbers appear in the messages of CheckWriters and in the graph dump.
int ModelBuilder::AddOperation(OperationType type, uint32_t inputCount, const uint32_t* inputs,
                               uint32_t outputCount, const uint32_t* outputs) {
    if (!CheckBuilding("QavrenModel_addOperation")) {
        return QAVREN_INVALID_STATE;
    }
    Operation& operation = mModel->mMain.operations.emplace_back();
    operation.type = type;
    operation.inputCount = inputCount;
    operation.outputCount = outputCount;
    operation.inputs.assign(inputs, inputs + inputCount);
    operation.outputs.assign(outputs, outputs + outputCount);
    return QAVREN_SUCCESS;
}

int ModelBuilder::AddOperationExtension(const char* name, const char* vendor, const char* device,
                                        uint32_t inputCount, const uint32_t* inputs,
                                        uint32_t outputCount, const uint32_t* outputs) {
    if (!CheckBuilding("QavrenModel_addOperationExtension")) {
        return QAVREN_INVALID_STATE;
    }
    // The result can be ignored: a finished model, the one case that AddOperation refuses, was
    // ruled out just above, so back() below is the new operation.
    AddOperation(kOperationByName, inputCount, inputs, outputCount, outputs);
    Operation& operation = mModel->mMain.operations.back();
    operation.name = name != nullptr ? name : "";
    operation.vendor = vendor != nullptr ? vendor : "";
    operation.device = device != nullptr ? device : "";
    return QAVREN_SUCCESS;
}

// Replaces the lists and gives the listed operands their role, dropping any value they had. The
// first index out of range ends the work, so after a bad input the outputs are not looked at.
int ModelBuilder::IdentifyInputsAndOutputs(uint32_t inputCount, const uint32_t* inputs,
                                           uint32_t outputCount, const uint32_t* outputs) {
    if (!CheckBuilding("QavrenModel_identifyInputsAndOutputs")) {
        return QAVREN_INVALID_STATE;
    }
    std::vector<OperandInfo>& operands = mModel->mMain.operands;
    const auto identify = [&](uint32_t count, const uint32_t* indexes, std::vector<uint32_t>& list,
                              LifeTime lifetime) {
        list.resize(count);
        for (uint32_t i = 0; i < count; ++i) {
            if (indexes[i] >= operands.size()) {
                return false;
            }
            list[i] = indexes[i];
            // Outputs are handled after inputs, so an operand in both lists ends up with the
            // output lifetime while its index stays in both.
            operands[indexes[i]].lifetime = lifetime;
            operands[indexes[i]].buffer = nullptr;
            operands[indexes[i]].subgraphIndex = -1;
        }
        return true;
    };
    const bool identified =
        identify(inputCount, inputs, mModel->mMain.inputIndexes, LifeTime::kModelInput) &&
        identify(outputCount, outputs, mModel->mMain.outputIndexes, LifeTime::kModelOutput);
    return identified ? QAVREN_SUCCESS : QAVREN_INVALID_ARGUMENT;
}

int ModelBuilder::RelaxComputationFloat32toFloat16(bool allow) {
    if (!CheckBuilding("QavrenModel_relaxComputationFloat32toFloat16")) {
        return QAVREN_INVALID_STATE;
    }
    mModel->mRelaxComputationFloat32toFloat16 = allow;
    return QAVREN_SUCCESS;
}

int ModelBuilder::SuppressInputOutputConversion(bool input, bool suppress) {
    if (!CheckBuilding(input ? "QavrenModel_suppressInputConversion"
                             : "QavrenModel_suppressOutputConversion")) {
        return QAVREN_INVALID_STATE;
    }
    (input ? mModel->mSuppressInputConversion : mModel->mSuppressOutputConversion) = suppress;
    return QAVREN_SUCCESS;
}

// Data and length must be given together or left out together. Leaving both out succeeds and keeps
// any data set earlier.
int ModelBuilder::SetOperandExtensionData(uint32_t index, const void* data, size_t length) {
    if (mModel->mCompletedModel) {
        return QAVREN_INVALID_STATE;
    }
    const size_t count = mModel->mMain.operands.size();
    if (index >= count) {
        QAVREN_LOG(ERROR) << "QavrenModel_setOperandExtensionData "
                          << "setting extension data for operand " << index << " of " << count;
        return QAVREN_INVALID_ARGUMENT;
    }
    if (data == nullptr && length != 0) {
        QAVREN_LOG(ERROR) << "QavrenModel_setOperandExtensionData data is nullptr but length is "
                          << length;
        return QAVREN_INVALID_ARGUMENT;
    }
    if (data != nullptr && length == 0) {
        QAVREN_LOG(ERROR) << "QavrenModel_setOperandExtensionData data is not nullptr but length "
                          << "is zero";
        return QAVREN_INVALID_ARGUMENT;
    }
    OperandInfo& operand = mModel->mMain.operands[index];
    if (!IsExtensionType(operand.type)) {
        QAVREN_LOG(ERROR) << "ANeuralNetworksModel_setOperandExtensionData "
                          << "setting extension data for a base operand type " << operand.type;
        return QAVREN_INVALID_ARGUMENT;
    }
    if (data != nullptr) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        operand.extensionData.assign(bytes, bytes + length);
    }
    return QAVREN_SUCCESS;
}

// Returns the number of an extension in this model and hands out a new one at the first use of a
// name: 1 for the first name, 2 for the second. ExtensionBase::Accepts later reads the same table.
int ModelBuilder::GetExtensionPrefix(const std::string& name, uint16_t* prefix) {
    if (IsDebugEnabled(kDebugModel)) {
        QAVREN_LOG(INFO) << "GetExtensionPrefix name: " << name;
    }
    std::vector<ExtensionNameAndPrefix>& prefixes = mModel->mExtensionPrefixes;
    const auto found = std::find_if(prefixes.begin(), prefixes.end(),
                                    [&](const auto& entry) { return entry.name == name; });
    if (found != prefixes.end()) {
        *prefix = found->prefix;
        return QAVREN_SUCCESS;
    }
    // A finished model's numbering is fixed: it names the extensions it uses already.
    if (!CheckBuilding("GetExtensionPrefix")) {
        return QAVREN_INVALID_STATE;
    }
    *prefix = static_cast<uint16_t>(prefixes.size() + 1);
    if (IsDebugEnabled(kDebugModel)) {
        QAVREN_LOG(INFO) << "Prefix = " << *prefix;
    }
    prefixes.push_back({name, *prefix});
    return QAVREN_SUCCESS;
}

int ModelBuilder::GetExtensionType(const char* name, uint16_t typeWithinExtension, int32_t* type) {
    // Unsupported names are refused before a prefix is taken, so they leave no entry in the table.
    if (ExtensionResolver().FindExtension(name) == nullptr) {
        QAVREN_LOG(ERROR) << "Not Supported extension name: " << name;
        return QAVREN_OPERATION_FAILED;
    }
    uint16_t prefix = 0;
    if (const int result = GetExtensionPrefix(name, &prefix); result != QAVREN_SUCCESS) {
        return result;
    }
    // Must match the layout that ExtensionBase::Accepts compares with: prefix 1 and type 3 give
    // 0x00010003, or 65539.
    const uint32_t code = (static_cast<uint32_t>(prefix) << 16) | typeWithinExtension;
    *type = static_cast<int32_t>(code);
    if (IsDebugEnabled(kDebugModel)) {
        QAVREN_LOG(INFO) << "GetExtensionType Type: " << std::hex << code;
    }
    return QAVREN_SUCCESS;
}

int ModelBuilder::SetReportPath(const std::string& path) {
    if (!CheckBuilding("QavrenDebug_setReportPath")) {
        return QAVREN_INVALID_STATE;
    }
    // Calling back() on an empty string is undefined, so this test has to come first.
    if (path.empty()) {
        return QAVREN_INVALID_ARGUMENT;
    }
    // Reports are named by appending to this path, which must therefore end in a separator.
    mModel->mReportPath = path.back() == '/' ? path : path + "/";
    return QAVREN_SUCCESS;
}

// Checks, completes and closes the model. The checks come before any change, so a refused model is
// still open and untouched.
int ModelBuilder::Finish() {
    if (mModel->mCompletedModel) {
        QAVREN_LOG(ERROR) << "QavrenModel_finish was called more than once";
        return QAVREN_INVALID_STATE;
    }
    // Referenced graphs were checked when their own models were finished.
    if (!CheckWriters(mModel->mMain) || !CheckQuantization(mModel->mMain)) {
        return QAVREN_INVALID_ARGUMENT;
    }
    TakeInReferencedGraphs();
    // Only now is the pool's storage final, as no value can be added after this call. A value at
    // offset 8 gets the address of the pool's ninth byte.
    for (OperandInfo& operand : mModel->mMain.operands) {
        if (operand.lifetime == LifeTime::kConstantCopy) {
            operand.buffer = mModel->mSmallOperandValues.data() + operand.location.offset;
        }
    }
    if (IsDebugEnabled(kDebugModel)) {
        DumpFinishedModel(*mModel);
    }
    mModel->mCompletedModel = true;
    return QAVREN_SUCCESS;
}

void ModelBuilder::TakeInReferencedGraphs() {
    // A referenced model is finished, so every graph in its list counts subgraph indexes in that
    // list. Walk this model's list as it grows: each subgraph operand of an entry gets a copy of
    // the graph it names appended here and is renumbered to it, so nesting of any depth ends
    // up in one list. The models form no cycle: a model is finished before it can be referenced.
    std::vector<Subgraph>& referenced = mModel->mReferenced;
    // Tells, for each entry, in whose list its subgraph indexes count, while mReferencedModels
    // tells which model the graph itself came from. The two start out equal and part once nested
    // graphs are appended.
    std::vector<const Model*> numbering = mModel->mReferencedModels;
    for (size_t entry = 0; entry < referenced.size(); ++entry) {
        const Model* owner = numbering[entry];
        for (size_t i = 0; i < referenced[entry].operands.size(); ++i) {
            if (referenced[entry].operands[i].lifetime != LifeTime::kSubgraph) {
                continue;
            }
            // Say the list holds one graph, whose operand names entry 0 of its owner's list. That
            // entry is appended here at position 1, and the operand is renumbered from 0 to 1.
            const auto theirs = static_cast<size_t>(referenced[entry].operands[i].subgraphIndex);
            QAVREN_CHECK_LT(theirs, owner->mReferenced.size());
            const auto ours = static_cast<uint32_t>(referenced.size());
            referenced.push_back(owner->mReferenced[theirs]);
            mModel->mReferencedModels.push_back(owner->mReferencedModels[theirs]);
            // The new entry was copied from the owner's list, where the owner's own Finish had
            // already renumbered its operands, so its indexes count there too.
            numbering.push_back(owner);

            // Appending may move the list's storage, so the reference is taken only after
            // push_back.
            OperandInfo& operand = referenced[entry].operands[i];
            operand.location.offset = ours;
            operand.subgraphIndex = static_cast<int32_t>(ours);
        }
    }
}

// Needs a finished model. The caller gets the new object through out and owns it; out is null both
// when the model is still open and when memory ran out.
int ModelBuilder::CreateCompilation(std::unique_ptr<Environment> environment, PreparedModel** out,
                                    std::optional<std::vector<Device>> devices,
                                    std::optional<std::string> text) {
    if (!mModel->mCompletedModel) {
        QAVREN_LOG(ERROR) << "QavrenModel_finish was not called before QavrenCompilation_create";
        *out = nullptr;
        return QAVREN_INVALID_STATE;
    }
    *out = new (std::nothrow)
        PreparedModel(*mModel, std::move(environment), std::move(devices), std::move(text));
    return *out == nullptr ? QAVREN_ALLOCATION_FAILED : QAVREN_SUCCESS;
}

int ModelBuilder::CreateDebugCompilation(std::unique_ptr<Environment> environment,
                                         PreparedModel** out,
                                         std::optional<std::vector<Device>> devices,
                                         std::optional<std::string> text) {
    if (!mModel->mCompletedModel) {
        QAVREN_LOG(ERROR) << "QavrenModel_finish was not called before QavrenCompilation_create";
        *out = nullptr;
        return QAVREN_INVALID_STATE;
    }
    // A path set by SetReportPath ends in a slash; when none was set, the default path is used.
    std::string path =
        mModel->mReportPath.empty() ? DebugCompilation::kDefaultReportPath : mModel->mReportPath;
    *out = new (std::nothrow) DebugCompilation(*mModel, std::move(environment), std::move(path),
                                               std::move(devices), std::move(text));
    return *out == nullptr ? QAVREN_ALLOCATION_FAILED : QAVREN_SUCCESS;
}

}  // namespace qavren::adapter
