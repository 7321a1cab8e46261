#pragma once

/// The variable that switches tracing on: it names the file that sections are appended to, one
/// line each, "B <thread> <name>" where one begins and "E <thread>" where one ends. While it is
/// not set no tag is enabled.
#define HOST_TRACE_FILE_VARIABLE "QAVREN_HOST_TRACE_FILE"
