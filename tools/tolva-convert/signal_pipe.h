// SIGINT and SIGTERM turned into bytes on a pipe, which the main thread polls: the handler does
// nothing else. One object at a time in a process.
#pragma once

#include <csignal>

#include "pipe.h"

namespace tolva_convert {

class SignalPipe {
  public:
    SignalPipe();  // catches both signals from now on
    ~SignalPipe();
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    int ReadFd() const { return m_pipe.ReadFd(); }
    // The signal that arrived, 0 when none.
    int Take() const;
    // After the first signal: the next one ends the process the usual way.
    void RestoreDefaults();

  private:
    Pipe m_pipe;
    struct sigaction m_previousInt {};
    struct sigaction m_previousTerm {};
    bool m_bRestored = false;
};

}  // namespace tolva_convert
