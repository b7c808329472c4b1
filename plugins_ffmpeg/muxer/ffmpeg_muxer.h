// One output file written through libavformat: the handle that fnCreate returns.
//
// Streams are added in job order and become the file's streams in that order. The container
// header is written once every stream whose codec needs extradata has received its header;
// packets that come before are queued (within bounds, after which the header is written
// with what is known). fnClose writes what the encoders' tails hold, then the trailer.
// The first failure of the file itself (creating, writing, finishing or closing it) ends all
// writing; it is logged once and kept for TolvaMuxerOutputResult (output_results.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "common/av_util.h"
#include "common/header_blob.h"
#include "muxer/container_formats.h"
#include "tolva/ffmpeg/codec_options.h"
#include "tolva/ffmpeg/codecs.h"

namespace ffplug {

class FfmpegMuxer {
  public:
    FfmpegMuxer() = default;
    ~FfmpegMuxer();
    FfmpegMuxer(const FfmpegMuxer&) = delete;
    FfmpegMuxer& operator=(const FfmpegMuxer&) = delete;

    void AddStream(int32_t type, uint32_t id, const EncodeParam& param);
    void WriteHeader(uint32_t id, const uint8_t* bytes, int32_t length);
    bool Open(uint32_t fourcc, const char16_t* path);
    bool WritePacket(uint32_t id, const Frame& packet);
    void Close();

    // Queue bounds before the container header is forced out.
    static constexpr size_t kMaxPendingPackets = 4096;
    static constexpr size_t kMaxPendingBytes = 64u << 20;

  private:
    struct Stream {
        int32_t type = 0;
        uint32_t id = 0;
        uint32_t codec = 0;
        int32_t width = 0;  // picture or subtitle canvas
        int32_t height = 0;
        double framerate = 0;
        int32_t sampleRate = 0;
        int32_t channels = 0;
        std::string language;
        std::string title;
        TolvaCodecOptions options{};  // all zero when the block carries none
        CodecHeader header;
        bool headerSeen = false;
        CodecUse use;
        AVStream* stream = nullptr;
        int64_t nextPcmSample = AV_NOPTS_VALUE;
        int64_t lastDts = AV_NOPTS_VALUE;
        TolvaPacketTail* tail = nullptr;  // one reference held
    };

    Stream* Find(uint32_t id);
    bool Ready() const;
    bool WriteContainerHeader();
    void Describe(Stream& stream) const;
    static void DescribePicture(const Stream& stream);
    void DescribeLayout(const Stream& stream) const;
    void DescribeFile();
    bool AddAttachments();
    int32_t PcmRate(const Stream& stream) const;
    int32_t PcmChannels(const Stream& stream) const;
    PacketPtr PacketOfPcm(const Frame& frame, Stream& stream) const;
    static PacketPtr PacketOfRecord(const Frame& record);
    bool Submit(Stream& stream, PacketPtr packet);
    bool PutHeaderInBand(const Stream& stream, AVPacket* packet) const;
    bool Deliver(Stream& stream, AVPacket* packet);
    void Fail(const char* what, int error);
    void HoldTail(Stream& stream, TolvaPacketTail* tail);
    void DrainTails();
    void ReleaseTails();
    void FreeOutput();

    std::vector<Stream> m_streams;
    const TolvaContainerInfo* m_containerInfo = nullptr;  // the host's, or null
    uint32_t m_fourcc = 0;
    AVFormatContext* m_output = nullptr;
    std::u16string m_path;  // as the host gave it; the key of the output result
    std::string m_file;     // the same in UTF-8, for the messages
    bool m_headerWritten = false;
    int64_t m_packetsWritten = 0;
    bool m_failed = false;                               // nothing more is written
    std::deque<std::pair<size_t, PacketPtr>> m_pending;  // stream index, packet in 100 ns
    size_t m_pendingBytes = 0;
};

}  // namespace ffplug
