/*
 * Checks how a thread's run state, pause counter and stop and done events move together from idle
 * through running and paused to finished, and on to a second run. The tests drive a small subclass
 * that opens up the protected pause calls and events. Its body polls every millisecond and ends
 * either on the stop event or on a flag of its own, so a test can tell a requested stop from a
 * natural end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "engine/base_thread.h"

namespace {

// A body that runs until asked to stop, honouring pauses the way the conversion loop does.
class PollingThread : public BaseThread {
  public:
    // The stop has to happen here, not in a base destructor: the body still reads finishNow, which
    // is gone once this class's part is destroyed.
    ~PollingThread() override { StopAndWait(); }
    using BaseThread::AddPause;
    using BaseThread::RemovePause;
    bool StopSignalled() { return m_hStopEvent.IsSet(); }
    bool DoneSignalled() { return m_hDoneEvent.IsSet(); }
    std::atomic<bool> finishNow{false};

  protected:
    void ThreadProc() override {
        while (!m_hStopEvent.IsSet() && !finishNow.load()) {
            plat::Sleep(1);
        }
    }
};

// Gives up silently after 5000 polls of 1 ms, so callers check the state themselves where it
// matters.
void WaitUntilFinished(PollingThread& thread) {
    for (int i = 0; i < 5000 && thread.RunState() != TS_FINISHED; ++i) {
        plat::Sleep(1);
    }
}

TEST(BaseThread, PauseCounterAndRunStateFollowEachOther) {
    PollingThread thread;
    ASSERT_EQ(thread.StartThread(), 1);
    struct Step {
        bool pause;
        int32_t count;
        int32_t state;
    };
    // Pauses nest: three need three removals before the state returns to TS_RUNNING. The seventh
    // step removes one more at zero, and the count stays 0 instead of going negative.
    const Step steps[] = {
        {true, 1, TS_PAUSED},   {true, 2, TS_PAUSED},  {true, 3, TS_PAUSED},
        {false, 2, TS_PAUSED},  {false, 1, TS_PAUSED}, {false, 0, TS_RUNNING},
        {false, 0, TS_RUNNING},
    };
    for (const Step& step : steps) {
        const int32_t count = step.pause ? thread.AddPause() : thread.RemovePause();
        EXPECT_EQ(count, step.count);
        EXPECT_EQ(thread.PauseCount(), step.count);
        EXPECT_EQ(thread.RunState(), step.state);
    }
}

TEST(BaseThread, SecondStartWhileLiveChangesNothing) {
    PollingThread thread;
    ASSERT_EQ(thread.StartThread(), 1);
    thread.AddPause();
    // A start that reset anything would show up below as TS_RUNNING or a count of 0.
    EXPECT_EQ(thread.StartThread(), 0);
    EXPECT_EQ(thread.RunState(), TS_PAUSED);
    EXPECT_EQ(thread.PauseCount(), 1);
    EXPECT_FALSE(thread.StopSignalled());
}

TEST(BaseThread, RequestStopUndoesEveryPause) {
    PollingThread thread;
    ASSERT_EQ(thread.StartThread(), 1);
    for (int i = 0; i < 3; ++i) {
        thread.AddPause();
    }
    EXPECT_EQ(thread.RequestStop(), 1);
    EXPECT_EQ(thread.PauseCount(), 0);
    // Unpaused: the body, which ends as soon as it sees the stop, may have ended already.
    const int32_t state = thread.RunState();
    EXPECT_TRUE(state == TS_RUNNING || state == TS_FINISHED) << state;
    EXPECT_TRUE(thread.StopSignalled());
    WaitUntilFinished(thread);
    EXPECT_EQ(thread.RunState(), TS_FINISHED);
    EXPECT_TRUE(thread.DoneSignalled());
}

TEST(BaseThread, FinishedThreadIgnoresStopAndPauses) {
    PollingThread thread;
    ASSERT_EQ(thread.StartThread(), 1);
    // Ends the body without touching the stop event, so the check after RequestStop shows that a
    // refused stop leaves the event unset.
    thread.finishNow = true;
    WaitUntilFinished(thread);
    EXPECT_EQ(thread.RequestStop(), 0);
    EXPECT_FALSE(thread.StopSignalled());
    EXPECT_EQ(thread.AddPause(), 0);
    EXPECT_EQ(thread.RunState(), TS_FINISHED);
    // A finished thread can run again.
    thread.finishNow = false;
    // finishNow had to be cleared first, or the new body would end at once and the TS_RUNNING
    // check would race with it.
    ASSERT_EQ(thread.StartThread(), 1);
    EXPECT_EQ(thread.RunState(), TS_RUNNING);
    EXPECT_FALSE(thread.DoneSignalled());
}

TEST(BaseThread, EventsStartSignalledAndAThreadNeverStartedIsDestroyedAtOnce) {
    auto thread = std::make_unique<PollingThread>();
    EXPECT_TRUE(thread->StopSignalled());
    EXPECT_TRUE(thread->DoneSignalled());
    EXPECT_EQ(thread->RunState(), TS_IDLE);
    EXPECT_EQ(thread->RequestStop(), 0);
    thread.reset();  // must not block
}

TEST(BaseThread, DestroyingAPausedThreadStopsIt) {
    auto thread = std::make_unique<PollingThread>();
    ASSERT_EQ(thread->StartThread(), 1);
    thread->AddPause();
    thread->AddPause();
    thread.reset();  // clears the pauses, signals stop, waits for the body
}

}  // namespace
