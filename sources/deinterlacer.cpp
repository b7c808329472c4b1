/*
 * Deinterlaces pictures through a libavfilter graph of a buffer source, bwdif and a buffer sink.
 * Send builds the graph when there is none or the last one was finished, and Receive fetches
 * results until it answers false. Send does not compare sizes or formats itself, so Fits has to be
 * asked first; when it says no, Finish and further Receive calls bring out what the old graph
 * holds before the next Send replaces it.
 */
#include "sources/deinterlacer.h"

#include <cstdio>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/mathematics.h>
}

namespace tolva_sources {

Deinterlacer::~Deinterlacer() {
    Reset();
}

bool Deinterlacer::Fits(const AVFrame& picture) const {
    // With no graph, or a finished one, any picture fits, because Send will build a new graph from
    // it.
    return m_pGraph == nullptr || m_bFinished ||
           (picture.width == m_nWidth && picture.height == m_nHeight &&
            picture.format == m_nFormat);
}

bool Deinterlacer::Send(AVFrame* picture) {
    if ((m_pGraph == nullptr || m_bFinished) && !Build(*picture)) {
        return false;
    }
    // The graph carries pts only, so the best-effort time travels in it and Receive puts it back.
    picture->pts = picture->best_effort_timestamp;
    // KEEP_REF leaves the caller's own reference to the picture in place.
    return av_buffersrc_add_frame_flags(m_pSource, picture, AV_BUFFERSRC_FLAG_KEEP_REF) >= 0;
}

void Deinterlacer::Finish() {
    if (m_pGraph == nullptr || m_bFinished) {
        return;
    }
    // The graph stays alive after this so that Receive can drain it; the flag makes the next Send
    // rebuild.
    m_bFinished = true;
    if (av_buffersrc_add_frame(m_pSource, nullptr) < 0) {
        Reset();  // out of memory: the held picture is lost with the graph
    }
}

// False means either that the filter needs more input or that it is drained. For pictures timed in
// 1/25 s the sink counts in 1/50 s, so a pts of 6 comes back as 3.
bool Deinterlacer::Receive(AVFrame* picture) {
    if (m_pGraph == nullptr || av_buffersink_get_frame(m_pSink, picture) < 0) {
        return false;
    }
    // bwdif counts in half the pictures' time base, so that it could give each field.
    picture->best_effort_timestamp =
        picture->pts == AV_NOPTS_VALUE
            ? AV_NOPTS_VALUE
            : av_rescale_q(picture->pts, av_buffersink_get_time_base(m_pSink), m_TimeBase);
    return true;
}

void Deinterlacer::Reset() {
    // This also frees the filters, which belong to the graph, so the pointers to source and sink
    // must be cleared with it.
    avfilter_graph_free(&m_pGraph);
    m_pSource = nullptr;
    m_pSink = nullptr;
    m_bFinished = false;
}

bool Deinterlacer::Build(const AVFrame& picture) {
    Reset();
    m_pGraph = avfilter_graph_alloc();
    if (m_pGraph == nullptr) {
        return false;
    }
    const AVRational aspect =
        picture.sample_aspect_ratio.den > 0 ? picture.sample_aspect_ratio : AVRational{0, 1};
    char source[160];
    std::snprintf(source, sizeof source,
                  "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:"
                  "pixel_aspect=%d/%d",
                  picture.width, picture.height, picture.format, m_TimeBase.num, m_TimeBase.den,
                  aspect.num, aspect.den);
    // One picture for each (send_frame) or for each field, the field order from each
    // picture's own flags.
    const char* filterArgs = m_Mode == Deinterlace::All ? "mode=send_frame:parity=auto:deint=all"
                             : m_Mode == Deinterlace::Fields
                                 ? "mode=send_field:parity=auto:deint=interlaced"
                                 : "mode=send_frame:parity=auto:deint=interlaced";
    AVFilterContext* filter = nullptr;
    if (avfilter_graph_create_filter(&m_pSource, avfilter_get_by_name("buffer"), "in", source,
                                     nullptr, m_pGraph) < 0 ||
        avfilter_graph_create_filter(&filter, avfilter_get_by_name("bwdif"), "bwdif", filterArgs,
                                     nullptr, m_pGraph) < 0 ||
        avfilter_graph_create_filter(&m_pSink, avfilter_get_by_name("buffersink"), "out", nullptr,
                                     nullptr, m_pGraph) < 0 ||
        avfilter_link(m_pSource, 0, filter, 0) < 0 || avfilter_link(filter, 0, m_pSink, 0) < 0 ||
        avfilter_graph_config(m_pGraph, nullptr) < 0) {
        // Dropping the partial graph leaves m_pGraph null, so the next Send tries a full build
        // again.
        Reset();
        return false;
    }
    m_nWidth = picture.width;
    m_nHeight = picture.height;
    m_nFormat = picture.format;
    return true;
}

}  // namespace tolva_sources
