/*
 * Exercises the exported logging calls through a registered sink and checks which text arrives, at
 * which sink, and when. The tests register a local object by address, log through WriteLog and
 * WriteLogEx, and then compare what the callback stored. The logger behind these calls is one
 * object for the whole process, so the tests share its sink setting and the fixture clears it
 * after each one. The last two tests add writer threads, and they read the collected lines only
 * once the sink is removed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tolva/tolva_log.h"

namespace {

// This process only checks the sink; its file/stderr output would just be noise. Set before
// the library's first use, which is when it reads its settings.
const bool kQuiet = setenv("TOLVA_LOG_QUIET", "1", 1) == 0;

// Deliberately unsynchronised: the library promises to call the sink under its lock.
struct Collector {
    std::vector<std::u16string> lines;
    std::atomic<bool> closed{false};
    std::atomic<int> calls_after_close{0};

    static void Sink(void* user, const char16_t* line) {
        auto* self = static_cast<Collector*>(user);
        // Runs on whichever thread is logging, so a late call is only counted here and the test
        // thread checks the count afterwards.
        if (self->closed.load()) {
            self->calls_after_close.fetch_add(1);
        }
        self->lines.emplace_back(line);
    }
};

class TolvaLogSink : public ::testing::Test {
  protected:
    // A fatal failure in SetUp skips the test body, so no test runs with the quiet setting
    // missing.
    void SetUp() override { ASSERT_TRUE(kQuiet); }
    // A sink left registered would receive the next test's lines with a pointer to a local that no
    // longer exists.
    void TearDown() override { TolvaLogSetSink(nullptr, nullptr); }
};

TEST_F(TolvaLogSink, ReceivesTheFormattedTextUntouched) {
    Collector collector;
    TolvaLogSetSink(&Collector::Sink, &collector);
    // Trailing line breaks are stripped only for the file output, so the sink must still see them
    // here.
    WriteLog(u"Tolva_MultiStreamConverter SetClipTime BeginTime = %0.3f ,Length = %0.3f \n", 1.5,
             10.0);
    // The value needs more than 32 bits: reading only the low half would print 705032704.
    WriteLogEx(u"%I64d Bytes\r\n", std::int64_t{5000000000});
    WriteLog(u"  padded  ");
    WriteLog(nullptr);  // nothing to log
    const std::vector<std::u16string> expected = {
        u"Tolva_MultiStreamConverter SetClipTime BeginTime = 1.500 ,Length = 10.000 \n",
        u"5000000000 Bytes\r\n",
        u"  padded  ",
    };
    EXPECT_EQ(collector.lines, expected);
}

TEST_F(TolvaLogSink, ReplacingAndClearing) {
    Collector first;
    Collector second;
    TolvaLogSetSink(&Collector::Sink, &first);
    WriteLog(u"one");
    TolvaLogSetSink(&Collector::Sink, &second);
    WriteLog(u"two");
    TolvaLogSetSink(nullptr, nullptr);
    WriteLog(u"three");
    // "three" was logged with no sink set, so it must appear in neither vector.
    EXPECT_EQ(first.lines, std::vector<std::u16string>{u"one"});
    EXPECT_EQ(second.lines, std::vector<std::u16string>{u"two"});
}

// A sink that logs or removes itself must not deadlock on the lock it is called under.
TEST_F(TolvaLogSink, MayLogAndRemoveItselfFromInside) {
    struct Reentrant {
        int calls = 0;
        static void Sink(void* user, const char16_t*) {
            auto* self = static_cast<Reentrant*>(user);
            ++self->calls;
            WriteLog(u"logged from the sink");  // file/stderr only: not back into the sink
            TolvaLogSetSink(nullptr, nullptr);
        }
    } reentrant;
    TolvaLogSetSink(&Reentrant::Sink, &reentrant);
    WriteLog(u"first");
    // The first call removed the sink from inside itself, so this line finds none and the count
    // stays at 1.
    WriteLog(u"second");
    EXPECT_EQ(reentrant.calls, 1);
}

// Builds the expected text without the formatter under test. Indexes 0 and 50 both give one x and
// index 49 gives fifty, so a neighbouring line always differs in length.
std::u16string ThreadLine(int thread, int index) {
    return u"thread " + std::u16string(1, static_cast<char16_t>(u'A' + thread)) + u" line " +
           std::u16string(static_cast<std::size_t>(index % 50) + 1, u'x');
}

void WriteThreadLines(int thread, int count) {
    const std::u16string letter(1, static_cast<char16_t>(u'A' + thread));
    for (int i = 0; i < count; ++i) {
        // Must follow the same length rule as ThreadLine, or the comparison in the concurrent test
        // fails.
        const std::u16string tail(static_cast<std::size_t>(i % 50) + 1, u'x');
        (i % 2 ? WriteLog : WriteLogEx)(u"thread %ls line %s", letter.c_str(), tail.c_str());
    }
}

TEST_F(TolvaLogSink, ConcurrentWritersDeliverEveryLineWhole) {
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    Collector collector;
    TolvaLogSetSink(&Collector::Sink, &collector);
    {
        // The jthread destructors join at the end of this block, so all 3200 lines are written
        // before the sink is cleared and the vector is read.
        std::vector<std::jthread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back(WriteThreadLines, t, kLines);
        }
    }
    TolvaLogSetSink(nullptr, nullptr);
    ASSERT_EQ(collector.lines.size(), static_cast<std::size_t>(kThreads * kLines));
    // Each thread's lines arrive whole and in that thread's order.
    std::vector<int> next(kThreads, 0);
    for (const std::u16string& line : collector.lines) {
        // "thread " is seven units long, so index 7 holds the letter. A shorter line gives -1 and
        // fails the range check before it can index next.
        const int thread = line.size() > 7 ? line[7] - u'A' : -1;
        ASSERT_TRUE(thread >= 0 && thread < kThreads) << testing::PrintToString(line.size());
        ASSERT_EQ(line, ThreadLine(thread, next[static_cast<std::size_t>(thread)]++));
    }
}

// Once TolvaLogSetSink returns, the old sink is never called again, so its user data may go.
TEST_F(TolvaLogSink, ChangingTheSinkWhileOthersWrite) {
    constexpr int kThreads = 6;
    std::atomic<bool> stop{false};
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&stop, t] {
            while (!stop.load()) {
                WriteThreadLines(t, 10);
            }
        });
    }
    std::size_t delivered = 0;
    for (int round = 0; round < 200; ++round) {
        Collector collector;
        TolvaLogSetSink(&Collector::Sink, &collector);
        std::this_thread::yield();
        // Clearing takes the same lock that is held during a sink call, so a delivery in progress
        // finishes before this returns. Only then may closed be set and the vector be read.
        TolvaLogSetSink(nullptr, nullptr);
        collector.closed = true;
        std::this_thread::yield();
        EXPECT_EQ(collector.calls_after_close.load(), 0);
        for (const std::u16string& line : collector.lines) {
            ASSERT_EQ(line.substr(0, 7), u"thread ");
        }
        delivered += collector.lines.size();
    }
    // Must come before clear(), which joins threads that loop until they see the flag.
    stop = true;
    writers.clear();
    // Recorded rather than asserted, because scheduling decides how many lines land in a round.
    RecordProperty("delivered", static_cast<int>(delivered));
}

}  // namespace
