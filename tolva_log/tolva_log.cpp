// libTolva_Log.so: logging and directory look-ups for the converter and its plug-ins.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include "log_format.h"
#include "tolva/text.h"

// Only these five are exported (the version script hides everything else).
#pragma GCC visibility push(default)
#include "tolva/tolva_log.h"
#pragma GCC visibility pop

namespace {

using tolva::log::FormatWide;

bool EnvSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value && std::strcmp(value, "0") != 0;
}

void WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // nowhere left to report a failing log
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// "2024-05-01T12:34:56.789+02:00"
std::string TimeStamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    const long offset = local.tm_gmtoff < 0 ? -local.tm_gmtoff : local.tm_gmtoff;
    char text[128];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld%c%02ld:%02ld",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, now.tv_nsec / 1000000,
                  local.tm_gmtoff < 0 ? '-' : '+', offset / 3600, offset % 3600 / 60);
    return text;
}

class Logger {
  public:
    // Settings are read once, at first use: the destination must not change under a
    // running converter.
    Logger() {
        if (EnvSet("TOLVA_LOG_QUIET")) {
            m_fd = -1;
            return;
        }
        const char* path = std::getenv("TOLVA_LOG_FILE");
        if (!path || !*path) {
            return;
        }
        // O_APPEND keeps each line's single write() whole even with several processes.
        const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            m_fd = fd;
            return;
        }
        const std::string notice =
            Decorate("TOLVA_LOG_FILE " + std::string(path) + " cannot be opened (" +
                     std::strerror(errno) + "), logging to standard error");
        WriteAll(m_fd, notice);
    }

    void Write(const char16_t* format, va_list args) {
        if (!format) {
            return;
        }
        // Formatting happens outside the lock; only the output is serialised.
        const std::u16string text = FormatWide(format, args);
        std::string body;
        if (m_fd >= 0) {
            std::u16string_view trimmed = text;
            while (!trimmed.empty() && (trimmed.back() == u'\n' || trimmed.back() == u'\r')) {
                trimmed.remove_suffix(1);
            }
            body = tolva::ToUtf8(trimmed);
        }
        if (m_inSink) {
            // The sink itself is logging: this thread already holds the lock. The line
            // still reaches the file, but not the sink, which would recurse.
            Output(body);
            return;
        }
        std::lock_guard lock(m_mutex);
        Output(body);
        if (m_sink) {
            InSink guard;
            m_sink(m_sinkUser, text.c_str());
        }
    }

    void SetSink(TolvaLogSink sink, void* user) {
        if (m_inSink) {
            m_sink = sink;  // called from the sink: the lock is already ours
            m_sinkUser = user;
            return;
        }
        std::lock_guard lock(m_mutex);
        m_sink = sink;
        m_sinkUser = user;
    }

  private:
    struct InSink {
        InSink() { m_inSink = true; }
        ~InSink() { m_inSink = false; }
        InSink(const InSink&) = delete;
        InSink& operator=(const InSink&) = delete;
    };

    static std::string Decorate(std::string_view body) {
        std::string line = TimeStamp();
        line += " [";
        line += std::to_string(::gettid());
        line += "] ";
        line += body;
        line += '\n';
        return line;
    }

    void Output(std::string_view body) {
        if (m_fd >= 0) {
            // Stamped under the lock, so the file is in time order.
            WriteAll(m_fd, Decorate(body));
        }
    }

    static thread_local bool m_inSink;
    std::mutex m_mutex;
    TolvaLogSink m_sink = nullptr;
    void* m_sinkUser = nullptr;
    int m_fd = STDERR_FILENO;  // -1: discard
};

thread_local bool Logger::m_inSink = false;

Logger& TheLogger() {
    // Never destroyed: other libraries may still log from their static destructors.
    static Logger* const logger = new Logger();
    return *logger;
}

std::string StripTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

const std::string& LibraryDirectory() {
    static const std::string directory = [] {
        Dl_info info{};
        if (!dladdr(reinterpret_cast<void*>(&GetConfigDirectory), &info) || !info.dli_fname) {
            return std::string(".");
        }
        std::string path = info.dli_fname;
        if (char* resolved = realpath(info.dli_fname, nullptr)) {
            path = resolved;
            std::free(resolved);
        }
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos) {
            return std::string(".");
        }
        return slash == 0 ? std::string("/") : path.substr(0, slash);
    }();
    return directory;
}

// Read on every call: a host may set the variable after loading us but before asking. A path
// that does not fit is refused, not cut: a cut path names another directory.
void CopyDirectoryText(const char* variable, char16_t* buffer, int32_t capacity) {
    const char* value = std::getenv(variable);
    const bool set = value && *value;
    const std::u16string path =
        tolva::ToUtf16(set ? StripTrailingSlashes(value) : std::string(LibraryDirectory()));
    if (path.size() > static_cast<std::size_t>(capacity) - 1) {
        WriteAll(STDERR_FILENO,
                 "libTolva_Log: " + std::string(set ? variable : "the folder of libTolva_Log.so") +
                     " is " + std::to_string(path.size()) + " characters long, more than the " +
                     std::to_string(capacity - 1) +
                     " its caller's buffer holds; answering no directory\n");
        return;
    }
    path.copy(buffer, path.size());
    buffer[path.size()] = 0;
}

// The answer is empty until the text is complete, so a failure midway leaves it empty.
void CopyDirectory(const char* variable, char16_t* buffer, int32_t capacity) noexcept {
    if (!buffer || capacity <= 0) {
        return;
    }
    buffer[0] = 0;
    try {
        CopyDirectoryText(variable, buffer, capacity);
    } catch (...) {
        buffer[0] = 0;
    }
}

}  // namespace

extern "C" {

// Nothing unwinds into a caller of these: a line that cannot be made is lost, a directory
// that cannot be given is empty.
void WriteLog(const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    try {
        TheLogger().Write(format, args);
    } catch (...) {
    }
    va_end(args);
}

void WriteLogEx(const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    try {
        TheLogger().Write(format, args);
    } catch (...) {
    }
    va_end(args);
}

void TolvaLogSetSink(TolvaLogSink sink, void* user) {
    try {
        TheLogger().SetSink(sink, user);
    } catch (...) {
    }
}

void GetConfigDirectory(char16_t* buffer, int32_t capacity) {
    CopyDirectory("TOLVA_CONFIG_DIR", buffer, capacity);
}

void GetPluginRootDirectory(char16_t* buffer, int32_t capacity) {
    CopyDirectory("TOLVA_PLUGIN_ROOT", buffer, capacity);
}

}  // extern "C"
