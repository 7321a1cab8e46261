#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qavren/adapter/DebugExecutor.h"
#include "qavren/adapter/Utils.h"
#include "qavren/common/Logging.h"

namespace qavren::adapter {
namespace {

/// The value of `key` in an entry of a config.json list; empty unless it is a string.
std::string StringMember(const nlohmann::json& entry, const char* key) {
    if (!entry.is_object()) {
        return {};
    }
    const auto found = entry.find(key);
    return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
}

/// The one string of a list such as "Format"; none for a list of another length or kind.
std::optional<std::string> SingleValue(const nlohmann::json& list, const char* key,
                                       const char* tooMany) {
    if (!list.is_array() || list.empty()) {
        return std::nullopt;
    }
    if (list.size() > 1) {
        QAVREN_LOG(ERROR) << tooMany;
        return std::nullopt;
    }
    return StringMember(list.front(), key);
}

bool Exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::string EscapeHtml(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string EscapeJson(const std::string& text) {
    // The library writes a string with its quotes: drop them.
    const std::string quoted =
        nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return quoted.substr(1, quoted.size() - 2);
}

std::string SanitizeFileName(const std::string& text) {
    std::string out;
    std::ranges::copy_if(text, std::back_inserter(out), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
    });
    return out;
}

std::string ReportValue(const uint8_t* data, uint64_t size, const std::string& prefix) {
    std::string text;
    text.reserve(size * 4);
    for (uint64_t i = 0; i < size; ++i) {
        text += fmt::format("{:03} ", data[i]);
    }
    if (IsDebugEnabled(kDebugExecution)) {
        QAVREN_LOG(INFO) << prefix << text;
    }
    return text;
}

std::pair<std::string, std::string> ParseExecutionInfo(const std::string& plan) {
    static const std::regex kLayer("   ├ (.*?Layer)<");
    static const std::regex kTarget("Target: (.*)");
    std::pair<std::string, std::string> info;
    std::smatch match;
    if (std::regex_search(plan, match, kLayer)) {
        info.first = match[1].str();
    }
    if (std::regex_search(plan, match, kTarget)) {
        info.second = match[1].str();
    }
    return info;
}

// The report folder.

Report::Report(std::string folder) : mFolder(std::move(folder)) {
    ::mkdir(mFolder.c_str(), 0775);
    ::mkdir((mFolder + "/result/").c_str(), 0775);
    if (IsDebugEnabled(kDebugExecution)) {
        QAVREN_LOG(INFO) << "Create report, path: " << mFolder;
    }
    Append("summary.html", "Create summary.html fail",
           "<html>\n<head>\n<style>\ntable, th, td {\n  border: 1px solid black;\n"
           "border-collapse: collapse}\n</style>\n</head>\n<body><br>\n"
           "<table>\n<tr>\n<th>LayerIdx</th>\n<th>Layer Name</th>\n"
           "<th>Execution Device</th>\n<th>Execution Result</th></tr>\n");
    Append("config.json", "Create config.json fail", "{\n");
}

Report::~Report() {
    Append("summary.html", "Open summary.html fail", "</table>\n</body></html>");
    // The layer list always closes the object: an empty one when no layer was reported.
    Append("config.json", "Open config.json fail",
           mLayersOpen ? "\n    ]\n\n}" : "    \"Layers\": []\n\n}");
}

void Report::Append(const char* file, const char* failure, const std::string& text) const {
    std::ofstream out(mFolder + "/" + file, std::ios::app);
    if (!out) {
        QAVREN_LOG(ERROR) << failure;
        return;
    }
    out << text;
}

void Report::DumpSummary(const SummaryInfo& info) {
    if (IsDebugEnabled(kDebugExecution)) {
        QAVREN_LOG(INFO) << "[DumpReport]: " << info.layerName << " ,Idx:" << info.index
                         << ", Target: " << info.target;
    }
    const std::string target = EscapeHtml(info.target);
    Append("summary.html", "Open summary.html fail",
           "<tr>\n<th>" + EscapeHtml(info.index) + "</th>\n<th>" + EscapeHtml(info.layerName) +
               "</th>\n<th>" + (info.failed ? "<font color = red>" + target + "</font>" : target) +
               "</th>\n");
}

void Report::DumpValue(const SummaryInfo& info, uint32_t k, const uint8_t* data, uint64_t size,
                       const std::string& prefix, int32_t format) {
    if (IsDebugEnabled(kDebugExecution)) {
        QAVREN_LOG(INFO) << "[DumpReport]: " << info.layerName << " ,Idx:" << info.index
                         << ", Target: " << info.target;
    }
    const std::string name = "result/" + SanitizeFileName(info.index) + "_" +
                             SanitizeFileName(info.layerName) + "_" + std::to_string(k);
    // A row holds one link: a further result gets a row of its own under the first.
    const std::string row = k == 0 ? "" : "<tr>\n<th></th>\n<th></th>\n<th></th>\n";
    Append("summary.html", "Open summary.html fail",
           row + "<th><a href=\"" + name + "\">" + EscapeHtml(info.layerName) + "_result_" +
               std::to_string(k) + " </a></th></tr>\n");
    std::ofstream out(mFolder + "/" + name, std::ios::binary | std::ios::trunc);
    if (!out) {
        QAVREN_LOG(ERROR) << "Create raw data file fail";
        return;
    }
    if (format == 1) {
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    } else {
        out << "Layer Name:" << info.layerName << "\n"
            << "Target Name:" << info.target << "\n"
            << prefix << ReportValue(data, size, prefix);
    }
}

void Report::DumpJSonConfigs(const ConfigInfo& config) {
    const auto block = [](const char* key, const char* member, const char* value) {
        return fmt::format(
            "\n    \"{}\": [\n        {{\n            \"{}\" : \"{}\"\n        }}\n"
            "    ],\n\n\n",
            key, member, value);
    };
    Append("config.json", "Open config.json fail",
           block("Format", "format", config.format == 1 ? "binary" : "normal") +
               block("Running Mode", "mode", config.normalMode ? "normal" : "debug"));
}

void Report::DumpJSonLayer(int32_t index, const std::string& layerName, const std::string& target) {
    std::string text = mLayersOpen ? ",\n" : "    \"Layers\": [\n";
    mLayersOpen = true;
    text += fmt::format(
        "        {{\n            \"index\" : \"{}\",\n            \"layerName\" : \"{}\",\n"
        "            \"target\" : \"{}\"\n        }}",
        index, EscapeJson(layerName), EscapeJson(target));
    Append("config.json", "Open config.json fail", text);
}

// The configuration.

void DebugReporter::LoadConfig() {
    const std::string file = mReportPath + "config.json";
    QAVREN_LOG(INFO) << "LoadConfig:" << file;
    std::ifstream in(file);
    if (!in) {
        QAVREN_LOG(ERROR) << "Fail to open file: " << file << ", use default config";
        return;
    }
    const nlohmann::json root = nlohmann::json::parse(in, nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
        QAVREN_LOG(INFO) << "No valid input config, use defult config";
        return;
    }
    const bool verbose = IsDebugEnabled(kDebugExecution);
    for (const auto& [key, value] : root.items()) {
        QAVREN_LOG(INFO) << "Got JSON key: " << key;
        if (key == "Layers") {
            if (!value.is_array()) {
                continue;
            }
            QAVREN_LOG(INFO) << "Params num of "
                             << "Layers"
                             << ": " << value.size();
            for (size_t i = 0; i < value.size(); ++i) {
                const std::string index = StringMember(value[i], "index");
                const std::string layerName = StringMember(value[i], "layerName");
                const std::string target = StringMember(value[i], "target");
                if (verbose) {
                    QAVREN_LOG(INFO) << "Layers - id: " << index << ", layer: " << layerName
                                     << ", target: " << target;
                }
                if (layerName != "OutputLayer") {
                    mConfig.layers.push_back({static_cast<int32_t>(i), layerName, target, ""});
                }
            }
        } else if (key == "Format") {
            if (const auto format =
                    SingleValue(value, "format", "More than one output format in config files")) {
                if (verbose) {
                    QAVREN_LOG(INFO) << "Formats - format: " << *format;
                }
                mConfig.format = *format == "binary" ? 1 : 0;
            }
        } else if (key == "Running Mode") {
            if (const auto mode =
                    SingleValue(value, "mode", "More than one running mode in config files")) {
                if (verbose) {
                    QAVREN_LOG(INFO) << "Running Mode - mode: " << *mode;
                }
                mConfig.normalMode = *mode == "normal";
            }
        } else if (key == "Profiler") {
            if (auto profiler =
                    SingleValue(value, "format", "More than one profiler in config files")) {
                if (verbose) {
                    QAVREN_LOG(INFO) << "Profiler - enalbe? " << *profiler;
                }
                std::ranges::transform(*profiler, profiler->begin(), [](char c) {
                    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                });
                mConfig.profiler = *profiler == "enable" || *profiler == "yes";
            }
        }
    }
}

std::string DebugReporter::GetReportPath() const {
    const std::string base = mReportPath + GetCurrDataTime();
    std::string name = base;
    for (int n = 1; Exists(name); ++n) {
        name = base + "_" + std::to_string(n);
    }
    return name;
}

void DebugReporter::CreateReport() {
    const std::string folder = GetReportPath();
    mReport.reset();
    mReport = std::make_unique<Report>(folder);
}

}  // namespace qavren::adapter
