#include "job_watch.h"

#include <csignal>

#include "job_report.h"

namespace tolva_convert {

SignalWatch::SignalWatch(ProgressView& view) : m_view(view) {}

int SignalWatch::StopRequest() {
    if (m_nRequest == 0) {
        if (const int signal = m_signals.Take(); signal != 0) {
            m_nRequest = signal == SIGINT ? kExitInterrupted : kExitStopped;
            m_signals.RestoreDefaults();
            m_view.Note(
                "stopping; the output is being closed (press Ctrl-C again to quit at once)");
        }
    }
    return m_nRequest;
}

void SignalWatch::Note(const std::string& text) {
    m_view.Note("tolva-convert: " + text);
}

}  // namespace tolva_convert
