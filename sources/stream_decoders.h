// The three stream decoders behind CDecoderSource, and what they share.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sources/decoder_source.h"
#include "sources/demuxer.h"
#include "tolva/kit/media_file.h"

namespace tolva_sources {

// Converts a stream's timestamps to record time: 100 ns from the file's start.
class RecordClock {
  public:
    // The file's start (startOffset, 100 ns) comes rounded to the microsecond: on the stream's
    // own clock it is rounded down, so the stream's first timestamp (a 90 kHz one, say) does
    // not land a fraction of a microsecond before 0, where the clip would drop it.
    RecordClock(AVRational timeBase, int64_t startOffset)
        : m_TimeBase(timeBase),
          m_llStartOffset(startOffset),
          m_llStreamStart(av_rescale_q_rnd(startOffset, kRecordTimeBase, timeBase, AV_ROUND_DOWN)) {
    }
    int64_t FromStream(int64_t timestamp) const {
        return av_rescale_q(timestamp - m_llStreamStart, m_TimeBase, kRecordTimeBase);
    }
    int64_t FromGlobal(int64_t timestamp) const {  // AV_TIME_BASE
        return av_rescale_q(timestamp, kAvTimeBase, kRecordTimeBase) - m_llStartOffset;
    }
    int64_t DurationFromStream(int64_t duration) const {
        return av_rescale_q(duration, m_TimeBase, kRecordTimeBase);
    }

  private:
    AVRational m_TimeBase;
    int64_t m_llStartOffset;
    int64_t m_llStreamStart;  // startOffset on the stream's clock
};

// Sends one packet (null: the end of the stream) and takes what the decoder yields through
// receive; a decoder that is full gives its frames first and is then handed the packet again.
// False when receive reports that the sink refused a record.
template <class Receive>
bool SendAndReceive(AVCodecContext* context, AVPacket* packet, Receive receive) {
    if (avcodec_send_packet(context, packet) == AVERROR(EAGAIN)) {
        if (!receive()) {
            return false;
        }
        avcodec_send_packet(context, packet);
    }
    return receive();
}

// An opened decoder for the stream, null with *error set when there is none.
// threads: 0 lets FFmpeg choose.
// charEncoding: of text subtitles that are not UTF-8, converted before decoding; null for none.
CodecContextPtr OpenCodecContext(const DemuxedStream& stream, int threads, const char* charEncoding,
                                 std::string* error);

// output: resolved by ResolveVideoOutput and the like.
std::unique_ptr<StreamDecoder> MakeVideoDecoder(const DemuxedStream& stream, RecordClock clock,
                                                const VideoOutput& output, std::string* error);
std::unique_ptr<StreamDecoder> MakeAudioDecoder(const DemuxedStream& stream, RecordClock clock,
                                                const AudioOutput& output, std::string* error);
// The packets of an audio stream unchanged, for a copy; and the codec header of the copy.
std::unique_ptr<StreamDecoder> MakePacketPassthrough(RecordClock clock);
std::vector<uint8_t> CopyHeaderOf(const DemuxedStream& stream);
// unreadable counts the text cues left out because they could not be read as text.
std::unique_ptr<StreamDecoder> MakeSubtitleDecoder(const DemuxedStream& stream, RecordClock clock,
                                                   const SubtitleOutput& output,
                                                   std::shared_ptr<std::atomic<int>> unreadable,
                                                   std::string* error);

}  // namespace tolva_sources
