#pragma once

// The vendor extensions that models may use, and the byte form of the operand that names a
// general operation's vendor operation.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qavren/adapter/Model.h"

namespace qavren::adapter {

/// What a caller is told of one extension.
struct QavrenExtension {
    struct OperandTypeInformation {
        uint16_t type = 0;  ///< Within the extension.
        bool isTensor = false;
        uint32_t byteSize = 0;
    };

    std::string name;
    std::vector<OperandTypeInformation> operandTypes;
};

/// One supported extension.
class ExtensionBase {
public:
    ExtensionBase(std::string name, int version) : mName(std::move(name)), mVersion(version) {}
    ExtensionBase(const ExtensionBase&) = delete;
    ExtensionBase& operator=(const ExtensionBase&) = delete;
    virtual ~ExtensionBase() = default;

    virtual const QavrenExtension& GetSupportedExtension() const = 0;
    /// The integer given at construction.
    virtual int GetVersion() const { return mVersion; }
    /// Operation and operand types within the extension.
    virtual std::vector<uint16_t> GetSupportedOperationTypes() const = 0;
    virtual std::vector<uint16_t> GetSupportedOperandTypes() const = 0;

    /// True when the operation's code is one of this extension's operations in the model's
    /// numbering; an ERROR record and false when the extension lists none.
    bool ValidateOperation(const Operation& operation, const Model& model) const;
    bool ValidateOperandType(OperandType type, const Model& model) const;

    const std::string& GetName() const { return mName; }

private:
    bool Accepts(int32_t code, const std::vector<uint16_t>& types, const Model& model) const;

    std::string mName;
    int mVersion;
};

/// The extension whose operations name the vendor operation to build in their last input, an
/// OEM scalar: a length byte n, n name bytes, a 32-bit little-endian length m, m value bytes.
class ExtensionGeneralOperation : public ExtensionBase {
public:
    static constexpr char kName[] = "com.tarvonex.general_operation";
    static constexpr uint16_t kOperationType = 0;
    static constexpr uint16_t kOemScalarType = 256;

    ExtensionGeneralOperation() : ExtensionBase(kName, 1) {}

    const QavrenExtension& GetSupportedExtension() const override;
    std::vector<uint16_t> GetSupportedOperationTypes() const override { return {kOperationType}; }
    std::vector<uint16_t> GetSupportedOperandTypes() const override { return {kOemScalarType}; }

    /// The name and the value of an OEM scalar of `length` bytes; two empty texts when either
    /// does not fit in them or there are no bytes. `type` is not used.
    static std::pair<std::string, std::string> DecodeOemScalar(int type, const uint8_t* data,
                                                               uint32_t length);

    /// The value text of an OEM scalar, as DecodeOemScalar reads it.
    static std::string ConvertOemScalarToString(int type, const uint8_t* data, uint32_t length);
};

/// The supported extensions, registered anew for each user: not a singleton.
class ExtensionResolver {
public:
    /// Registers the general-operation extension.
    ExtensionResolver();
    ExtensionResolver(const ExtensionResolver&) = delete;
    ExtensionResolver& operator=(const ExtensionResolver&) = delete;
    ~ExtensionResolver();

    void RegisterExtension(ExtensionBase* extension);

    /// The first extension of exactly that name, or null.
    const ExtensionBase* FindExtension(const char* name) const;

    /// Appends the descriptor of every extension, in registration order.
    void GetSupportedExtensions(std::vector<QavrenExtension>& extensions) const;

    bool ValidateOperation(const Operation& operation, const Model& model) const;
    bool ValidateOperandType(OperandType type, const Model& model) const;

private:
    std::vector<std::unique_ptr<ExtensionBase>> mExtensions;
};

}  // namespace qavren::adapter
