#pragma once

#include <string>

#include "qavren/common/Logging.h"

namespace qavren {

/// Writes `text` as one record of `severity` (INFO, WARNING or ERROR), behind its severity word
/// as QAVREN_LOG writes it. True when the log wrote the record; false when the log's filter
/// dropped it, when writing failed, and for severities below INFO, which are never written.
bool WriteLogRecord(LogSeverity severity, const std::string& text);

}  // namespace qavren
