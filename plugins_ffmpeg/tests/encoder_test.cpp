// The encoder library through its rows: headers before the first frame, the drain with blank
// frames, audio that is never drained, and the subtitle frame forms.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/header_blob.h"
#include "support/frames.h"
#include "support/plugins.h"
#include "tolva/ffmpeg/codec_options.h"
#include "tolva/kit/frames.h"

extern "C" {
#include <libavcodec/packet.h>
}

namespace fftest {
namespace {

// Owns its bytes and side data, so a test can compare packets long after the call that handed them
// out, whatever the encoder does with its records meanwhile.
struct CopiedPacket {
    std::string bytes;
    int64_t pts = 0;
    int64_t dts = 0;
    int64_t duration = 0;
    bool key = false;
    std::vector<std::pair<int32_t, std::string>> sideData;  // type, bytes
};

CopiedPacket Copy(const Frame& record) {
    CopiedPacket copy;
    copy.bytes.assign(reinterpret_cast<const char*>(record.video.buffer.pBuffer),
                      static_cast<size_t>(record.video.buffer.nBufferLength));
    copy.pts = record.llPts;
    copy.dts = record.llDts;
    copy.duration = FrameDuration(record);
    copy.key = record.video.bSyncPoint != 0;
    // The cast below is valid only for a Frame that is the first part of a TolvaPacket. A plain
    // Frame has no side data fields behind it, so the mark must be checked first.
    if (IsTolvaPacket(record)) {
        for (const TolvaPacketSideData& side :
             PacketSideData(reinterpret_cast<const TolvaPacket&>(record))) {
            copy.sideData.emplace_back(side.nType,
                                       std::string(reinterpret_cast<const char*>(side.pData),
                                                   static_cast<size_t>(side.nSize)));
        }
    }
    return copy;
}

// One encoder handle, read the way our muxer reads it: every packet of a chain, and the tail
// held from the first packet on.
class TestEncoder {
  public:
    // m_row is declared before m_handle and so is set first. A codec without a row leaves both
    // null, and ok() reports that just as it reports an fnInit that refused the parameters. Other
    // calls need ok() to be true.
    TestEncoder(uint32_t codec, EncodeParam& param) : m_row(EncoderRow(codec)) {
        m_handle = m_row != nullptr ? m_row->fnInit(codec, &param) : nullptr;
    }
    // The encoder is closed first because it may still put packets into the tail while closing.
    // The reference is given back only after that.
    ~TestEncoder() {
        Close();
        if (m_tail != nullptr) {
            m_tail->fnRelease(m_tail);
        }
    }
    // A copy would close the same handle and release the same tail reference a second time.
    TestEncoder(const TestEncoder&) = delete;
    TestEncoder& operator=(const TestEncoder&) = delete;

    bool ok() const { return m_handle != nullptr; }

    // As our muxer does when the stream's header arrives.
    void HoldTailOf(const ffplug::CodecHeader& header) {
        // A failed ASSERT leaves only this method, not the calling test, and m_tail then stays
        // null. Call this at most once and before Encode: it overwrites m_tail, while Encode takes
        // a tail only when none is held.
        ASSERT_TRUE(header.info.has_value());
        ASSERT_NE(header.info->pTail, nullptr);
        m_tail = header.info->pTail;
        m_tail->fnAddRef(m_tail);
    }

    std::vector<CopiedPacket> Encode(Frame& frame, bool holdTail = true) {
        Frame* packet = nullptr;
        // Starts at -1 so that the check for 0 below proves the encoder writes the size even when
        // it has no packet to give.
        int64_t size = -1;
        m_row->fnEncode(m_handle, &frame, &packet, &size);
        std::vector<CopiedPacket> packets;
        if (packet == nullptr) {
            EXPECT_EQ(size, 0);
            return packets;
        }
        EXPECT_TRUE(IsTolvaPacket(*packet));
        // The size covers the first record of the chain alone. The other records carry their
        // lengths in their own buffers.
        EXPECT_EQ(size, packet->video.buffer.nBufferLength);
        for (auto* record = reinterpret_cast<TolvaPacket*>(packet); record != nullptr;
             record = record->pNext) {
            // One reference is taken, from the first record that names a tail. With holdTail false
            // none is taken, which stands for a converter whose muxer does not hold the tail.
            if (holdTail && m_tail == nullptr && record->pTail != nullptr) {
                m_tail = record->pTail;
                EXPECT_EQ(m_tail->dwMagic, TOLVA_PACKET_TAIL_MAGIC);
                m_tail->fnAddRef(m_tail);
            }
            packets.push_back(Copy(record->frame));
        }
        return packets;
    }

    void Close() {
        // Setting the handle to null makes a second call harmless, so a test may close early and
        // the destructor can still call this.
        if (m_handle != nullptr) {
            m_row->fnClose(m_handle);
            m_handle = nullptr;
        }
    }

    // What the encoder left in the tail at its close.
    std::vector<CopiedPacket> Tail() {
        std::vector<CopiedPacket> packets;
        // Reads until fnNext answers null. Without a held tail the loop is not entered and the
        // result is empty. Call it after Close, since the encoder adds its remaining packets
        // there.
        while (m_tail != nullptr) {
            TolvaPacket* record = m_tail->fnNext(m_tail);
            if (record == nullptr) {
                break;
            }
            packets.push_back(Copy(record->frame));
        }
        return packets;
    }

    ffplug::CodecHeader VideoHeader() const {
        uint8_t* a = nullptr;
        uint8_t* b = nullptr;
        int32_t la = 0;
        int32_t lb = 0;
        m_row->fnGetHeader(m_handle, &a, &la, &b, &lb);
        ffplug::CodecHeader header;
        // The second block counts as stream info only if its length matches the struct exactly.
        // Otherwise info stays without a value and the has_value check of the test fails. The
        // memcpy avoids reading a struct through a byte pointer that may not be aligned for it.
        if (b != nullptr && lb == sizeof(TolvaStreamInfo)) {
            TolvaStreamInfo info;
            std::memcpy(&info, b, sizeof info);
            header.info = info;
        }
        if (a != nullptr) {
            header.extradata.assign(a, a + la);
        }
        return header;
    }

    ffplug::CodecHeader AudioHeader() const {
        uint8_t* p = nullptr;
        int32_t n = 0;
        m_row->fnGetAudioHeader(m_handle, &p, &n);
        // fnGetAudioHeader returns the length apart from the bytes, while ParseCodecHeader is
        // given one block with the length in front. A header of 100 bytes thus becomes a blob of
        // 104: four for the int32_t, then the 100.
        std::vector<uint8_t> blob(sizeof n + static_cast<size_t>(n));
        std::memcpy(blob.data(), &n, sizeof n);
        std::memcpy(blob.data() + sizeof n, p, static_cast<size_t>(n));
        return ffplug::ParseCodecHeader(blob.data(), static_cast<int32_t>(blob.size()));
    }

    std::string SubtitleHeader() const {
        uint8_t* p = nullptr;
        int32_t n = 0;
        // Only the first block is wanted, so null is passed for the second pair. For subtitles
        // that first block is text, and a missing header becomes an empty string.
        m_row->fnGetHeader(m_handle, &p, &n, nullptr, nullptr);
        return p != nullptr ? std::string(reinterpret_cast<char*>(p), static_cast<size_t>(n))
                            : std::string();
    }

  private:
    const EncoderEntry* m_row;
    void* m_handle = nullptr;
    TolvaPacketTail* m_tail = nullptr;
};

// ---- Video ----------------------------------------------------------------------------------

struct VideoCase {
    // GoogleTest finds this by argument lookup and prints the case's name in its messages instead
    // of the raw bytes of the struct.
    friend void PrintTo(const VideoCase& c, std::ostream* out) { *out << c.name; }
    const char* name;
    uint32_t codec;
    bool extradata;  // the codec has a global header
};

class FfmpegVideoDrain : public testing::TestWithParam<VideoCase> {};

TEST_P(FfmpegVideoDrain, EveryFrameComesOutOnceAndBlankFramesAreNeverEncoded) {
    constexpr int kFrames = 25;
    constexpr double kFps = 25;
    auto param = VideoParam(GetParam().codec, 320, 240, kFps);
    TestEncoder encoder(GetParam().codec, *param);
    ASSERT_TRUE(encoder.ok());

    // The header is complete before the first frame: the muxer opens the file first.
    const ffplug::CodecHeader header = encoder.VideoHeader();
    ASSERT_TRUE(header.info.has_value());
    EXPECT_EQ(header.info->nWidth, 320);
    EXPECT_EQ(header.info->nHeight, 240);
    EXPECT_EQ(header.info->nFramerateNum, 25);
    EXPECT_EQ(header.info->nFramerateDen, 1);
    // Checked in both directions: a codec listed without a global header must not report extradata
    // either.
    EXPECT_EQ(!header.extradata.empty(), GetParam().extradata);

    FrameList frames = VideoFrames(320, 240, kFps, kFrames);
    std::vector<CopiedPacket> packets;
    for (auto& frame : frames) {
        const auto out = encoder.Encode(frame->frame);
        ASSERT_LE(out.size(), 1u) << "a video call hands out one packet at most";
        packets.insert(packets.end(), out.begin(), out.end());
    }
    // Remembered so that the number of blank frames can be compared with the number of frames the
    // encoder held back.
    const size_t beforeDrain = packets.size();

    // The converter's drain: one blank frame per missing packet, one frame duration apart.
    VideoFrame* blank = NewCpuVideoFrame(320, 240, 1, 1);
    // The blank continues the clock of the real frames, 40 ms after the last one. If the encoder
    // took it for a picture, its timestamp would turn up among the packets and the comparison at
    // the end would fail.
    blank->llPts = blank->llDts = frames.back()->frame.llPts + kSecond / 25;
    int attempts = 0;
    while (packets.size() < kFrames && attempts < 1001) {
        // Set again before each call, so the loop does not depend on the mark surviving the call
        // before.
        blank->nFrameMark = FRAME_MARK_FLUSH;
        ++attempts;
        const auto out = encoder.Encode(*blank);
        ASSERT_EQ(out.size(), 1u) << "each blank frame hands out one delayed packet";
        packets.insert(packets.end(), out.begin(), out.end());
        blank->llPts = blank->llDts = blank->llPts + kSecond / 25;
    }
    // If 5 packets came out while feeding, exactly 20 blanks must fetch the other 20. A higher
    // count would mean that some blank gave nothing.
    EXPECT_EQ(attempts, static_cast<int>(kFrames - beforeDrain));
    blank->nFrameMark = FRAME_MARK_FLUSH;
    EXPECT_TRUE(encoder.Encode(*blank).empty()) << "a drained encoder has nothing more";
    ReleaseVideoFrame(blank);

    ASSERT_EQ(packets.size(), static_cast<size_t>(kFrames));
    EXPECT_TRUE(packets.front().key);
    std::vector<int64_t> pts;
    for (const CopiedPacket& packet : packets) {
        pts.push_back(packet.pts);
        EXPECT_LE(packet.dts, packet.pts);
        EXPECT_EQ(packet.duration, kSecond / 25);
    }
    // Packets arrive in decoding order, which differs from display order when the codec uses
    // B-frames. Once sorted, the list must equal the input times one by one, so a lost, doubled or
    // invented frame shows up.
    std::sort(pts.begin(), pts.end());
    for (int i = 0; i < kFrames; ++i) {
        EXPECT_EQ(pts[static_cast<size_t>(i)], frames[static_cast<size_t>(i)]->frame.llPts);
    }
}

// The lambda makes the codec name the last part of the test name. GoogleTest requires these names
// to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Codecs, FfmpegVideoDrain,
                         testing::Values(VideoCase{"H264", CODEC_H264, true},
                                         VideoCase{"HEVC", CODEC_HEVC, true},
                                         VideoCase{"VP9", CODEC_VP9, false},
                                         VideoCase{"AV1", CODEC_AV1, true},
                                         VideoCase{"MPEG4", CODEC_MPEG4, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FfmpegVideoEncoder, ClosingUndrainedHandsTheHeldFramesToTheTail) {
    constexpr int kFrames = 20;
    auto param = VideoParam(CODEC_H264, 320, 240, 25);
    TestEncoder encoder(CODEC_H264, *param);
    ASSERT_TRUE(encoder.ok());
    // The tail is taken from the header and not from a packet, because an encoder with a long
    // lookahead may not have handed out any packet before it is closed.
    encoder.HoldTailOf(encoder.VideoHeader());
    FrameList frames = VideoFrames(320, 240, 25, kFrames);
    size_t handed = 0;
    for (auto& frame : frames) {
        handed += encoder.Encode(frame->frame).size();
    }
    // Guards the point of the test: if every frame had already come out, the sum below would hold
    // with an empty tail too.
    ASSERT_LT(handed, static_cast<size_t>(kFrames)) << "x264 holds frames in its lookahead";
    encoder.Close();
    EXPECT_EQ(handed + encoder.Tail().size(), static_cast<size_t>(kFrames));
}

TEST(FfmpegVideoEncoder, OddSizesAreCutToEvenAndOtherSourceSizesScaled) {
    auto param = VideoParam(CODEC_H264, 321, 241, 30000.0 / 1001);
    TestEncoder encoder(CODEC_H264, *param);
    ASSERT_TRUE(encoder.ok());
    const ffplug::CodecHeader header = encoder.VideoHeader();
    ASSERT_TRUE(header.info.has_value());
    // 321x241 loses one column and one row, since 4:2:0 video halves both dimensions for chroma.
    // The rate given as a double must come back as the exact fraction 30000/1001.
    EXPECT_EQ(header.info->nWidth, 320);
    EXPECT_EQ(header.info->nHeight, 240);
    EXPECT_EQ(header.info->nFramerateNum, 30000);
    EXPECT_EQ(header.info->nFramerateDen, 1001);
    FrameList frames = VideoFrames(321, 241, 30000.0 / 1001, 3);
    FrameList larger = VideoFrames(640, 480, 30000.0 / 1001, 3);
    size_t packets = 0;
    for (size_t i = 0; i < 3; ++i) {
        // Moves each larger frame to one second after its smaller counterpart, so timestamps keep
        // rising when the source size changes in the middle of the stream.
        larger[i]->frame.llPts = larger[i]->frame.llDts = frames[i]->frame.llPts + kSecond;
        packets += encoder.Encode(frames[i]->frame).size();
    }
    for (auto& frame : larger) {
        packets += encoder.Encode(frame->frame).size();
    }
    VideoFrame* blank = NewCpuVideoFrame(320, 240, 1, 1);
    // Ten blanks are more than the six frames that could be held back, at one packet per blank.
    // The surplus calls add nothing to the count.
    for (int attempt = 0; attempt < 10; ++attempt) {
        blank->nFrameMark = FRAME_MARK_FLUSH;
        packets += encoder.Encode(*blank).size();
    }
    ReleaseVideoFrame(blank);
    EXPECT_EQ(packets, 6u) << "both sizes were encoded";
}

TEST(FfmpegVideoEncoder, OptionsAreaSetsProfileGopAndPixelFormat) {
    auto param = VideoParam(CODEC_H264, 320, 240, 25, 400);
    TolvaCodecOptions* options = InitCodecOptions(param.get());
    std::strcpy(options->szPreset, "ultrafast");
    // The profile and the pixel format belong together: high10 is the H.264 profile for 10-bit
    // 4:2:0, which yuv420p10le describes.
    std::strcpy(options->szProfile, "high10");
    std::strcpy(options->szPixelFormat, "yuv420p10le");
    options->nGopLength = 5;
    options->nThreads = 1;
    TestEncoder encoder(CODEC_H264, *param);
    ASSERT_TRUE(encoder.ok());
    const ffplug::CodecHeader header = encoder.VideoHeader();
    ASSERT_TRUE(header.info.has_value());
    EXPECT_STREQ(header.info->szFormat, "yuv420p10le");
    // The 400 passed to VideoParam is in kilobits per second, while the header reports bits per
    // second.
    EXPECT_EQ(header.info->llBitRate, 400000);
    FrameList frames = VideoFrames(320, 240, 25, 12);
    std::vector<CopiedPacket> packets;
    for (auto& frame : frames) {
        const auto out = encoder.Encode(frame->frame);
        packets.insert(packets.end(), out.begin(), out.end());
    }
    // No blank frames are sent here. Frames still inside the encoder come through the tail, which
    // Encode took from the first packet that named one.
    encoder.Close();
    for (const CopiedPacket& packet : encoder.Tail()) {
        packets.push_back(packet);
    }
    ASSERT_EQ(packets.size(), 12u);
    int keys = 0;
    for (const CopiedPacket& packet : packets) {
        keys += packet.key ? 1 : 0;
    }
    // With a group length of 5, twelve frames need key frames at 0, 5 and 10, which makes 3. More
    // are allowed because an encoder may add key frames of its own.
    EXPECT_GE(keys, 3) << "a key frame at least every 5 frames";
}

// ---- Audio ----------------------------------------------------------------------------------

struct AudioCase {
    friend void PrintTo(const AudioCase& c, std::ostream* out) { *out << c.name; }
    const char* name;
    uint32_t codec;
    int inputRate;
    int codecRate;
};

class FfmpegAudioEncoding : public testing::TestWithParam<AudioCase> {};

TEST_P(FfmpegAudioEncoding, EverySampleReachesAPacketWithoutADrain) {
    const AudioCase& c = GetParam();
    constexpr int kChannels = 2;
    const int64_t samples = c.inputRate;  // one second in chunks that fit no codec frame
    auto param = AudioParam(c.codec, c.inputRate, kChannels, 128);
    TestEncoder encoder(c.codec, *param);
    ASSERT_TRUE(encoder.ok());
    const ffplug::CodecHeader header = encoder.AudioHeader();
    ASSERT_TRUE(header.info.has_value());
    // The header must report the rate the codec runs at, not the input's: the Opus case feeds
    // 44100 Hz and expects 48000.
    EXPECT_EQ(header.info->nSampleRate, c.codecRate);
    EXPECT_EQ(header.info->nChannels, kChannels);

    std::vector<CopiedPacket> packets;
    for (auto& frame : PcmFrames(c.inputRate, kChannels, 1000, samples)) {
        const auto out = encoder.Encode(frame->frame);
        packets.insert(packets.end(), out.begin(), out.end());
    }
    ASSERT_FALSE(packets.empty());
    encoder.Close();  // the converter closes the encoders before the muxer
    const auto tail = encoder.Tail();
    packets.insert(packets.end(), tail.begin(), tail.end());

    int64_t covered = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_TRUE(packets[i].key);
        if (i > 0) {
            // Strictly rising times across the join of normal packets and tail show that the tail
            // continues the stream and repeats nothing.
            EXPECT_GT(packets[i].pts, packets[i - 1].pts);
        }
        covered += packets[i].duration;
    }
    // Encoder delay lengthens the stream: a padding of 1024 samples at 48000 Hz adds about 21.3 ms
    // to the expected second. It is counted at the codec's rate, not the input's.
    const int64_t padding = int64_t{header.info->nInitialPadding} * kSecond / c.codecRate;
    // The millisecond of tolerance absorbs the rounding of the packet durations that are summed.
    // The upper bound leaves 100 ms for filling up the last codec frame.
    EXPECT_GE(covered, kSecond + padding - kSecond / 1000) << "no sample is lost";
    EXPECT_LT(covered, kSecond + padding + kSecond / 10) << "at most one frame of silence added";
}

INSTANTIATE_TEST_SUITE_P(Codecs, FfmpegAudioEncoding,
                         testing::Values(AudioCase{"AAC", CODEC_AAC, 48000, 48000},
                                         AudioCase{"Opus44100", CODEC_OPUS, 44100, 48000},
                                         AudioCase{"MP3", CODEC_MP3, 44100, 44100},
                                         AudioCase{"FLAC", CODEC_FLAC, 44100, 44100},
                                         AudioCase{"AC3", CODEC_AC3, 48000, 48000},
                                         AudioCase{"PCM", CODEC_PCM_S16LE, 22050, 22050}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FfmpegAudioEncoder, OneCallHandsOutEveryPacketItCompleted) {
    auto param = AudioParam(CODEC_AC3, 48000, 2, 192);
    TestEncoder encoder(CODEC_AC3, *param);
    ASSERT_TRUE(encoder.ok());
    FrameList frames = PcmFrames(48000, 2, 1536 * 4, 1536 * 4);  // four AC-3 frames at once
    // An AC-3 frame holds 1536 samples, so this single input of 6144 fills four. At least three
    // must come back in one chain, which leaves room for one that the encoder still holds.
    EXPECT_GE(encoder.Encode(frames[0]->frame).size(), 3u);
}

TEST(FfmpegAudioEncoder, ClosingWithoutAMuxerHoldingTheTailEncodesNothingMore) {
    auto param = AudioParam(CODEC_AAC, 48000, 2);
    TestEncoder encoder(CODEC_AAC, *param);
    ASSERT_TRUE(encoder.ok());
    for (auto& frame : PcmFrames(48000, 2, 1000, 4800)) {
        // No tail reference is taken in any of these calls, so nobody holds the tail when the
        // encoder closes.
        encoder.Encode(frame->frame, /*holdTail=*/false);
    }
    encoder.Close();
    EXPECT_TRUE(encoder.Tail().empty());
}

TEST(FfmpegAudioEncoder, FlacHandsItsFinalStreamInfoToTheTail) {
    // The sample count and MD5 are known only at the end: an empty packet carries them.
    auto param = AudioParam(CODEC_FLAC, 48000, 2);
    TestEncoder encoder(CODEC_FLAC, *param);
    ASSERT_TRUE(encoder.ok());
    encoder.HoldTailOf(encoder.AudioHeader());
    for (auto& frame : PcmFrames(48000, 2, 1000, 10000)) {
        encoder.Encode(frame->frame);
    }
    encoder.Close();
    const std::vector<CopiedPacket> tail = encoder.Tail();
    ASSERT_FALSE(tail.empty());
    // The packet with the final header must be the last one. It has no audio bytes and no
    // duration, so it adds nothing to the stream's length and only carries its side data.
    const CopiedPacket& last = tail.back();
    EXPECT_TRUE(last.bytes.empty());
    EXPECT_EQ(last.duration, 0);
    ASSERT_EQ(last.sideData.size(), 1u);
    EXPECT_EQ(last.sideData[0].first, AV_PKT_DATA_NEW_EXTRADATA);
    ASSERT_EQ(last.sideData[0].second.size(), 34u);  // STREAMINFO
    // Total samples: the low 36 bits of bytes 13 to 17.
    const auto* info = reinterpret_cast<const uint8_t*>(last.sideData[0].second.data());
    // Each byte is widened to 64 bits before it is shifted, since a shift by 32 would overflow an
    // int. The upper half of byte 13 belongs to another field and is masked off. For 10000, which
    // is 0x2710, byte 16 is 0x27 and byte 17 is 0x10: 39 * 256 + 16.
    const uint64_t samples = (uint64_t{info[13] & 0x0Fu} << 32) | uint64_t{info[14]} << 24 |
                             uint64_t{info[15]} << 16 | uint64_t{info[16]} << 8 | info[17];
    EXPECT_EQ(samples, 10000u);
}

TEST(FfmpegCopyEncoder, PassesPacketsThroughUnderTheInputsHeader) {
    auto param = AudioParam(CODEC_COPY, 48000, 2);
    EXPECT_FALSE(TestEncoder(CODEC_COPY, *param).ok());  // no header of the input: refused

    TolvaStreamInfo input = ffplug::NewStreamInfo();
    input.dwCodecFourcc = CODEC_AAC;
    input.nSampleRate = 48000;
    input.nChannels = 2;
    input.nFrameSize = 1024;
    const std::vector<uint8_t> extradata = {0x11, 0x90};
    const std::vector<uint8_t> part = ffplug::StreamInfoPart(input, extradata);
    // The input's header has to be in the parameters before the encoder is constructed, because
    // fnInit reads them there and refuses a copy without it, as the first check shows.
    ASSERT_TRUE(SetCopyInput(param.get(), part.data(), part.size()));
    TestEncoder encoder(CODEC_COPY, *param);
    ASSERT_TRUE(encoder.ok());
    const ffplug::CodecHeader header = encoder.AudioHeader();
    ASSERT_TRUE(header.info.has_value());
    EXPECT_EQ(header.info->dwCodecFourcc, CODEC_AAC);
    EXPECT_EQ(header.info->nSampleRate, 48000);
    EXPECT_EQ(header.extradata, extradata);
    encoder.HoldTailOf(header);

    // A record as the copy source makes it, with the end trimming of a last packet.
    TolvaPacket record{};
    std::string bytes = "\x21\x10\x04";
    // The record is marked as video although the stream is audio: compressed bytes travel in the
    // video buffer fields whatever the stream is, and Copy reads them from there.
    record.frame.nMediaType = FRAME_MEDIA_VIDEO;
    record.frame.video.nKind = FRAME_BUFFER;
    record.frame.video.buffer.pBuffer = reinterpret_cast<uint8_t*>(bytes.data());
    record.frame.video.buffer.nBufferLength = static_cast<int32_t>(bytes.size());
    record.frame.video.bSyncPoint = 1;
    record.frame.llPts = record.frame.llDts = 200000;  // 9600 samples
    SetFrameDuration(record.frame, 213333);            // 1024 samples
    // Without the mark the record would pass for a plain Frame, and its side data would not be
    // looked at.
    MarkTolvaPacket(record.frame);
    // Two little-endian 32-bit counts, for the start and the end, then two reason bytes. The start
    // is 0 and the end is 0x0210, which is 528. The array and side must outlive the Encode call,
    // as the record only points to them.
    const uint8_t skip[10] = {0, 0, 0, 0, 0x10, 0x02};  // 528 samples trimmed at the end
    const TolvaPacketSideData side{AV_PKT_DATA_SKIP_SAMPLES, sizeof skip, skip};
    record.pSideData = &side;
    record.nSideData = 1;
    const std::vector<CopiedPacket> out = encoder.Encode(record.frame);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, bytes);
    EXPECT_EQ(out[0].pts, 200000);
    // 1024 samples at 48000 Hz last 213333.3 units, so a trip through the sample time base may
    // move the value by a rounding step.
    EXPECT_NEAR(static_cast<double>(out[0].duration), 213333.0, 1.0);
    EXPECT_TRUE(out[0].key);
    ASSERT_EQ(out[0].sideData.size(), 1u);
    EXPECT_EQ(out[0].sideData[0].first, AV_PKT_DATA_SKIP_SAMPLES);
    EXPECT_EQ(out[0].sideData[0].second, std::string(reinterpret_cast<const char*>(skip), 10));
    encoder.Close();
    EXPECT_TRUE(encoder.Tail().empty());  // nothing is held back
}

// ---- Subtitles ------------------------------------------------------------------------------

TEST(FfmpegSubtitleEncoder, TextCuesKeepTheirTimesAndLines) {
    auto param = SubtitleParam(CODEC_SUBRIP);
    TestEncoder encoder(CODEC_SUBRIP, *param);
    ASSERT_TRUE(encoder.ok());
    // The four cues cover a known length, an unknown one, an empty text and a length of zero. The
    // last two must not be confused: empty text gives no packet, while zero length still does.
    FrameList cues = TextCues({{kSecond, 2 * kSecond, "Hello\nWorld"},
                               {3 * kSecond, SUBTITLE_DURATION_UNKNOWN, "no end known"},
                               {4 * kSecond, kSecond, ""},
                               {5 * kSecond, 0, "no length"}});
    const auto first = encoder.Encode(cues[0]->frame);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NE(first[0].bytes.find("Hello"), std::string::npos);
    EXPECT_NE(first[0].bytes.find("World"), std::string::npos);
    // \N is the line break of ASS events. SubRip text must not contain it, so finding it would
    // mean that the cue was converted only halfway.
    EXPECT_EQ(first[0].bytes.find("\\N"), std::string::npos);
    EXPECT_EQ(first[0].pts, kSecond);
    EXPECT_EQ(first[0].duration, 2 * kSecond);
    EXPECT_TRUE(first[0].key);
    const auto second = encoder.Encode(cues[1]->frame);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].duration, SUBTITLE_DEFAULT_DURATION);
    EXPECT_TRUE(encoder.Encode(cues[2]->frame).empty()) << "an empty cue gives no packet";
    const auto zeroLength = encoder.Encode(cues[3]->frame);
    ASSERT_EQ(zeroLength.size(), 1u);
    EXPECT_EQ(zeroLength[0].duration, 0) << "a cue of no length keeps none";
    // Reuses a cue that still has its text. The flush mark must win over the content, or the first
    // line would be written twice.
    cues[0]->frame.nFrameMark = FRAME_MARK_FLUSH;
    EXPECT_TRUE(encoder.Encode(cues[0]->frame).empty());
}

TEST(FfmpegSubtitleEncoder, AssEventsPassThroughAndTheScriptHeaderIsTheStreamHeader) {
    auto param = SubtitleParam(CODEC_ASS);
    TestEncoder encoder(CODEC_ASS, *param);
    ASSERT_TRUE(encoder.ok());
    EXPECT_NE(encoder.SubtitleHeader().find("[Script Info]"), std::string::npos);
    EXPECT_NE(encoder.SubtitleHeader().find("ScriptType: v4.00+"), std::string::npos);
    const std::string event = "7,0,Default,,0,0,0,,{\\i1}styled{\\i0}";
    FrameList cues =
        TextCues({{0, kSecond, event, SUBTITLE_TEXT_ASS}, {kSecond, kSecond, "plain"}});
    const auto styled = encoder.Encode(cues[0]->frame);
    ASSERT_EQ(styled.size(), 1u);
    EXPECT_EQ(styled[0].bytes, event);
    const auto plain = encoder.Encode(cues[1]->frame);
    ASSERT_EQ(plain.size(), 1u);
    // The leading number is the encoder's own count and not taken from the event before. The
    // styled cue kept its 7 but used up count 0, so the plain cue gets 1.
    EXPECT_EQ(plain[0].bytes, "1,0,Default,,0,0,0,,plain") << "read order counts every cue";
}

TEST(FfmpegSubtitleEncoder, SsaContainerGetsTheOlderScriptDialect) {
    auto param = SubtitleParam(CODEC_ASS);
    // The codec is ASS in both cases; the container chosen here decides the dialect, so it has to
    // be set before the encoder is built.
    param->common.dwFileFourcc = CONTAINER_SSA;
    TestEncoder encoder(CODEC_ASS, *param);
    ASSERT_TRUE(encoder.ok());
    // The line end is part of the search text, because "v4.00" alone would also match the newer
    // "v4.00+".
    EXPECT_NE(encoder.SubtitleHeader().find("ScriptType: v4.00\r\n"), std::string::npos);
    EXPECT_NE(encoder.SubtitleHeader().find("[V4 Styles]"), std::string::npos);
}

TEST(FfmpegSubtitleEncoder, DvdBitmapsGiveAPacketOnlyWhenSomethingIsVisible) {
    auto param = SubtitleParam(CODEC_DVD_SUBTITLE, u"", 720, 576);
    TestEncoder encoder(CODEC_DVD_SUBTITLE, *param);
    ASSERT_TRUE(encoder.ok());
    // DVD subtitle bitmaps store colour indexes only, so a player needs the palette line of the
    // stream header to show the right colours.
    EXPECT_NE(encoder.SubtitleHeader().find("palette:"), std::string::npos);
    auto visible = BitmapCue(720, 576, kSecond, kSecond, true);
    auto empty = BitmapCue(720, 576, 2 * kSecond, kSecond, false);
    const auto packets = encoder.Encode(visible->frame);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_GT(packets[0].bytes.size(), 16u);
    EXPECT_EQ(packets[0].duration, kSecond);
    // The second cue has the same size and length as the first but no visible pixels, so the
    // missing packet can only come from its content.
    EXPECT_TRUE(encoder.Encode(empty->frame).empty());
}

}  // namespace
}  // namespace fftest
