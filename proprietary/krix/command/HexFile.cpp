#include "qavren/proprietary/krix/command/HexFile.h"

#include <charconv>
#include <fstream>
#include <istream>
#include <optional>

#include "qavren/common/DynamicOptions.h"
#include "qavren/common/Logging.h"
#include "qavren/common/Strings.h"

namespace qavren::krix {
namespace {

constexpr size_t kWordsPerLine = 4;

/// The metadata of one stream: the command size, the stream's source and count, the data type;
/// the switch for several KRIX cores counts two streams.
constexpr uint32_t kMetadataLines = 4;
constexpr uint32_t kMultiCoreMetadataLines = 6;
constexpr uint32_t kLinesBesideStreams = 2;
constexpr uint32_t kLinesPerStream = 2;

/// A hexadecimal number, or 0 when the text holds none.
uint32_t ReadHex(std::string_view text) {
    uint32_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return value;
}

/// The text after "// " from its first non-blank character; empty for a line without one.
std::string_view CommentText(std::string_view line) {
    const std::string_view rest = line.substr(HexFile::kSectNamePrefix.size());
    const size_t start = rest.find_first_not_of(" \t");
    return start == std::string_view::npos ? std::string_view() : rest.substr(start);
}

}  // namespace

std::unique_ptr<HexFile> HexFile::Read(const std::string& path) {
    if (!EndsWith(path, ".hex")) {
        return nullptr;
    }
    std::ifstream in(path);
    auto file = std::make_unique<HexFile>();
    if (!in || !file->Read(in)) {
        return nullptr;
    }
    return file;
}

uint32_t HexFile::GetNumOfMetadata() {
    return DynamicOptions().EnableMultiKRIX() ? kMultiCoreMetadataLines : kMetadataLines;
}

bool HexFile::Read(std::istream& in) {
    // A dump that opens with a metadata line has its metadata first: as many lines as the
    // streams they describe need, at least GetNumOfMetadata. Every other "// " line names a
    // section.
    std::optional<uint32_t> metadataLeft;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || StartsWith(line, "#") || StartsWith(line, "@")) {
            continue;
        }
        if (!StartsWith(line, kSectNamePrefix)) {
            ReadDataLine(line);
            continue;
        }
        const std::string text(CommentText(line));
        if (text.empty()) {
            continue;
        }
        if (!metadataLeft) {
            metadataLeft = IsMetadata(text) ? GetNumOfMetadata() : 0;
        }
        if (*metadataLeft == 0) {
            BeginSection(text);
            continue;
        }
        const size_t streams = mCommandSources.size();
        if (!ParseMetadata(text)) {
            return false;
        }
        // Each stream beyond those that the count covers brings its source and count lines.
        const uint32_t covered = (GetNumOfMetadata() - kLinesBesideStreams) / kLinesPerStream;
        const bool extraStream = mCommandSources.size() > streams && streams >= covered;
        if (extraStream) {
            *metadataLeft += kLinesPerStream;
        }
        --*metadataLeft;
    }
    EndSection();
    return !mData.empty();
}

bool HexFile::IsMetadata(std::string_view text) {
    return StartsWith(text, kCommandSizeString) || StartsWith(text, kCmdSrcMetaString) ||
           StartsWith(text, kCommandCountString) || StartsWith(text, kDataTypeString);
}

bool HexFile::ParseMetadata(const std::string& text) {
    const std::vector<std::string> parts = Split(text, kSeparator);
    const uint32_t value = parts.size() == 3 ? ReadHex(parts[2]) : 0;
    if (StartsWith(text, kCommandSizeString)) {
        mCommandSize = value;
    } else if (StartsWith(text, kCmdSrcMetaString)) {
        mCommandSources.push_back(value);
    } else if (StartsWith(text, kCommandCountString)) {
        mCommandCount += value;
    } else if (StartsWith(text, kDataTypeString)) {
        mDataType = qir::DataType::FromValue(static_cast<uint8_t>(value));
    } else {
        QAVREN_LOG(INFO) << "Unknown metatada:" << text;
        return false;
    }
    return true;
}

void HexFile::BeginSection(std::string name) {
    EndSection();
    mSectionName = std::move(name);
    mSectionBegin = mData.size();
}

void HexFile::EndSection() {
    if (!mSectionName.empty()) {
        mSections.emplace(mSectionName, Range{mSectionBegin, mData.size()});
    }
    mSectionName.clear();
}

void HexFile::ReadDataLine(const std::string& line) {
    const std::vector<std::string> groups = Split(line, kSeparator);
    if (groups.size() != kWordsPerLine) {
        return;
    }
    for (auto group = groups.rbegin(); group != groups.rend(); ++group) {
        mData.push_back(ReadHex(*group));
    }
}

}  // namespace qavren::krix
