// Reads back the exact lines the converter wrote, through the sink of our libTolva_Log.so.
#pragma once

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

  private:
    static void Sink(void* user, const char16_t* line);
    mutable std::mutex m_mutex;
    std::vector<std::u16string> m_lines;  // guarded by m_mutex
};

}  // namespace testing_support
