#pragma once

// Hex dump files: named sections of accelerator memory at device addresses as text, optionally
// after metadata lines that describe the command streams among them. A section is written as
//
//     // Activation
//     @00001000
//     0f0e0d0c_0b0a0908_07060504_03020100
//
// sixteen bytes a line, each group of eight digits one little-endian word, the row's highest
// word first. Numbers are lower-case hexadecimal, at least eight digits.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "qavren/qir/DataType.h"

namespace qavren {

/// Something that writes itself as text.
class Serializer {
public:
    virtual ~Serializer() = default;
    virtual void WriteTo(std::ostream& out) const = 0;
};

}  // namespace qavren

namespace qavren::krix {

/// One section of a hex dump, from the data that a derived class supplies.
class HexSerializer : public Serializer {
public:
    /// The section name line, the address line and the data lines.
    void WriteTo(std::ostream& out) const final;

    virtual std::string_view GetSectionName() const = 0;
    /// A multiple of 16 for a section named "Activation", of 128 for any other.
    virtual uint64_t GetDevBufRef() const = 0;
    virtual size_t GetDataSize() const = 0;
    virtual uint8_t GetDataAt(size_t index) const = 0;

    void WriteSectionName(std::ostream& out) const;
    /// Ends the program when the address is not aligned as GetDevBufRef says.
    void WriteDataAddr(std::ostream& out) const;
    void WriteData(std::ostream& out) const;

    static std::string FormatDevBufRef(uint64_t value, int width);
    /// Where byte `index` goes in the text: the bytes of a row of 16 run from the highest down.
    static size_t GetEntryOrder(size_t index);
    /// Writes the byte at text position `index`, after the line break or "_" that precedes it.
    static void WriteInHex(unsigned index, unsigned char byte, std::ostream& out);

    /// Metadata of one command stream.
    static void SerializeMetaDataTo(std::ostream& out, uint32_t commandSize, uint32_t source,
                                    uint32_t commandCount, qir::DataType dataType);
    /// Metadata of command streams that follow one another from `base`, each `commandSize` times
    /// its count long.
    static void SerializeMetaDataTo(std::ostream& out, uint32_t commandSize, uint32_t base,
                                    const std::vector<uint32_t>& commandCounts,
                                    qir::DataType dataType);
    /// Metadata of the stream of KRIX core `krix` of ACX `acx`.
    static void SerializeMetaDataTo(std::ostream& out, uint32_t source, uint32_t length,
                                    uint32_t acx, uint32_t krix);
};

/// Ends one line.
class BlankLineSerializer : public Serializer {
public:
    void WriteTo(std::ostream& out) const override;
};

/// Writes the serializer's text to directory/name + extension, or to name + extension in the
/// working directory when the directory is empty, replacing what was there. A file that cannot
/// be created is left alone, silently: dumps are a debugging aid.
void WriteToFileImpl(const Serializer& serializer, const std::string& directory,
                     const std::string& name, const char* extension);

/// Dumps named by their index: 0.hex, 1.hex, ...
class HexFileWriter {
public:
    void WriteToFile(const Serializer& serializer, const std::string& directory,
                     unsigned index) const;
};

/// The tiler's output configuration: output.log, or output_<index>.log.
class OutputConfigWriter {
public:
    static void WriteToFile(const Serializer& serializer, const std::string& directory);
    static void WriteToFile(const Serializer& serializer, const std::string& directory,
                            size_t index);
};

/// The registers of several cores: register.hex.
class MulticoreConfigWriter {
public:
    static void WriteToFile(const Serializer& serializer, const std::string& directory);
};

}  // namespace qavren::krix
