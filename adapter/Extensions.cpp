/*
 * Decides whether an operation or operand code belongs to a registered extension, and decodes the
 * length-prefixed data of one of them. The resolver asks its extensions in the order of
 * registration and stops at the first that accepts. An extension accepts a code by finding its own
 * name in the model's prefix table and joining that prefix to the types it reports, so the same
 * code can be accepted for one model and refused for another.
 */
#include "qavren/adapter/Extensions.h"

#include <algorithm>
#include <cstring>

#include "qavren/adapter/Utils.h"
#include "qavren/common/Logging.h"

namespace qavren::adapter {

bool ExtensionBase::Accepts(int32_t code, const std::vector<uint16_t>& types,
                            const Model& model) const {
    for (const ExtensionNameAndPrefix& entry : model.mExtensionPrefixes) {
        if (entry.name != mName) {
            continue;
        }
        for (const uint16_t type : types) {
            // The prefix fills the high 16 bits and the type the low 16: prefix 2 with type 5
            // gives 0x00020005, or 131077.
            const uint32_t extensionCode = (static_cast<uint32_t>(entry.prefix) << 16) | type;
            if (static_cast<uint32_t>(code) == extensionCode) {
                return true;
            }
        }
    }
    return false;
}

bool ExtensionBase::ValidateOperation(const Operation& operation, const Model& model) const {
    const std::vector<uint16_t> types = GetSupportedOperationTypes();
    // An extension that reports no types is logged and refuses the code, without a look at the
    // model.
    if (types.empty()) {
        QAVREN_LOG(ERROR) << "GetSupportedOperationTypes error";
        return false;
    }
    return Accepts(operation.type, types, model);
}

bool ExtensionBase::ValidateOperandType(OperandType type, const Model& model) const {
    const std::vector<uint16_t> types = GetSupportedOperandTypes();
    if (types.empty()) {
        QAVREN_LOG(ERROR) << "GetSupportedOperandTypes error";
        return false;
    }
    return Accepts(type, types, model);
}

const QavrenExtension& ExtensionGeneralOperation::GetSupportedExtension() const {
    static const QavrenExtension descriptor{
        .name = kName,
        .operandTypes = {{.type = kOemScalarType, .isTensor = true, .byteSize = 1}},
    };
    return descriptor;
}

// Splits the bytes into a name and a value: one byte of name length, the name, four bytes of value
// length, the value. The ten bytes 2, 'a', 'b', 3, 0, 0, 0, 'x', 'y', 'z' give "ab" and "xyz".
// Data that is null or too short for its own lengths gives two empty strings.
std::pair<std::string, std::string> ExtensionGeneralOperation::DecodeOemScalar(int /*type*/,
                                                                               const uint8_t* data,
                                                                               uint32_t length) {
    // Both lengths come from the caller's bytes: each is checked against what remains.
    if (data == nullptr || length < 1) {
        return {};
    }
    const uint32_t nameLength = data[0];
    // Offsets are 64 bits wide so that adding a value length near the 32-bit maximum cannot wrap
    // past the checks.
    const uint64_t valueLengthAt = 1 + uint64_t{nameLength};
    if (valueLengthAt + 4 > length) {
        return {};
    }
    uint32_t valueLength = 0;
    // The length is stored lowest byte first. Reading it byte by byte needs no alignment, as the
    // name may end at any address.
    for (int i = 3; i >= 0; --i) {
        valueLength = (valueLength << 8) | data[valueLengthAt + i];
    }
    const uint64_t valueAt = valueLengthAt + 4;
    if (valueAt + valueLength > length) {
        return {};
    }
    const auto* text = reinterpret_cast<const char*>(data);
    return {std::string(text + 1, nameLength), std::string(text + valueAt, valueLength)};
}

std::string ExtensionGeneralOperation::ConvertOemScalarToString(int type, const uint8_t* data,
                                                                uint32_t length) {
    // Refused data and an empty value both come back as an empty string.
    return DecodeOemScalar(type, data, length).second;
}

ExtensionResolver::ExtensionResolver() {
    RegisterExtension(new ExtensionGeneralOperation);
}

ExtensionResolver::~ExtensionResolver() = default;

void ExtensionResolver::RegisterExtension(ExtensionBase* extension) {
    mExtensions.emplace_back(extension);
}

// The result points to an object that the resolver owns and lasts only as long as the resolver
// does.
const ExtensionBase* ExtensionResolver::FindExtension(const char* name) const {
    for (const auto& extension : mExtensions) {
        if (extension->GetName() == name) {
            return extension.get();
        }
    }
    return nullptr;
}

// Appends to the caller's list and leaves what it already holds.
void ExtensionResolver::GetSupportedExtensions(std::vector<QavrenExtension>& extensions) const {
    if (IsDebugEnabled(kDebugModel)) {
        QAVREN_LOG(INFO) << "GetSupportedExtensions()";
    }
    for (const auto& extension : mExtensions) {
        extensions.push_back(extension->GetSupportedExtension());
    }
}

bool ExtensionResolver::ValidateOperation(const Operation& operation, const Model& model) const {
    if (IsDebugEnabled(kDebugCompile)) {
        QAVREN_LOG(INFO) << "ValidateOperation(): " << operation.type;
    }
    for (const auto& extension : mExtensions) {
        if (extension->ValidateOperation(operation, model)) {
            if (IsDebugEnabled(kDebugCompile)) {
                QAVREN_LOG(INFO) << "Operation type " << operation.type << " is supported by "
                                 << extension->GetName();
            }
            return true;
        }
    }
    return false;
}

bool ExtensionResolver::ValidateOperandType(OperandType type, const Model& model) const {
    if (IsDebugEnabled(kDebugCompile)) {
        QAVREN_LOG(INFO) << "ValidateOperandType(): " << type;
    }
    for (const auto& extension : mExtensions) {
        if (extension->ValidateOperandType(type, model)) {
            if (IsDebugEnabled(kDebugCompile)) {
                QAVREN_LOG(INFO) << "Operand type " << type << " is supported by "
                                 << extension->GetName();
            }
            return true;
        }
    }
    return false;
}

}  // namespace qavren::adapter
