/*
 * Drives the conversion worker without real media and judges it by its return values, its computed
 * lengths and the lines it logs. A test sets the streams and output path, calls Start, which logs
 * the lengths and the disk estimate, and then Stop before it reads the log. Completion is observed
 * separately, through a callback thread that delivers to a recorder. Stop begins with a deliberate
 * pause held in a setting outside any one worker; the fixture shortens it for each test and
 * restores it afterwards.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "callback/callback_thread.h"
#include "engine/conv_thread_ctrl.h"
#include "platform/text.h"
#include "support/log_capture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing_support::LogCapture;

// Everything not set here stays zero, so a stream has no bitrate, container or clip begin unless a
// test adds it.
StreamEntry Entry(int32_t type, double clipLength) {
    StreamEntry entry{};
    entry.nStreamType = type;
    entry.dClipLength = clipLength;
    return entry;
}

StreamEntry Video(int32_t kbps, double clipLength) {
    StreamEntry entry = Entry(ST_VIDEO, clipLength);
    entry.encodeParam.video.nKBitrate = kbps;
    return entry;
}

StreamEntry Audio(int32_t kbps, double clipLength) {
    StreamEntry entry = Entry(ST_AUDIO, clipLength);
    entry.encodeParam.audio.nBitrate = kbps;
    return entry;
}

// Records what the callback thread delivers.
struct Recorder {
    // Guards calls, which is filled on the callback thread. Tests read the list without the lock,
    // but only after completed is seen, and that flag is stored after the entry was added.
    std::mutex mutex;
    std::vector<std::pair<uint32_t, uint64_t>> calls;
    std::atomic<bool> completed{false};
    // Static so that it can be passed as a plain function pointer; the recorder itself travels in
    // user.
    static int32_t Callback(void* user, uint32_t kind, uint64_t value, int64_t) {
        auto* self = static_cast<Recorder*>(user);
        {
            std::lock_guard lock(self->mutex);
            self->calls.emplace_back(kind, value);
        }
        if (kind == MSG_COMPLETION) {
            self->completed = true;  // last: the test may destroy the recorder once it sees this
        }
        return 0;
    }
    // Waits for about ten seconds at least before giving up, and returns false if no completion
    // came by then.
    bool WaitCompleted() {
        for (int i = 0; i < 10000 && !completed; ++i) {
            plat::Sleep(1);
        }
        return completed;
    }
};

class WorkerTest : public ::testing::Test {
  protected:
    // With the usual 1000 ms, every Stop in these tests would cost a full second.
    void SetUp() override { SetStopPauseForTesting(milliseconds(1)); }
    void TearDown() override { SetStopPauseForTesting(milliseconds(1000)); }
    LogCapture log;
};

// The conversion length is the request as given, while the progress length is limited by the 90 s
// clips: 120 gives 90, 60 gives 60, and 0 stands for the whole clip, 90. The estimate ignores the
// request, so all three rows log the same figure: (4000 + 128) / 8 = 516, times 90 s = 46440.
TEST_F(WorkerTest, StartComputesConversionAndProgressLengths) {
    struct Case {
        double requested;
        double convLength;
        double progressLength;
        const char16_t* lengthLine;
    };
    for (const Case& c :
         {Case{120.0, 120.0, 90.0, u"[120.000s]"}, Case{60.0, 60.0, 60.0, u"[60.000s]"},
          Case{0.0, 0.0, 90.0, u"[0.000s]"}}) {
        log.Clear();
        ConvThreadCtrl worker;
        worker.SetStreams({Video(4000, 90.0), Audio(128, 90.0)});
        worker.SetOutputPath(u"/tmp/tolva-start-test.mkv");
        worker.Start(10.0, c.requested, nullptr, nullptr, nullptr);
        worker.Stop();
        EXPECT_DOUBLE_EQ(worker.ConvLength(), c.convLength);
        EXPECT_DOUBLE_EQ(worker.ProgressLength(), c.progressLength);
        const auto lines = log.Lines();
        const std::u16string begin =
            std::u16string(u"Tolva_MultiStreamConverter::Start(): dBeginTime[10.000s], dLength") +
            c.lengthLine;
        const std::vector<std::u16string> expected = {
            begin,
            std::u16string(u"Tolva_MultiStreamConverter::Start(): m_dConvLength") + c.lengthLine,
            u"Tolva_MultiStreamConverter::Get Estimate DiskSpace...",
            u"Tolva_MultiStreamConverter::Estimate Disk Space[46440 Bytes];",
        };
        // Each search resumes at the previous match, so the lines must come in this order, though
        // others may stand between them.
        auto at = lines.begin();
        for (const auto& want : expected) {
            at = std::find(at, lines.end(), want);
            EXPECT_NE(at, lines.end()) << "missing or out of order: " << plat::ToUtf8(want);
        }
        EXPECT_TRUE(log.Contains(u"Tolva_MultiStreamConverter Start Encoding thread."));
        // The amount depends on the machine, so only the prefix is matched, and it must have been
        // logged exactly once.
        EXPECT_EQ(log.StartingWith(u"Tolva_MultiStreamConverter::Disk Free Space[").size(), 1u);
    }
}

// The estimate adds the kbit/s of the streams, divides by 8 and multiplies by the longest clip in
// seconds: (4000 + 128) / 8 * 60 = 30960. Subtitle streams and disabled video add no rate, and
// negative lengths give 0.
TEST_F(WorkerTest, DiskSpaceEstimate) {
    auto blended = Video(4000, 60.0);
    // Rate mode 1 blends two rates, 60 percent of the second and 40 percent of the first; audio
    // follows the same rule with its own fields.
    blended.encodeParam.video.nVideoRateMode = 1;
    blended.encodeParam.video.nVideoRate2 = 6000;
    auto disabled = Video(4000, 60.0);
    disabled.encodeParam.common.bVideoDisable = 1;
    auto blendedAudio = Audio(100, 60.0);
    blendedAudio.encodeParam.audio.nAudioRateMode = 1;
    blendedAudio.encodeParam.audio.nAudioRate2 = 200;
    const int32_t kMax = std::numeric_limits<int32_t>::max();
    struct Case {
        std::vector<StreamEntry> streams;
        int64_t bytes;
    };
    // The 50000 s clip is cut to 36000 s, but 36000.5 s is kept whole and gives 18000250. In the
    // last row the division has to follow the sum: 3 * 2147483647 / 8 is 805306367, whereas
    // dividing each rate first would lose the remainders and give 805306365.
    const Case cases[] = {
        {{}, 0},
        {{Video(4000, 60.0), Audio(128, 60.0)}, 30960},
        {{blended}, 650 * 60},                                      // 3600 + 1600 = 5200 kbit/s
        {{blendedAudio}, (160 / 8) * 60},                           // 120 + 40
        {{Video(4000, 50000.0), Audio(128, 10.0)}, 516LL * 36000},  // ten hours at most
        {{Video(4000, 36000.5)}, static_cast<int64_t>(500 * 36000.5)},
        {{disabled, Audio(128, 60.0)}, 16 * 60},
        {{Entry(ST_SUBPIC_Internal, 60.0), Entry(ST_SUBPIC_External, 60.0)}, 0},
        {{Video(4000, -5.0), Audio(128, -1.0)}, 0},
        // Host rates that overflow a 32-bit sum still add up.
        {{Video(kMax, 1.0), Video(kMax, 1.0), Audio(kMax, 1.0)}, (3LL * kMax) / 8},
    };
    for (const Case& c : cases) {
        ConvThreadCtrl worker;
        worker.SetStreams(c.streams);
        EXPECT_EQ(worker.EstimateDiskSpace(), c.bytes);
    }
}

TEST_F(WorkerTest, WarnsWhenTheEstimateExceedsTheFreeSpace) {
    const int32_t kMax = std::numeric_limits<int32_t>::max();
    ConvThreadCtrl worker;
    worker.SetStreams({Video(kMax, 36000.0), Video(kMax, 36000.0)});  // about 19 TB
    worker.SetOutputPath(u"/tmp/tolva-disk-test.mkv");
    worker.Start(0.0, 0.0, nullptr, nullptr, nullptr);
    worker.Stop();
    EXPECT_TRUE(
        log.Contains(u"Tolva_MultiStreamConverter Not enough Disk space to generate "
                     u"file[/tmp/tolva-disk-test.mkv].\r\n"));

    // Drops the warning of the first worker, which would otherwise fail the check for its absence.
    // The second job is estimated at 8 / 8 * 1 = 1 byte.
    log.Clear();
    ConvThreadCtrl small;
    small.SetStreams({Audio(8, 1.0)});
    small.SetOutputPath(u"/tmp/tolva-disk-test.mkv");
    small.Start(0.0, 0.0, nullptr, nullptr, nullptr);
    small.Stop();
    EXPECT_TRUE(log.StartingWith(u"Tolva_MultiStreamConverter Not enough Disk space").empty());
}

TEST_F(WorkerTest, FreeSpaceQueryCutsAfterTheFirstBackslash) {
    EXPECT_EQ(QueryFreeDiskSpace(nullptr), 0);
    EXPECT_EQ(QueryFreeDiskSpace(u""), 0);
    // The folders in this path need not exist for the query to give an answer.
    EXPECT_GT(QueryFreeDiskSpace(u"/tmp/does/not/exist/out.mkv"), 0);
    // A drive path and a leading backslash are cut to their root, which resolves to the
    // working directory here; the answer is that of "." either way.
    const int64_t here = QueryFreeDiskSpace(u".");
    EXPECT_GT(here, 0);
    EXPECT_GT(QueryFreeDiskSpace(u"D:\\videos\\out.mkv"), 0);
    EXPECT_GT(QueryFreeDiskSpace(u"\\share\\out.mkv"), 0);
    const std::u16string longPath = u"/tmp/" + std::u16string(700, u'x');
    EXPECT_GT(QueryFreeDiskSpace(longPath.c_str()), 0);  // cut to 511 characters, no overrun
}

TEST_F(WorkerTest, NoStreamsReportsFailureOnTheCallbackThread) {
    // Declared before the channel and the worker so that it is destroyed after both, as they hold
    // its address.
    Recorder recorder;
    CallBackThread channel;
    channel.SetCallback(&Recorder::Callback, &recorder);
    channel.Launch();
    ConvThreadCtrl worker;
    EXPECT_EQ(worker.Start(0.0, 30.0, &Recorder::Callback, &recorder, &channel), 0);
    ASSERT_TRUE(recorder.WaitCompleted());
    worker.Stop();
    // Exactly one message is expected, a completion with the value 3. The requested 30 s is
    // dropped as well: with no streams the conversion length becomes 0.
    EXPECT_THAT(recorder.calls, testing::ElementsAre(std::make_pair(MSG_COMPLETION, 3u)));
    EXPECT_DOUBLE_EQ(worker.ConvLength(), 0.0);
    for (const char16_t* line : {u"Tolva_MultiStreamConverter::No VideoStream \n",
                                 u"Tolva_MultiStreamConverter::Start(): m_dConvLength[0.000s]",
                                 u"Tolva_MultiStreamConverter::Estimate Disk Space[0 Bytes];",
                                 u"Tolva_MultiStreamConverter ConvThreadCtrl::Exit Encoding thread "
                                 u"with Error: pointers to "
                                 u"audio decoder && video decoder && subpic decoder are both null",
                                 u"Tolva_MultiStreamConverter Exit Encoding thread."}) {
        EXPECT_TRUE(log.Contains(line)) << plat::ToUtf8(line);
    }
}

// A list set during a run is held back for the next one, but a list set later while idle must win
// over it. Had the held list survived, the second run would log an estimate of 4000 / 8 * 60 =
// 30000 instead of 0.
TEST_F(WorkerTest, AnIdleSetStreamsReplacesAListLeftPendingDuringAnEarlierRun) {
    // A slow log keeps the first body running (before its completion) while the list comes.
    log.SlowDownOn(
        u"Tolva_MultiStreamConverter ConvThreadCtrl::Exit Encoding thread with Error: "
        u"pointers to audio decoder && video decoder && subpic decoder are both null",
        milliseconds(500));
    ConvThreadCtrl worker;
    worker.Start(0.0, 0.0, nullptr, nullptr, nullptr);
    worker.SetStreams({Video(4000, 60.0)});  // kept for the next run
    worker.Stop();
    worker.SetStreams({});  // while idle: this is the job now
    // The first run logged the same two lines, so without this the checks below would pass on its
    // output.
    log.Clear();
    worker.Start(0.0, 0.0, nullptr, nullptr, nullptr);
    worker.Stop();
    EXPECT_TRUE(log.Contains(u"Tolva_MultiStreamConverter::No VideoStream \n"));
    EXPECT_TRUE(log.Contains(u"Tolva_MultiStreamConverter::Estimate Disk Space[0 Bytes];"));
}

TEST_F(WorkerTest, PauseBeforeTheBodyBeginsDoesNothing) {
    ConvThreadCtrl worker;
    EXPECT_EQ(worker.Pause(), 0);
    EXPECT_EQ(worker.Resume(), 0);
    EXPECT_EQ(worker.RunState(), TS_IDLE);
}

// Stands outside the fixture because it measures the real pause. Stop takes at least a second both
// for a worker that was never started, phase 0, and for one whose body has already ended, phase 2,
// and leaves the phase as it was.
TEST(WorkerStop, AlwaysPausesOneSecondFirst) {
    SetStopPauseForTesting(milliseconds(1000));
    LogCapture log;
    {
        ConvThreadCtrl idle;
        // A steady clock, since an adjustment of the system time could distort the measured
        // second.
        const auto begin = steady_clock::now();
        EXPECT_EQ(idle.Stop(), 0);
        EXPECT_GE(steady_clock::now() - begin, milliseconds(1000));
        EXPECT_EQ(idle.ThreadPhase(), 0);
        // Shortened before idle leaves scope and for the second worker's run; the long pause is
        // set again just before the next measurement.
        SetStopPauseForTesting(milliseconds(1));
    }
    ConvThreadCtrl finished;
    finished.Start(0.0, 0.0, nullptr, nullptr, nullptr);  // no streams: the body returns at once
    for (int i = 0; i < 5000 && finished.ThreadPhase() != 2; ++i) {
        plat::Sleep(1);
    }
    ASSERT_EQ(finished.ThreadPhase(), 2);
    SetStopPauseForTesting(milliseconds(1000));
    const auto begin = steady_clock::now();
    finished.Stop();
    EXPECT_GE(steady_clock::now() - begin, milliseconds(1000));
    EXPECT_EQ(finished.ThreadPhase(), 2);
    SetStopPauseForTesting(milliseconds(1));
}

}  // namespace
