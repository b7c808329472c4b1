// The video source's deinterlacer: decoded pictures through libavfilter's bwdif, one picture
// out for each picture in, with its time. The filter looks one picture ahead, so each comes
// out when the next goes in, and the last at Finish.
#pragma once

#include "tolva/kit/media_file.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/rational.h>
}

struct AVFilterGraph;
struct AVFilterContext;

namespace tolva_sources {

class Deinterlacer {
  public:
    // timeBase: of the pictures' pts. mode is not Deinterlace::Off.
    Deinterlacer(Deinterlace mode, AVRational timeBase) : m_Mode(mode), m_TimeBase(timeBase) {}
    ~Deinterlacer();
    Deinterlacer(const Deinterlacer&) = delete;
    Deinterlacer& operator=(const Deinterlacer&) = delete;

    // Whether picture goes into the filter as it stands: false when its size or format differs
    // from those before it, and the held pictures are to be finished first.
    bool Fits(const AVFrame& picture) const;
    // Hands picture in (a reference of its own is taken), its best_effort_timestamp as its
    // pts. False when no filter takes it (bwdif wants 3x4 pictures at least): the picture is
    // then to be used as it is.
    bool Send(AVFrame* picture);
    // The end of the pictures: the one held comes out; the next Send starts afresh.
    void Finish();
    // The next picture out into *picture (which is empty), its best_effort_timestamp its
    // time; false when there is none yet.
    bool Receive(AVFrame* picture);
    // Forgets the pictures held (a seek).
    void Reset();

  private:
    bool Build(const AVFrame& picture);

    const Deinterlace m_Mode;
    const AVRational m_TimeBase;
    AVFilterGraph* m_pGraph = nullptr;
    AVFilterContext* m_pSource = nullptr;
    AVFilterContext* m_pSink = nullptr;
    int m_nWidth = 0;  // of the pictures the graph was built for
    int m_nHeight = 0;
    int m_nFormat = -1;
    bool m_bFinished = false;  // the end was sent: the next picture builds a new graph
};

}  // namespace tolva_sources
