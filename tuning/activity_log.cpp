// Activity log: one open, write and close per text, so the file can be read at any time between texts.
#include "tuning/activity_log.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

const char kLogFileName[] = "\\Satae.dat";
char LogFilePath[MAX_PATH] = "";  // empty: logging is off

}  // namespace

void ResetLog() {
  LogFilePath[0] = '\0';
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return;  // failed or truncated: no log rather than a wrong one
  // The folder is everything before the last backslash: cut here rather than
  // through the shell's path helpers, whose DLL would bring the window system
  // into every start and every -i or -d.
  char* lastSeparator = strrchr(path, '\\');
  if (lastSeparator == nullptr) return;
  *lastSeparator = '\0';
  if (strlen(path) + strlen(kLogFileName) >= MAX_PATH) return;
  strcat(path, kLogFileName);
  strcpy(LogFilePath, path);
  DeleteFileA(LogFilePath);
}

void AppendLog(const char* text) {
  if (LogFilePath[0] == '\0' || text == nullptr) return;
  FILE* file = fopen(LogFilePath, "a+t");
  if (file == nullptr) return;
  fputs(text, file);
  fclose(file);
}

void FormatText(char* buffer, size_t size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // Fills at most size - 1 bytes and leaves them unterminated when cut.
  _vsnprintf(buffer, size - 1, format, arguments);
  va_end(arguments);
  buffer[size - 1] = '\0';
}

const char* LogPath() { return LogFilePath; }
