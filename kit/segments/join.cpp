// The join: every stream of the first piece, its video continued by the video of the others,
// stream-copied into one file and interleaved by time.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "tolva/ffmpeg/codecs.h"
#include "tolva/kit/segments.h"

#include "ffmpeg_common/av_common.h"
#include "tolva/kit/shown_name.h"

namespace tolva_kit {

namespace {

using Input = tolva_av::FormatContextPtr;
using Packet = tolva_av::PacketPtr;
using tolva_av::ErrorText;
using tolva_av::kAvTimeBase;
using tolva_av::kRecordTimeBase;

// A failed open leaves the pointer null, so wrapping it before the check is fine, and one error
// path serves both calls. A failed probe closes the input through the wrapper.
Input OpenPiece(const std::string& path, std::string* error) {
    AVFormatContext* opened = nullptr;
    int result = avformat_open_input(&opened, path.c_str(), nullptr, nullptr);
    Input input(opened);
    if (result >= 0) {
        result = avformat_find_stream_info(input.get(), nullptr);
    }
    if (result < 0) {
        *error = "cannot read the piece " + ShownName(path) + ": " + ErrorText(result);
        return nullptr;
    }
    return input;
}

// Cover pictures are stored as video streams too, so attached pictures are passed over. Returns -1
// when no other video is found.
int VideoStreamOf(const AVFormatContext& input) {
    for (unsigned i = 0; i < input.nb_streams; ++i) {
        const AVStream& stream = *input.streams[i];
        if (stream.codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            (stream.disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The output has one codec header per stream, taken from the first piece, so the packets of later
// pieces must decode with that same header, byte for byte. The size test keeps memcmp away from
// null pointers when neither side has extradata.
bool SameHeader(const AVCodecParameters& a, const AVCodecParameters& b) {
    return a.codec_id == b.codec_id && a.width == b.width && a.height == b.height &&
           a.extradata_size == b.extradata_size &&
           (a.extradata_size == 0 || std::memcmp(a.extradata, b.extradata, a.extradata_size) == 0);
}

// The display matrix (rotation) and the other stream-wide side data.
bool CopySideData(const AVStream& from, AVStream* to) {
    for (int i = 0; i < from.nb_side_data; ++i) {
        const AVPacketSideData& data = from.side_data[i];
        uint8_t* copy = av_stream_new_side_data(to, data.type, data.size);
        if (copy == nullptr) {
            return false;
        }
        std::memcpy(copy, data.data, data.size);
    }
    return true;
}

bool CopyChapters(const AVFormatContext& from, AVFormatContext* to) {
    if (from.nb_chapters == 0) {
        return true;
    }
    // The array is allocated at full size, but nb_chapters counts only the entries already stored.
    // A failure halfway therefore leaves a context that can still be freed normally.
    to->chapters = static_cast<AVChapter**>(av_calloc(from.nb_chapters, sizeof(AVChapter*)));
    if (to->chapters == nullptr) {
        return false;
    }
    for (unsigned i = 0; i < from.nb_chapters; ++i) {
        const AVChapter& chapter = *from.chapters[i];
        auto* copy = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
        if (copy == nullptr) {
            return false;
        }
        to->chapters[to->nb_chapters++] = copy;  // freed with the context from here on
        copy->id = chapter.id;
        copy->time_base = chapter.time_base;
        copy->start = chapter.start;
        copy->end = chapter.end;
        if (av_dict_copy(&copy->metadata, chapter.metadata, 0) < 0) {
            return false;
        }
    }
    return true;
}

// The next packet of one stream of a piece, or of every stream but one.
class Reader {
  public:
    Reader(AVFormatContext* input, int stream, bool allBut)
        : m_pInput(input), m_nStream(stream), m_bAllBut(allBut), m_pPacket(av_packet_alloc()) {}
    // False at the end of the piece.
    bool Next() {
        // Drops the previous packet first, so what packet() points to is valid only until the next
        // call.
        av_packet_unref(m_pPacket.get());
        while (av_read_frame(m_pInput, m_pPacket.get()) >= 0) {
            // The inequality flips the test for allBut. With stream 0 and allBut set, a packet of
            // stream 1 gives false != true and is returned, while one of stream 0 gives true !=
            // true and is skipped.
            if ((m_pPacket->stream_index == m_nStream) != m_bAllBut) {
                return true;
            }
            av_packet_unref(m_pPacket.get());
        }
        return false;
    }
    AVPacket* packet() const { return m_pPacket.get(); }

  private:
    AVFormatContext* m_pInput;
    int m_nStream;
    bool m_bAllBut;
    Packet m_pPacket;
};

// Brings packets of different streams onto one microsecond clock for comparison. Decode time comes
// first because that is the order a muxer wants; a packet with no time at all sorts before
// everything, so it is not held back.
int64_t OrderTime(const AVPacket& packet, AVRational timeBase) {
    const int64_t time = packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
    return time == AV_NOPTS_VALUE ? std::numeric_limits<int64_t>::min()
                                  : av_rescale_q(time, timeBase, kAvTimeBase);
}

// Does one join: Open, CreateOutput and Copy run in that order, each relying on what the one
// before has set up. An object serves a single Run, since the read position, the last decode times
// and the output context are not reset. The paths and first frames are held by reference and must
// outlive it.
class Joiner {
  public:
    Joiner(const std::vector<std::string>& pieces, const std::vector<int64_t>& firstFrames,
           bool cutToVideo)
        : m_Paths(pieces), m_FirstFrames(firstFrames), m_bCutToVideo(cutToVideo) {}
    ~Joiner() {
        // Covers every early failure. After a successful Copy the file is already closed and pb is
        // null, so closing again does nothing.
        if (m_pOutput != nullptr) {
            if ((m_pOutput->oformat->flags & AVFMT_NOFILE) == 0) {
                avio_closep(&m_pOutput->pb);
            }
            avformat_free_context(m_pOutput);
        }
    }
    Joiner(const Joiner&) = delete;
    Joiner& operator=(const Joiner&) = delete;

    bool Run(uint32_t container, const std::string& output, std::string* error) {
        return Open(error) && CreateOutput(container, output, error) && Copy(error);
    }

  private:
    bool Open(std::string* error) {
        // The first piece is read twice: its video, and everything else.
        for (size_t i = 0; i <= m_Paths.size(); ++i) {
            // With three pieces this opens four inputs: indices 0 and 1 are both piece 0, index 2
            // is piece 1 and index 3 is piece 2.
            Input input = OpenPiece(m_Paths[i == 0 ? 0 : i - 1], error);
            if (input == nullptr) {
                return false;
            }
            m_Inputs.push_back(std::move(input));
        }
        m_nVideo = VideoStreamOf(*m_Inputs[0]);
        if (m_nVideo < 0) {
            *error = "the first piece holds no video";
            return false;
        }
        const AVCodecParameters& header = *m_Inputs[0]->streams[m_nVideo]->codecpar;
        // Starts at 2 because inputs 0 and 1 are the same file.
        for (size_t i = 2; i < m_Inputs.size(); ++i) {
            const int video = VideoStreamOf(*m_Inputs[i]);
            if (video < 0 || !SameHeader(header, *m_Inputs[i]->streams[video]->codecpar)) {
                *error = "the video of the pieces has different codec headers";
                return false;
            }
        }
        return true;
    }

    bool CreateOutput(uint32_t container, const std::string& path, std::string* error) {
        m_strOutput = path;
        const std::string muxer(ContainerNameOf(container));
        if (avformat_alloc_output_context2(&m_pOutput, nullptr, muxer.c_str(), path.c_str()) < 0) {
            *error = "no muxer for " + muxer;
            return false;
        }
        const AVFormatContext& first = *m_Inputs[0];
        av_dict_copy(&m_pOutput->metadata, first.metadata, 0);
        // Streams are created one for one and in order, so a stream index of the first piece is
        // also the output's index. Write, Restored and Ended depend on that.
        for (unsigned i = 0; i < first.nb_streams; ++i) {
            const AVStream& from = *first.streams[i];
            AVStream* to = avformat_new_stream(m_pOutput, nullptr);
            if (to == nullptr || avcodec_parameters_copy(to->codecpar, from.codecpar) < 0) {
                *error = "out of memory";
                return false;
            }
            // A tag from the piece's container may not be valid in the output's; zero lets the
            // muxer choose its own.
            to->codecpar->codec_tag = 0;
            // Only a request: the muxer may pick another time base when it writes the header,
            // which is why Write rescales to the output stream's own.
            to->time_base = from.time_base;
            to->avg_frame_rate = from.avg_frame_rate;
            to->disposition = from.disposition;
            // VP9 and AV1 keep non-square pixels in the container alone.
            to->sample_aspect_ratio = from.sample_aspect_ratio;
            av_dict_copy(&to->metadata, from.metadata, 0);
            if (!CopySideData(from, to)) {
                *error = "out of memory";
                return false;
            }
        }
        if (!CopyChapters(first, m_pOutput)) {
            *error = "out of memory";
            return false;
        }
        if ((m_pOutput->oformat->flags & AVFMT_NOFILE) == 0) {
            if (const int result = avio_open(&m_pOutput->pb, path.c_str(), AVIO_FLAG_WRITE);
                result < 0) {
                *error = "cannot write " + ShownName(path) + ": " + ErrorText(result);
                return false;
            }
        }
        // The pieces' times are already the output's: a shift here would move every stream
        // off the single run's (Opus, whose codec delay the muxer itself adds back).
        m_pOutput->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
        // MP4 and QuickTime give the delay before a stream's first frame in the movie's
        // timescale (milliseconds unless set): on the video's own clock it stays where the
        // pieces have it.
        AVDictionary* options = nullptr;
        if (std::strstr(m_pOutput->oformat->name, "mp4") != nullptr ||
            std::strstr(m_pOutput->oformat->name, "mov") != nullptr) {
            av_dict_set_int(&options, "movie_timescale", first.streams[m_nVideo]->time_base.den, 0);
        }
        const int result = avformat_write_header(m_pOutput, &options);
        // Writing the header takes out the options it used and leaves the rest, so the dictionary
        // is freed on success and failure alike.
        av_dict_free(&options);
        if (result < 0) {
            *error = "cannot write the header of " + ShownName(path) + ": " + ErrorText(result);
            return false;
        }
        // No decode time yet for any stream, which makes Write accept the first one as it comes.
        m_LastDts.assign(m_pOutput->nb_streams, AV_NOPTS_VALUE);
        return true;
    }

    // Piece i's video packet moved onto the first piece's video clock: its first frame at its
    // time on the sources' clock.
    bool NextVideo() {
        // Loops until a packet is ready or the pieces run out. The first call finds no reader and
        // opens input 1; a piece that yields no packet is simply passed over.
        for (;;) {
            if (m_pVideo == nullptr || !m_pVideo->Next()) {
                if (m_nPiece + 1 >= m_Inputs.size()) {
                    return false;
                }
                m_nPiece += 1;
                AVFormatContext* input = m_Inputs[m_nPiece].get();
                const int stream = m_nPiece == 1 ? m_nVideo : VideoStreamOf(*input);
                m_PieceTimeBase = input->streams[stream]->time_base;
                m_pVideo = std::make_unique<Reader>(input, stream, false);
                // Makes the next packet read set the origin of the new piece.
                m_llPieceOrigin = AV_NOPTS_VALUE;
                continue;
            }
            AVPacket* packet = m_pVideo->packet();
            const AVRational clock = m_Inputs[0]->streams[m_nVideo]->time_base;
            if (m_llPieceOrigin == AV_NOPTS_VALUE) {
                // The segment's first packet is its first frame, a key frame.
                m_llPieceOrigin = packet->pts;
                if (m_nPiece == 1) {
                    m_llFirstOrigin = packet->pts;
                }
            }
            const size_t piece = m_nPiece - 1;
            // Where this piece's first frame belongs on the first piece's clock. On a millisecond
            // clock, with first frames at 0 and 10 s and a first origin of 80, the second piece
            // gets 80 + 10000 = 10080. If its own origin is also 80, its packet at 120 lands on
            // 120 - 80 + 10080 = 10120. Decode times before the origin keep their distance from
            // it.
            const int64_t shift =
                m_llFirstOrigin +
                av_rescale_q(m_FirstFrames[piece] - m_FirstFrames[0], kRecordTimeBase, clock);
            for (int64_t* time : {&packet->pts, &packet->dts}) {
                if (*time != AV_NOPTS_VALUE) {
                    *time = av_rescale_q(*time - m_llPieceOrigin, m_PieceTimeBase, clock) + shift;
                }
            }
            packet->duration = av_rescale_q(packet->duration, m_PieceTimeBase, clock);
            packet->stream_index = m_nVideo;
            if (packet->pts != AV_NOPTS_VALUE) {
                // Packets come in decode order, so with reordered frames the last one read need
                // not end last; hence the maximum.
                m_llVideoEnd = std::max(m_llVideoEnd, packet->pts + packet->duration);
            }
            return true;
        }
    }

    // Takes times in the clock given by from and passes the packet to the muxer, which takes over
    // its data and leaves it blank. Callers must not read the packet afterwards.
    bool Write(AVPacket* packet, AVRational from, std::string* error) {
        AVStream* stream = m_pOutput->streams[packet->stream_index];
        av_packet_rescale_ts(packet, from, stream->time_base);
        int64_t& last = m_LastDts[static_cast<size_t>(packet->stream_index)];
        // Muxers refuse decode times that go backwards, which can happen where two pieces meet.
        // With a last time of 500, a packet at 498 is moved to 501. A first packet without a
        // decode time borrows its presentation time.
        if (packet->dts == AV_NOPTS_VALUE || (last != AV_NOPTS_VALUE && packet->dts <= last)) {
            packet->dts = last == AV_NOPTS_VALUE ? packet->pts : last + 1;
        }
        if (packet->pts != AV_NOPTS_VALUE) {
            // A frame cannot be shown before it is decoded, so a decode time raised above may pull
            // the presentation time up with it.
            packet->pts = std::max(packet->pts, packet->dts);
        }
        last = packet->dts;
        // The byte position belongs to the piece and means nothing in the output.
        packet->pos = -1;
        if (const int result = av_interleaved_write_frame(m_pOutput, packet); result < 0) {
            *error = "cannot write " + ShownName(m_strOutput) + ": " + ErrorText(result);
            return false;
        }
        return true;
    }

    // The Matroska reader moves Opus back by its codec delay, which the muxer does not add
    // again: the packet at the time the piece stored it.
    AVPacket* Restored(AVPacket* packet) const {
        const AVFormatContext& first = *m_Inputs[0];
        const AVStream& stream = *first.streams[packet->stream_index];
        // Other codecs and other containers pass through unchanged.
        if (stream.codecpar->codec_id != AV_CODEC_ID_OPUS ||
            std::strstr(first.iformat->name, "matroska") == nullptr) {
            return packet;
        }
        // The padding counts samples at 48 kHz. On a millisecond clock 312 samples are 6.5 ms,
        // rounded to 7, so a packet read at -7 goes back to 0.
        const int64_t delay =
            av_rescale_q(stream.codecpar->initial_padding, AVRational{1, 48000}, stream.time_base);
        for (int64_t* time : {&packet->pts, &packet->dts}) {
            if (*time != AV_NOPTS_VALUE) {
                *time += delay;
            }
        }
        return packet;
    }

    // The Matroska reader gives the last packet of a stream its full length, where the piece
    // had its real one: the stream's duration tag keeps it.
    AVPacket* Ended(AVPacket* packet) const {
        const AVStream& stream = *m_Inputs[0]->streams[packet->stream_index];
        const AVDictionaryEntry* tag = av_dict_get(stream.metadata, "DURATION", nullptr, 0);
        int hours = 0;
        int minutes = 0;
        double seconds = 0.0;
        // Without a tag of the form hours:minutes:seconds, or without a time on the packet, the
        // length stays as read.
        if (tag == nullptr || packet->pts == AV_NOPTS_VALUE ||
            std::sscanf(tag->value, "%d:%d:%lf", &hours, &minutes, &seconds) != 3) {
            return packet;
        }
        const double end = (hours * 60.0 + minutes) * 60.0 + seconds;
        const auto endTime =
            static_cast<int64_t>(std::llround(end * stream.time_base.den / stream.time_base.num));
        // A tag of 00:01:00.5 ends at 60500 on a millisecond clock, so a packet at 60490 lasting
        // 20 is cut to 10. Packets that end earlier are untouched, and one that starts past the
        // end gets length 0, not a negative one.
        if (packet->pts + packet->duration > endTime) {
            packet->duration = std::max<int64_t>(endTime - packet->pts, 0);
        }
        return packet;
    }

    bool Copy(std::string* error) {
        const AVFormatContext& first = *m_Inputs[0];
        const AVRational videoClock = first.streams[m_nVideo]->time_base;
        // Reads input 0 while NextVideo reads from input 1 on, so the two positions in the first
        // piece do not disturb each other.
        Reader others(m_Inputs[0].get(), m_nVideo, true);
        bool haveVideo = NextVideo();
        bool haveOther = others.Next();
        while (haveVideo || haveOther) {
            AVPacket* other = others.packet();
            // Once the other streams have ended, their packet is blank; the video clock is then a
            // mere filler that the test below does not use.
            const AVRational otherClock =
                haveOther ? first.streams[other->stream_index]->time_base : videoClock;
            // A merge of two sorted sequences: the earlier packet is written and only its side
            // moves on. On equal times the video goes first.
            if (haveVideo && (!haveOther || OrderTime(*m_pVideo->packet(), videoClock) <=
                                                OrderTime(*other, otherClock))) {
                if (!Write(m_pVideo->packet(), videoClock, error)) {
                    return false;
                }
                haveVideo = NextVideo();
                continue;
            }
            // The cut waits until the video has run out, because only then is m_llVideoEnd final.
            // With an end of 10000, a packet at 9990 is kept whole and one at 10000 is dropped.
            // Reading goes on after a drop, since another stream may still have earlier packets.
            const bool past = !haveVideo && m_bCutToVideo && other->pts != AV_NOPTS_VALUE &&
                              av_rescale_q(other->pts, otherClock, videoClock) >= m_llVideoEnd;
            // Restored goes first, so that Ended compares the packet's end at the time the piece
            // stored it.
            if (!past && !Write(Ended(Restored(other)), otherClock, error)) {
                return false;
            }
            haveOther = others.Next();
        }
        // Also flushes the packets the muxer still holds for interleaving, so a write error can
        // first show up here.
        if (const int result = av_write_trailer(m_pOutput); result < 0) {
            *error = "cannot write " + ShownName(m_strOutput) + ": " + ErrorText(result);
            return false;
        }
        // The last buffered bytes reach the disk only here.
        if ((m_pOutput->oformat->flags & AVFMT_NOFILE) == 0) {
            if (const int result = avio_closep(&m_pOutput->pb); result < 0) {
                *error = "cannot write " + ShownName(m_strOutput) + ": " + ErrorText(result);
                return false;
            }
        }
        return true;
    }

    const std::vector<std::string>& m_Paths;
    std::string m_strOutput;  // the file written
    const std::vector<int64_t>& m_FirstFrames;
    const bool m_bCutToVideo;
    // [0] the first piece for its other streams, [i] piece i - 1 for its video.
    std::vector<Input> m_Inputs;
    AVFormatContext* m_pOutput = nullptr;
    int m_nVideo = -1;
    std::vector<int64_t> m_LastDts;  // per output stream, in its time base

    // Stays 0 until the first call of NextVideo, then runs from 1; the matching entry of
    // m_FirstFrames is one lower.
    size_t m_nPiece = 0;  // the input whose video is being read
    // Holds a plain pointer into m_Inputs, so that input must stay open while the reader is in
    // use.
    std::unique_ptr<Reader> m_pVideo;
    AVRational m_PieceTimeBase{1, 1};
    int64_t m_llPieceOrigin = AV_NOPTS_VALUE;  // its first packet's time
    int64_t m_llFirstOrigin = 0;               // the first piece's, on its video clock
    int64_t m_llVideoEnd = std::numeric_limits<int64_t>::min();
};

}  // namespace

// The two lists run in parallel: firstFrames[i] is the time of the first frame of pieces[i], in
// kRecordTimeBase units. Only differences from the first entry count, so a common offset changes
// nothing. A single piece is valid and is just copied into the new container.
bool JoinPieces(const std::vector<std::string>& pieces, const std::vector<int64_t>& firstFrames,
                bool cutToVideo, uint32_t container, const std::string& output,
                std::string* error) {
    if (pieces.empty() || pieces.size() != firstFrames.size()) {
        *error = "nothing to join";
        return false;
    }
    Joiner joiner(pieces, firstFrames, cutToVideo);
    return joiner.Run(container, output, error);
}

}  // namespace tolva_kit
