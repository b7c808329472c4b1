// CEncoderMediaStream with the fixture encoder and muxer, a scripted source and the real
// description-file reader.
#include "plugins/encoder_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/fixture_plugins.h"
#include "fixtures/plugin_env.h"
#include "fixtures/scripted_source.h"
#include "support/log_capture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing_support::LogCapture;

// A code the fixture has no encoder for. It shows up as XXXX in the log lines expected below.
constexpr uint32_t kUnknownCodec = MakeFourcc('X', 'X', 'X', 'X');

// Builds the parameter block a caller would pass, with one codec field filled in. Any type other
// than video or audio lands in the subtitle branch, which covers both subtitle types and also the
// invalid types 0 and 7 of the table test.
std::unique_ptr<EncodeParam> Param(int32_t type, uint32_t codec, uint32_t container = kFourccMKV) {
    auto param = std::make_unique<EncodeParam>();
    // Every field that a test does not set reads as zero, so a result can depend only on the codec
    // and container given here.
    std::memset(param.get(), 0, sizeof(EncodeParam));
    if (type == ST_VIDEO) {
        param->video.dwVideoFourcc = codec;
    } else if (type == ST_AUDIO) {
        param->audio.dwAudioFourcc = codec;
    } else {
        param->subpic.dwSubpicFourcc = codec;
    }
    param->common.dwFileFourcc = container;
    return param;
}

// Widens each byte to int so that blobs compare with plain number lists and print as numbers when
// a check fails. The length must not be negative, since it forms the end of the range.
std::vector<int> Bytes(const uint8_t* bytes, int32_t length) {
    return std::vector<int>(bytes, bytes + length);
}

class EncoderStreamTest : public ::testing::Test {
  protected:
    // The fixture plugins keep their script and call record outside the test object, so both are
    // cleared before a stream is made. Otherwise calls[0] could belong to an earlier test.
    void SetUp() override {
        FixtureEncoderReset();
        FixtureMuxerReset();
    }
    void TearDown() override {
        // Deleting the stream calls its encoder's close, so this comes before the reset; a close
        // recorded afterwards would leak into the next test. It also happens while m_source still
        // exists, because the stream releases its source as it goes. A null pointer is fine here.
        delete m_stream;
        FixtureEncoderReset();
    }

    // A stream on m_source with an encoder for codec; fails the test when none was made.
    CEncoderMediaStream& Made(int32_t type, uint32_t codec, uint32_t container = kFourccMKV) {
        // The fixture owns the stream and deletes it in TearDown. Call this once per test, as a
        // second call would overwrite the pointer without deleting the first stream.
        m_stream = new CEncoderMediaStream;
        m_stream->SetSource(&m_source);
        // Held by the fixture because the plugin receives this very address, which tests compare
        // with the recorded calls. The block outlives the stream, since TearDown deletes the
        // stream before members are destroyed.
        m_param = Param(type, codec, container);
        // An ASSERT cannot be used in a function that returns a value, so after a failure the test
        // carries on with the stream it has.
        EXPECT_EQ(m_stream->SetEncodeParam(type, m_param.get(), 0), 1);
        return *m_stream;
    }

    PluginEnv m_env;
    // Three frames with timestamps starting at 0 and 10 apart: 0, 10, 20.
    ScriptedSource m_source{ScriptedGenerator{3, 0, 10, {}}};
    std::unique_ptr<EncodeParam> m_param;
    // A raw pointer so that a test can destroy the stream early and set this to null.
    CEncoderMediaStream* m_stream = nullptr;
};

// Each row gives the return value and the complete, ordered list of the stream's log lines, so the
// lines show how far set-up got. An unknown codec logs three, one from each level that gives up; a
// failing init logs the plugin's success and then the init failure; types 0 and 7 never reach
// plugin creation.
TEST_F(EncoderStreamTest, SetEncodeParamMakesTheEncoderOrLogsWhyNot) {
    const std::u16string kCreateFailed =
        u"Tolva_MultiStreamConverter CEncoderMediaStream::SetEncodeParam Create ";
    const std::u16string kInitFailed =
        u"Tolva_MultiStreamConverter CEncoderMediaStream::SetEncodeParam fnInit Failed \n";
    // The four characters in brackets are the codec's, not the container's: the H264 row expects
    // H264 although Param puts MKV in the container field. Shorter codes keep their trailing
    // space, as in "AAC ".
    auto plugin = [](const char16_t* fourcc, const char16_t* outcome) {
        return u"Tolva_MultiStreamConverter CEncoderMediaStream::CreateEncoderPlugin dwFileFourcc "
               u"= [" +
               std::u16string(fourcc) + u"] " + outcome + u" \n";
    };
    // With no source, the video row expects a single line and no plugin line, so set-up stops
    // before an encoder is looked for.
    const struct {
        const char* name;
        int32_t type;
        uint32_t codec;
        bool initFails;
        bool withSource;
        int32_t result;
        std::vector<std::u16string> lines;
    } cases[] = {
        {"video", ST_VIDEO, kFourccH264, false, true, 1, {plugin(u"H264", u"Success")}},
        {"subtitles",
         ST_SUBPIC_External,
         kFourccSUBT,
         false,
         true,
         1,
         {plugin(u"SUBT", u"Success")}},
        {"type 0", 0, kFourccH264, false, true, 0, {kInitFailed}},
        {"type 7", 7, kFourccH264, false, true, 0, {kInitFailed}},
        {"unknown video codec",
         ST_VIDEO,
         kUnknownCodec,
         false,
         true,
         0,
         {plugin(u"XXXX", u"Failed"), kCreateFailed + u"video Encoder Failed \n", kInitFailed}},
        {"unknown audio codec",
         ST_AUDIO,
         kUnknownCodec,
         false,
         true,
         0,
         {plugin(u"XXXX", u"Failed"), kCreateFailed + u"audio Encoder Failed \n", kInitFailed}},
        {"unknown subtitle codec",
         ST_SUBPIC_Internal,
         kUnknownCodec,
         false,
         true,
         0,
         {plugin(u"XXXX", u"Failed"), kCreateFailed + u"subpic Encoder Failed \n", kInitFailed}},
        {"audio init fails",
         ST_AUDIO,
         kFourccAAC,
         true,
         true,
         0,
         {plugin(u"AAC ", u"Success"), kInitFailed}},
        {"video init fails",
         ST_VIDEO,
         kFourccH264,
         true,
         true,
         0,
         {plugin(u"H264", u"Success"), kInitFailed}},
        {"no source",
         ST_VIDEO,
         kFourccH264,
         false,
         false,
         0,
         {u"Tolva_MultiStreamConverter CVideoEncoderMediaStream::SetVideoParam InputStream  "
          u"Failed \n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A scripted init failure would otherwise carry over from one row to the next.
        FixtureEncoderReset();
        FixtureEncoderSetInitFails(0, c.initFails ? 1 : 0);
        // Declared before the stream, so it is destroyed after it and is still there when the
        // stream lets go of it.
        ScriptedSource source{std::vector<ScriptedFrame>{}};
        auto stream = std::make_unique<CEncoderMediaStream>();
        stream->SetSource(c.withSource ? &source : nullptr);
        auto param = Param(c.type, c.codec);
        // Capture starts just before the call under test, which keeps lines from SetSource out of
        // the comparison.
        LogCapture log;
        EXPECT_EQ(stream->SetEncodeParam(c.type, param.get(), 0), c.result);
        // The stream's own lines; discovery's start "Tolva_MultiStreamConverter::".
        EXPECT_THAT(log.StartingWith(u"Tolva_MultiStreamConverter C"), ElementsAreArray(c.lines));
    }
}

// Audio set-up makes three plugin calls in a fixed order: init, audio set-up, then the plugin
// block.
TEST_F(EncoderStreamTest, PluginGetsTheCallersBlockAndAudioSetUpItsPluginBlock) {
    Made(ST_AUDIO, kFourccAAC);
    const auto calls = FixtureEncoderCalls();
    // Stops the test here if the count differs, because the lines below index into the list.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].kind, FIXTURE_ENC_INIT);
    EXPECT_EQ(calls[0].fourcc, kFourccAAC);
    EXPECT_EQ(calls[0].param, m_param.get());  // not the stream's copy
    EXPECT_EQ(calls[1].kind, FIXTURE_ENC_AUDIO_SETUP);
    EXPECT_EQ(calls[1].param, m_param.get());
    EXPECT_EQ(calls[2].kind, FIXTURE_ENC_AUDIO_BLOCK);
    // The cast makes the addition count bytes: the third call gets an address 6296 bytes into the
    // caller's own block. This pins the layout of EncodeParam, so moving its fields can break the
    // check.
    EXPECT_EQ(calls[2].param, reinterpret_cast<uint8_t*>(m_param.get()) + 6296);
}

// The MP3 encoder lacks the optional functions that AAC has, so init is the only call and there is
// no header to fetch.
TEST_F(EncoderStreamTest, AudioEncoderWithoutOptionalFunctionsIsOnlyInitialised) {
    Made(ST_AUDIO, kFourccMP3);
    ASSERT_EQ(FixtureEncoderCallCount(), 1);
    // Recognisable starting values: a result of 0 must leave both outputs exactly as the caller
    // had them.
    uint8_t sentinel = 0;
    uint8_t* bytes = &sentinel;
    int32_t length = -9;
    EXPECT_EQ(m_stream->GetCodecHeader(&bytes, &length), 0);
    EXPECT_EQ(bytes, &sentinel);
    EXPECT_EQ(length, -9);
}

TEST_F(EncoderStreamTest, InlineCodecHandsTheFrameItselfOverAsThePacket) {
    CEncoderMediaStream& stream = Made(ST_AUDIO, kFourccPCM);
    Frame frame{};
    Frame* packet = nullptr;
    int64_t size = 0;
    EXPECT_EQ(stream.EncodeFrame(&frame, &packet, &size), 1);
    EXPECT_EQ(packet, &frame);
    EXPECT_EQ(size, 0);
    // Cleared because it still points at the frame from the first call, which would hide whether
    // the null frame wrote to it.
    packet = nullptr;
    EXPECT_EQ(stream.EncodeFrame(nullptr, &packet, &size), 0);
    EXPECT_EQ(packet, nullptr);
    for (const auto& call : FixtureEncoderCalls()) {
        EXPECT_NE(call.kind, FIXTURE_ENC_ENCODE);  // the muxer encodes
    }
}

TEST_F(EncoderStreamTest, PluginPacketsComeBackAsTheEncoderGivesThem) {
    // With a delay of one, the encoder holds each frame until the next arrives. Frame 100 yields
    // no packet, recorded as -1; frame 200 yields the packet stamped 100.
    FixtureEncoderSetDelay(kFourccAAC, 1);
    CEncoderMediaStream& stream = Made(ST_AUDIO, kFourccAAC);
    std::vector<int64_t> packets;
    for (int64_t pts : {100, 200}) {
        Frame frame{};
        frame.nMediaType = FRAME_MEDIA_AUDIO;
        frame.llPts = frame.llDts = pts;
        Frame* packet = nullptr;
        int64_t size = 0;
        const int32_t got = stream.EncodeFrame(&frame, &packet, &size);
        // The return value and the packet pointer must agree: 1 comes with a packet, 0 with null.
        EXPECT_EQ(got, packet != nullptr ? 1 : 0);
        packets.push_back(got == 1 ? packet->llPts : -1);
    }
    EXPECT_THAT(packets, ElementsAre(-1, 100));
}

// Set-up still succeeds for this codec, as Made checks; only encoding has nothing to call, and it
// answers 0 with the packet left null.
TEST_F(EncoderStreamTest, RowWithoutEncodeFunctionGivesNoPacket) {
    CEncoderMediaStream& stream = Made(ST_VIDEO, kFourccNoEncode);
    Frame frame{};
    frame.nMediaType = FRAME_MEDIA_VIDEO;
    Frame* packet = nullptr;
    int64_t size = 0;
    EXPECT_EQ(stream.EncodeFrame(&frame, &packet, &size), 0);
    EXPECT_EQ(packet, nullptr);
}

TEST_F(EncoderStreamTest, VideoHeaderBlobPutsTheSecondPairFirstAndKeepsItOnRepeats) {
    const uint8_t a[] = {0xA1, 0xA2, 0xA3};
    const uint8_t b[] = {0xB1, 0xB2};
    FixtureEncoderSetVideoHeader(kFourccH264, a, 3, b, 2);
    CEncoderMediaStream& stream = Made(ST_VIDEO, kFourccH264);
    uint8_t* first = nullptr;
    int32_t length = 0;
    ASSERT_EQ(stream.GetCodecHeader(&first, &length), 1);
    // Each part is a four-byte length, low byte first, followed by its bytes. The second pair
    // comes first: 4 + 2 bytes for b, then 4 + 3 for a, 13 in all.
    const std::vector<int> expected = {2, 0, 0, 0, 0xB1, 0xB2, 3, 0, 0, 0, 0xA1, 0xA2, 0xA3};
    EXPECT_EQ(Bytes(first, length), expected);

    uint8_t* again = nullptr;
    ASSERT_EQ(stream.GetCodecHeader(&again, &length), 1);
    // An unchanged header is served from the same memory, so asking again neither moves the blob
    // nor appends to it.
    EXPECT_EQ(again, first);
    EXPECT_EQ(Bytes(again, length), expected);

    // A header longer than the blob replaces it.
    const uint8_t longer[20] = {7};
    // The new part needs 4 + 20 = 24 bytes against the 13 held. The empty second pair adds
    // nothing, not even a zero length, or the total would be 28.
    FixtureEncoderSetVideoHeader(kFourccH264, longer, 20, nullptr, 0);
    ASSERT_EQ(stream.GetCodecHeader(&again, &length), 1);
    EXPECT_EQ(length, 24);
    EXPECT_EQ(again[0], 20);
    EXPECT_EQ(again[4], 7);
}

TEST_F(EncoderStreamTest, AudioHeaderIsOnePart) {
    const uint8_t audio[] = {1, 2, 3, 4, 5};
    FixtureEncoderSetAudioHeader(kFourccAAC, audio, 5);
    CEncoderMediaStream& stream = Made(ST_AUDIO, kFourccAAC);
    uint8_t* bytes = nullptr;
    int32_t length = 0;
    ASSERT_EQ(stream.GetCodecHeader(&bytes, &length), 1);
    EXPECT_EQ(Bytes(bytes, length), (std::vector<int>{5, 0, 0, 0, 1, 2, 3, 4, 5}));
}

// Unlike the video header, which follows the encoder when it changes, the subtitle header stays as
// first fetched: the later ten bytes would make a blob of 14, but the six-byte one is returned.
TEST_F(EncoderStreamTest, SubtitleHeaderIsCapturedOnce) {
    const uint8_t first[] = {0x11, 0x22};
    FixtureEncoderSetSubtitleHeader(kFourccSUBT, first, 2);
    CEncoderMediaStream& stream = Made(ST_SUBPIC_Internal, kFourccSUBT);
    uint8_t* bytes = nullptr;
    int32_t length = 0;
    ASSERT_EQ(stream.GetCodecHeader(&bytes, &length), 1);
    const std::vector<int> expected = {2, 0, 0, 0, 0x11, 0x22};
    EXPECT_EQ(Bytes(bytes, length), expected);
    const uint8_t later[10] = {0x33};
    FixtureEncoderSetSubtitleHeader(kFourccSUBT, later, 10);
    ASSERT_EQ(stream.GetCodecHeader(&bytes, &length), 1);
    EXPECT_EQ(Bytes(bytes, length), expected);
}

TEST_F(EncoderStreamTest, HeaderKnownOnlyAfterTheFirstFrameIsPickedUpThen) {
    const uint8_t a[] = {0xA1};
    FixtureEncoderSetVideoHeader(kFourccH264, a, 1, nullptr, 0);
    FixtureEncoderSetHeadersAfterFirstFrame(kFourccH264, 1);
    CEncoderMediaStream& stream = Made(ST_VIDEO, kFourccH264);
    uint8_t* bytes = nullptr;
    int32_t length = 0;
    // A 0 here is not final; the caller has to ask again once a frame has been encoded.
    EXPECT_EQ(stream.GetCodecHeader(&bytes, &length), 0);
    Frame frame{};
    Frame* packet = nullptr;
    int64_t size = 0;
    // The result does not matter here. The call only lets the encoder see its first frame, after
    // which the header becomes available.
    stream.EncodeFrame(&frame, &packet, &size);
    ASSERT_EQ(stream.GetCodecHeader(&bytes, &length), 1);
    EXPECT_EQ(Bytes(bytes, length), (std::vector<int>{1, 0, 0, 0, 0xA1}));
}

TEST_F(EncoderStreamTest, NegativeHeaderLengthsFromAFaultyPluginAreLeftOut) {
    const uint8_t a[] = {0xA1, 0xA2};
    const uint8_t b[] = {0xB1};
    // A negative length drops the whole part, prefix included, so only b remains: 4 + 1 = 5 bytes.
    FixtureEncoderSetVideoHeader(kFourccH264, a, -5, b, 1);
    CEncoderMediaStream& stream = Made(ST_VIDEO, kFourccH264);
    uint8_t* bytes = nullptr;
    int32_t length = 0;
    ASSERT_EQ(stream.GetCodecHeader(&bytes, &length), 1);
    EXPECT_EQ(Bytes(bytes, length), (std::vector<int>{1, 0, 0, 0, 0xB1}));

    // Now neither pair is usable, so nothing new is built and the call still succeeds with the
    // five-byte blob from before.
    FixtureEncoderSetVideoHeader(kFourccH264, a, -1, nullptr, 0);
    ASSERT_EQ(stream.GetCodecHeader(&bytes, &length), 1);  // the earlier header stays
    EXPECT_EQ(length, 5);
}

// The defaults differ from call to call: Seek gives -1.0, PassThrough4 gives 1, and others give 0
// or null. PassThrough3 distinguishes a null pointer, E_POINTER, from a missing source, E_FAIL.
TEST(EncoderStreamSourceTest, StreamWithoutSourceAnswersWithDefaults) {
    CEncoderMediaStream stream;
    int marker = 0;
    EXPECT_EQ(stream.Seek(3.0, 1), -1.0);
    EXPECT_EQ(stream.HasMoreData(), 0);
    EXPECT_EQ(stream.PassThrough4(5), 1);
    EXPECT_EQ(stream.GetSample(), nullptr);
    EXPECT_EQ(stream.ReadFrame(), nullptr);
    EXPECT_EQ(stream.PassThrough3(nullptr, 1, 2), E_POINTER);
    EXPECT_EQ(stream.PassThrough3(&marker, 1, 2), E_FAIL);
    EXPECT_EQ(stream.PassThrough7(1, 2, 3), 0u);
    EXPECT_EQ(stream.PassThrough9(1, 2, 3, 4), 0u);
    EXPECT_EQ(stream.PassThrough10(1, 2, 3), 0u);
    EXPECT_EQ(stream.GetStreamId(), -1);
}

TEST(EncoderStreamSourceTest, PassThroughsRelayToTheSource) {
    ScriptedSource source{std::vector<ScriptedFrame>{}};
    // One scripted answer serves all the pass-throughs, so each check shows how that method
    // converts it: most return 42 as it is, while PassThrough3 turns nonzero into E_FAIL and zero
    // into S_OK.
    source.SetPassThroughResult(42);
    source.SetSeekResult(7.5);
    CEncoderMediaStream stream;
    stream.SetSource(&source);
    int marker = 0;

    EXPECT_EQ(stream.PassThrough9(1, 10, 20, 30), 42u);
    EXPECT_EQ(stream.PassThrough9(2, 10, 20, 30), 42u);
    EXPECT_EQ(stream.PassThrough3(&marker, 5, 6), E_FAIL);  // the source answered nonzero
    EXPECT_EQ(stream.PassThrough7(1, 2, 3), 42u);
    EXPECT_EQ(stream.PassThrough10(4, 5, 6), 42u);
    EXPECT_EQ(stream.PassThrough4(9), 42);
    EXPECT_EQ(stream.Seek(2.5, 1), 7.5);
    source.SetPassThroughResult(0);
    EXPECT_EQ(stream.PassThrough3(&marker, 5, 6), S_OK);

    const auto calls = source.PassThroughs();
    // Two calls to PassThrough9, two to PassThrough3 and one each to 7, 10 and 4. The seek is
    // recorded in a list of its own.
    ASSERT_EQ(calls.size(), 7u);
    // Flattens a recorded call to its slot number and four arguments; those a method does not take
    // are expected to be 0.
    auto args = [](const ScriptedPassThrough& c) {
        return std::vector<uint64_t>{static_cast<uint64_t>(c.slot), c.a, c.b, c.c, c.d};
    };
    EXPECT_EQ(args(calls[0]), (std::vector<uint64_t>{9, 1, 11, 20, 30}));  // b + 1 when a is 1
    EXPECT_EQ(args(calls[1]), (std::vector<uint64_t>{9, 2, 10, 20, 30}));
    EXPECT_EQ(calls[2].p, &marker);
    EXPECT_EQ(args(calls[3]), (std::vector<uint64_t>{7, 1, 2, 3, 0}));
    EXPECT_EQ(args(calls[4]), (std::vector<uint64_t>{10, 4, 5, 6, 0}));
    EXPECT_EQ(args(calls[5]), (std::vector<uint64_t>{4, 9, 0, 0, 0}));
    EXPECT_THAT(source.Seeks(), ElementsAre(std::make_pair(2.5, 1)));
}

TEST(EncoderStreamSourceTest, SamplesLendTheSourcesFramesThroughOneStreamSample) {
    ScriptedSource source{ScriptedGenerator{2, 0, 10, {}}};
    auto stream = std::make_unique<CEncoderMediaStream>();
    stream->SetSource(&source);
    // The stream holds one reference on its source from SetSource until it is destroyed.
    EXPECT_EQ(source.RefCount(), 1);

    void* first = stream->GetSample();
    ASSERT_NE(first, nullptr);
    ITolvaSample* sample = TolvaSampleOf(first);
    EXPECT_EQ(sample->GetPts(), 0);
    EXPECT_EQ(sample->GetFrame()->nDataClass, 1);
    EXPECT_EQ(sample->GetFrame()->video.planes.pPlane[0][0], kScriptedY);
    void* second = stream->GetSample();
    // The next GetSample changes what the earlier pointer shows, so a caller must finish with one
    // frame before asking for another.
    EXPECT_EQ(second, first);  // one sample per stream, no reference added
    EXPECT_EQ(TolvaSampleOf(second)->GetPts(), 10);
    // Both scripted frames, at 0 and 10, have been used up, and the end of the source shows as
    // null.
    EXPECT_EQ(stream->GetSample(), nullptr);

    stream.reset();  // gives the frame back to the source, then deletes the sample
    EXPECT_EQ(source.RefCount(), 0);
    EXPECT_EQ(source.ReleaseCalls(), 1);
}

TEST(EncoderStreamSourceTest, LastReleaseThroughTheInterfaceDestroysTheStream) {
    ScriptedSource source{std::vector<ScriptedFrame>{}};
    auto* stream = new CEncoderMediaStream;
    stream->SetSource(&source);
    // The first of three references; GetMediaStream and QueryInterface add the others, so the
    // releases below count down 2, 1, 0. Nothing deletes the stream explicitly.
    stream->NonDelegatingAddRef();
    IMediaStream* media = nullptr;
    ASSERT_EQ(stream->GetMediaStream(reinterpret_cast<void**>(&media)), S_OK);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(media->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    // Asking for IUnknown yields the stream's non-delegating interface, not the media interface.
    // The casts make this a comparison of plain addresses.
    EXPECT_EQ(static_cast<void*>(unknown), static_cast<scombase::INonDelegatingUnknown*>(stream));
    EXPECT_EQ(unknown->Release(), 2u);
    // Gives back the reference from GetMediaStream. The last release, through the same pointer,
    // then drops the one taken by NonDelegatingAddRef, after which neither media nor unknown may
    // be used.
    EXPECT_EQ(media->Release(), 1u);
    EXPECT_EQ(source.RefCount(), 1);
    EXPECT_EQ(media->Release(), 0u);  // the stream is gone and has released its source
    EXPECT_EQ(source.RefCount(), 0);
}

TEST_F(EncoderStreamTest, DestroyingTheStreamClosesItsEncoder) {
    Made(ST_VIDEO, kFourccHEVC);
    delete m_stream;
    // Keeps TearDown from deleting the stream a second time.
    m_stream = nullptr;
    const auto calls = FixtureEncoderCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].kind, FIXTURE_ENC_CLOSE);
    // Close must get the same encoder handle that init recorded.
    EXPECT_EQ(calls[1].encoder, calls[0].encoder);
    EXPECT_EQ(m_source.RefCount(), 0);
}

}  // namespace
