#include "signal_pipe.h"

#include <fcntl.h>
#include <unistd.h>

namespace tolva_convert {

namespace {

int g_signalPipe = -1;

extern "C" void OnSignal(int signal) {
    const auto byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = write(g_signalPipe, &byte, 1);
}

}  // namespace

SignalPipe::SignalPipe() {
    if (pipe2(m_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_fds[0] = m_fds[1] = -1;
        return;
    }
    g_signalPipe = m_fds[1];
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &m_previousInt);
    sigaction(SIGTERM, &action, &m_previousTerm);
}

SignalPipe::~SignalPipe() {
    RestoreDefaults();
    g_signalPipe = -1;
    for (int fd : m_fds) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

int SignalPipe::Take() const {
    unsigned char byte = 0;
    return read(m_fds[0], &byte, 1) == 1 ? byte : 0;
}

void SignalPipe::RestoreDefaults() {
    if (!m_bRestored && m_fds[0] >= 0) {
        sigaction(SIGINT, &m_previousInt, nullptr);
        sigaction(SIGTERM, &m_previousTerm, nullptr);
        m_bRestored = true;
    }
}

}  // namespace tolva_convert
