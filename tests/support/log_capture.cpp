/*
 * Registers itself as the log library's sink and copies each line it is handed into a vector that
 * tests read back. The sink gets the raw object pointer, so the object must stay alive until its
 * destructor has cleared the sink. Logging threads and readers share the vector through one mutex.
 */
#include "support/log_capture.h"

#include <algorithm>
#include <thread>

#include "platform/text.h"
#include "tolva/tolva_log.h"

namespace testing_support {

LogCapture::LogCapture() {
    TolvaLogSetSink(&LogCapture::Sink, this);
}

LogCapture::~LogCapture() {
    TolvaLogSetSink(nullptr, nullptr);
}

void LogCapture::Sink(void* user, const char16_t* line) {
    auto* self = static_cast<LogCapture*>(user);
    std::chrono::milliseconds pause{0};
    {
        std::lock_guard lock(self->m_mutex);
        self->m_lines.emplace_back(line);
        if (self->m_lines.back() == self->m_slowLine) {
            pause = self->m_slowPause;
        }
    }
    // Sleeps after the lock is released, so readers can already see the line during the pause.
    // Lines that don't match sleep for zero.
    std::this_thread::sleep_for(pause);
}

void LogCapture::SlowDownOn(const std::u16string& line, std::chrono::milliseconds pause) {
    std::lock_guard lock(m_mutex);
    m_slowLine = line;
    m_slowPause = pause;
}

std::vector<std::u16string> LogCapture::Lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

std::vector<std::string> LogCapture::Utf8Lines() const {
    std::vector<std::string> out;
    // Lines() returns a copy taken under the lock, so the conversion runs without holding it.
    for (const auto& line : Lines()) {
        out.push_back(plat::ToUtf8(line));
    }
    return out;
}

bool LogCapture::Contains(const std::u16string& line) const {
    std::lock_guard lock(m_mutex);
    return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end();
}

std::vector<std::u16string> LogCapture::StartingWith(const std::u16string& prefix) const {
    std::vector<std::u16string> out;
    for (const auto& line : Lines()) {
        if (line.starts_with(prefix)) {
            out.push_back(line);
        }
    }
    return out;
}

void LogCapture::Clear() {
    std::lock_guard lock(m_mutex);
    m_lines.clear();
}

}  // namespace testing_support
