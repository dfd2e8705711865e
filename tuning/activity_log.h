// Activity log: the plain-text record "Satae.dat" beside the executable, reset at every process start.
#pragma once

#include <cstddef>

// Fixes the log path from the executable's location and deletes the previous
// log. When the path does not fit its buffer, logging is off for the run.
void ResetLog();

// Appends text verbatim (never as a format), with line feeds stored as CR LF.
// A log that cannot be opened drops the text silently.
void AppendLog(const char* text);

// Formats into buffer (size bytes, size > 0), cut to fit and always
// terminated. Formatted by the C runtime that Windows carries (msvcrt), not by
// the compiler's own printf, which would add about 25 KB to the executable.
void FormatText(char* buffer, size_t size, const char* format, ...) __attribute__((format(ms_printf, 3, 4)));

// Where the log is, or "" when logging is off.
const char* LogPath();
