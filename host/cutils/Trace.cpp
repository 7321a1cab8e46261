// Tracing on a host: the neural-network tag is on while HOST_TRACE_FILE_VARIABLE names a file,
// and sections are appended to it as lines.

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "host/Trace.h"
#include "qavren/platform/PlatformLibraries.h"

namespace {

constexpr uint64_t kNeuralNetworksTag = uint64_t{1} << 25;

std::mutex gMutex;

long ThreadId() {
    return ::syscall(SYS_gettid);
}

void Append(const std::string& line) {
    const char* path = std::getenv(HOST_TRACE_FILE_VARIABLE);
    if (path == nullptr) {
        return;
    }
    const std::lock_guard lock(gMutex);
    if (std::FILE* file = std::fopen(path, "a")) {
        std::fputs(line.c_str(), file);
        std::fclose(file);
    }
}

}  // namespace

uint64_t atrace_get_enabled_tags() {
    return std::getenv(HOST_TRACE_FILE_VARIABLE) != nullptr ? kNeuralNetworksTag : 0;
}

void atrace_begin_body(const char* name) {
    Append("B " + std::to_string(ThreadId()) + " " + (name != nullptr ? name : "") + "\n");
}

void atrace_end_body() {
    Append("E " + std::to_string(ThreadId()) + "\n");
}
