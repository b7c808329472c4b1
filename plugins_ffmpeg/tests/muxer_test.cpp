// The muxer library: reading the converter's header blobs, refusing what it cannot write,
// and headers that arrive after the first packets.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/header_blob.h"
#include "support/job.h"
#include "support/plugins.h"
#include "support/probe.h"
#include "tolva/text.h"

namespace fftest {
namespace {

// Checks the muxer library from two sides. Hand-built header blobs, each part led by its length as
// four bytes in the machine's order, go through the parser and must come back as a stream record
// and extradata. The other tests drive the muxer through its table of functions in the order
// create, add streams, give headers, open, write packets, close, or run a whole job, and then look
// at the file or ask for the report kept under its path. The late-header test uses the same blob
// builder to feed a real encoder's header to an open muxer.
std::vector<uint8_t> Blob(const std::vector<std::vector<uint8_t>>& parts) {
    std::vector<uint8_t> blob;
    for (const auto& part : parts) {
        const auto n = static_cast<int32_t>(part.size());
        const auto* len = reinterpret_cast<const uint8_t*>(&n);
        blob.insert(blob.end(), len, len + sizeof n);
        blob.insert(blob.end(), part.begin(), part.end());
    }
    return blob;
}

TEST(FfmpegHeaderBlob, VideoBlobGivesTheRecordAndTheExtradataWhateverThePartOrder) {
    TolvaStreamInfo info = ffplug::NewStreamInfo();
    info.nWidth = 640;
    const std::vector<uint8_t> record = ffplug::StreamInfoPart(info);
    // Six bytes are far too few for a record, so the parser has to tell the two parts apart by
    // what they hold and not by their place.
    const std::vector<uint8_t> extradata = {0, 0, 0, 1, 0x67, 0x42};
    std::vector<uint8_t> blob = Blob({record, extradata});  // part 2 first, as written
    blob.resize(blob.size() + 64, 0);                       // slack after the parts
    const ffplug::CodecHeader header =
        ffplug::ParseCodecHeader(blob.data(), static_cast<int32_t>(blob.size()));
    ASSERT_TRUE(header.info.has_value());
    EXPECT_EQ(header.info->nWidth, 640);
    // The comparison is exact: if any of the 64 zero bytes of slack were taken for content, the
    // six bytes would no longer match.
    EXPECT_EQ(header.extradata, extradata);
}

TEST(FfmpegHeaderBlob, AudioPartCarriesTheRecordFollowedByTheExtradata) {
    TolvaStreamInfo info = ffplug::NewStreamInfo();
    info.nSampleRate = 48000;
    const std::vector<uint8_t> extradata = {0x11, 0x90};
    // Here record and extradata share one part under one length, so the parser must cut it where
    // the record ends; the video blob above has a length for each.
    const std::vector<uint8_t> blob = Blob({ffplug::StreamInfoPart(info, extradata)});
    const ffplug::CodecHeader header =
        ffplug::ParseCodecHeader(blob.data(), static_cast<int32_t>(blob.size()));
    ASSERT_TRUE(header.info.has_value());
    EXPECT_EQ(header.info->nSampleRate, 48000);
    EXPECT_EQ(header.extradata, extradata);
}

TEST(FfmpegHeaderBlob, AnEarlierVersionRecordLeavesItsExtradataWhole) {
    // A version 3 record (a host's copy header from before the time base) ends at 96 bytes:
    // what follows is extradata, not the later fields.
    TolvaStreamInfo info = ffplug::NewStreamInfo();
    // The version has to agree with the cut made below, as it tells the parser how long the record
    // in the part is.
    info.nVersion = 3;
    info.nSampleRate = 44100;
    std::vector<uint8_t> part(TOLVA_STREAM_INFO_V3_SIZE);
    std::memcpy(part.data(), &info, part.size());
    const std::vector<uint8_t> extradata(24, 0x12);  // as long as the later fields and more
    part.insert(part.end(), extradata.begin(), extradata.end());
    const std::vector<uint8_t> blob = Blob({part});
    const ffplug::CodecHeader header =
        ffplug::ParseCodecHeader(blob.data(), static_cast<int32_t>(blob.size()));
    ASSERT_TRUE(header.info.has_value());
    EXPECT_EQ(header.info->nSampleRate, 44100);
    // Had the parser read a record of today's length, this field would hold filler bytes of 0x12
    // and the extradata would come out shorter than 24 bytes.
    EXPECT_EQ(header.info->nTimeBaseDen, 0);
    EXPECT_EQ(header.extradata, extradata);
}

TEST(FfmpegHeaderBlob, ALengthPastTheEndStopsTheWalk) {
    // The blob is 11 bytes long: length 2 at offset 0, "ab" at 4, length 1 at 6 and "c" at 10.
    // Byte 6 is the low byte of the second length on a little-endian machine, so 0x7F makes it 127
    // with a single byte left.
    std::vector<uint8_t> blob = Blob({{'a', 'b'}, {'c'}});
    blob[6] = 0x7F;  // the second length now runs far past the end
    const auto parts = ffplug::SplitHeaderBlob(blob.data(), static_cast<int32_t>(blob.size()));
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].size(), 2u);
    // A null pointer gives no parts even with a length that is not zero.
    EXPECT_TRUE(ffplug::SplitHeaderBlob(nullptr, 8).empty());
    const ffplug::CodecHeader text =
        ffplug::ParseCodecHeader(blob.data(), static_cast<int32_t>(blob.size()));
    // Two bytes cannot be a record, so the part that survives the walk counts as extradata and the
    // header has no stream info.
    EXPECT_FALSE(text.info.has_value());
    EXPECT_EQ(text.extradata, (std::vector<uint8_t>{'a', 'b'}));
}

// One reason for a refused open. Each row should be wrong in a single respect, so that a refusal
// can be put down to it.
struct RefusalCase {
    // GoogleTest finds this function by the argument's type and prints the name in its messages in
    // place of the raw bytes of the struct.
    friend void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }
    const char* name;
    uint32_t container;
    uint32_t codec;  // of a single video stream
    // Puts the output below a folder that the test does not create; the other rows get a path
    // straight in the test folder.
    bool missingFolder;
};

class FfmpegMuxerRefuses : public testing::TestWithParam<RefusalCase> {};

TEST_P(FfmpegMuxerRefuses, OpenAnswersZeroAndLeavesNoFile) {
    const RefusalCase& c = GetParam();
    const std::string folder = TestFolder();
    const std::string path = folder + (c.missingFolder ? "/missing/out.mkv" : "/out.bin");
    // The row only supplies the functions: the container under test goes to fnOpen, so an unknown
    // fourcc, for which no row can be looked up, is tried as well.
    const MuxFormatEntry* format = MuxerRow(CONTAINER_MKV);
    void* muxer = format->fnCreate();
    auto param = VideoParam(c.codec, 320, 240, 25);
    format->fnAddStream(muxer, ST_VIDEO, 0, 0, 0, param.get());
    format->fnWriteHeader(muxer, 0, nullptr, 0);
    const std::u16string path16 = tolva::ToUtf16(path);
    EXPECT_EQ(format->fnOpen(muxer, c.container, path16.c_str()), 0);
    // A refused open leaves the handle usable: a write answers zero, and the close is still due.
    EXPECT_EQ(format->fnWritePacket(muxer, 0, nullptr, 0), 0);
    format->fnClose(muxer);
    EXPECT_TRUE(ReadText(path).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FfmpegMuxerRefuses,
    testing::Values(RefusalCase{"CodecNotInContainer", CONTAINER_TS, CODEC_VP9, false},
                    RefusalCase{"UnknownContainer", MakeFourcc('Z', 'Z', 'Z', 'Z'), CODEC_VP9,
                                false},
                    RefusalCase{"FolderMissing", CONTAINER_MKV, CODEC_VP9, true}),
    [](const auto& info) { return std::string(info.param.name); });

// An encoder may have its header only with its first packets, and the engine then hands it
// over after the open. None of ours does, so the tables are driven by hand here.
TEST(FfmpegMuxer, HeadersThatArriveAfterOpenHoldThePacketsBack) {
    const std::string path = TestFolder() + "/late.mkv";
    auto param = VideoParam(CODEC_MPEG4, 320, 240, 25);
    param->common.dwFileFourcc = CONTAINER_MKV;
    const EncoderEntry* encoding = EncoderRow(CODEC_MPEG4);
    // fnInit gets a copy, so what it changes in the struct's own fields does not reach the param
    // that the muxer is given below.
    EncodeParam scratch = *param;
    void* encoder = encoding->fnInit(CODEC_MPEG4, &scratch);
    ASSERT_NE(encoder, nullptr);
    const MuxFormatEntry* format = MuxerRow(CONTAINER_MKV);
    void* muxer = format->fnCreate();
    format->fnAddStream(muxer, ST_VIDEO, 0, 0, 0, param.get());
    // A null header of length zero says that none is there yet; the open that follows must succeed
    // all the same.
    format->fnWriteHeader(muxer, 0, nullptr, 0);
    ASSERT_NE(format->fnOpen(muxer, CONTAINER_MKV, tolva::ToUtf16(path).c_str()), 0);

    FrameList frames = VideoFrames(320, 240, 25, 10);
    for (size_t i = 0; i < frames.size(); ++i) {
        // With ten frames this is true at i = 5, so packets that come out of frames 0 to 4 reach
        // the muxer before it has a header.
        if (i == frames.size() / 2) {
            uint8_t* first = nullptr;
            uint8_t* second = nullptr;
            int32_t firstLength = 0;
            int32_t secondLength = 0;
            // The encoder hands out pointers to its header's two parts; Blob copies the bytes, so
            // the muxer is given a buffer that is separate from them.
            encoding->fnGetHeader(encoder, &first, &firstLength, &second, &secondLength);
            ASSERT_NE(first, nullptr);
            ASSERT_NE(second, nullptr);
            // The blob holds the second part first.
            const std::vector<uint8_t> blob =
                Blob({{second, second + secondLength}, {first, first + firstLength}});
            format->fnWriteHeader(muxer, 0, blob.data(), static_cast<int32_t>(blob.size()));
        }
        Frame* packet = nullptr;
        int64_t size = 0;
        encoding->fnEncode(encoder, &frames[i]->frame, &packet, &size);
        // An encoder may take a frame and give no packet yet, which is no error.
        if (packet != nullptr) {
            format->fnWritePacket(muxer, 0, packet, size);
        }
    }
    encoding->fnClose(encoder);  // what it still holds goes to the muxer's tail
    // The muxer is closed after the encoder, since packets that come out of the encoder's close
    // still need an open file.
    format->fnClose(muxer);

    const auto probe = ProbeFile(path);
    ASSERT_FALSE(probe.empty());
    EXPECT_EQ(probe.at("streams.stream.0.codec_name"), "mpeg4");
    EXPECT_EQ(probe.at("streams.stream.0.width"), "320");
    // All ten packets are there only if neither those held back before the header nor those from
    // the encoder's close were lost.
    EXPECT_EQ(probe.at("streams.stream.0.nb_read_packets"), "10");
    EXPECT_EQ(CountDecodedFrames(path, 0), 10);
}

// The muxer's report on a file, as a host asks for it.
std::pair<int32_t, std::string> OutputResultOf(const std::string& path) {
    const std::u16string path16 = tolva::ToUtf16(path);
    char line[256];
    // The report is looked up by path and needs no muxer handle, so it can be asked for after the
    // close.
    const int32_t result = MuxerOutputResult()(path16.c_str(), line, sizeof line);
    return {result, line};
}

TEST(FfmpegMuxer, TellsAHostWhetherItsFileIsWholeOnceAfterTheClose) {
    const std::string folder = TestFolder();
    // The failures come at different moments: /dev/full can be opened but refuses the data with
    // "No space left on device", while the missing folder already stops the creation of the file.
    const struct {
        std::string path;
        uint32_t container;
        int32_t result;
        std::string line;
    } cases[] = {
        {folder + "/whole.mp4", CONTAINER_MP4, TOLVA_OUTPUT_COMPLETE, ""},
        {"/dev/full", CONTAINER_MP4, TOLVA_OUTPUT_FAILED,
         "cannot write /dev/full: No space left on device"},
        {folder + "/missing/out.mkv", CONTAINER_MKV, TOLVA_OUTPUT_FAILED,
         "cannot create " + folder + "/missing/out.mkv: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<JobStream> streams(1);
        streams[0] = {ST_VIDEO, VideoParam(CODEC_H264, 320, 240, 25),
                      VideoFrames(320, 240, 25, 50)};
        RunJob(streams, {c.container, c.path});
        EXPECT_EQ(OutputResultOf(c.path), std::pair(c.result, c.line));
        // The first question uses the report up, so the second finds none, for a complete file as
        // for a failed one.
        EXPECT_EQ(OutputResultOf(c.path).first, TOLVA_OUTPUT_UNKNOWN);  // told once
    }
}

TEST(FfmpegMuxer, ReportsAnOpenFileAsBeingWritten) {
    const std::string path = TestFolder() + "/open.mkv";
    const MuxFormatEntry* format = MuxerRow(CONTAINER_MKV);
    void* muxer = format->fnCreate();
    auto param = VideoParam(CODEC_VP9, 320, 240, 25);
    format->fnAddStream(muxer, ST_VIDEO, 0, 0, 0, param.get());
    ASSERT_NE(format->fnOpen(muxer, CONTAINER_MKV, tolva::ToUtf16(path).c_str()), 0);
    // While the file is open the answer describes a state and is not used up, unlike the final
    // report.
    EXPECT_EQ(OutputResultOf(path), std::pair(int32_t{TOLVA_OUTPUT_WRITING}, std::string()));
    EXPECT_EQ(OutputResultOf(path).first, TOLVA_OUTPUT_WRITING);  // asked again while open
    format->fnClose(muxer);
    EXPECT_EQ(OutputResultOf(path).first, TOLVA_OUTPUT_EMPTY);  // closed without one packet
}

}  // namespace
}  // namespace fftest
