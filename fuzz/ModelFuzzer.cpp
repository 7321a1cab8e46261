// The model functions of the C interface through to inference. The input is a program for a
// small interpreter: each step adds an operand, sets a value, a scalar or per-channel scales, adds
// an operation or a whole operation from a template, names the inputs and outputs, or sets the
// relax flag. The model is then finished, its inputs and outputs named after the templates' when
// no step named them, and once it finishes, asked which operations the devices support, compiled
// with a chosen preference, and once that succeeds, run.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "fuzz/ModelProgram.h"

namespace {

using qavren::fuzz::kMaxBindingBytes;
using qavren::fuzz::OperationTemplate;
using qavren::fuzz::Step;
using qavren::fuzz::TemplateOperand;

/// The operand codes that the interpreter picks from, with the bytes of one element.
struct OperandKind {
    int32_t code;
    size_t elementBytes;
};

constexpr OperandKind kOperandKinds[] = {
    {QAVREN_FLOAT32, 4},
    {QAVREN_INT32, 4},
    {QAVREN_UINT32, 4},
    {QAVREN_TENSOR_FLOAT32, 4},
    {QAVREN_TENSOR_INT32, 4},
    {QAVREN_TENSOR_QUANT8_ASYMM, 1},
    {QAVREN_BOOL, 1},
    {QAVREN_TENSOR_QUANT16_SYMM, 2},
    {QAVREN_TENSOR_FLOAT16, 2},
    {QAVREN_TENSOR_BOOL8, 1},
    {QAVREN_FLOAT16, 2},
    {QAVREN_TENSOR_QUANT8_SYMM_PER_CHANNEL, 1},
    {QAVREN_TENSOR_QUANT16_ASYMM, 2},
    {QAVREN_TENSOR_QUANT8_SYMM, 1},
    {QAVREN_TENSOR_QUANT8_ASYMM_SIGNED, 1},
    {QAVREN_MODEL, 0},
    {QAVREN_TENSOR_UINT32, 4},
};

constexpr float kScales[] = {0.0f, 1.0f, 0.5f, 0.0078125f, -1.0f};

/// Extents at the edges: none (unknown), one, the largest signed and the largest unsigned.
constexpr uint32_t kEdgeExtents[] = {0, 1, 2, 3, 4, 0x7FFFFFFF, 0xFFFFFFFF};

/// Scalar values at the edges of what parameters mean and of their types.
// clang-format off
constexpr double kEdgeValues[] = {
    0, 1, -1, 2, 3, 4, -5, 0.5, 1e-45, 1e30, 32767, 2147483647, -2147483648.0, 4294967295.0,
    INFINITY, -INFINITY, NAN};
// clang-format on

/// How a template step changes one operand before adding it.
enum class Change : uint8_t { kNone, kType, kRank, kExtent, kValue, kRole };

/// What the interpreter remembers of an operand: enough to give it a value of the right size.
struct OperandRecord {
    int32_t code = 0;
    size_t elementBytes = 0;
    std::vector<uint32_t> dimensions;
};

size_t ElementBytes(int32_t code) {
    for (const OperandKind& kind : kOperandKinds) {
        if (kind.code == code) {
            return kind.elementBytes;
        }
    }
    return 0;
}

bool IsQuantised(int32_t code) {
    switch (code) {
        case QAVREN_TENSOR_QUANT8_ASYMM:
        case QAVREN_TENSOR_QUANT16_SYMM:
        case QAVREN_TENSOR_QUANT8_SYMM_PER_CHANNEL:
        case QAVREN_TENSOR_QUANT16_ASYMM:
        case QAVREN_TENSOR_QUANT8_SYMM:
        case QAVREN_TENSOR_QUANT8_ASYMM_SIGNED:
            return true;
        default:
            return false;
    }
}

/// The value in the range of T: the nearest end beyond it, 0 for no number.
template <typename T>
T Clamped(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    return static_cast<T>(std::clamp(value, static_cast<double>(std::numeric_limits<T>::lowest()),
                                     static_cast<double>(std::numeric_limits<T>::max())));
}

template <typename T>
void Put(uint8_t* element, T value) {
    std::memcpy(element, &value, sizeof(value));
}

/// One element of the operand code's type holding the value, as near as the type allows.
void PutElement(int32_t code, double value, uint8_t* element) {
    switch (code) {
        case QAVREN_FLOAT32:
        case QAVREN_TENSOR_FLOAT32:
            return Put(element, static_cast<float>(value));
        case QAVREN_FLOAT16:
        case QAVREN_TENSOR_FLOAT16:
            return Put(element, static_cast<_Float16>(value));
        case QAVREN_INT32:
        case QAVREN_TENSOR_INT32:
            return Put(element, Clamped<int32_t>(value));
        case QAVREN_UINT32:
        case QAVREN_TENSOR_UINT32:
            return Put(element, Clamped<uint32_t>(value));
        case QAVREN_TENSOR_QUANT16_SYMM:
            return Put(element, Clamped<int16_t>(value));
        case QAVREN_TENSOR_QUANT16_ASYMM:
            return Put(element, Clamped<uint16_t>(value));
        case QAVREN_TENSOR_QUANT8_SYMM:
        case QAVREN_TENSOR_QUANT8_SYMM_PER_CHANNEL:
        case QAVREN_TENSOR_QUANT8_ASYMM_SIGNED:
            return Put(element, Clamped<int8_t>(value));
        default:
            return Put(element, Clamped<uint8_t>(value));
    }
}

class ModelProgram {
public:
    explicit ModelProgram(FuzzedDataProvider& input) : mInput(input) {}

    ~ModelProgram() {
        QavrenCompilation_free(mCompilation);
        QavrenModel_free(mModel);
    }

    void Run() {
        if (QavrenModel_create(&mModel) != QAVREN_SUCCESS) {
            return;
        }
        for (int steps = 0; steps < 64 && mInput.remaining_bytes() > 0; ++steps) {
            RunStep(mInput.ConsumeEnum<Step>());
        }
        if (!mIdentified && (!mTemplateInputs.empty() || !mTemplateOutputs.empty())) {
            QavrenModel_identifyInputsAndOutputs(
                mModel, static_cast<uint32_t>(mTemplateInputs.size()), mTemplateInputs.data(),
                static_cast<uint32_t>(mTemplateOutputs.size()), mTemplateOutputs.data());
        }
        if (QavrenModel_finish(mModel) != QAVREN_SUCCESS) {
            return;
        }
        QuerySupport();
        if (QavrenCompilation_create(mModel, &mCompilation) != QAVREN_SUCCESS) {
            return;
        }
        QavrenCompilation_setPreference(mCompilation, mInput.ConsumeIntegralInRange(0, 4));
        if (QavrenCompilation_finish(mCompilation) == QAVREN_SUCCESS) {
            qavren::fuzz::Run(mCompilation, mInput.ConsumeIntegral<uint8_t>());
        }
    }

private:
    /// Which operations the devices run, asked of all of them or of every one in turn: the
    /// tolerant mapping, then each target's question about each layer.
    void QuerySupport() {
        const std::unique_ptr<bool[]> supported(new bool[std::max<size_t>(mOperationCount, 1)]);
        if (mInput.ConsumeBool()) {
            QavrenModel_getSupportedOperations(mModel, supported.get(), mOperationCount);
            return;
        }
        uint32_t count = 0;
        Qavren_getDeviceCount(&count);
        for (uint32_t index = 0; index < count; ++index) {
            QavrenDevice* device = nullptr;
            if (Qavren_getDevice(index, &device) == QAVREN_SUCCESS) {
                QavrenModel_getSupportedOperationsForDevices(mModel, &device, 1, supported.get());
            }
        }
    }

    void RunStep(Step step) {
        switch (step) {
            case Step::kAddOperand:
                return AddOperand();
            case Step::kSetValue:
                return SetValue();
            case Step::kSetChannelScales:
                return SetChannelScales();
            case Step::kAddOperation:
                return AddOperation();
            case Step::kIdentifyInputsAndOutputs:
                return IdentifyInputsAndOutputs();
            case Step::kRelax:
                QavrenModel_relaxComputationFloat32toFloat16(mModel, mInput.ConsumeBool());
                return;
            case Step::kAddTemplate:
                return AddTemplate();
            case Step::kSetScalar:
                return SetScalar();
        }
    }

    /// Mostly small extents, now and then one at an edge or any 32-bit one.
    uint32_t Extent() {
        const float choice = mInput.ConsumeProbability<float>();
        if (choice < 0.85f) {
            return mInput.ConsumeIntegralInRange(0, 8);
        }
        return choice < 0.95f ? mInput.PickValueInArray(kEdgeExtents)
                              : mInput.ConsumeIntegral<uint32_t>();
    }

    /// Mostly a known operand, now and then any index.
    uint32_t OperandIndex() {
        if (mOperands.empty() || mInput.ConsumeProbability<float>() >= 0.95f) {
            return mInput.ConsumeIntegral<uint32_t>();
        }
        return mInput.ConsumeIntegralInRange<uint32_t>(0, mOperands.size() - 1);
    }

    std::vector<uint32_t> OperandList(size_t most) {
        std::vector<uint32_t> indexes(mInput.ConsumeIntegralInRange<size_t>(0, most));
        for (uint32_t& index : indexes) {
            index = OperandIndex();
        }
        return indexes;
    }

    void AddOperand() {
        const OperandKind kind = mInput.PickValueInArray(kOperandKinds);
        OperandRecord record{.code = kind.code, .elementBytes = kind.elementBytes};
        const bool tensor = kind.code != QAVREN_FLOAT32 && kind.code != QAVREN_INT32 &&
                            kind.code != QAVREN_UINT32 && kind.code != QAVREN_BOOL &&
                            kind.code != QAVREN_FLOAT16 && kind.code != QAVREN_MODEL;
        record.dimensions.resize(tensor ? mInput.ConsumeIntegralInRange(0, 6) : 0);
        for (uint32_t& extent : record.dimensions) {
            extent = Extent();
        }
        const QavrenOperandType type{
            .type = kind.code,
            .dimensionCount = static_cast<uint32_t>(record.dimensions.size()),
            .dimensions = record.dimensions.data(),
            .scale = mInput.PickValueInArray(kScales),
            .zeroPoint = mInput.ConsumeIntegralInRange(-2, 256)};
        if (QavrenModel_addOperand(mModel, &type) == QAVREN_SUCCESS) {
            mOperands.push_back(std::move(record));
        }
    }

    /// A value of the operand's size, or now and then of another.
    void SetValue() {
        const uint32_t index = OperandIndex();
        size_t length = mInput.ConsumeIntegralInRange<size_t>(0, 64);
        if (index < mOperands.size() && mInput.ConsumeBool()) {
            length = mOperands[index].elementBytes;
            for (const uint32_t extent : mOperands[index].dimensions) {
                length = extent != 0 && length > kMaxBindingBytes / extent ? kMaxBindingBytes + 1
                                                                           : length * extent;
            }
        }
        if (length > kMaxBindingBytes) {
            return;
        }
        // A value of more than 128 bytes is read in place until the model is gone.
        std::vector<uint8_t>& value = mValues.emplace_back(mInput.ConsumeBytes<uint8_t>(length));
        value.resize(length);
        QavrenModel_setOperandValue(mModel, static_cast<int32_t>(index),
                                    value.empty() ? &mNoValue : value.data(), value.size());
    }

    /// One element of an edge value of the operand's type.
    void SetScalar() {
        const uint32_t index = OperandIndex();
        if (index >= mOperands.size()) {
            return;
        }
        std::vector<uint8_t>& value = mValues.emplace_back(8);
        PutElement(mOperands[index].code, mInput.PickValueInArray(kEdgeValues), value.data());
        value.resize(std::max<size_t>(mOperands[index].elementBytes, 1));
        QavrenModel_setOperandValue(mModel, static_cast<int32_t>(index), value.data(),
                                    value.size());
    }

    /// The operation of a template, each of its operands added as the template has it or changed
    /// in one respect. Its tensor inputs become model inputs and its outputs model outputs.
    void AddTemplate() {
        const std::vector<OperationTemplate>& templates = qavren::fuzz::OperationTemplates();
        const OperationTemplate& pattern =
            templates[mInput.ConsumeIntegralInRange<size_t>(0, templates.size() - 1)];
        std::vector<uint32_t> inputs;
        std::vector<uint32_t> outputs;
        for (const TemplateOperand& operand : pattern.operands) {
            const std::optional<uint32_t> index = AddTemplateOperand(operand);
            if (!index) {
                return;
            }
            (operand.role == TemplateOperand::Role::kOutput ? outputs : inputs).push_back(*index);
        }
        if (QavrenModel_addOperation(mModel, pattern.type, static_cast<uint32_t>(inputs.size()),
                                     inputs.data(), static_cast<uint32_t>(outputs.size()),
                                     outputs.data()) == QAVREN_SUCCESS) {
            ++mOperationCount;
        }
    }

    std::optional<uint32_t> AddTemplateOperand(TemplateOperand operand) {
        std::vector<uint32_t> dimensions(operand.rank, 2);
        if (!dimensions.empty()) {
            dimensions.front() = operand.extent;
        }
        // Four operands in five stay as they are, and an input that ran out always does.
        const uint8_t change = mInput.ConsumeIntegralInRange<uint8_t>(0, 24);
        switch (change < 20 ? Change::kNone : static_cast<Change>(change - 19)) {
            case Change::kNone:
                break;
            case Change::kType:
                operand.code = mInput.PickValueInArray(kOperandKinds).code;
                break;
            case Change::kRank:
                dimensions.resize(mInput.ConsumeIntegralInRange(0, 6), 2);
                break;
            case Change::kExtent:
                if (!dimensions.empty()) {
                    dimensions[mInput.ConsumeIntegralInRange<size_t>(0, dimensions.size() - 1)] =
                        mInput.PickValueInArray(kEdgeExtents);
                }
                break;
            case Change::kValue:
                operand.value = mInput.PickValueInArray(kEdgeValues);
                break;
            case Change::kRole:
                if (operand.role != TemplateOperand::Role::kOutput) {
                    operand.role = operand.role == TemplateOperand::Role::kInput
                                       ? TemplateOperand::Role::kConstant
                                       : TemplateOperand::Role::kInput;
                }
                break;
        }
        const QavrenOperandType type{.type = operand.code,
                                     .dimensionCount = static_cast<uint32_t>(dimensions.size()),
                                     .dimensions = dimensions.data(),
                                     .scale = IsQuantised(operand.code) ? 0.5f : 0.0f};
        if (QavrenModel_addOperand(mModel, &type) != QAVREN_SUCCESS) {
            return std::nullopt;
        }
        const auto index = static_cast<uint32_t>(mOperands.size());
        mOperands.push_back({operand.code, ElementBytes(operand.code), dimensions});
        switch (operand.role) {
            case TemplateOperand::Role::kInput:
                mTemplateInputs.push_back(index);
                break;
            case TemplateOperand::Role::kOutput:
                mTemplateOutputs.push_back(index);
                break;
            case TemplateOperand::Role::kConstant:
                SetTemplateValue(index, operand.value);
                break;
        }
        return index;
    }

    /// Every element of the operand holds the value; none is set when it would be too large.
    void SetTemplateValue(uint32_t index, double value) {
        const OperandRecord& record = mOperands[index];
        size_t count = 1;
        for (const uint32_t extent : record.dimensions) {
            if (extent != 0 && count > kMaxBindingBytes / extent) {
                return;
            }
            count *= extent;
        }
        const size_t elementBytes = std::max<size_t>(record.elementBytes, 1);
        if (count > kMaxBindingBytes / elementBytes) {
            return;
        }
        std::vector<uint8_t>& bytes = mValues.emplace_back(count * elementBytes + 8);
        for (size_t element = 0; element < count; ++element) {
            PutElement(record.code, value, bytes.data() + element * elementBytes);
        }
        bytes.resize(count * elementBytes);
        QavrenModel_setOperandValue(mModel, static_cast<int32_t>(index),
                                    bytes.empty() ? &mNoValue : bytes.data(), bytes.size());
    }

    void SetChannelScales() {
        std::vector<float> scales(Extent() % 64);
        for (float& scale : scales) {
            scale = mInput.PickValueInArray(kScales);
        }
        const QavrenSymmPerChannelQuantParams params{
            .channelDim = mInput.ConsumeIntegralInRange<uint32_t>(0, 5),
            .scaleCount = mInput.ConsumeBool() ? static_cast<uint32_t>(scales.size())
                                               : mInput.ConsumeIntegral<uint32_t>(),
            .scales = scales.data()};
        // A count past the array would be a caller's fault, not the library's.
        if (params.scaleCount <= scales.size()) {
            QavrenModel_setOperandSymmPerChannelQuantParams(
                mModel, static_cast<int32_t>(OperandIndex()), &params);
        }
    }

    void AddOperation() {
        const QavrenOperationType type =
            mInput.ConsumeProbability<float>() < 0.95f
                ? mInput.ConsumeIntegralInRange<int32_t>(0, QAVREN_RANK)
                : mInput.ConsumeIntegral<int32_t>();
        const std::vector<uint32_t> inputs = OperandList(8);
        const std::vector<uint32_t> outputs = OperandList(3);
        if (QavrenModel_addOperation(mModel, type, static_cast<uint32_t>(inputs.size()),
                                     inputs.data(), static_cast<uint32_t>(outputs.size()),
                                     outputs.data()) == QAVREN_SUCCESS) {
            ++mOperationCount;
        }
    }

    void IdentifyInputsAndOutputs() {
        const std::vector<uint32_t> inputs = OperandList(4);
        const std::vector<uint32_t> outputs = OperandList(3);
        mIdentified |= QavrenModel_identifyInputsAndOutputs(
                           mModel, static_cast<uint32_t>(inputs.size()), inputs.data(),
                           static_cast<uint32_t>(outputs.size()), outputs.data()) == QAVREN_SUCCESS;
    }

    FuzzedDataProvider& mInput;
    QavrenModel* mModel = nullptr;
    QavrenCompilation* mCompilation = nullptr;
    std::vector<OperandRecord> mOperands;
    std::vector<uint32_t> mTemplateInputs;
    std::vector<uint32_t> mTemplateOutputs;
    bool mIdentified = false;
    uint32_t mOperationCount = 0;
    std::deque<std::vector<uint8_t>> mValues;
    uint8_t mNoValue = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qavren::fuzz::QuietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    ModelProgram(input).Run();
    return 0;
}
