// The model functions of the C interface through to inference. The input is a program for a
// small interpreter: each step adds an operand, sets a value or per-channel scales, adds an
// operation, names the inputs and outputs, or sets the relax flag. The model is then finished,
// and once it finishes, compiled with a chosen preference, and once that succeeds, run.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "fuzz/FuzzSupport.h"

namespace {

using qavren::fuzz::kMaxBindingBytes;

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

enum class Step : uint8_t {
    kAddOperand,
    kSetValue,
    kSetChannelScales,
    kAddOperation,
    kIdentifyInputsAndOutputs,
    kRelax,
    kMaxValue = kRelax,
};

/// What the interpreter remembers of an operand: enough to give it a value of the right size.
struct OperandRecord {
    size_t elementBytes = 0;
    std::vector<uint32_t> dimensions;
};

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
        if (QavrenModel_finish(mModel) != QAVREN_SUCCESS ||
            QavrenCompilation_create(mModel, &mCompilation) != QAVREN_SUCCESS) {
            return;
        }
        QavrenCompilation_setPreference(mCompilation, mInput.ConsumeIntegralInRange(0, 4));
        if (QavrenCompilation_finish(mCompilation) == QAVREN_SUCCESS) {
            qavren::fuzz::Run(mCompilation, mInput.ConsumeIntegral<uint8_t>());
        }
    }

private:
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
        }
    }

    /// Mostly small extents, now and then any 32-bit one.
    uint32_t Extent() {
        return mInput.ConsumeProbability<float>() < 0.95f ? mInput.ConsumeIntegralInRange(0, 8)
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
        OperandRecord record{.elementBytes = kind.elementBytes};
        const bool tensor = kind.code != QAVREN_FLOAT32 && kind.code != QAVREN_INT32 &&
                            kind.code != QAVREN_UINT32 && kind.code != QAVREN_BOOL &&
                            kind.code != QAVREN_FLOAT16 && kind.code != QAVREN_MODEL;
        record.dimensions.resize(tensor ? mInput.ConsumeIntegralInRange(0, 5) : 0);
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
        QavrenModel_addOperation(mModel, type, static_cast<uint32_t>(inputs.size()), inputs.data(),
                                 static_cast<uint32_t>(outputs.size()), outputs.data());
    }

    void IdentifyInputsAndOutputs() {
        const std::vector<uint32_t> inputs = OperandList(4);
        const std::vector<uint32_t> outputs = OperandList(3);
        QavrenModel_identifyInputsAndOutputs(mModel, static_cast<uint32_t>(inputs.size()),
                                             inputs.data(), static_cast<uint32_t>(outputs.size()),
                                             outputs.data());
    }

    FuzzedDataProvider& mInput;
    QavrenModel* mModel = nullptr;
    QavrenCompilation* mCompilation = nullptr;
    std::vector<OperandRecord> mOperands;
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
