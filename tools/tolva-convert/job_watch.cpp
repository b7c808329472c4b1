#include "job_watch.h"

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "job_report.h"

namespace tolva_convert {

SignalWatch::SignalWatch(ProgressView& view) : m_view(view) {}

SignalWatch::~SignalWatch() {
    if (m_waiting.joinable()) {
        m_done.Put(1);
        m_waiting.join();
    }
}

void SignalWatch::SetQuit(const std::function<void()>& quit) {
    std::lock_guard lock(m_quitMutex);
    m_quit = quit;
}

void SignalWatch::AwaitSecondSignal() {
    int signal = 0;
    while (signal == 0) {
        pollfd watched[2] = {{m_signals.ReadFd(), POLLIN, 0}, {m_done.ReadFd(), POLLIN, 0}};
        poll(watched, 2, -1);
        if (m_done.Take() >= 0) {
            return;
        }
        signal = m_signals.Take();
    }
    {
        std::lock_guard lock(m_quitMutex);
        if (m_quit) {
            m_quit();
            // Past the bar on a terminal; the main thread draws it, this line is the last.
            std::fprintf(stderr,
                         "%stolva-convert: quit at once; the job's unfinished files are "
                         "removed\n",
                         isatty(STDERR_FILENO) ? "\n" : "");
        }
    }
    m_signals.RestoreDefaults();
    raise(signal);
    // Where the signal's delivery is put off (a sanitizer's runtime): the job must not go on
    // into the files just removed.
    std::_Exit(128 + signal);
}

int SignalWatch::StopRequest() {
    if (m_nRequest == 0) {
        if (const int signal = m_signals.Take(); signal != 0) {
            m_nRequest = signal == SIGINT ? kExitInterrupted : kExitStopped;
            m_waiting = std::thread([this] { AwaitSecondSignal(); });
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
