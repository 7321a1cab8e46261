#pragma once

#include <string>

namespace qavren::test {

/// In the parent: runs the current test again in a child process with per-operation profiling
/// on, reporting to a scratch file, expects the child to succeed, and answers false. In the
/// child: answers true and the test does its work. The process-wide timer manager reads the
/// profiling switches once, when the library loads, hence the new process; it inherits the
/// parent's environment, so a caller may set further switches around the call.
bool InProfiledChild();

/// In the profiled child, the report written so far: the groups are summarised and forgotten.
std::string ProfileReport();

}  // namespace qavren::test
