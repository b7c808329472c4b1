/*
 * Turns progress values from 0 to 10000 into terminal output, as a bar redrawn in place, as
 * separate lines, or as nothing. Update builds the bar's text with BarText and passes it to Draw,
 * which writes only when there is something new. m_strShown holds the bar now on the screen; Note
 * and Finish clear it when they move past that bar, and Draw compares against it. Finish must come
 * before other output, or that output would continue the bar's line.
 */
#include "progress_view.h"

#include <algorithm>
#include <cmath>

namespace tolva_convert {

namespace {

constexpr int kBarWidth = 30;
constexpr uint32_t kFull = 10000;
constexpr uint32_t kLineStep = 100;     // Lines: one percent
constexpr double kSettleSeconds = 1.0;  // no speed before this much time has passed

}  // namespace

std::string FormatClock(double seconds) {
    // The negated comparison is also true for NaN, so an unknown time needs no case of its own;
    // callers pass -1.0 for it.
    if (!(seconds >= 0.0) || !std::isfinite(seconds)) {
        return "--:--";
    }
    // Rounded before the format is chosen: 3599.6 s becomes 3600 and shows as 1:00:00, not 60:00.
    const auto total = static_cast<int64_t>(std::llround(seconds));
    char text[32];
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(total / 3600),
                      static_cast<long long>(total / 60 % 60), static_cast<long long>(total % 60));
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(total / 60),
                      static_cast<long long>(total % 60));
    }
    return text;
}

namespace {

std::string BarGraph(double fraction) {
    // Needs a fraction within 0 and 1, which both callers clamp; outside it one of the two lengths
    // would be negative and turn into a huge size_t. Cut down, not rounded: 0.99 fills 29 of 30
    // cells, so the bar is full only at 1.0.
    const int filled = static_cast<int>(fraction * kBarWidth);
    return "[" + std::string(static_cast<size_t>(filled), '#') +
           std::string(static_cast<size_t>(kBarWidth - filled), '-') + "]";
}

}  // namespace

std::string FormatBarLine(double fraction, double speed, double remainingSeconds) {
    fraction = std::clamp(fraction, 0.0, 1.0);
    const std::string bar = BarGraph(fraction);
    char text[96];
    if (speed > 0.0) {
        std::snprintf(text, sizeof text, " %5.1f%%  %.1fx  ETA %s", fraction * 100.0, speed,
                      FormatClock(remainingSeconds).c_str());
    } else {
        std::snprintf(text, sizeof text, " %5.1f%%  --x  ETA --:--", fraction * 100.0);
    }
    return bar + text;
}

std::string FormatBatchLine(double fraction, int finished, int total, int failed,
                            double remainingSeconds) {
    fraction = std::clamp(fraction, 0.0, 1.0);
    char text[128];
    std::snprintf(text, sizeof text, " %5.1f%%  %d/%d jobs", fraction * 100.0, finished, total);
    std::string line = BarGraph(fraction) + text;
    if (failed > 0) {
        line += "  " + std::to_string(failed) + " failed";
    }
    return line + "  ETA " + FormatClock(remainingSeconds);
}

std::string FormatPlainLine(double fraction) {
    char text[32];
    std::snprintf(text, sizeof text, "progress: %.1f%%", std::clamp(fraction, 0.0, 1.0) * 100.0);
    return text;
}

ProgressView::ProgressView(Style style, double mediaSeconds, std::FILE* out)
    : m_Style(style),
      m_dMediaSeconds(mediaSeconds),
      m_pOut(out),
      m_Start(std::chrono::steady_clock::now()) {}

std::string ProgressView::BarText(uint32_t value) const {
    const double fraction = static_cast<double>(value) / kFull;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_Start).count();
    // Besides hiding early guesses, this keeps the divisions below away from zero: wall is at
    // least a second and speed is above zero.
    if (m_dMediaSeconds <= 0.0 || wall < kSettleSeconds || value == 0) {
        return FormatBarLine(fraction, -1.0, -1.0);
    }
    const double done = fraction * m_dMediaSeconds;
    // With 100 s of media, value 2500 after 10 s means 25 s done, a speed of 2.5x and 75 / 2.5 =
    // 30 s remaining.
    const double speed = done / wall;
    return FormatBarLine(fraction, speed, (m_dMediaSeconds - done) / speed);
}

void ProgressView::Update(uint32_t value) {
    value = std::min(value, kFull);
    Draw(m_Style == Style::Bar ? BarText(value) : std::string(), value);
}

void ProgressView::Draw(const std::string& barText, uint32_t value) {
    m_nValue = std::min(value, kFull);
    if (m_Style == Style::Bar) {
        m_strBar = barText;
        if (m_strBar != m_strShown) {
            std::fprintf(m_pOut, "\r%s", m_strBar.c_str());
            std::fflush(m_pOut);
            m_strShown = m_strBar;
        }
    } else if (m_Style == Style::Lines) {
        // A line is due the first time, after each further 100 steps, and at the end even when
        // that step is short: after a line at 9950, 10000 is still printed, once.
        if (m_nLastLine < 0 || m_nValue >= m_nLastLine + kLineStep ||
            (m_nValue == kFull && m_nLastLine != kFull)) {
            std::fprintf(m_pOut, "%s\n", FormatPlainLine(m_nValue / double{kFull}).c_str());
            std::fflush(m_pOut);
            m_nLastLine = m_nValue;
        }
    }
}

void ProgressView::Note(const std::string& text) {
    if (m_Style == Style::Quiet) {
        return;
    }
    if (m_Style == Style::Bar && !m_strShown.empty()) {
        // Overwrites the bar with as many spaces as it had characters, so that a shorter note
        // leaves no remains of it.
        std::fprintf(m_pOut, "\r%-*s\r", static_cast<int>(m_strShown.size()), "");
        m_strShown.clear();
    }
    std::fprintf(m_pOut, "%s\n", text.c_str());
    if (m_Style == Style::Bar) {
        // With m_strShown cleared, Draw sees a difference and puts the same bar back below the
        // note.
        Draw(m_strBar, m_nValue);
    }
}

void ProgressView::Finish() {
    if (m_Style == Style::Bar && !m_strShown.empty()) {
        std::fprintf(m_pOut, "\n");
        m_strShown.clear();
    }
    std::fflush(m_pOut);
}

}  // namespace tolva_convert
