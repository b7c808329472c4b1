/*
 * Keeps packet times continuous by adding one running offset, shared by the file's streams, to
 * each packet. Mend compares a packet with the time its own stream was due; a jump changes the
 * offset, and so moves the later packets of the other streams too. Packets must therefore come in
 * reading order, with Forget called after a reposition.
 */
#include "sources/clock_mender.h"

#include <algorithm>

namespace tolva_sources {

namespace {

// A clock that moves by more than this, or back by more than kClockStepBack, has restarted.
constexpr int64_t kClockLeap = 10 * int64_t{AV_TIME_BASE};
constexpr int64_t kClockStepBack = AV_TIME_BASE / 10;

}  // namespace

int64_t PacketTime(const AVPacket& packet) {
    return packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
}

bool Mended(const AVStream& stream) {
    const AVMediaType type = stream.codecpar->codec_type;
    return type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO;
}

ClockMender::ClockMender(const AVFormatContext& format)
    : m_bEnabled((format.iformat->flags & AVFMT_TS_DISCONT) != 0), m_Due(format.nb_streams) {}

int64_t ClockMender::Mend(AVPacket& packet, const AVStream& stream) {
    const int64_t raw = PacketTime(packet);
    if (raw == AV_NOPTS_VALUE) {
        return AV_NOPTS_VALUE;
    }
    int64_t time = av_rescale_q(raw, stream.time_base, kAvTimeBase) + m_llOffset;
    // Streams found after the start (MPEG-TS may add some) keep their times.
    if (!m_bEnabled || packet.stream_index < 0 ||
        static_cast<size_t>(packet.stream_index) >= m_Due.size()) {
        return time;
    }
    Due& due = m_Due[static_cast<size_t>(packet.stream_index)];
    if (Mended(stream) && due.next != AV_NOPTS_VALUE) {
        const int64_t delta = time - due.next;
        // A stream due at 60 s whose packet says 1 s has a delta of -59 s. The offset grows by 59
        // s and the packet lands on 60 s; one that says 1.5 s next becomes 60.5 s.
        if (delta > kClockLeap || delta < -kClockLeap || time + kClockStepBack < due.last) {
            m_llOffset -= delta;
            time -= delta;
        }
    }
    const int64_t shift = av_rescale_q(m_llOffset, kAvTimeBase, stream.time_base);
    if (packet.pts != AV_NOPTS_VALUE) {
        packet.pts += shift;
    }
    if (packet.dts != AV_NOPTS_VALUE) {
        packet.dts += shift;
    }
    // Both values are on the mended line, so the next comparison already includes the offset.
    due.last = time;
    due.next =
        time +
        (packet.duration > 0 ? av_rescale_q(packet.duration, stream.time_base, kAvTimeBase) : 0);
    return time;
}

void ClockMender::Forget() {
    m_llOffset = 0;
    std::fill(m_Due.begin(), m_Due.end(), Due{});
}

}  // namespace tolva_sources
