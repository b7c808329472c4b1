#include "support/job.h"

#include <cstring>
#include <stdexcept>

#include "support/plugins.h"
#include "tolva/kit/frames.h"

namespace fftest {

void HeaderBlob::Append(const uint8_t* bytes, int32_t length) {
    const auto at = static_cast<size_t>(length_);
    std::memcpy(blob_.data() + at, &length, sizeof length);
    std::memcpy(blob_.data() + at + sizeof length, bytes, static_cast<size_t>(length));
    length_ += static_cast<int32_t>(sizeof length) + length;
}

bool HeaderBlob::Collect(int32_t type, const EncoderEntry& row, void* encoder) {
    if (type == ST_VIDEO && row.fnGetHeader != nullptr) {
        uint8_t* a = nullptr;
        uint8_t* b = nullptr;
        int32_t la = 0;
        int32_t lb = 0;
        row.fnGetHeader(encoder, &a, &la, &b, &lb);
        if (la + lb > length_) {
            blob_.assign(static_cast<size_t>(la + lb) + 1024, 0);
            length_ = 0;
            if (b != nullptr) {
                Append(b, lb);  // the second part is written first
            }
            if (a != nullptr) {
                Append(a, la);
            }
        }
    } else if (type == ST_AUDIO && row.fnGetAudioHeader != nullptr) {
        uint8_t* p = nullptr;
        int32_t n = 0;
        row.fnGetAudioHeader(encoder, &p, &n);
        if (n > length_) {
            blob_.assign(static_cast<size_t>(n) + 1024, 0);
            length_ = 0;
            Append(p, n);
        }
    } else if ((type == ST_SUBPIC_Internal || type == ST_SUBPIC_External) &&
               row.fnGetHeader != nullptr) {
        uint8_t* p = nullptr;
        int32_t n = 0;
        row.fnGetHeader(encoder, &p, &n, nullptr, nullptr);
        if (blob_.empty() && n > length_) {  // a subtitle header is captured once
            blob_.assign(static_cast<size_t>(n) + 1024, 0);
            Append(p, n);
        }
    }
    return length_ > 0;
}

namespace {

uint32_t CodecOf(const JobStream& stream) {
    switch (stream.type) {
        case ST_VIDEO:
            return stream.param->video.dwVideoFourcc;
        case ST_AUDIO:
            return stream.param->audio.dwAudioFourcc;
        default:
            return stream.param->subpic.dwSubpicFourcc;
    }
}

struct Running {
    const EncoderEntry* row = nullptr;
    void* encoder = nullptr;
    bool inlined = false;
    HeaderBlob header;
    bool headerStored = false;  // the converter's record holds a header
    size_t next = 0;            // next frame of the stream
    int64_t lastPts = -1;
};

}  // namespace

JobResult RunJob(std::vector<JobStream>& streams, const JobOptions& options) {
    JobResult result;
    std::vector<Running> running(streams.size());
    for (size_t i = 0; i < streams.size(); ++i) {
        streams[i].param->common.dwFileFourcc = options.container;
        running[i].row = EncoderRow(CodecOf(streams[i]));
        if (running[i].row == nullptr) {
            throw std::runtime_error("no encoder row");
        }
        running[i].inlined = IsInline(options.container, CodecOf(streams[i]));
        EncodeParam scratch = *streams[i].param;  // valid during the call only
        running[i].encoder = running[i].row->fnInit(CodecOf(streams[i]), &scratch);
        if (running[i].encoder == nullptr) {
            throw std::runtime_error("fnInit failed");
        }
        running[i].headerStored =
            !options.withholdHeaders &&
            running[i].header.Collect(streams[i].type, *running[i].row, running[i].encoder);
    }
    const MuxFormatEntry* format = MuxerRow(options.container);
    if (format == nullptr) {
        throw std::runtime_error("no muxer row");
    }
    void* muxer = format->fnCreate();
    for (size_t i = 0; i < streams.size(); ++i) {
        const auto id = static_cast<uint32_t>(i);
        format->fnAddStream(muxer, streams[i].type, 0, id, id, streams[i].param.get());
        format->fnWriteHeader(muxer, id,
                              running[i].headerStored ? running[i].header.bytes() : nullptr,
                              running[i].headerStored ? running[i].header.length() : 0);
    }
    const std::u16string path(options.path.begin(), options.path.end());
    result.opened = format->fnOpen(muxer, options.container, path.c_str()) != 0;
    result.inputFrames.assign(streams.size(), 0);
    result.outputPackets.assign(streams.size(), 0);
    result.drainAttempts.assign(streams.size(), 0);

    auto send = [&](size_t i, Frame* frame) {
        Frame* packet = nullptr;
        int64_t size = 0;
        if (running[i].inlined) {
            packet = frame;
        } else {
            running[i].row->fnEncode(running[i].encoder, frame, &packet, &size);
        }
        if (packet == nullptr) {
            return;
        }
        if (!running[i].headerStored &&
            running[i].header.Collect(streams[i].type, *running[i].row, running[i].encoder)) {
            running[i].headerStored = true;
            format->fnWriteHeader(muxer, static_cast<uint32_t>(i), running[i].header.bytes(),
                                  running[i].header.length());
        }
        format->fnWritePacket(muxer, static_cast<uint32_t>(i), packet, size);
        ++result.outputPackets[i];
    };

    bool stopped = false;
    int64_t encoded = 0;
    while (result.opened) {
        size_t best = streams.size();
        for (size_t i = 0; i < streams.size(); ++i) {
            if (running[i].next < streams[i].frames.size() &&
                (best == streams.size() ||
                 streams[i].frames[running[i].next]->frame.llPts <
                     streams[best].frames[running[best].next]->frame.llPts)) {
                best = i;
            }
        }
        if (best == streams.size()) {
            break;
        }
        if (options.stopAfter >= 0 && encoded == options.stopAfter) {
            stopped = true;
            break;
        }
        Frame* frame = &streams[best].frames[running[best].next++]->frame;
        running[best].lastPts = frame->llPts;
        ++result.inputFrames[best];
        ++encoded;
        send(best, frame);
    }

    if (result.opened && !stopped) {
        for (size_t i = 0; i < streams.size(); ++i) {
            if (streams[i].type != ST_VIDEO) {
                continue;
            }
            const EncodeParamVideo& video = streams[i].param->video;
            VideoFrame* blank = NewCpuVideoFrame(video.nWeight, video.nHeight, 1, 1);
            blank->llPts = blank->llDts =
                static_cast<int64_t>(10000000.0 / video.dFramerate + running[i].lastPts);
            for (int attempt = 0; attempt < 1001; ++attempt) {
                blank->nFrameMark = FRAME_MARK_FLUSH;
                ++result.drainAttempts[i];
                send(i, blank);
                if (result.inputFrames[i] <= result.outputPackets[i]) {
                    break;
                }
                blank->llPts = blank->llDts =
                    static_cast<int64_t>(10000000.0 / video.dFramerate + blank->llPts);
            }
            ReleaseVideoFrame(blank);
        }
    }
    if (result.opened) {
        for (size_t i = 0; i < streams.size(); ++i) {
            if (running[i].header.Collect(streams[i].type, *running[i].row, running[i].encoder)) {
                format->fnWriteHeader(muxer, static_cast<uint32_t>(i), running[i].header.bytes(),
                                      running[i].header.length());
            }
        }
    }
    for (Running& stream : running) {
        stream.row->fnClose(stream.encoder);
    }
    format->fnClose(muxer);
    return result;
}

}  // namespace fftest
