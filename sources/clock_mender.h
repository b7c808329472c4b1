// The time line of one reader of an input file, kept going where the file's clock restarts.
#pragma once

#include <cstdint>
#include <vector>

#include "sources/ffmpeg_util.h"

namespace tolva_sources {

// Mends the clock of inputs whose time stamps may restart or leap (MPEG-TS and MPEG-PS files
// joined end to end, captures whose clock wraps): when a video or audio packet lands more than
// 10 s from where its stream was due, or 0.1 s before the stream's last packet, every later
// packet of the file is moved by the same amount, so that the time line goes on where it was.
// Inputs of other formats pass unchanged. One per reader of the file, used by that reader only.
class ClockMender {
  public:
    explicit ClockMender(const AVFormatContext& format);
    // Moves packet (of stream, in its time base) onto the mended time line; answers its mended
    // time in AV_TIME_BASE, AV_NOPTS_VALUE when it carries none.
    int64_t Mend(AVPacket& packet, const AVStream& stream);
    // The reader was repositioned: what it knew of the time line no longer holds.
    void Forget();
    // The amount that mended times are ahead of the file's own, AV_TIME_BASE.
    int64_t Offset() const { return m_llOffset; }

  private:
    struct Due {
        int64_t last = AV_NOPTS_VALUE;  // AV_TIME_BASE, mended
        int64_t next = AV_NOPTS_VALUE;
    };
    bool m_bEnabled;
    int64_t m_llOffset = 0;
    std::vector<Due> m_Due;  // per stream
};

// The time a packet's clock runs on: its decoding time, else its presentation time.
int64_t PacketTime(const AVPacket& packet);

// Whether the mender watches the stream's clock (video and audio; subtitles are sparse).
bool Mended(const AVStream& stream);

}  // namespace tolva_sources
