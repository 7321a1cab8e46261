/*
 * Keeps the living captures in a chain headed by gInnermost and points the host's log sink at the
 * head. Destruction hands the sink back to the outer capture, or clears it, so captures must end
 * in reverse order of creation.
 */
#include "tests/support/LogCapture.h"

#include <utility>

#include "host/LogSink.h"

namespace qavren::test {
namespace {

LogCapture* gInnermost = nullptr;

}  // namespace

LogCapture::LogCapture() : mOuter(std::exchange(gInnermost, this)) {
    HostLog_setSink(Receive, this);
}

LogCapture::~LogCapture() {
    gInnermost = mOuter;
    HostLog_setSink(mOuter != nullptr ? Receive : nullptr, mOuter);
}

std::vector<LogCapture::Record> LogCapture::Records() const {
    const std::lock_guard lock(mMutex);
    return mRecords;
}

std::vector<std::string> LogCapture::Lines() const {
    std::vector<std::string> lines;
    // Records() returns a copy made under the lock, so moving texts out of it leaves mRecords
    // whole.
    for (Record& record : Records()) {
        lines.push_back(std::move(record.text));
    }
    return lines;
}

std::string LogCapture::Text() const {
    std::string text;
    for (const std::string& line : Lines()) {
        text += line + '\n';
    }
    return text;
}

void LogCapture::Clear() {
    const std::lock_guard lock(mMutex);
    mRecords.clear();
}

void LogCapture::Receive(void* capture, int priority, const char* tag, const char* text) {
    auto& self = *static_cast<LogCapture*>(capture);
    const std::lock_guard lock(self.mMutex);
    self.mRecords.push_back({priority, tag, text});
}

}  // namespace qavren::test
