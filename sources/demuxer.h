// One input file's demuxer, shared by the sources made from that file, and the packet lane
// through which each source reads its stream.
//
// Demuxing happens on demand: a lane that needs a packet reads the file until one of its own
// arrives, queueing the packets of the other attached lanes on the way. Nothing ever waits
// for a lane to be read, so a stream that nobody reads cannot stall the others; instead a
// lane whose queue passes its byte bound is detached: it keeps what it queued and then
// continues with a demuxer of its own from just after that point. Sparse streams (subtitles,
// whose next cue may lie far ahead) and lanes made after the shared demuxer has moved on read
// through a demuxer of their own from the start.
//
// Times: every position is in seconds from the file's start (its start_time), the clock the
// sources report.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sources/clock_mender.h"
#include "sources/ffmpeg_util.h"
#include "tolva/kit/media_file.h"

namespace tolva_sources {

// What the demuxer learnt of one stream when it opened the file; decoders read this copy,
// never the shared format context.
struct DemuxedStream {
    CodecParametersPtr parameters;
    AVRational timeBase{0, 1};
    AVRational averageFrameRate{0, 1};
    AVRational realFrameRate{0, 1};
    int64_t duration = AV_NOPTS_VALUE;   // in timeBase
    int64_t startTime = AV_NOPTS_VALUE;  // in timeBase
    int disposition = 0;                 // AV_DISPOSITION_*
    std::string language;
    std::string title;
    std::string timecode;           // the stream's "timecode" tag
    AVRational sampleAspect{0, 1};  // the container's, else the codec's
    int rotation = 0;               // degrees clockwise, from the display matrix
    HdrMetadata hdr;
};

// The input at path, opened and probed; null with *error set when it cannot be. interrupt, when
// not null, can abort its reads.
FormatContextPtr OpenFormat(const std::string& path, AVIOInterruptCB* interrupt,
                            std::string* error);

struct DemuxerLimits {
    // Bytes a lane may queue before it is detached. Generous: normal interleaving stays far
    // below it, so only a stream that is not read for a long stretch leaves the shared reader.
    size_t laneBytes = size_t{64} << 20;
};

class PacketLane;

class Demuxer : public std::enable_shared_from_this<Demuxer> {
  public:
    // Null with *error set when the file cannot be opened or probed.
    static std::shared_ptr<Demuxer> Open(const std::string& path, const DemuxerLimits& limits,
                                         std::string* error);
    ~Demuxer();
    Demuxer(const Demuxer&) = delete;
    Demuxer& operator=(const Demuxer&) = delete;

    const std::string& Path() const { return m_strPath; }
    const std::string& FormatName() const { return m_strFormatName; }
    const FileMetadata& Metadata() const { return m_Metadata; }
    int StreamCount() const { return static_cast<int>(m_Streams.size()); }
    const DemuxedStream& Stream(int index) const { return m_Streams[static_cast<size_t>(index)]; }
    // The file's start in 100 ns; reported times are relative to it.
    int64_t StartOffset() const { return m_llStartOffset; }
    // The container's word on the length; the streams may run on past it.
    double DurationSeconds() const { return m_dDuration; }
    // The length was guessed from the bit rate rather than read or measured.
    bool DurationGuessed() const { return m_bDurationGuessed; }
    // The format's time stamps may restart or leap (MPEG-TS, MPEG-PS; see ClockMender).
    bool ClockMayRestart() const { return m_bClockMayRestart; }
    // Seconds from the file's start to the end of the furthest packet the shared reader has read.
    double Reached();

    // A lane for one stream. sparse: read through a demuxer of its own from the start.
    std::unique_ptr<PacketLane> OpenLane(int index, bool sparse);
    // The time of stream index's last key frame at or before seconds (on the sources' clock),
    // read through a context of its own; none when the stream has none there.
    std::optional<double> KeyFrameAtOrBefore(int index, double seconds) const;

  private:
    friend class PacketLane;
    struct LaneState;
    Demuxer() = default;

    // With m_mutex held by lock and m_bBusy clear: reads one packet with the lock released
    // and routes it.
    void DemuxOne(std::unique_lock<std::mutex>& lock);
    void Route(AVPacket* packet);
    void Detach(LaneState& lane);
    void Unregister(LaneState* lane);
    int64_t SeekTimestamp(double seconds) const;  // AV_TIME_BASE, on the file's own clock

    std::string m_strPath;
    std::string m_strFormatName;
    std::vector<DemuxedStream> m_Streams;
    FileMetadata m_Metadata;
    int64_t m_llStartOffset = 0;
    int64_t m_llStartTime = 0;  // AV_TIME_BASE
    double m_dDuration = 0.0;
    bool m_bDurationGuessed = false;
    bool m_bClockMayRestart = false;
    DemuxerLimits m_Limits;

    std::mutex m_mutex;
    std::condition_variable m_cv;  // a packet was routed, the end was reached, or busy cleared
    // Used by whoever set m_bBusy, with m_mutex released; nobody else touches it.
    FormatContextPtr m_pFormat;
    bool m_bBusy = false;                   // guarded by m_mutex
    bool m_bEnd = false;                    // guarded: the reader reached the end of the file
    bool m_bReadSinceReposition = false;    // guarded: packets were read since the last seek
    std::unique_ptr<ClockMender> m_pClock;  // used by whoever set m_bBusy
    int64_t m_llReached = 0;                // guarded: AV_TIME_BASE from the file's start
    double m_dPosition = 0.0;               // guarded: target of the last seek (0: the start)
    uint64_t m_nGeneration = 0;             // guarded: counts the shared reader's seeks
    std::vector<LaneState*> m_Lanes;        // guarded: the attached lanes
};

// Packets of one stream. One reader thread calls Next; Seek is called only while no Next
// runs; RequestStop may come from any thread.
class PacketLane {
  public:
    enum class Result { Packet, End, Stopped };

    ~PacketLane();
    PacketLane(const PacketLane&) = delete;
    PacketLane& operator=(const PacketLane&) = delete;

    int StreamIndex() const { return m_nIndex; }

    // The next packet of the stream into *packet (times in the stream's time base) and the
    // generation it (or the end) belongs to. Blocks while the packet is still to be read. Stopped
    // once RequestStop was called, until ClearStop.
    Result Next(AVPacket* packet, uint64_t* generation);

    // The lane stands at seconds with nothing handed out since it got there
    // (NoteDelivered): what it holds is still the stream from that point on.
    bool StandsAt(double seconds);
    // Positions at or before seconds; only while no Next runs. False when the input cannot
    // seek; the position is then unchanged.
    bool Seek(double seconds);

    // Makes a waiting or later Next return Stopped. forGood also aborts a read in progress
    // (the lane is about to be destroyed and its position no longer matters).
    void RequestStop(bool forGood);
    void ClearStop();

    // Changes whenever the lane's position jumps (its own seek, or one of the shared
    // reader's); data of an older generation is stale.
    uint64_t Generation() const { return m_nGeneration.load(); }

    // The consumer has handed out data decoded from this lane since the last reposition.
    void NoteDelivered();

  private:
    friend class Demuxer;
    PacketLane(std::shared_ptr<Demuxer> demuxer, int index);

    Result NextPrivate(AVPacket* packet, uint64_t* generation);
    bool SeekPrivate(double seconds);
    bool OpenPrivate();
    bool PastResumePoint(const AVPacket& packet) const;
    static int InterruptCallback(void* lane);

    std::shared_ptr<Demuxer> m_pDemuxer;
    const int m_nIndex;
    std::unique_ptr<Demuxer::LaneState> m_pState;  // guarded by the demuxer's mutex
    std::atomic<uint64_t> m_nGeneration{0};
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bAbort{false};

    // The lane's own demuxer, once detached, and its clock; used only by the reader (or a Seek).
    FormatContextPtr m_pPrivate;
    std::unique_ptr<ClockMender> m_pPrivateClock;
    bool m_bPrivateFailed = false;
    bool m_bSkipToResume = false;
};

}  // namespace tolva_sources
