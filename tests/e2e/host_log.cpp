// A host's own libTolva_Log.so, exporting the four host functions and nothing else: it appends
// every format it receives, as UTF-8, to the file named by HOST_LOG_FILE, to show that the
// converter logs only through the library it finds, and answers the directories from
// HOST_CONFIG_DIR and HOST_PLUGIN_ROOT (empty when unset).
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {
void Append(const char16_t* format) {
    const char* path = std::getenv("HOST_LOG_FILE");
    if (path == nullptr || format == nullptr) {
        return;
    }
    if (FILE* file = std::fopen(path, "a")) {
        for (const char16_t* c = format; *c != 0; ++c) {
            std::fputc(*c < 0x80 ? static_cast<char>(*c) : '?', file);
        }
        std::fputc('|', file);
        std::fclose(file);
    }
}

// ASCII paths are enough for the tests.
void Directory(const char* variable, char16_t* buffer, int32_t capacity) {
    const char* path = std::getenv(variable);
    int32_t n = 0;
    for (; path != nullptr && path[n] != 0 && n + 1 < capacity; ++n) {
        buffer[n] = static_cast<unsigned char>(path[n]);
    }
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
