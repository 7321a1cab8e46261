#include "qavren/proprietary/krix/command/HexDump.h"

#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>

#include <fmt/format.h>

#include "qavren/common/Arithmetic.h"
#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/command/HexFile.h"

namespace qavren::krix {
namespace {

constexpr size_t kRowBytes = 16;
constexpr int kNumberWidth = 8;

std::string Hex(uint64_t value) {
    return HexSerializer::FormatDevBufRef(value, kNumberWidth);
}

/// "// " and the pieces, then the end of the line.
template <typename... Pieces>
void WriteMetadataLine(std::ostream& out, const Pieces&... pieces) {
    out << HexFile::kSectNamePrefix;
    (out << ... << pieces);
    out << '\n';
}

}  // namespace

void HexSerializer::WriteTo(std::ostream& out) const {
    WriteSectionName(out);
    WriteDataAddr(out);
    WriteData(out);
}

void HexSerializer::WriteSectionName(std::ostream& out) const {
    out << HexFile::kSectNamePrefix << GetSectionName() << '\n';
}

void HexSerializer::WriteDataAddr(std::ostream& out) const {
    const uint64_t address = GetDevBufRef();
    if (GetSectionName() == "Activation") {
        QAVREN_CHECK(::qavren::IsAligned<16>(GetDevBufRef())) << Hex(address);
    } else {
        QAVREN_CHECK(::qavren::IsAligned<HexFile::kDataAlignment>(GetDevBufRef())) << Hex(address);
    }
    out << '@' << FormatDevBufRef(address, kNumberWidth) << '\n';
}

void HexSerializer::WriteData(std::ostream& out) const {
    const size_t size = GetDataSize();
    const size_t positions = AlignUp(size, kRowBytes);
    std::vector<std::optional<size_t>> byteAt(positions);
    for (size_t index = 0; index < size; ++index) {
        byteAt[GetEntryOrder(index)] = index;
    }
    for (size_t position = 0; position < positions; ++position) {
        const uint8_t byte = byteAt[position] ? GetDataAt(*byteAt[position]) : 0;
        WriteInHex(static_cast<unsigned>(position), byte, out);
    }
    out << '\n';
}

std::string HexSerializer::FormatDevBufRef(uint64_t value, int width) {
    return fmt::format("{:0{}x}", value, width);
}

size_t HexSerializer::GetEntryOrder(size_t index) {
    const size_t column = index % kRowBytes;
    return index - column + kRowBytes - 1 - column;
}

void HexSerializer::WriteInHex(unsigned index, unsigned char byte, std::ostream& out) {
    if (index != 0 && index % kRowBytes == 0) {
        out << '\n';
    } else if (index != 0 && index % 4 == 0) {
        out << HexFile::kSeparator;
    }
    out << fmt::format("{:02x}", byte);
}

void HexSerializer::SerializeMetaDataTo(std::ostream& out, uint32_t commandSize, uint32_t source,
                                        uint32_t commandCount, qir::DataType dataType) {
    WriteMetadataLine(out, HexFile::kCommandSizeString, Hex(commandSize));
    WriteMetadataLine(out, HexFile::kCmdSrcMetaString, HexFile::kSeparator, Hex(source));
    WriteMetadataLine(out, HexFile::kCommandCountString, HexFile::kSeparator, Hex(commandCount));
    WriteMetadataLine(out, HexFile::kDataTypeString, Hex(dataType.GetKind()));
}

void HexSerializer::SerializeMetaDataTo(std::ostream& out, uint32_t commandSize, uint32_t base,
                                        const std::vector<uint32_t>& commandCounts,
                                        qir::DataType dataType) {
    WriteMetadataLine(out, HexFile::kCommandSizeString, Hex(commandSize));
    uint32_t source = base;
    for (size_t stream = 0; stream < commandCounts.size(); ++stream) {
        WriteMetadataLine(out, HexFile::kCmdSrcMetaString, stream, HexFile::kSeparator,
                          Hex(source));
        WriteMetadataLine(out, HexFile::kCommandCountString, stream, HexFile::kSeparator,
                          Hex(commandCounts[stream]));
        source += commandSize * commandCounts[stream];
    }
    WriteMetadataLine(out, HexFile::kDataTypeString, Hex(dataType.GetKind()));
}

void HexSerializer::SerializeMetaDataTo(std::ostream& out, uint32_t source, uint32_t length,
                                        uint32_t acx, uint32_t krix) {
    const auto core = [&] {
        return fmt::format("{}{}{}{}{}{}", HexFile::kAcxString, acx, HexFile::kSeparator,
                           HexFile::kKrixString, krix, HexFile::kSeparator);
    };
    WriteMetadataLine(out, core(), HexFile::kCmdSrcMetaString, HexFile::kSeparator, Hex(source));
    WriteMetadataLine(out, core(), "cmda_length", HexFile::kSeparator, Hex(length));
}

void BlankLineSerializer::WriteTo(std::ostream& out) const {
    out << std::endl;
}

void WriteToFileImpl(const Serializer& serializer, const std::string& directory,
                     const std::string& name, const char* extension) {
    const std::string path = (directory.empty() ? "" : directory + "/") + name + extension;
    std::ofstream file(path, std::ios::out | std::ios::trunc);
    if (!file) {
        return;
    }
    std::ostringstream text;
    serializer.WriteTo(text);
    file << text.str();
}

void HexFileWriter::WriteToFile(const Serializer& serializer, const std::string& directory,
                                unsigned index) const {
    WriteToFileImpl(serializer, directory, std::to_string(index), ".hex");
}

void OutputConfigWriter::WriteToFile(const Serializer& serializer, const std::string& directory) {
    WriteToFileImpl(serializer, directory, "output", ".log");
}

void OutputConfigWriter::WriteToFile(const Serializer& serializer, const std::string& directory,
                                     size_t index) {
    WriteToFileImpl(serializer, directory, "output_" + std::to_string(index), ".log");
}

void MulticoreConfigWriter::WriteToFile(const Serializer& serializer,
                                        const std::string& directory) {
    WriteToFileImpl(serializer, directory, "register", ".hex");
}

}  // namespace qavren::krix
