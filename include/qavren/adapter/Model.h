#pragma once

// The caller's model as the C interface builds it: operands, operations over operand indexes,
// the graphs of referenced models, and the constant values. Read by the model mapper, the
// compilation, the graph dump and the stored form of a compiled network.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qavren::adapter {

/// A QavrenOperandCode, or an extension code: a model's prefix in the upper 16 bits OR the type
/// within the extension.
using OperandType = int32_t;

/// A QavrenOperationCode, 10000 for an operation added by name, or an extension code.
using OperationType = int32_t;

/// True for an operand or operation code of an extension: its upper 16 bits are not zero.
constexpr bool IsExtensionType(int32_t code) {
    return (static_cast<uint32_t>(code) >> 16) != 0;
}

/// The operation code of a vendor operation chosen by name.
constexpr OperationType kOperationByName = 10000;

/// How an operand gets its value.
enum class QavrenOperandLifeTime : int32_t {
    kTemporaryVariable = 0,  ///< Computed by an operation.
    kModelInput = 1,         ///< Given by the caller at each run.
    kModelOutput = 2,        ///< Handed back to the caller.
    kConstantCopy = 3,       ///< A value of up to 128 bytes, copied into the model's pool.
    kConstantReference = 4,  ///< A longer value, read in place from the caller's memory.
    kNoValue = 5,            ///< An optional operand left out.
    kSubgraph = 6,           ///< A referenced model, by its index into `Model::mReferenced`.
};

/// What the vocabulary tells of one operand type.
struct OperandTypeInfo {
    OperandType code;
    std::string_view shortName;  ///< As the graph dump writes it, such as "TF32".
    uint32_t elementBytes;
    bool isTensor;  ///< Its value holds one element per position of its shape.
};

/// The entry of a built-in operand type; null for other codes, extension types among them.
const OperandTypeInfo* FindOperandType(OperandType code);

/// The name of a built-in operation, such as "CONV_2D"; empty for any other code.
std::string_view FindOperationName(OperationType code);

/// The bytes that a value of this operand type and shape must have: the element size, times
/// every extent for a tensor or a code outside the vocabulary, for which the size is 0. False
/// when the product does not fit in 64 bits.
bool GetNeededSize(OperandType code, const std::vector<uint32_t>& dimensions, uint64_t* size);

/// Where a constant's value or a referenced graph is. Copy: offset and length in the small-value
/// pool. Reference: 0 and the length. Subgraph: the subgraph index and 0.
struct OperandLocation {
    uint32_t offset = 0;
    uint32_t length = 0;

    bool operator==(const OperandLocation&) const = default;
};

/// Per-channel scales of a QAVREN_TENSOR_QUANT8_SYMM_PER_CHANNEL operand.
struct SymmPerChannelQuantParams {
    uint32_t channelDim = 0;
    uint32_t scaleCount = 0;
    std::vector<float> scales;

    bool operator==(const SymmPerChannelQuantParams&) const = default;
};

struct OperandInfo {
    OperandType type = 0;
    std::vector<uint32_t> dimensions;  ///< Empty for a scalar; 0 marks an extent not yet known.
    float scale = 0.0F;
    int32_t zeroPoint = 0;
    /// Where the value can be read: the caller's memory for a reference, the small-value pool for
    /// a copy (set when the model is finished), null otherwise.
    const uint8_t* buffer = nullptr;
    uint32_t length = 0;  ///< Of the value that was set.
    QavrenOperandLifeTime lifetime = QavrenOperandLifeTime::kTemporaryVariable;
    OperandLocation location;
    SymmPerChannelQuantParams extraParams;
    std::vector<uint8_t> extensionData;
    /// For a subgraph operand, its index into `Model::mReferenced`; -1 for every other operand.
    int32_t subgraphIndex = -1;
};

struct Operation {
    OperationType type = 0;
    uint32_t inputCount = 0;
    uint32_t outputCount = 0;
    std::vector<uint32_t> inputs;   ///< Operand indexes.
    std::vector<uint32_t> outputs;  ///< Operand indexes.
    /// For an operation added by name: the vendor operation, its vendor, and the name of the
    /// device the caller chose (empty for any). Empty for every other operation.
    std::string name;
    std::string vendor;
    std::string device;
};

/// One graph. Operand and operation indexes are positions in these vectors.
struct Subgraph {
    std::vector<OperandInfo> operands;
    std::vector<Operation> operations;  ///< In the order they were added.
    std::vector<uint32_t> inputIndexes;
    std::vector<uint32_t> outputIndexes;
};

/// An extension that a model uses, with the prefix that its codes carry in this model.
struct ExtensionNameAndPrefix {
    std::string name;
    uint16_t prefix = 0;
};

/// The object behind a QavrenModel handle. Built through `ModelBuilder`; not synchronised.
///
/// It owns everything it holds except the caller's memory behind constant references and the
/// models behind `mReferencedModels`, which must outlive it; a model restored from a stored
/// compilation owns those too.
class Model {
public:
    /// A constant value left in the caller's memory.
    struct LargeValue {
        uint32_t operandIndex = 0;
        const void* buffer = nullptr;
    };

    /// The values of constant copies: up to 128 bytes each, aligned to their size up to 4.
    static constexpr uint32_t kMaxCopiedValueBytes = 128;

    /// A copy of entry `index` of `mReferenced`.
    Subgraph GetReferencedSubgraph(int index) const { return mReferenced.at(index); }

    Subgraph mMain;
    /// The graphs of referenced models, indexed by subgraph index; finishing adds the graphs that
    /// those refer to, to any depth, and renumbers their subgraph operands into this list.
    std::vector<Subgraph> mReferenced;
    /// For each entry of `mReferenced`, the model whose graph it copies. Not owned.
    std::vector<const Model*> mReferencedModels;
    /// The referenced models of a restored model, which `mReferencedModels` points to.
    std::vector<std::shared_ptr<const Model>> mRestoredModels;
    std::vector<uint8_t> mSmallOperandValues;
    std::vector<LargeValue> mLargeValues;
    bool mCompletedModel = false;
    bool mRelaxComputationFloat32toFloat16 = false;
    bool mSuppressInputConversion = false;
    bool mSuppressOutputConversion = false;
    std::vector<ExtensionNameAndPrefix> mExtensionPrefixes;
    /// The folder of a debug report, ending in "/"; empty until set.
    std::string mReportPath;
};

}  // namespace qavren::adapter
