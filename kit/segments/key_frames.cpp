// Where a piece may begin: the packets around each share, and at each key frame found a short
// decode that shows whether a decoder starting there shows that frame at once.
#include <algorithm>
#include <limits>
#include <map>
#include <memory>

#include "tolva/kit/segments.h"

#include "ffmpeg_common/av_common.h"
#include "tolva/kit/shown_name.h"

namespace tolva_kit {

namespace {

// A decoder shows a clean start's first frame within its reorder delay.
constexpr int kCheckPackets = 48;
// The first frames of a clip lie within this many packets of the seek point.
constexpr int kFirstFramePackets = 32;

using tolva_av::ErrorText;
using tolva_av::kAvTimeBase;
using tolva_av::kRecordTimeBase;

struct VideoPacket {
    int64_t pts = 0;  // in the stream's time base
    bool key = false;
};

class CutReader {
  public:
    CutReader(AVFormatContext* format, int stream)
        : m_pFormat(format),
          m_nStream(stream),
          m_TimeBase(format->streams[stream]->time_base),
          m_llStart(format->start_time != AV_NOPTS_VALUE ? format->start_time : 0),
          m_pPacket(av_packet_alloc()),
          m_pFrame(av_frame_alloc()) {}

    // The decoder sources' clock: 100 ns from the container's start time.
    int64_t Ticks(int64_t timestamp) const {
        return av_rescale_q(timestamp, m_TimeBase, kRecordTimeBase) -
               av_rescale_q(m_llStart, kAvTimeBase, kRecordTimeBase);
    }

    // The stream's packets from the key frame at or before ticks on, as long as more() says.
    template <typename More>
    bool Scan(int64_t ticks, More more) {
        const int64_t from = av_rescale_q(ticks, kRecordTimeBase, kAvTimeBase) + m_llStart;
        if (avformat_seek_file(m_pFormat, -1, std::numeric_limits<int64_t>::min(), from, from, 0) <
            0) {
            return false;
        }
        while (av_read_frame(m_pFormat, m_pPacket.get()) >= 0) {
            const bool ours = m_pPacket->stream_index == m_nStream;
            const int64_t pts = m_pPacket->pts != AV_NOPTS_VALUE ? m_pPacket->pts : m_pPacket->dts;
            const bool key = (m_pPacket->flags & AV_PKT_FLAG_KEY) != 0;
            av_packet_unref(m_pPacket.get());
            if (ours && pts != AV_NOPTS_VALUE && !more(VideoPacket{pts, key})) {
                break;
            }
        }
        return true;
    }

    // Whether a decoder started at the key frame with this time shows it first of all the
    // frames from it on (an intra-refresh start shows nothing until the refresh is through).
    bool ShowsAtOnce(int64_t pts) {
        const AVCodecParameters& parameters = *m_pFormat->streams[m_nStream]->codecpar;
        const AVCodec* codec = avcodec_find_decoder(parameters.codec_id);
        tolva_av::CodecContextPtr decoder(avcodec_alloc_context3(codec));
        if (codec == nullptr || decoder == nullptr ||
            avcodec_parameters_to_context(decoder.get(), &parameters) < 0) {
            return false;
        }
        decoder->thread_count = 1;
        decoder->pkt_timebase = m_TimeBase;
        if (avcodec_open2(decoder.get(), codec, nullptr) < 0 ||
            avformat_seek_file(m_pFormat, m_nStream, std::numeric_limits<int64_t>::min(), pts, pts,
                               0) < 0) {
            return false;
        }
        int fed = 0;
        bool draining = false;
        while (fed < kCheckPackets) {
            if (!draining) {
                const int read = av_read_frame(m_pFormat, m_pPacket.get());
                if (read < 0) {
                    draining = true;
                    avcodec_send_packet(decoder.get(), nullptr);
                } else if (m_pPacket->stream_index != m_nStream) {
                    av_packet_unref(m_pPacket.get());
                    continue;
                } else {
                    avcodec_send_packet(decoder.get(), m_pPacket.get());
                    av_packet_unref(m_pPacket.get());
                    fed += 1;
                }
            }
            int received = 0;
            while ((received = avcodec_receive_frame(decoder.get(), m_pFrame.get())) >= 0) {
                const int64_t shown = m_pFrame->best_effort_timestamp;
                av_frame_unref(m_pFrame.get());
                if (shown != AV_NOPTS_VALUE && shown >= pts) {
                    return shown == pts;
                }
            }
            if (draining || received == AVERROR_EOF) {
                return false;
            }
        }
        return false;
    }

  private:
    AVFormatContext* m_pFormat;
    const int m_nStream;
    const AVRational m_TimeBase;
    const int64_t m_llStart;
    tolva_av::PacketPtr m_pPacket;
    tolva_av::FramePtr m_pFrame;
};

}  // namespace

CutCandidates CutCandidatesOf(const std::string& path, int streamIndex, const ClipTicks& clip,
                              int count, std::string* error) {
    CutCandidates candidates;
    candidates.video = clip;
    AVFormatContext* opened = nullptr;
    if (const int result = avformat_open_input(&opened, path.c_str(), nullptr, nullptr);
        result < 0) {
        *error = "cannot open " + QuotedName(path) + ": " + ErrorText(result);
        return candidates;
    }
    tolva_av::FormatContextPtr format(opened);
    if (const int result = avformat_find_stream_info(format.get(), nullptr); result < 0) {
        *error = "cannot read " + QuotedName(path) + ": " + ErrorText(result);
        return candidates;
    }
    if (streamIndex < 0 || streamIndex >= static_cast<int>(format->nb_streams)) {
        *error = QuotedName(path) + " has no stream " + std::to_string(streamIndex);
        return candidates;
    }
    CutReader reader(format.get(), streamIndex);

    // The clip's first frame: the earliest at or after its begin near the seek point.
    int64_t first = std::numeric_limits<int64_t>::max();
    int seen = 0;
    reader.Scan(clip.begin, [&](const VideoPacket& packet) {
        const int64_t time = reader.Ticks(packet.pts);
        if (time >= clip.begin) {
            first = std::min(first, time);
            seen += 1;
        }
        return seen < kFirstFramePackets;
    });
    if (first == std::numeric_limits<int64_t>::max() || first >= clip.end) {
        return candidates;  // no video in the clip: nothing to cut
    }
    candidates.video.begin = first;

    const int64_t tolerance = CutTolerance(candidates.video, count);
    std::map<int64_t, bool> checked;  // key frame (stream time) -> shows at once
    for (const int64_t target : EvenCuts(candidates.video, count)) {
        std::vector<VideoPacket> packets;
        const bool sought = reader.Scan(target - tolerance, [&](const VideoPacket& packet) {
            packets.push_back(packet);
            return reader.Ticks(packet.pts) <= target + tolerance;
        });
        if (!sought) {
            continue;  // an input that cannot seek is not cut there
        }
        std::sort(packets.begin(), packets.end(),
                  [](const VideoPacket& a, const VideoPacket& b) { return a.pts < b.pts; });
        // A seek to a frame lands on the latest key frame at or before it.
        bool cleanFromKey = false;
        for (const VideoPacket& packet : packets) {
            if (packet.key) {
                const auto known = checked.find(packet.pts);
                cleanFromKey =
                    known != checked.end()
                        ? known->second
                        : checked.emplace(packet.pts, reader.ShowsAtOnce(packet.pts)).first->second;
            }
            const int64_t time = reader.Ticks(packet.pts);
            if (!cleanFromKey || time < target - tolerance || time > target + tolerance) {
                continue;
            }
            candidates.frames.push_back(time);
            if (packet.key) {
                candidates.keyFrames.push_back(time);
            }
        }
    }
    for (std::vector<int64_t>* times : {&candidates.keyFrames, &candidates.frames}) {
        std::sort(times->begin(), times->end());
        times->erase(std::unique(times->begin(), times->end()), times->end());
    }
    return candidates;
}

}  // namespace tolva_kit
