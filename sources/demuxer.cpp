#include "sources/demuxer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <thread>

#include "sources/hdr_reader.h"

namespace tolva_sources {

namespace {

// What a queued packet costs beyond its payload (the packet and its buffer reference).
constexpr size_t kPacketOverhead = 256;
constexpr auto kRetryDelay = std::chrono::milliseconds(1);
// How far before the asked time a seek by decoding time may start, to meet a key frame.
constexpr int64_t kFirstPreroll = AV_TIME_BASE;
constexpr int64_t kLongestPreroll = 64 * int64_t{AV_TIME_BASE};

std::string MetadataText(AVDictionary* metadata, const char* key) {
    const AVDictionaryEntry* entry = av_dict_get(metadata, key, nullptr, 0);
    return entry != nullptr ? entry->value : "";
}

// Chapter times on the sources' clock: seconds from the file's start.
FileMetadata MetadataOf(const AVFormatContext& format, int64_t startTime) {
    FileMetadata metadata;
    metadata.title = MetadataText(format.metadata, "title");
    for (const AVDictionaryEntry* tag = nullptr;
         (tag = av_dict_get(format.metadata, "", tag, AV_DICT_IGNORE_SUFFIX)) != nullptr;) {
        const std::string_view key = tag->key;
        if (key != "title" && key != "encoder") {
            metadata.tags.emplace_back(tag->key, tag->value);
        }
    }
    const double start = static_cast<double>(startTime) / AV_TIME_BASE;
    for (unsigned i = 0; i < format.nb_chapters; ++i) {
        const AVChapter& chapter = *format.chapters[i];
        metadata.chapters.push_back(
            {static_cast<double>(chapter.start) * av_q2d(chapter.time_base) - start,
             static_cast<double>(chapter.end) * av_q2d(chapter.time_base) - start,
             MetadataText(chapter.metadata, "title")});
    }
    for (unsigned i = 0; i < format.nb_streams; ++i) {
        const AVStream& stream = *format.streams[i];
        const AVCodecParameters& parameters = *stream.codecpar;
        if (parameters.codec_type != AVMEDIA_TYPE_ATTACHMENT || parameters.extradata == nullptr ||
            parameters.extradata_size <= 0) {
            continue;
        }
        Attachment file;
        file.fileName = MetadataText(stream.metadata, "filename");
        file.mimeType = MetadataText(stream.metadata, "mimetype");
        file.data.assign(parameters.extradata, parameters.extradata + parameters.extradata_size);
        if (!file.fileName.empty() && !file.mimeType.empty()) {
            metadata.attachments.push_back(std::move(file));
        }
    }
    return metadata;
}

int SeekAt(AVFormatContext* format, int64_t time) {
    return avformat_seek_file(format, -1, std::numeric_limits<int64_t>::min(), time, time, 0);
}

// Reading on from where a seek landed: whether the video stream meets a key frame at or
// before target (AV_TIME_BASE, on the file's clock).
bool KeyFrameBy(AVFormatContext* format, int video, int64_t target) {
    const AVStream& stream = *format->streams[video];
    PacketPtr packet(av_packet_alloc());
    while (packet != nullptr && av_read_frame(format, packet.get()) >= 0) {
        const bool ours = packet->stream_index == video;
        const int64_t time = PacketTime(*packet);
        const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        av_packet_unref(packet.get());
        if (!ours || time == AV_NOPTS_VALUE) {
            continue;
        }
        const int64_t at = av_rescale_q(time, stream.time_base, kAvTimeBase);
        if (at > target) {
            return false;
        }
        if (key) {
            return true;
        }
    }
    return false;
}

// Positions format at or before time (AV_TIME_BASE). Formats without an index (MPEG-TS,
// MPEG-PS) land by decoding time on any packet, so a video stream would begin mid-picture
// group and lose everything up to its next key frame: there the seek starts earlier, as far
// back as it takes to meet a key frame at or before time, and the frames before time are
// decoded and passed over as after any seek.
int SeekBefore(AVFormatContext* format, int64_t time) {
    const int video = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if ((format->iformat->flags & AVFMT_TS_DISCONT) == 0 || video < 0 ||
        format->streams[video]->discard == AVDISCARD_ALL) {
        return SeekAt(format, time);
    }
    for (int64_t preroll = kFirstPreroll; preroll < kLongestPreroll; preroll *= 2) {
        if (SeekAt(format, time - preroll) < 0) {
            return SeekAt(format, time);
        }
        if (KeyFrameBy(format, video, time)) {
            return SeekAt(format, time - preroll);
        }
    }
    return SeekAt(format, time - kLongestPreroll);
}

// An MP4 or MOV written without moving its index to the front has it after the media data:
// read from a pipe, the data has gone by once the index is found, and a pipe cannot go back
// further than the reader's buffer (which holds all of a small file).
bool IndexBehindUnseekableInput(const AVFormatContext& format) {
    const AVIOContext* input = format.pb;
    if (input == nullptr || (input->seekable & AVIO_SEEKABLE_NORMAL) != 0 ||
        !std::string_view(format.iformat->name).starts_with("mov,")) {
        return false;
    }
    const int64_t earliest = input->pos - (input->buf_end - input->buffer);
    for (unsigned i = 0; i < format.nb_streams; ++i) {
        const AVIndexEntry* first = avformat_index_get_entry(format.streams[i], 0);
        if (first != nullptr && first->pos < earliest) {
            return true;
        }
    }
    return false;
}

}  // namespace

FormatContextPtr OpenFormat(const std::string& path, AVIOInterruptCB* interrupt,
                            std::string* error) {
    AVFormatContext* raw = avformat_alloc_context();
    if (raw == nullptr) {
        *error = "out of memory";
        return nullptr;
    }
    if (interrupt != nullptr) {
        raw->interrupt_callback = *interrupt;
    }
    int result = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    if (result < 0) {  // avformat_open_input frees the context on failure
        *error = ErrorText(result);
        return nullptr;
    }
    FormatContextPtr format(raw);
    if (IndexBehindUnseekableInput(*format)) {
        *error =
            "an MP4 whose index is at its end cannot be read from a pipe; give the file itself";
        return nullptr;
    }
    result = avformat_find_stream_info(format.get(), nullptr);
    if (result < 0) {
        *error = ErrorText(result);
        return nullptr;
    }
    return format;
}

struct Demuxer::LaneState {
    LaneState(PacketLane* lane, int stream) : owner(lane), index(stream) {}

    PacketLane* owner;
    int index;
    std::deque<AVPacket*> queue;
    size_t bytes = 0;
    bool attached = true;
    // Nothing was handed out since the lane got to its position.
    bool complete = true;
    double position = 0.0;  // a detached lane's own; attached lanes share the demuxer's
    // Detached mid-stream: its own reader continues after this packet.
    bool resume = false;
    int64_t resumePos = -1;
    int64_t resumeTime = AV_NOPTS_VALUE;     // on the file's own clock
    std::optional<ClockMender> resumeClock;  // the shared reader's clock at the detach

    void Clear() {
        for (AVPacket* packet : queue) {
            av_packet_free(&packet);
        }
        queue.clear();
        bytes = 0;
    }
};

std::shared_ptr<Demuxer> Demuxer::Open(const std::string& path, const DemuxerLimits& limits,
                                       std::string* error) {
    std::shared_ptr<Demuxer> demuxer(new Demuxer());
    demuxer->m_pFormat = OpenFormat(path, nullptr, error);
    if (demuxer->m_pFormat == nullptr) {
        return nullptr;
    }
    AVFormatContext* format = demuxer->m_pFormat.get();
    demuxer->m_strPath = path;
    demuxer->m_pClock = std::make_unique<ClockMender>(*format);
    demuxer->m_bClockMayRestart = (format->iformat->flags & AVFMT_TS_DISCONT) != 0;
    demuxer->m_strFormatName = format->iformat->name;
    demuxer->m_Limits = limits;
    if (format->start_time != AV_NOPTS_VALUE) {
        demuxer->m_llStartTime = format->start_time;
        demuxer->m_llStartOffset = av_rescale_q(format->start_time, kAvTimeBase, kRecordTimeBase);
    }
    if (format->duration != AV_NOPTS_VALUE && format->duration > 0) {
        // Matroska's duration runs from time stamp 0, not from the first packet: a file whose
        // times start late (at 1000 s) would otherwise seem to end long after its data.
        const bool fromZero = std::string_view(format->iformat->name).starts_with("matroska") &&
                              demuxer->m_llStartTime > 0 &&
                              format->duration > demuxer->m_llStartTime;
        demuxer->m_dDuration =
            static_cast<double>(format->duration - (fromZero ? demuxer->m_llStartTime : 0)) /
            AV_TIME_BASE;
        demuxer->m_bDurationGuessed =
            format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE;
    }
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* stream = format->streams[i];
        DemuxedStream info;
        info.parameters.reset(avcodec_parameters_alloc());
        if (info.parameters == nullptr ||
            avcodec_parameters_copy(info.parameters.get(), stream->codecpar) < 0) {
            *error = "out of memory";
            return nullptr;
        }
        info.timeBase = stream->time_base;
        info.averageFrameRate = stream->avg_frame_rate;
        info.realFrameRate = stream->r_frame_rate;
        info.duration = stream->duration;
        info.startTime = stream->start_time;
        info.disposition = stream->disposition;
        info.language = MetadataText(stream->metadata, "language");
        info.title = MetadataText(stream->metadata, "title");
        info.timecode = MetadataText(stream->metadata, "timecode");
        info.sampleAspect =
            av_guess_sample_aspect_ratio(format, const_cast<AVStream*>(stream), nullptr);
        ReadSideData(*stream, info);
        if (MayHoldPictureHdr(info)) {
            ReadPictureHdr(path, static_cast<int>(i), info);
        }
        demuxer->m_Streams.push_back(std::move(info));
    }
    demuxer->m_Metadata = MetadataOf(*format, demuxer->m_llStartTime);
    return demuxer;
}

Demuxer::~Demuxer() = default;  // every lane holds the demuxer, so none is left

std::unique_ptr<PacketLane> Demuxer::OpenLane(int index, bool sparse) {
    std::unique_ptr<PacketLane> lane(new PacketLane(shared_from_this(), index));
    std::lock_guard lock(m_mutex);
    // A lane made after the shared reader has moved on would miss what was read before.
    if (sparse || m_bReadSinceReposition) {
        lane->m_pState->attached = false;
    } else {
        m_Lanes.push_back(lane->m_pState.get());
        lane->m_nGeneration.store(m_nGeneration);
    }
    return lane;
}

void Demuxer::DemuxOne(std::unique_lock<std::mutex>& lock) {
    m_bBusy = true;
    lock.unlock();
    PacketPtr packet(av_packet_alloc());
    int result = packet != nullptr ? av_read_frame(m_pFormat.get(), packet.get()) : AVERROR(ENOMEM);
    if (result == AVERROR(EAGAIN)) {
        std::this_thread::sleep_for(kRetryDelay);
    }
    const int64_t time = result >= 0
                             ? m_pClock->Mend(*packet, *m_pFormat->streams[packet->stream_index])
                             : AV_NOPTS_VALUE;
    lock.lock();
    m_bBusy = false;
    if (result >= 0) {
        m_bReadSinceReposition = true;
        if (time != AV_NOPTS_VALUE) {
            // Where the packet ends: a long last cue reaches past the last picture.
            const int64_t length = std::max<int64_t>(
                av_rescale_q(packet->duration, m_pFormat->streams[packet->stream_index]->time_base,
                             kAvTimeBase),
                0);
            m_llReached = std::max(m_llReached, time + length - m_llStartTime);
        }
        Route(packet.release());
    } else if (result != AVERROR(EAGAIN)) {
        m_bEnd = true;  // the end of the file, or a read error that ends it as well
    }
    m_cv.notify_all();
}

void Demuxer::Route(AVPacket* packet) {
    PacketPtr owned(packet);
    for (size_t i = 0; i < m_Lanes.size();) {
        LaneState& lane = *m_Lanes[i];
        if (lane.index != packet->stream_index) {
            ++i;
            continue;
        }
        const size_t cost = static_cast<size_t>(packet->size) + kPacketOverhead;
        if (!lane.queue.empty() && lane.bytes + cost > m_Limits.laneBytes) {
            Detach(lane);  // removes m_Lanes[i]
            continue;
        }
        AVPacket* copy = av_packet_clone(packet);
        if (copy == nullptr) {
            Detach(lane);  // its own reader picks the packet up again
            continue;
        }
        lane.queue.push_back(copy);
        lane.bytes += cost;
        ++i;
    }
}

void Demuxer::Detach(LaneState& lane) {
    const AVPacket& last = *lane.queue.back();
    lane.attached = false;
    lane.resume = true;
    lane.resumePos = last.pos;
    lane.resumeTime = PacketTime(last);
    if (lane.resumeTime != AV_NOPTS_VALUE) {
        lane.resumeTime -= av_rescale_q(m_pClock->Offset(), kAvTimeBase,
                                        m_pFormat->streams[lane.index]->time_base);
    }
    lane.resumeClock = *m_pClock;
    Unregister(&lane);
}

void Demuxer::Unregister(LaneState* lane) {
    std::erase(m_Lanes, lane);
}

double Demuxer::Reached() {
    std::lock_guard lock(m_mutex);
    return static_cast<double>(m_llReached) / AV_TIME_BASE;
}

std::optional<double> Demuxer::KeyFrameAtOrBefore(int index, double seconds) const {
    std::string error;
    FormatContextPtr format = OpenFormat(m_strPath, nullptr, &error);
    if (format == nullptr || index < 0 || index >= static_cast<int>(format->nb_streams)) {
        return std::nullopt;
    }
    const AVStream& stream = *format->streams[index];
    const int64_t target = SeekTimestamp(seconds);
    // From where the seek lands, else (it landed past every earlier key frame) from the start.
    for (const int64_t from : {target, m_llStartTime}) {
        if (SeekAt(format.get(), from) < 0) {
            continue;
        }
        std::optional<int64_t> found;
        PacketPtr packet(av_packet_alloc());
        while (packet != nullptr && av_read_frame(format.get(), packet.get()) >= 0) {
            // Where the picture shows, not where it is decoded.
            const int64_t time =
                packet->stream_index != index || (packet->flags & AV_PKT_FLAG_KEY) == 0
                    ? AV_NOPTS_VALUE
                : packet->pts != AV_NOPTS_VALUE ? packet->pts
                                                : PacketTime(*packet);
            av_packet_unref(packet.get());
            if (time == AV_NOPTS_VALUE) {
                continue;
            }
            const int64_t at = av_rescale_q(time, stream.time_base, kAvTimeBase);
            if (at > target) {
                break;
            }
            found = at;
        }
        if (found) {
            return static_cast<double>(std::max<int64_t>(*found - m_llStartTime, 0)) / AV_TIME_BASE;
        }
    }
    return std::nullopt;
}

int64_t Demuxer::SeekTimestamp(double seconds) const {
    // Host values may be anything; keep the product in range.
    constexpr double kLimit =
        // NOLINTNEXTLINE(bugprone-integer-division): a bound, exact enough
        static_cast<double>(std::numeric_limits<int64_t>::max() / 4) / AV_TIME_BASE;
    if (!(seconds > 0.0)) {
        seconds = 0.0;
    }
    seconds = std::min(seconds, kLimit);
    return static_cast<int64_t>(std::llround(seconds * AV_TIME_BASE)) + m_llStartTime;
}

// ---------------------------------------------------------------------------------------------

PacketLane::PacketLane(std::shared_ptr<Demuxer> demuxer, int index)
    : m_pDemuxer(std::move(demuxer)),
      m_nIndex(index),
      m_pState(std::make_unique<Demuxer::LaneState>(this, index)) {}

PacketLane::~PacketLane() {
    std::lock_guard lock(m_pDemuxer->m_mutex);
    if (m_pState->attached) {
        m_pDemuxer->Unregister(m_pState.get());
    }
    m_pState->Clear();
}

PacketLane::Result PacketLane::Next(AVPacket* packet, uint64_t* generation) {
    Demuxer& demuxer = *m_pDemuxer;
    {
        std::unique_lock lock(demuxer.m_mutex);
        for (;;) {
            if (m_bStop.load()) {
                return Result::Stopped;
            }
            Demuxer::LaneState& state = *m_pState;
            if (!state.queue.empty()) {
                AVPacket* queued = state.queue.front();
                state.queue.pop_front();
                state.bytes -= static_cast<size_t>(queued->size) + kPacketOverhead;
                av_packet_move_ref(packet, queued);
                av_packet_free(&queued);
                *generation = m_nGeneration.load();
                return Result::Packet;
            }
            if (!state.attached) {
                if (state.resume) {
                    m_bSkipToResume = true;
                    state.resume = false;
                }
                break;
            }
            if (demuxer.m_bEnd) {
                *generation = m_nGeneration.load();
                return Result::End;
            }
            if (demuxer.m_bBusy) {
                demuxer.m_cv.wait(lock);
            } else {
                demuxer.DemuxOne(lock);
            }
        }
    }
    return NextPrivate(packet, generation);
}

PacketLane::Result PacketLane::NextPrivate(AVPacket* packet, uint64_t* generation) {
    *generation = m_nGeneration.load();
    if (m_pPrivate == nullptr && !OpenPrivate()) {
        return Result::End;
    }
    for (;;) {
        if (m_bStop.load()) {
            return Result::Stopped;
        }
        const int result = av_read_frame(m_pPrivate.get(), packet);
        if (result == AVERROR(EAGAIN)) {
            std::this_thread::sleep_for(kRetryDelay);
            continue;
        }
        if (result < 0) {
            return m_bStop.load() ? Result::Stopped : Result::End;
        }
        const AVStream& stream = *m_pPrivate->streams[packet->stream_index];
        if (packet->stream_index != m_nIndex) {
            // Read only where the clock is mended: they tell it of restarts too.
            if (!m_bSkipToResume) {
                m_pPrivateClock->Mend(*packet, stream);
            }
            av_packet_unref(packet);
            continue;
        }
        if (m_bSkipToResume && !PastResumePoint(*packet)) {
            av_packet_unref(packet);
            continue;
        }
        m_bSkipToResume = false;
        m_pPrivateClock->Mend(*packet, stream);
        return Result::Packet;
    }
}

bool PacketLane::OpenPrivate() {
    if (m_bPrivateFailed) {
        return false;
    }
    AVIOInterruptCB interrupt{&PacketLane::InterruptCallback, this};
    std::string error;
    m_pPrivate = OpenFormat(m_pDemuxer->Path(), &interrupt, &error);
    if (m_pPrivate == nullptr || static_cast<int>(m_pPrivate->nb_streams) <= m_nIndex ||
        m_pPrivate->streams[m_nIndex]->codecpar->codec_id !=
            m_pDemuxer->Stream(m_nIndex).parameters->codec_id) {
        m_pPrivate.reset();
        m_bPrivateFailed = true;
        return false;
    }
    const bool mended = (m_pPrivate->iformat->flags & AVFMT_TS_DISCONT) != 0;
    for (unsigned i = 0; i < m_pPrivate->nb_streams; ++i) {
        const bool kept =
            static_cast<int>(i) == m_nIndex || (mended && Mended(*m_pPrivate->streams[i]));
        m_pPrivate->streams[i]->discard = kept ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
    m_pPrivateClock = std::make_unique<ClockMender>(*m_pPrivate);
    if (m_bSkipToResume) {
        int64_t resumeTime = AV_NOPTS_VALUE;
        {
            std::lock_guard lock(m_pDemuxer->m_mutex);
            resumeTime = m_pState->resumeTime;
            if (m_pState->resumeClock) {
                *m_pPrivateClock = *m_pState->resumeClock;
            }
        }
        // Land at or before the resume point; the packets up to it are skipped by position.
        if (resumeTime != AV_NOPTS_VALUE) {
            avformat_seek_file(m_pPrivate.get(), m_nIndex, std::numeric_limits<int64_t>::min(),
                               resumeTime, resumeTime, 0);
        }
    }
    return true;
}

bool PacketLane::PastResumePoint(const AVPacket& packet) const {
    // Only the reader thread changes the resume point after detaching; reading it needs the
    // lock all the same, since the demuxer wrote it.
    std::lock_guard lock(m_pDemuxer->m_mutex);
    const Demuxer::LaneState& state = *m_pState;
    if (state.resumePos >= 0 && packet.pos >= 0) {
        return packet.pos > state.resumePos;
    }
    const int64_t time = PacketTime(packet);
    return time == AV_NOPTS_VALUE || state.resumeTime == AV_NOPTS_VALUE || time > state.resumeTime;
}

int PacketLane::InterruptCallback(void* lane) {
    return static_cast<PacketLane*>(lane)->m_bAbort.load() ? 1 : 0;
}

bool PacketLane::StandsAt(double seconds) {
    Demuxer& demuxer = *m_pDemuxer;
    std::lock_guard lock(demuxer.m_mutex);
    const Demuxer::LaneState& state = *m_pState;
    if (state.attached) {
        return state.complete && demuxer.m_dPosition == seconds;
    }
    return state.complete && !state.resume && !m_bSkipToResume && state.position == seconds;
}

bool PacketLane::Seek(double seconds) {
    Demuxer& demuxer = *m_pDemuxer;
    std::unique_lock lock(demuxer.m_mutex);
    Demuxer::LaneState& state = *m_pState;
    if (!state.attached) {
        state.Clear();
        state.resume = false;
        lock.unlock();
        return SeekPrivate(seconds);
    }
    demuxer.m_cv.wait(lock, [&demuxer] { return !demuxer.m_bBusy; });
    demuxer.m_bBusy = true;
    lock.unlock();
    const int result = SeekBefore(demuxer.m_pFormat.get(), demuxer.SeekTimestamp(seconds));
    if (result >= 0) {
        demuxer.m_pClock->Forget();
    }
    lock.lock();
    demuxer.m_bBusy = false;
    demuxer.m_cv.notify_all();
    if (result < 0) {
        return false;
    }
    demuxer.m_nGeneration += 1;
    demuxer.m_dPosition = seconds;
    demuxer.m_bEnd = false;
    demuxer.m_bReadSinceReposition = false;
    for (Demuxer::LaneState* lane : demuxer.m_Lanes) {
        lane->Clear();
        lane->complete = true;
        lane->owner->m_nGeneration.store(demuxer.m_nGeneration);
    }
    return true;
}

bool PacketLane::SeekPrivate(double seconds) {
    m_bSkipToResume = false;
    m_nGeneration.fetch_add(1);
    if (m_pPrivate == nullptr && !OpenPrivate()) {
        return false;
    }
    if (SeekBefore(m_pPrivate.get(), m_pDemuxer->SeekTimestamp(seconds)) < 0) {
        return false;
    }
    m_pPrivateClock->Forget();
    std::lock_guard lock(m_pDemuxer->m_mutex);
    m_pState->position = seconds;
    m_pState->complete = true;
    return true;
}

void PacketLane::RequestStop(bool forGood) {
    std::lock_guard lock(m_pDemuxer->m_mutex);
    m_bStop.store(true);
    if (forGood) {
        m_bAbort.store(true);
    }
    m_pDemuxer->m_cv.notify_all();
}

void PacketLane::ClearStop() {
    m_bStop.store(false);
}

void PacketLane::NoteDelivered() {
    std::lock_guard lock(m_pDemuxer->m_mutex);
    m_pState->complete = false;
}

}  // namespace tolva_sources
