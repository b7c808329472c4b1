// A host's own libTolva_Log.so, exporting the four host functions and nothing else: it appends
// every format it receives, as UTF-8, to the file named by HOST_LOG_FILE, to show that the
// converter logs only through the library it finds, and answers the directories from
// HOST_CONFIG_DIR and HOST_PLUGIN_ROOT (empty when unset). Its text goes through the text
// library that hosts get with the kit.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tolva/text.h"

namespace {
void Append(const char16_t* format) {
    const char* path = std::getenv("HOST_LOG_FILE");
    if (path == nullptr || format == nullptr) {
        return;
    }
    if (FILE* file = std::fopen(path, "a")) {
        std::fputs(tolva::ToUtf8(format).c_str(), file);
        std::fputc('|', file);
        std::fclose(file);
    }
}

// A path longer than the buffer is cut: enough for the tests.
void Directory(const char* variable, char16_t* buffer, int32_t capacity) {
    const char* path = std::getenv(variable);
    const std::u16string wide = tolva::ToUtf16(path != nullptr ? path : "");
    const size_t n = std::min(wide.size(), static_cast<size_t>(std::max(capacity, 1)) - 1);
    wide.copy(buffer, n);
    buffer[n] = 0;
}
}  // namespace

extern "C" {
__attribute__((visibility("default"))) void WriteLogEx(const char16_t* format, ...) {
    Append(format);
}
__attribute__((visibility("default"))) void WriteLog(const char16_t* format, ...) {
    Append(format);
}
__attribute__((visibility("default"))) void GetConfigDirectory(char16_t* buffer, int32_t capacity) {
    Directory("HOST_CONFIG_DIR", buffer, capacity);
}
__attribute__((visibility("default"))) void GetPluginRootDirectory(char16_t* buffer,
                                                                   int32_t capacity) {
    Directory("HOST_PLUGIN_ROOT", buffer, capacity);
}
}
