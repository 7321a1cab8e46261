#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qavren/Qavren.h"
#include "qavren/adapter/DeviceManager.h"
#include "qavren/adapter/Model.h"
#include "qavren/common/ArrayRef.h"

namespace qavren {
class Environment;
}

namespace qavren::adapter {

class PreparedModel;

/// The checks and edits of model building, over one model. It holds nothing but the pointer, so
/// the C interface builds one for each call. Every operation answers a QavrenResultCode and
/// writes at most one ERROR record; a refusal leaves the model as it was. A finished model does
/// not change: every edit of it answers QAVREN_INVALID_STATE.
class ModelBuilder {
public:
    explicit ModelBuilder(Model* model) : mModel(model) {}

    /// Appends an operand of that type, with no value.
    int AddOperand(const QavrenOperandType& type);

    /// Gives an operand a constant value: copied when it has up to 128 bytes, else referenced in
    /// the caller's memory, which must stay valid while the model is compiled or queried. A null
    /// value of length 0 marks the operand as left out.
    int SetOperandValue(uint32_t index, const void* value, size_t length);

    /// Makes an operand refer to the finished model `value`, which must outlive this one.
    int SetOperandValueFromModel(uint32_t index, const Model* value);

    int SetOperandSymmPerChannelQuantParams(uint32_t index,
                                            const QavrenSymmPerChannelQuantParams& params);

    /// Appends an operation; neither its code nor its indexes are checked here.
    int AddOperation(OperationType type, uint32_t inputCount, const uint32_t* inputs,
                     uint32_t outputCount, const uint32_t* outputs);

    /// Appends a vendor operation chosen by name; a null text is taken as empty.
    int AddOperationExtension(const char* name, const char* vendor, const char* device,
                              uint32_t inputCount, const uint32_t* inputs, uint32_t outputCount,
                              const uint32_t* outputs);

    /// Names the model's inputs and outputs. A failure leaves the lists filled up to the index
    /// that was refused.
    int IdentifyInputsAndOutputs(uint32_t inputCount, const uint32_t* inputs, uint32_t outputCount,
                                 const uint32_t* outputs);

    int RelaxComputationFloat32toFloat16(bool allow);
    int SuppressInputOutputConversion(bool input, bool suppress);

    int SetOperandExtensionData(uint32_t index, const void* data, size_t length);

    /// The prefix of the extension in this model's numbering, assigned on first use from 1; a
    /// finished model assigns none.
    int GetExtensionPrefix(const std::string& name, uint16_t* prefix);

    /// The code of a type within a supported extension: its prefix shifted left by 16, OR the
    /// type. QAVREN_OPERATION_FAILED, with no prefix assigned, for an unsupported extension.
    int GetExtensionType(const char* name, uint16_t typeWithinExtension, int32_t* type);

    /// The folder of debug reports; "/" is added when the path lacks it.
    int SetReportPath(const std::string& path);

    /// Freezes the model: sets the buffers of copied values and takes in the graphs that the
    /// referenced models refer to, to any depth, renumbered into this model's list.
    /// QAVREN_INVALID_ARGUMENT, with the model left building, when an operand is written by two
    /// operations, or written although it is a model input or has a value.
    int Finish();

    /// Creates a compilation of the finished model, which takes the environment; writes null and
    /// answers QAVREN_INVALID_STATE for a model still being built.
    int CreateCompilation(std::unique_ptr<Environment> environment, PreparedModel** out,
                          std::optional<std::vector<Device>> devices = std::nullopt,
                          std::optional<std::string> text = std::nullopt);

    /// Creates a compilation that keeps its module for debug runs, reporting into the model's
    /// report path or the default folder.
    int CreateDebugCompilation(std::unique_ptr<Environment> environment, PreparedModel** out,
                               std::optional<std::vector<Device>> devices = std::nullopt,
                               std::optional<std::string> text = std::nullopt);

    // The model's part of a stored compilation.
    /// Appends the model's length and record; false, with an ERROR, when it cannot be stored.
    bool Serialize(std::ostream& out) const;
    /// Reads the version, the length and the record that begin at `offset` into this builder's
    /// empty model. The offset after the record; `size`, after an ERROR, when the bytes hold no
    /// intact model of this version.
    size_t Deserialize(ArrayRef<uint8_t> blob, size_t offset);

    /// The version word that a stored compilation begins with.
    static constexpr uint32_t kBlobVersion = 212205;
    /// How deep referenced models may nest in a stored compilation.
    static constexpr unsigned kMaxStoredModelDepth = 32;

private:
    /// ERROR "<function> setting operand <index> of <count>" unless `index` names an operand.
    bool CheckIndex(uint32_t index, const char* what) const;
    /// ERROR "<function> can't modify after model finished" once the model is finished.
    bool CheckBuilding(const char* function) const;

    void TakeInReferencedGraphs();

    Model* mModel;
};

}  // namespace qavren::adapter
