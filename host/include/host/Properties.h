#pragma once

extern "C" {

/// Gives the property `name` the value `value`, or makes it absent when `value` is null.
/// Thread-safe. Before any of this runs, the file that QAVREN_HOST_PROPERTIES names fills the
/// table: one "name=value" a line; empty lines and lines that begin with '#' are skipped.
void HostProperties_set(const char* name, const char* value);
}
