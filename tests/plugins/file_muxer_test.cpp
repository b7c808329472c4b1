// FileMuxer with the recording fixture muxer.
#include "plugins/file_muxer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "fixtures/fixture_plugins.h"
#include "fixtures/plugin_env.h"
#include "support/log_capture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::LogCapture;

// Reduces the fixture's record to the kinds of its calls, so a test can compare the whole sequence
// in one go: a missing, extra or swapped call each changes the list.
std::vector<int32_t> Kinds() {
    std::vector<int32_t> kinds;
    for (const auto& call : FixtureMuxerCalls()) {
        kinds.push_back(call.kind);
    }
    return kinds;
}

class FileMuxerTest : public ::testing::Test {
  protected:
    // The fixture records its calls outside the test object, so the record is cleared before and
    // after every test to keep one test's calls out of the next one's list.
    void SetUp() override { FixtureMuxerReset(); }
    void TearDown() override { FixtureMuxerReset(); }

    PluginEnv m_env;
};

TEST_F(FileMuxerTest, RelaysEveryCallToItsInstanceInOrder) {
    FileMuxer muxer;
    ASSERT_EQ(muxer.Create(kFourccMKV), S_OK);
    EncodeParam param{};
    // Eight bytes in all, so the checks below can tell that the length 8 arrived and that byte 4,
    // the first 9, came with it.
    const uint8_t header[] = {4, 0, 0, 0, 9, 9, 9, 9};
    Frame packet{};
    packet.nMediaType = FRAME_MEDIA_VIDEO;
    packet.llPts = 400;
    EXPECT_EQ(muxer.AddStream(ST_AUDIO, 0, 1, 7, &param), 0);
    // A null header of length 0 is relayed like any other, and it may come before Open. It shows
    // up as calls[2] with headerNull set to 1.
    EXPECT_EQ(muxer.WriteHeader(7, nullptr, 0), 0);
    EXPECT_EQ(muxer.Open(u"/out/movie.mkv"), S_OK);
    EXPECT_EQ(muxer.WriteHeader(7, header, 8), 0);
    EXPECT_EQ(muxer.WritePacket(7, &packet, 16), 0);  // the fixture's answer
    muxer.Close();

    const auto calls = FixtureMuxerCalls();
    EXPECT_THAT(Kinds(),
                ElementsAre(FIXTURE_MUX_CREATE, FIXTURE_MUX_ADD_STREAM, FIXTURE_MUX_WRITE_HEADER,
                            FIXTURE_MUX_OPEN, FIXTURE_MUX_WRITE_HEADER, FIXTURE_MUX_WRITE_PACKET,
                            FIXTURE_MUX_CLOSE));
    // The handle recorded for the create call is the one that every later call has to carry.
    void* instance = calls[0].muxer;
    for (const auto& call : calls) {
        EXPECT_EQ(call.muxer, instance);
    }
    EXPECT_EQ(calls[1].streamType, ST_AUDIO);
    EXPECT_EQ(calls[1].tag, 0u);
    EXPECT_EQ(calls[1].index, 1u);
    EXPECT_EQ(calls[1].id, 7u);
    EXPECT_EQ(calls[1].param, &param);
    EXPECT_EQ(calls[2].headerNull, 1);
    // Open was given only a path, so this FourCC is the one that Create was told. The path went in
    // as UTF-16 and is recorded as narrow text.
    EXPECT_EQ(calls[3].fourcc, kFourccMKV);
    EXPECT_STREQ(calls[3].path, "/out/movie.mkv");
    EXPECT_EQ(calls[4].headerLength, 8);
    EXPECT_EQ(calls[4].header[4], 9);
    // Comparing addresses shows that the caller's own packet reaches the plug-in, not a copy of
    // it.
    EXPECT_EQ(calls[5].packet, &packet);
    EXPECT_EQ(calls[5].packetPts, 400);
    EXPECT_EQ(calls[5].size, 16);
}

TEST_F(FileMuxerTest, CallsWithoutAnInstanceDoNothing) {
    FileMuxer muxer;
    EncodeParam param{};
    Frame packet{};
    const uint8_t header[] = {1};
    // Before Create there is no instance: these calls answer 0 and only Open reports a failure.
    // The empty list below shows that none of them reached the plug-in.
    EXPECT_EQ(muxer.WritePacket(0, &packet, 8), 0);
    EXPECT_EQ(muxer.AddStream(ST_VIDEO, 0, 0, 0, &param), 0);
    EXPECT_EQ(muxer.WriteHeader(0, header, 1), 0);
    EXPECT_EQ(muxer.Open(u"/out/x.mkv"), E_FAIL);
    muxer.Close();
    EXPECT_THAT(Kinds(), IsEmpty());

    ASSERT_EQ(muxer.Create(kFourccMKV), S_OK);
    muxer.Close();
    // The second Close finds no instance any more, so the record ends with a single close, and
    // WritePacket answers 0 as it did before Create.
    muxer.Close();
    EXPECT_EQ(muxer.WritePacket(0, &packet, 8), 0);
    EXPECT_THAT(Kinds(), ElementsAre(FIXTURE_MUX_CREATE, FIXTURE_MUX_CLOSE));
}

TEST_F(FileMuxerTest, OpenSucceedsOnAnyNonzeroPluginAnswer) {
    const struct {
        int32_t answer;
        HRESULT result;
    } cases[] = {{1, S_OK}, {5, S_OK}, {-1, S_OK}, {0, E_FAIL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        FixtureMuxerSetOpenResult(c.answer);
        FileMuxer muxer;
        ASSERT_EQ(muxer.Create(kFourccSRT), S_OK);
        EXPECT_EQ(muxer.Open(u"/out/subs.srt"), c.result);
    }
}

TEST_F(FileMuxerTest, FormatRowIsFoundOncePerObject) {
    FileMuxer muxer;
    {
        LogCapture log;
        EXPECT_EQ(muxer.CreateMuxerPlugin(kFourccMKV), 1);
        EXPECT_TRUE(
            log.Contains(u"Tolva_MultiStreamConverter FileMuxer::CreateMuxerPlugin "
                         u"dwFileFourcc = [MKV ] Success \n"));
    }
    // This capture starts after the first search has logged its line, so an empty list means that
    // neither call searched. Even AVI, which no muxer library serves, answers 1 because the object
    // already holds the MKV row.
    LogCapture log;
    EXPECT_EQ(muxer.CreateMuxerPlugin(kFourccSRT), 1);
    EXPECT_EQ(muxer.CreateMuxerPlugin(MakeFourcc('A', 'V', 'I', ' ')), 1);
    EXPECT_THAT(log.Lines(), IsEmpty());  // no search, no line

    // Create keeps the row it has and opens with its own FourCC.
    ASSERT_EQ(muxer.Create(kFourccSRT), S_OK);
    // The row was found for MKV, yet the plug-in must be told SRT, the code given to Create.
    EXPECT_EQ(muxer.Open(u"/out/x"), S_OK);
    EXPECT_EQ(FixtureMuxerCalls().back().fourcc, kFourccSRT);
}

TEST_F(FileMuxerTest, ContainerWithoutMuxerFailsCreate) {
    LogCapture log;
    FileMuxer muxer;
    EXPECT_EQ(muxer.Create(MakeFourcc('A', 'V', 'I', ' ')), E_FAIL);
    EXPECT_THAT(log.Lines(),
                ElementsAre(u"Tolva_MultiStreamConverter:: FindFileFormat GetFileMuxDllNames "
                            u"failed:AVI ",
                            u"Tolva_MultiStreamConverter FileMuxer::CreateMuxerPlugin "
                            u"dwFileFourcc = [AVI ]Failed \n"));
    EXPECT_EQ(muxer.Open(u"/out/x.avi"), E_FAIL);
    EXPECT_THAT(Kinds(), IsEmpty());
}

TEST_F(FileMuxerTest, DestroyingAnOpenMuxerClosesItsInstance) {
    {
        // Close is not called here, so the recorded close can only come from the destructor at the
        // end of this scope.
        FileMuxer muxer;
        ASSERT_EQ(muxer.Create(kFourccMKV), S_OK);
        ASSERT_EQ(muxer.Open(u"/out/x.mkv"), S_OK);
    }
    EXPECT_EQ(Kinds().back(), FIXTURE_MUX_CLOSE);
}

}  // namespace
