/*
 * Checks the callback channel by letting it call a Recorder and comparing what arrived. The
 * channel's thread appends to the recorder's list under its mutex and then raises an atomic
 * completion count, which the test thread polls before it reads the list. The tests cover order
 * and thread identity, a callback changed between launches, threads that end without a completion
 * message, and messages still queued when the channel is destroyed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "callback/callback_thread.h"
#include "platform/thread.h"
#include "support/log_capture.h"

namespace {

// One delivered message, flattened so that the defaulted comparison can check it whole, thread
// included.
struct Call {
    uint32_t kind;
    uint64_t value;
    uint32_t percent;
    uint32_t tenThousandths;
    bool zeroElsewhere;
    std::thread::id thread;
    bool operator==(const Call&) const = default;
};

struct Recorder {
    std::mutex mutex;
    std::vector<Call> calls;
    std::atomic<int> completions{0};

    static int32_t Callback(void* user, uint32_t kind, uint64_t value, int64_t info) {
        auto* self = static_cast<Recorder*>(user);
        Call call{kind, value, 0, 0, true, std::this_thread::get_id()};
        if (kind == MSG_PROGRESS) {
            // For progress, info carries the address of a ProgressInfo; the fields are copied out
            // here, so nothing depends on the record after the callback returns.
            const auto* record = reinterpret_cast<const ProgressInfo*>(info);
            call.percent = record->nPercent;
            call.tenThousandths = record->nValue;
            call.zeroElsewhere = record->dReserved == 0.0 && record->llReserved == 0;
            for (uint8_t b : record->reserved) {
                call.zeroElsewhere = call.zeroElsewhere && b == 0;
            }
        } else {
            // Other kinds are expected to carry no record, so info itself must be 0.
            call.zeroElsewhere = info == 0;
        }
        {
            std::lock_guard lock(self->mutex);
            self->calls.push_back(call);
        }
        if (kind == MSG_COMPLETION) {
            self->completions++;  // last: the test may destroy the recorder once it sees this
        }
        return 0;
    }
    // Polls for about five seconds at least and then returns without failing; a missing message
    // shows up in the assertions that follow.
    void WaitCompletions(int n) {
        for (int i = 0; i < 5000 && completions.load() < n; ++i) {
            plat::Sleep(1);
        }
    }
};

int ThreadCount() {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            // Skips the dot entries, leaving one entry per thread of this process.
            n += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(dir);
    }
    return n;
}

TEST(CallBackChannel, DeliversInOrderOnItsOwnThreadAndEndsAfterCompletion) {
    testing_support::LogCapture log;
    Recorder recorder;
    CallBackThread channel;
    channel.SetCallback(&Recorder::Callback, &recorder);
    channel.Post(MSG_PROGRESS, 5);  // no queue yet: dropped
    ASSERT_EQ(channel.Launch(), 1);
    for (uint64_t value : {0u, 1234u, 10000u}) {
        channel.Post(MSG_PROGRESS, value);
    }
    channel.Post(MSG_COMPLETION, END_STOPPED);
    recorder.WaitCompletions(1);
    // The completion callback runs before the thread logs its exit, so seeing the completion is
    // not enough to expect that line.
    for (int i = 0; i < 1000 && !log.Contains(u"MULTISTREAM CallBack Thread Exit Success \n");
         ++i) {
        plat::Sleep(1);
    }
    std::lock_guard lock(recorder.mutex);
    ASSERT_EQ(recorder.calls.size(), 4u);
    // This id goes into all four expected calls, so the comparisons also prove that one thread
    // delivered them.
    const auto worker = recorder.calls[0].thread;
    EXPECT_NE(worker, std::this_thread::get_id());
    EXPECT_EQ(recorder.calls[0], (Call{MSG_PROGRESS, 0, 0, 0, true, worker}));
    // The posted value is in hundredths of a percent: 1234 arrives whole and as 1234 / 100 = 12
    // percent, rounded down.
    EXPECT_EQ(recorder.calls[1], (Call{MSG_PROGRESS, 1234, 12, 1234, true, worker}));
    EXPECT_EQ(recorder.calls[2], (Call{MSG_PROGRESS, 10000, 100, 10000, true, worker}));
    EXPECT_EQ(recorder.calls[3], (Call{MSG_COMPLETION, 1, 0, 0, true, worker}));
    EXPECT_TRUE(log.Contains(u"MULTISTREAM CallBack Thread Exit Success \n"));
}

TEST(CallBackChannel, EachLaunchKeepsTheCallbackItWasGiven) {
    Recorder first, second;
    CallBackThread channel;
    channel.SetCallback(&Recorder::Callback, &first);
    channel.Launch();
    channel.Post(MSG_PROGRESS, 1);
    channel.SetCallback(&Recorder::Callback, &second);  // reaches the next run only
    channel.Post(MSG_COMPLETION, END_COMPLETED);
    first.WaitCompletions(1);
    channel.Launch();
    channel.Post(MSG_COMPLETION, END_FAILED);
    second.WaitCompletions(1);
    // Read without the mutex: the callback appends before it raises the count that WaitCompletions
    // has seen.
    EXPECT_EQ(first.calls.size(), 2u);
    ASSERT_EQ(second.calls.size(), 1u);
    EXPECT_EQ(second.calls[0].value, 3u);
}

TEST(CallBackChannel, ThreadsOfRunsWithoutCallbackEndAtTheNextLaunchOrWithTheChannel) {
    std::thread([] {}).join();  // a sanitizer may start its own thread with the first one
    const int baseline = ThreadCount();
    {
        CallBackThread channel;  // no callback: the runs post nothing
        for (int i = 0; i < 5; ++i) {
            channel.Launch();
        }
    }
    int now = ThreadCount();
    // Ended threads may take a moment to leave the process's task list, hence the wait before
    // comparing.
    for (int i = 0; i < 2000 && now > baseline; ++i) {
        plat::Sleep(1);
        now = ThreadCount();
    }
    EXPECT_EQ(now, baseline);
}

TEST(CallBackChannel, MessagesPostedBeforeTheChannelGoesAreStillDelivered) {
    Recorder recorder;
    {
        // The inner scope destroys the channel with messages possibly still queued, while the
        // recorder outside it stays alive to receive them.
        CallBackThread channel;
        channel.SetCallback(&Recorder::Callback, &recorder);
        channel.Launch();
        channel.Post(MSG_PROGRESS, 10000);
        channel.Post(MSG_COMPLETION, END_STOPPED);
    }
    recorder.WaitCompletions(1);
    EXPECT_EQ(recorder.calls.size(), 2u);
}

}  // namespace
