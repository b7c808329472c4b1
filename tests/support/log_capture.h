// Reads back the exact lines the converter wrote, through the sink of our libTolva_Log.so.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

class LogCapture {
  public:
    LogCapture();   // installs the sink
    ~LogCapture();  // removes it
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::u16string> Lines() const;
    // UTF-8 copies, for readable assertion messages.
    std::vector<std::string> Utf8Lines() const;
    bool Contains(const std::u16string& line) const;
    // Lines that start with prefix.
    std::vector<std::u16string> StartingWith(const std::u16string& prefix) const;
    void Clear();
    // From now on the sink sleeps for pause after taking line, as a slow host log library may
    // (every other thread's logging waits meanwhile).
    void SlowDownOn(const std::u16string& line, std::chrono::milliseconds pause);

  private:
    static void Sink(void* user, const char16_t* line);
    mutable std::mutex m_mutex;
    std::vector<std::u16string> m_lines;  // guarded by m_mutex
    std::u16string m_slowLine;            // with m_slowPause, guarded by m_mutex
    std::chrono::milliseconds m_slowPause{0};
};

}  // namespace testing_support
