// One worker thread controlled from outside through two manual-reset events, a pause count
// and a run state. Pausing is cooperative: the body polls the run state and the stop event.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/sync.h"
#include "platform/thread.h"

enum ThreadRunState : int32_t {
    TS_IDLE = 0,
    TS_RUNNING = 1,
    TS_PAUSED = 2,
    TS_FINISHED = 3,
};

inline bool IsLiveState(int32_t state) {
    return state == TS_RUNNING || state == TS_PAUSED;
}

class BaseThread {
  public:
    BaseThread();
    virtual ~BaseThread();  // stops the thread, waits for it without limit
    BaseThread(const BaseThread&) = delete;
    BaseThread& operator=(const BaseThread&) = delete;

    // 1 when a new thread runs ThreadProc, 0 when one is live already or creation failed.
    int32_t StartThread();
    // 1 when live: signals the stop event and undoes every pause so a paused body sees it.
    int32_t RequestStop();

    bool IsLive() const { return IsLiveState(m_nRunState.load()); }
    int32_t RunState() const { return m_nRunState.load(); }
    int32_t PauseCount() const { return m_nPauseCount.load(); }

  protected:
    virtual void ThreadProc() = 0;

    // Host-side transitions. The host serialises these calls (the converter's lock); the only
    // concurrent writer is the worker, which moves the state to TS_FINISHED. The transitions
    // are compare-and-swap so a late pause never turns a finished thread back into a live one.
    int32_t AddPause();
    int32_t RemovePause();
    // The worker's own end of a run: done event first, then TS_FINISHED.
    void MarkFinished();
    bool WaitThreadEnd();  // without limit; true once the thread (if any) has ended
    // The destructor's stop: signal, undo the pauses, wait for the body without limit. A
    // derived class whose body uses its own members calls it from its own destructor, since
    // by the time the base destructor runs those members are gone.
    void StopAndWait();

    plat::CEvent m_hStopEvent{true};  // set: a stop is requested (manual reset)
    plat::CEvent m_hDoneEvent{true};  // set: the thread body has ended (manual reset)

  private:
    static void ThreadEntry(BaseThread* self);
    void ClearPauses();

    std::unique_ptr<plat::ThreadHandle> m_hThread;  // null when no thread was ever created
    // Invariant: TS_PAUSED exactly when a started thread has m_nPauseCount above 0.
    std::atomic<int32_t> m_nPauseCount{0};  // written by the host side only
    std::atomic<int32_t> m_nRunState{TS_IDLE};
};
