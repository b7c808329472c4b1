// The conversion loop: merges the streams by presentation time, one frame per pass, encodes
// each frame with its stream's encoder and hands the packets to the muxer.
#include <cmath>
#include <limits>

#include "callback/callback_thread.h"
#include "engine/conv_thread_ctrl.h"
#include "engine/stream_merge.h"
#include "engine/time_units.h"
#include "plugins/encoder_stream.h"
#include "plugins/file_muxer.h"
#include "tolva/kit/frames.h"
#include "tolva/tolva_log.h"

namespace {
constexpr int32_t kProgressEvery = 25;
constexpr int32_t kLoneSubtitleProgressEvery = 2;
constexpr int32_t kDrainAttempts = 1001;
constexpr uint32_t kPauseSleepMs = 10;
constexpr uint32_t kPauseStopPollMs = 1;
constexpr uint32_t kProgressFull = 10000;

bool IsSubtitle(int32_t type) {
    return type == ST_SUBPIC_Internal || type == ST_SUBPIC_External;
}

// a - b without signed overflow on hostile times (the same value whenever no overflow occurs).
int64_t WrappingSub(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

void Retime(Frame* frame, int64_t pts) {
    frame->llPts = pts;
    frame->llDts = pts;
}
}  // namespace

// Scales elapsed time to 0..10000 by m_dProgressLength: 30 s of 120 s gives 30 * 10000 / 120 =
// 2500, and 130 s gives about 10833, which is held at 10000.
uint32_t ConvThreadCtrl::ProgressValue(double elapsedSeconds) const {
    // An unknown length (0, negative or not a number) reports 0 until the final 10000; an
    // out-of-range quotient is held within 0..10000.
    if (!(m_dProgressLength > 0.0)) {
        return 0;
    }
    const double quotient = elapsedSeconds * kProgressFull / m_dProgressLength;
    if (std::isnan(quotient) || quotient <= 0.0) {
        return 0;
    }
    if (quotient >= kProgressFull) {
        return kProgressFull;
    }
    return static_cast<uint32_t>(quotient);
}

// Draining and the last header pass come before CloseMediaFile, because that call destroys the
// encoders and the muxer they need. The end is reported afterwards, when the file is already
// closed.
void ConvThreadCtrl::RunConversion() {
    if (CreateMediaFile() == 0) {
        ReportEnd(END_FAILED);
        WriteLog(
            u"Tolva_MultiStreamConverter ConvThreadCtrl::Exit Encoding thread with Error: Create "
            u"Mediafile Failed \n");
        return;
    }
    WriteLog(u"Tolva_MultiStreamConverter ConvThreadCtrl:: Create Mediafile Success \n");

    // EarliestStartTime reads pPendingFrame and llLastPts, which this call fills in, so the two
    // cannot change places.
    SeekToClipBegin();
    const int64_t startTime = EarliestStartTime(m_StreamContexts);

    bool stopped = false;
    int64_t pass = 0;
    int32_t processed = 0;
    double elapsed = 0.0;
    const int32_t progressEvery =
        m_StreamContexts.size() == 1 && IsSubtitle(m_StreamContexts[0].nStreamType)
            ? kLoneSubtitleProgressEvery
            : kProgressEvery;
    // Set when no stream has a frame left. Leaving the loop through the stop check or the length
    // check keeps it false, and then the encoders are not drained.
    bool ranOutOfFrames = false;

    for (;;) {
        pass += 1;
        while (RunState() == TS_PAUSED) {
            plat::Sleep(kPauseSleepMs);
        }
        if (m_hStopEvent.IsSet()) {
            stopped = true;
            break;
        }
        // Catches a pause that began after the first wait, and watches the stop event as well. The
        // break leaves only this wait, so the current pass goes on; if it finds no frame,
        // END_STOPPED is still reported.
        while (RunState() == TS_PAUSED) {
            plat::Sleep(kPauseStopPollMs);
            if (m_hStopEvent.IsSet()) {
                stopped = true;  // ends the loop at the next pass
                break;
            }
        }
        // Loaded anew on each pass, so a change takes effect during the job. With every = 50 and
        // sleepMs = 5 the thread sleeps 5 ms at passes 50, 100 and so on; the every > 0 test
        // guards the modulo against zero.
        const int32_t every = m_nThrottleEvery.load();
        const int32_t sleepMs = m_nThrottleSleepMs.load();
        if (every > 0 && pass % every == 0 && sleepMs > 0) {
            plat::Sleep(static_cast<uint32_t>(sleepMs));
        }

        // SeekToClipBegin and RefillPendingFrames leave each stream either with a pending frame or
        // marked as ended, so null here means that all streams have ended.
        const PickedFrame picked = PickNextFrame(m_StreamContexts);
        if (picked.frame == nullptr) {
            ranOutOfFrames = true;
            break;
        }
        if (m_dSourceDuration.load() > m_dConvLength && elapsed >= m_dConvLength) {
            WriteLog(u"Tolva_MultiStreamConverter conv End = %0.3f \n", m_dConvLength);
            break;
        }

        StreamContext& ctx = m_StreamContexts[picked.index];
        // Moves the frame from the source clock to the output clock: with startTime 10000000 a
        // frame at 10400000 becomes 400000, or 0.04 s.
        Retime(picked.frame, WrappingSub(picked.frame->llPts, startTime));
        Frame* packet = nullptr;
        int64_t size = 0;
        ctx.pEncoder->EncodeFrame(picked.frame, &packet, &size);
        ctx.llInputFrames += 1;
        if (packet != nullptr) {
            // No header could be stored at creation, so the encoder is asked again now that it has
            // produced a packet. Until one is stored, each packet repeats the attempt. The header
            // reaches the muxer before the packet does.
            if (ctx.pHeader == nullptr) {
                uint8_t* header = nullptr;
                int32_t length = 0;
                if (ctx.pEncoder->GetCodecHeader(&header, &length) == 1 && length > 0) {
                    StoreHeader(ctx, header, length);
                    m_pFileMuxer->WriteHeader(ctx.nStreamId, header, length);
                }
            }
            m_pFileMuxer->WritePacket(ctx.nStreamId, packet, size);
            ctx.llOutputFrames += 1;
        }

        if (m_pfnCallback != nullptr && m_pCallBackThread != nullptr &&
            processed % progressEvery == 0) {
            elapsed = static_cast<double>(picked.frame->llPts) / kTicksPerSecond;
            const uint32_t value = ProgressValue(elapsed);
            if (m_pCallBackThread->HasQueue()) {
                Post(MSG_PROGRESS, value);
            }
        }
        RefillPendingFrames();
        processed += 1;
    }

    if (ranOutOfFrames) {
        DrainVideoEncoders(startTime);
    }
    if (m_pFileMuxer != nullptr) {
        FlushCodecHeaders();
    }
    CloseMediaFile();
    if (ChannelPresent()) {
        Post(MSG_PROGRESS, kProgressFull);
    }
    ReportEnd(stopped ? END_STOPPED : END_COMPLETED);
    MarkFinished();
}

// Reads forward after the seek, since the seek may land before the requested time. With
// llClipBegin 25000000 and frames at 24800000 and 25200000, the first is passed over and the
// second becomes pending.
void ConvThreadCtrl::SeekToClipBegin() {
    for (auto& ctx : m_StreamContexts) {
        const double begin = static_cast<double>(ctx.llClipBegin) / kTicksPerSecond;
        WriteLog(u"Tolva_MultiStreamConverter process Encode Stream Begin time = %0.3f second \n",
                 begin);
        ctx.pEncoder->Seek(begin, 1);
        Frame* frame = ctx.pEncoder->ReadFrame();
        for (;;) {
            if (frame == nullptr) {
                ctx.pPendingFrame = nullptr;
                ctx.bEndOfStream = 1;
                WriteLog(u"Tolva_MultiStreamConverter process video stream Seek to End \n");
                break;
            }
            if (frame->llPts >= ctx.llClipBegin) {
                ctx.pPendingFrame = frame;
                ctx.llLastPts = frame->llPts;
                break;
            }
            // Frames before the clip begin are passed over; they stay the source's.
            if (ctx.pEncoder->HasMoreData() <= 0) {
                ctx.pPendingFrame = nullptr;
                ctx.bEndOfStream = 1;
                WriteLog(u"Tolva_MultiStreamConverter process video stream forward to End \n");
                break;
            }
            frame = ctx.pEncoder->ReadFrame();
        }
    }
}

// Reads one frame for each live stream whose pending slot is empty. PickNextFrame compares pending
// frames only, so a live stream left empty would miss its turn and its frames would be written
// late.
void ConvThreadCtrl::RefillPendingFrames() {
    for (auto& ctx : m_StreamContexts) {
        if (ctx.pPendingFrame != nullptr || ctx.bEndOfStream != 0) {
            continue;
        }
        if (ctx.pEncoder->HasMoreData() <= 0) {
            ctx.bEndOfStream = 1;
            continue;
        }
        Frame* frame = ctx.pEncoder->ReadFrame();
        if (frame == nullptr) {
            ctx.bEndOfStream = 1;
            continue;
        }
        // The clip end is exclusive: with llClipEnd 30000000 a frame at 29999999 is kept, while
        // one at 30000000 ends the stream and is not encoded.
        if (static_cast<uint64_t>(frame->llPts) >= ctx.llClipEnd) {
            ctx.bEndOfStream = 1;
            continue;
        }
        ctx.pPendingFrame = frame;
        ctx.llLastPts = frame->llPts;
    }
}

// Feeds blank frames to each video encoder until its packets catch up with its input frames: after
// 100 frames in and 97 packets out, three more packets are awaited. At least one blank is sent
// even when the counts already match.
void ConvThreadCtrl::DrainVideoEncoders(int64_t startTime) {
    for (auto& ctx : m_StreamContexts) {
        if (ctx.nStreamType != ST_VIDEO) {
            continue;
        }
        const EncodeParamVideo& video = ctx.encodeParam.video;
        VideoFrame* blank = NewCpuVideoFrame(video.nWeight, video.nHeight, 1, 1);
        if (blank == nullptr) {
            WriteLog(
                u"Tolva_MultiStreamConverter DrainVideoEncoders no blank frame of %d x %d, stream "
                u"%u not drained \n",
                video.nWeight, video.nHeight, ctx.nStreamId);
            continue;
        }
        const double frameUnits = kTicksPerSecond / video.dFramerate;
        // The blank follows the last accepted frame by one frame interval: at 25 frames per second
        // that is 400000 ticks, so llLastPts 50000000 and startTime 10000000 give 40400000, and
        // the next attempt uses 40800000.
        Retime(blank, TruncToInt64(frameUnits + static_cast<double>(ctx.llLastPts) -
                                   static_cast<double>(startTime)));
        // The limit ends the drain for an encoder that never returns as many packets as it took
        // frames.
        for (int32_t attempt = 0; attempt < kDrainAttempts; ++attempt) {
            blank->nFrameMark = FRAME_MARK_FLUSH;
            Frame* packet = nullptr;
            int64_t size = 0;
            ctx.pEncoder->EncodeFrame(blank, &packet, &size);
            if (packet != nullptr) {
                m_pFileMuxer->WritePacket(ctx.nStreamId, packet, size);
                ctx.llOutputFrames += 1;
            }
            if (ctx.llInputFrames > ctx.llOutputFrames) {
                Retime(blank, TruncToInt64(frameUnits + static_cast<double>(blank->llPts)));
                continue;
            }
            // Without a packet in this attempt there is no last pts to show.
            WriteLog(
                u"Tolva_MultiStreamConverter Video End inputframenum =%lld ,outputframenum =%lld "
                u",last pts = %lld \n",
                static_cast<long long>(ctx.llInputFrames),
                static_cast<long long>(ctx.llOutputFrames),
                static_cast<long long>(packet != nullptr ? packet->llPts : -1));
            break;
        }
        ReleaseVideoFrame(blank);
    }
}

// Asks every encoder for its header once more after encoding, and passes it on even if one was
// written before, so a header that appeared or changed late still reaches the muxer.
void ConvThreadCtrl::FlushCodecHeaders() {
    for (auto& ctx : m_StreamContexts) {
        uint8_t* header = nullptr;
        int32_t length = 0;
        if (ctx.pEncoder->GetCodecHeader(&header, &length) == 1 && length > 0) {
            StoreHeader(ctx, header, length);
            m_pFileMuxer->WriteHeader(ctx.nStreamId, header, length);
        }
    }
}
