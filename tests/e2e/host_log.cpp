// A host's own libTolva_Log.so: it appends every format it receives, as UTF-8, to the file
// named by HOST_LOG_FILE, to show that the converter logs only through the library it finds.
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
}  // namespace

extern "C" {
__attribute__((visibility("default"))) void WriteLogEx(const char16_t* format, ...) {
    Append(format);
}
__attribute__((visibility("default"))) void WriteLog(const char16_t* format, ...) {
    Append(format);
}
__attribute__((visibility("default"))) void GetConfigDirectory(char16_t* buffer, int32_t) {
    buffer[0] = 0;
}
__attribute__((visibility("default"))) void GetPluginRootDirectory(char16_t* buffer, int32_t) {
    buffer[0] = 0;
}
}
