// Opt-in diagnostics for support, without a special build:
// - the debug log: lines appended to "debug.log" in the settings directory,
//   on when a file "debug" was there at the first diagnostic call;
// - debug flags: files of that name in the settings directory, honoured only
//   while the debug log is on;
// - the render log: one line per rendered frame, appended to the file named
//   by MORU_PRISMATTE_LOG.
// Nothing here reports an error: a file that cannot be opened drops the line.
#pragma once

#include <string>

// The debug log's path for this process; empty when the log is off.
const std::string& DebugLogPath();

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void DebugLog(const char* fmt, ...);

bool DebugFlag(const char* name);

// "%s %d err=%d\n" from the tag, a tag-specific detail and the error code.
void LogRender(const char* tag, int detail, int err);
