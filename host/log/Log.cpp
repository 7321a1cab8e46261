// The Android log on a host: records go to standard error, filtered by ANDROID_LOG_TAGS.

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "host/LogSink.h"
#include "qavren/platform/AndroidLog.h"

namespace {

using qavren::platform::LogPriority;

/// The letter of each priority, from verbose to silent.
constexpr std::string_view kPriorityLetters = "VDIWEFS";
constexpr int kLowestPriority = static_cast<int>(LogPriority::kVerbose);

std::mutex gMutex;
HostLogSink gSink = nullptr;
void* gSinkContext = nullptr;

char LetterOf(int priority) {
    const auto index = static_cast<size_t>(priority) - kLowestPriority;
    return index < kPriorityLetters.size() ? kPriorityLetters[index] : '?';
}

/// The priority that `filter`, such as "qavren:w", sets for `tag`.
std::optional<int> PriorityOf(std::string_view filter, std::string_view tag) {
    if (filter.size() != tag.size() + 2 || !filter.starts_with(tag) || filter[tag.size()] != ':') {
        return std::nullopt;
    }
    const auto letter = static_cast<char>(std::toupper(static_cast<unsigned char>(filter.back())));
    const size_t index = kPriorityLetters.find(letter);
    if (index == std::string_view::npos) {
        return std::nullopt;
    }
    return kLowestPriority + static_cast<int>(index);
}

/// The lowest priority shown for `tag`: that of its own filter, else that of "*", else info.
int ThresholdOf(std::string_view tag) {
    const char* variable = std::getenv("ANDROID_LOG_TAGS");
    std::istringstream filters(variable != nullptr ? variable : "");

    int threshold = static_cast<int>(LogPriority::kInfo);
    for (std::string filter; filters >> filter;) {
        if (const auto own = PriorityOf(filter, tag)) {
            return *own;
        }
        threshold = PriorityOf(filter, "*").value_or(threshold);
    }
    return threshold;
}

}  // namespace

int __android_log_write(int priority, const char* tag, const char* text) {
    if (tag == nullptr || text == nullptr) {
        return -EINVAL;
    }

    const std::lock_guard lock(gMutex);
    if (gSink != nullptr) {
        gSink(gSinkContext, priority, tag, text);
        return 1;
    }
    if (priority < ThresholdOf(tag)) {
        return -EPERM;
    }
    return std::fprintf(stderr, "%c %s: %s\n", LetterOf(priority), tag, text) < 0 ? -EIO : 1;
}

void HostLog_setSink(HostLogSink sink, void* context) {
    const std::lock_guard lock(gMutex);
    gSink = sink;
    gSinkContext = context;
}
