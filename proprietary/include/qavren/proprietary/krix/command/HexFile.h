#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qavren/qir/DataType.h"

namespace qavren::krix {

/// A hex dump read back: its words in address order, where each section lies among them, and
/// the command streams that its metadata describes.
class HexFile {
public:
    /// A section's words, [begin, end) of GetData.
    struct Range {
        uint64_t begin = 0;
        uint64_t end = 0;

        bool operator==(const Range&) const = default;
    };

    static constexpr std::string_view kSectNamePrefix = "// ";
    static constexpr std::string_view kCommandSizeString = "cmd_size_";
    static constexpr std::string_view kCmdSrcMetaString = "cmda_src";
    static constexpr std::string_view kCommandCountString = "cmda_cnt";
    static constexpr std::string_view kDataTypeString = "data_type_";
    static constexpr std::string_view kSeparator = "_";
    static constexpr std::string_view kAcxString = "acx";
    static constexpr std::string_view kKrixString = "krix";
    static constexpr uint32_t kDataAlignment = 128;

    /// Null unless the path ends in ".hex" and the file reads.
    static std::unique_ptr<HexFile> Read(const std::string& path);

    /// The metadata lines that a dump opens with: 4, or 6 with the switch for several KRIX cores.
    static uint32_t GetNumOfMetadata();

    /// A dump whose first "// " line is metadata opens with GetNumOfMetadata metadata lines, two
    /// more for each stream beyond those; its other "// " lines name sections. False for
    /// unknown metadata among them or a dump without data.
    bool Read(std::istream& in);

    /// Applies one metadata line, without its "// "; false for an unknown one.
    bool ParseMetadata(const std::string& text);

    const std::vector<uint32_t>& GetData() const { return mData; }
    const std::multimap<std::string, Range>& GetSections() const { return mSections; }
    uint32_t GetCommandSize() const { return mCommandSize; }
    const std::vector<uint32_t>& GetCommandSources() const { return mCommandSources; }
    /// Summed over the streams.
    uint32_t GetCommandCount() const { return mCommandCount; }
    qir::DataType GetDataType() const { return mDataType; }

private:
    /// Whether the text, without its "// ", is a kind of metadata line.
    static bool IsMetadata(std::string_view text);

    void BeginSection(std::string name);
    void EndSection();
    void ReadDataLine(const std::string& line);

    std::vector<uint32_t> mData;
    std::multimap<std::string, Range> mSections;
    uint32_t mCommandSize = 0;
    std::vector<uint32_t> mCommandSources;
    uint32_t mCommandCount = 0;
    qir::DataType mDataType;

    std::string mSectionName;
    uint64_t mSectionBegin = 0;
};

}  // namespace qavren::krix
