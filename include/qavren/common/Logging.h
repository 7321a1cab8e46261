#pragma once

#include <cstdint>
#include <ostream>
#include <sstream>

/// Writes one record to the log; `severity` is INFO, WARNING, ERROR or FATAL, which aborts.
///
///     QAVREN_LOG(ERROR) << "Fail to run " << pass.GetName();
#define QAVREN_LOG(severity) QAVREN_LOGGER_##severity.stream() << #severity ": "

/// Aborts, in every build, unless the condition holds. Further text may be streamed behind it.
#define QAVREN_CHECK(condition) \
    while (!(condition))        \
    QAVREN_LOGGER_FATAL.stream() << "Check failed: " #condition " "

/// Like QAVREN_CHECK, and reports both values. Each operand is evaluated once.
#define QAVREN_CHECK_EQ(left, right) QAVREN_CHECK_OPERATOR(left, #left, ==, right, #right)
#define QAVREN_CHECK_NE(left, right) QAVREN_CHECK_OPERATOR(left, #left, !=, right, #right)
#define QAVREN_CHECK_LT(left, right) QAVREN_CHECK_OPERATOR(left, #left, <, right, #right)
#define QAVREN_CHECK_LE(left, right) QAVREN_CHECK_OPERATOR(left, #left, <=, right, #right)
#define QAVREN_CHECK_GT(left, right) QAVREN_CHECK_OPERATOR(left, #left, >, right, #right)
#define QAVREN_CHECK_GE(left, right) QAVREN_CHECK_OPERATOR(left, #left, >=, right, #right)

#define QAVREN_CHECK_OPERATOR(left, leftText, op, right, rightText)                               \
    for (const auto checked = ::qavren::detail::MakeCheckOperands((left), (right));               \
         !(checked.first op checked.second);)                                                     \
    QAVREN_LOGGER_FATAL.stream() << "Check failed: " leftText " " #op " " rightText " (" leftText \
                                    "="                                                           \
                                 << checked.first << ", " rightText "=" << checked.second << ") "

#define QAVREN_LOGGER(severity) \
    ::qavren::AndroidLogger(::qavren::LogSeverity::severity, __FILE__, __LINE__)
#define QAVREN_LOGGER_INFO QAVREN_LOGGER(kInfo)
#define QAVREN_LOGGER_WARNING QAVREN_LOGGER(kWarning)
#define QAVREN_LOGGER_ERROR QAVREN_LOGGER(kError)
#define QAVREN_LOGGER_FATAL ::qavren::FatalLogger(__FILE__, __LINE__)

namespace qavren {

enum class LogSeverity : uint32_t {
    kVerbose,
    kDebug,
    kInfo,
    kWarning,
    kError,
    kFatalWithoutAbort,
    kFatal,
};

/// A stream that accepts everything, keeps nothing and never fails.
class NullStream : public std::ostream {
public:
    NullStream() : std::ostream(&mBuffer) {}

private:
    class NullBuffer : public std::streambuf {
    protected:
        int_type overflow(int_type character) override { return traits_type::not_eof(character); }
    };

    NullBuffer mBuffer;
};

/// One log record, alive for one statement. A FATAL record aborts the process when it ends.
class LoggerBase {
public:
    /// The place of the statement is accepted and not kept: no record shows it.
    LoggerBase(LogSeverity severity, const char* file, unsigned line);
    ~LoggerBase();

    LoggerBase(const LoggerBase&) = delete;
    LoggerBase& operator=(const LoggerBase&) = delete;

    /// Where the record's text goes; below INFO, nowhere.
    std::ostream& stream();

    bool WouldLog() const { return mSeverity >= LogSeverity::kInfo; }

protected:
    void WriteToAndroidLog() const;

private:
    std::ostringstream mText;
    LogSeverity mSeverity;
};

/// A record that goes to the Android log under the tag "qavren".
class AndroidLogger : public LoggerBase {
public:
    using LoggerBase::LoggerBase;
    ~AndroidLogger();
};

/// A FATAL record, in a form that tells the compiler that the statement does not return.
class FatalLogger : public LoggerBase {
public:
    [[gnu::cold]] FatalLogger(const char* file, unsigned line);
    [[noreturn]] ~FatalLogger();
};

namespace detail {

template <typename First, typename Second>
struct CheckOperands {
    First first;
    Second second;
};

template <typename First, typename Second>
CheckOperands<First, Second> MakeCheckOperands(First first, Second second) {
    return {first, second};
}

}  // namespace detail
}  // namespace qavren
