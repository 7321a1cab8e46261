#include "qavren/proprietary/krix/command/HexFile.h"

#include <charconv>
#include <fstream>
#include <istream>

#include "qavren/common/Logging.h"
#include "qavren/common/Strings.h"

namespace qavren::krix {
namespace {

constexpr size_t kWordsPerLine = 4;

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

bool HexFile::Read(std::istream& in) {
    // The last comment of the block before the first address or data names a section.
    std::vector<std::string> leadingComments;
    bool inSections = false;
    const auto enterSections = [&] {
        if (inSections) {
            return true;
        }
        inSections = true;
        if (leadingComments.empty()) {
            return true;
        }
        for (size_t line = 0; line + 1 < leadingComments.size(); ++line) {
            if (!ParseMetadata(leadingComments[line])) {
                return false;
            }
        }
        BeginSection(leadingComments.back());
        return true;
    };

    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || StartsWith(line, "#")) {
            continue;
        }
        if (StartsWith(line, kSectNamePrefix)) {
            const std::string_view text = CommentText(line);
            if (text.empty()) {
                continue;
            }
            if (inSections) {
                BeginSection(std::string(text));
            } else {
                leadingComments.emplace_back(text);
            }
            continue;
        }
        if (!enterSections()) {
            return false;
        }
        if (!StartsWith(line, "@")) {
            ReadDataLine(line);
        }
    }
    if (!enterSections()) {
        return false;
    }
    EndSection();
    return !mData.empty();
}

bool HexFile::ParseMetadata(const std::string& text) {
    const std::vector<std::string> parts = Split(text, kSeparator);
    const uint32_t value = parts.size() == 3 ? ReadHex(parts[2]) : 0;
    if (StartsWith(text, "cmd_size_")) {
        mCommandSize = value;
    } else if (StartsWith(text, kCmdSrcMetaString)) {
        mCommandSources.push_back(value);
    } else if (StartsWith(text, "cmda_cnt")) {
        mCommandCount += value;
    } else if (StartsWith(text, "data_type_")) {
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
