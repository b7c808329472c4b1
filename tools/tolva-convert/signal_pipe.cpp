/*
 * Hands SIGINT and SIGTERM to the living object's pipe through a global pointer, as a signal
 * handler gets no context; the constructor saves the previous actions, which are put back once.
 */
#include "signal_pipe.h"

#include <atomic>

namespace tolva_convert {

namespace {

// Lock-free, so the handler may read it.
std::atomic<const Pipe*> g_signalPipe{nullptr};
static_assert(std::atomic<const Pipe*>::is_always_lock_free);

extern "C" void OnSignal(int signal) {
    if (const Pipe* pipe = g_signalPipe.load()) {
        pipe->Put(static_cast<unsigned char>(signal));
    }
}

}  // namespace

SignalPipe::SignalPipe() {
    if (m_pipe.ReadFd() < 0) {
        m_bRestored = true;  // nothing caught, nothing to restore
        return;
    }
    // Set before the handlers are installed, so that the very first signal finds the pipe.
    g_signalPipe.store(&m_pipe);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &m_previousInt);
    sigaction(SIGTERM, &action, &m_previousTerm);
}

SignalPipe::~SignalPipe() {
    // Before the pointer is cleared: a signal still caught after that would be dropped.
    RestoreDefaults();
    g_signalPipe.store(nullptr);
}

int SignalPipe::Take() const {
    const int byte = m_pipe.Take();
    // Signal numbers start at 1, so 0 is free to mean none.
    return byte > 0 ? byte : 0;
}

void SignalPipe::RestoreDefaults() {
    if (!m_bRestored) {
        sigaction(SIGINT, &m_previousInt, nullptr);
        sigaction(SIGTERM, &m_previousTerm, nullptr);
        m_bRestored = true;
    }
}

}  // namespace tolva_convert
