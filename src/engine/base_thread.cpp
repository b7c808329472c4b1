/*
 * Runs one thread at a time through a repeatable cycle: StartThread resets the events and marks
 * the state running, ThreadEntry calls the derived body, and MarkFinished records its end.
 * Stopping and pausing only set events, a count and the state; the body has to notice them.
 * TS_FINISHED comes slightly before the real end of the thread, so restart and destruction also
 * wait on the handle.
 */
#include "engine/base_thread.h"

#include "platform/thread.h"

BaseThread::BaseThread() = default;

BaseThread::~BaseThread() {
    StopAndWait();
    m_nPauseCount.store(0);
    m_nRunState.store(TS_IDLE);
    m_hThread.reset();
}

void BaseThread::StopAndWait() {
    if (IsLive()) {
        m_hStopEvent.Set();
        ClearPauses();
    }
    if (IsLive() && m_hDoneEvent.Wait(plat::INFINITE)) {
        WaitThreadEnd();
    }
    // Covers a body that finished before or between the checks above; without a thread it returns
    // at once.
    WaitThreadEnd();
}

int32_t BaseThread::StartThread() {
    const int32_t before = m_nRunState.load();
    if (IsLiveState(before)) {
        return 0;
    }
    // A thread that is not live has left its body; let it finish its last steps before the
    // events are reset, so it cannot signal the done event of the next run.
    WaitThreadEnd();
    m_hStopEvent.Reset();
    m_hDoneEvent.Reset();
    m_hThread.reset();
    m_nPauseCount.store(0);
    m_nRunState.store(TS_RUNNING);
    m_hThread = plat::ThreadHandle::Begin([this] { ThreadEntry(this); });
    if (!m_hThread) {
        // No body will run, so the events are left as after a finished run and the earlier state,
        // idle or finished, comes back.
        m_hStopEvent.Set();
        m_hDoneEvent.Set();
        m_nRunState.store(before);
        return 0;
    }
    plat::Sleep(1);
    return 1;
}

void BaseThread::ThreadEntry(BaseThread* self) {
    plat::CoInitialize();
    if (self != nullptr) {
        self->ThreadProc();
        self->MarkFinished();
    }
    plat::CoUninitialize();
}

int32_t BaseThread::RequestStop() {
    if (!IsLive()) {
        return 0;
    }
    m_hStopEvent.Set();
    ClearPauses();
    return 1;
}

void BaseThread::ClearPauses() {
    if (m_nPauseCount.load() > 0) {
        m_nPauseCount.store(0);
        int32_t paused = TS_PAUSED;
        // The swap succeeds only from TS_PAUSED, so a body that has just finished stays finished.
        m_nRunState.compare_exchange_strong(paused, TS_RUNNING);
    }
}

int32_t BaseThread::AddPause() {
    if (!IsLive()) {
        return m_nPauseCount.load();
    }
    const int32_t count = m_nPauseCount.fetch_add(1) + 1;
    if (count == 1) {
        int32_t running = TS_RUNNING;
        if (!m_nRunState.compare_exchange_strong(running, TS_PAUSED)) {
            m_nPauseCount.store(0);  // the body finished meanwhile
            return 0;
        }
    }
    return count;
}

int32_t BaseThread::RemovePause() {
    if (!IsLive()) {
        return m_nPauseCount.load();
    }
    int32_t count = m_nPauseCount.load();
    // Pauses nest: from a count of 2 the first call leaves 1 and the thread paused, the second
    // leaves 0 and lets it run. The count does not go below 0.
    if (count != 0) {
        count -= 1;
        m_nPauseCount.store(count);
    }
    if (count == 0) {
        int32_t paused = TS_PAUSED;
        m_nRunState.compare_exchange_strong(paused, TS_RUNNING);
    }
    return count;
}

void BaseThread::MarkFinished() {
    // The event goes first, so a waiter that still sees a live state finds it set or about to be.
    m_hDoneEvent.Set();
    m_nRunState.store(TS_FINISHED);
}

bool BaseThread::WaitThreadEnd() {
    return m_hThread == nullptr || m_hThread->Wait(plat::INFINITE);
}
