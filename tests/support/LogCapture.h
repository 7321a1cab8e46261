#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace qavren::test {

/// Collects the log records of all threads while it lives, and keeps them off standard error.
/// Captures nest: the latest one gets the records.
class LogCapture {
public:
    struct Record {
        int priority;
        std::string tag;
        std::string text;

        bool operator==(const Record&) const = default;
    };

    LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture();

    std::vector<Record> Records() const;

    /// The records' texts, such as "ERROR: Fail to run SomePass".
    std::vector<std::string> Lines() const;

    /// All texts, each followed by a line break.
    std::string Text() const;

    void Clear();

private:
    static void Receive(void* capture, int priority, const char* tag, const char* text);

    LogCapture* mOuter;
    mutable std::mutex mMutex;
    std::vector<Record> mRecords;
};

}  // namespace qavren::test
