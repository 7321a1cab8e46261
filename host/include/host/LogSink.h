#pragma once

extern "C" {

using HostLogSink = void (*)(void* context, int priority, const char* tag, const char* text);

/// Sends every later record, unfiltered, to `sink` instead of standard error; null undoes that.
/// The sink is called by one thread at a time and must not log.
void HostLog_setSink(HostLogSink sink, void* context);
}
