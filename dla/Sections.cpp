#include "qavren/dla/Sections.h"

#include <ostream>
#include <string_view>

namespace qavren::dla {
namespace {

std::string_view KindName(SectionKind kind) {
    switch (kind) {
        case SectionKind::Unknown:
            return "Unknown";
        case SectionKind::DebugInfo:
            return "DebugInfo";
        case SectionKind::QIRGraph:
            return "QIRGraph";
        case SectionKind::Reserved0:
            return "Reserved0";
        case SectionKind::Reserved1:
            return "Reserved1";
        case SectionKind::Reserved2:
            return "Reserved2";
        case SectionKind::Reserved1000:
            return "Reserved1000";
    }
    return {};
}

/// "[a, b]" with every item written by `write`.
template <typename Items, typename Write>
void WriteList(std::ostream& out, const Items& items, Write write) {
    out << '[';
    const char* separator = "";
    for (const auto& item : items) {
        out << separator;
        write(item);
        separator = ", ";
    }
    out << ']';
}

}  // namespace

std::ostream& operator<<(std::ostream& out, SectionKind kind) {
    out << "Section::";
    const std::string_view name = KindName(kind);
    if (name.empty()) {
        return out << static_cast<uint16_t>(kind);
    }
    return out << name;
}

std::ostream& operator<<(std::ostream& out, const DebugInfo& debugInfo) {
    out << "DebugInfo" << std::endl;
    out << '{' << std::endl;
    out << "    \"OffsetToInstInfosMap\": [" << std::endl;
    size_t remaining = debugInfo.mOffsetToInstInfosMap.size();
    for (const auto& [offset, infos] : debugInfo.mOffsetToInstInfosMap) {
        out << "        {" << std::endl;
        out << "            \"Offset\": " << offset << ',' << std::endl;
        out << "            \"LayerIdx\": ";
        WriteList(out, infos.sourceInfos,
                  [&](const DebugInfo::SourceInfo& source) { out << source.index; });
        out << ',' << std::endl;
        out << "            \"OpName\": ";
        WriteList(out, infos.sourceInfos,
                  [&](const DebugInfo::SourceInfo& source) { out << '"' << source.name << '"'; });
        out << std::endl;
        out << "        }" << (--remaining > 0 ? "," : "") << std::endl;
    }
    out << "    ]" << std::endl;
    out << '}' << std::endl;
    return out;
}

}  // namespace qavren::dla
