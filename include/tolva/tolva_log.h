// Tolva public headers: the host utility library, libTolva_Log.so.
//
// The converter links against libTolva_Log.so. A host that wants its own logging and
// directories puts its own libTolva_Log.so first on the library search path; it must export
// these four functions with C linkage. Formats follow the Windows wide printf conventions
// ("%s" and "%ls" take a char16_t string, "%c" a 16-bit character, "%I64d"/"%lld" a signed
// 64-bit integer, "%d" 32-bit, "%u"/"%x" 32-bit unsigned, "%f" a double, "%%").
// All four may be called from any thread at the same time.
#pragma once

#include <cstdint>

extern "C" {
void WriteLogEx(const char16_t* format, ...);
void WriteLog(const char16_t* format, ...);
// Fill buffer (capacity characters, terminator included) with a directory path without a
// trailing separator.
void GetConfigDirectory(char16_t* buffer, int32_t capacity);
void GetPluginRootDirectory(char16_t* buffer, int32_t capacity);
}

// Extension of our own libTolva_Log.so (not part of what a host's library must offer):
// every formatted line, UTF-16 and undecorated (its own newlines kept), also goes to this
// sink. Null removes it. The sink runs on the logging thread under the library's output lock,
// so calls never overlap; keep it short. Once TolvaLogSetSink returns, the previous sink is
// never called again, so its user data may be freed. From inside the sink, WriteLog still
// reaches the file/stderr output (not the sink again) and TolvaLogSetSink may replace it.
extern "C" {
using TolvaLogSink = void (*)(void* user, const char16_t* line);
void TolvaLogSetSink(TolvaLogSink sink, void* user);
}
