// What the user sees while a job runs: a bar with percent, speed and remaining time on a
// terminal, plain "progress: NN.N%" lines otherwise. Drawn from the main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tolva_convert {

// "0:05", "12:34", "1:02:03"; "--:--" for a negative or unknown time.
std::string FormatClock(double seconds);
// fraction 0..1; speed (times real time) and remaining seconds below 0 when unknown.
std::string FormatBarLine(double fraction, double speed, double remainingSeconds);
std::string FormatPlainLine(double fraction);
// A batch: "[###---]  42.0%  3/10 jobs  1 failed  ETA 1:23" (no failures: no "failed").
std::string FormatBatchLine(double fraction, int finished, int total, int failed,
                            double remainingSeconds);

class ProgressView {
  public:
    enum class Style { Quiet, Bar, Lines };

    // mediaSeconds: the length being converted (0 when unknown: no speed or time shown).
    ProgressView(Style style, double mediaSeconds, std::FILE* out);

    // value in ten-thousandths. A bar redraws when its text changes; lines are printed for
    // every further percent and at the end.
    void Update(uint32_t value);
    // The same with a bar of the caller's own (a batch's line).
    void Draw(const std::string& barText, uint32_t value);
    void Note(const std::string& text);  // a line of its own, the bar redrawn below it
    void Finish();                       // ends the bar's line

  private:
    std::string BarText(uint32_t value) const;

    Style m_Style;
    double m_dMediaSeconds;
    std::FILE* m_pOut;
    std::chrono::steady_clock::time_point m_Start;
    std::string m_strBar;      // the bar as last asked for
    std::string m_strShown;    // the bar as last drawn
    int64_t m_nLastLine = -1;  // Lines: the last value printed
    uint32_t m_nValue = 0;
};

}  // namespace tolva_convert
