// Stream copy: the source's compressed packets pass through unchanged, under the input's codec
// header (TolvaCopyInput in the audio plug-in block, codecs.h).
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "common/header_blob.h"
#include "encoder/codec_setup.h"
#include "encoder/encoder.h"

namespace ffplug {
namespace {

// Rebuilds each incoming packet record as an AVPacket in m_timeBase and lets PacketOutput wrap it
// again. Encode hands out all that it queued, so nothing waits for a later call.
class CopyEncoder final : public Encoder {
  public:
    CopyEncoder(const TolvaStreamInfo& input, AVRational timeBase,
                std::span<const uint8_t> extradata)
        : m_timeBase(timeBase), m_output(m_timeBase, input.nFrameSize) {
        // The input's description is reused except for its version and its tail, which must be
        // this encoder's own.
        TolvaStreamInfo info = input;
        info.nVersion = TOLVA_STREAM_INFO_VERSION;
        info.pTail = m_output.Tail();
        // Built once and kept as a member, so the pointer that Header gives out stays good for the
        // encoder's life.
        m_header = StreamInfoPart(info, extradata);
    }

    void Encode(const Frame& frame, Frame** packet, int64_t* size) override {
        m_output.BeginCall();
        const VideoBuffer& buffer = frame.video.buffer;
        // A flush frame passes silently, another kind of frame is logged, and an empty buffer
        // queues nothing.
        if (frame.nMediaType != FRAME_MEDIA_VIDEO || frame.video.nKind != FRAME_BUFFER) {
            if (frame.nFrameMark != FRAME_MARK_FLUSH) {
                TOLVA_ENCODER_LOG(AV_LOG_ERROR, "copy: frame is not a packet, left out\n");
            }
        } else if (buffer.pBuffer != nullptr && buffer.nBufferLength > 0) {
            Queue(frame);
        }
        *packet = m_output.HandOut(std::numeric_limits<size_t>::max(), size);
    }

    HeaderParts Header() const override {
        HeaderParts parts;
        parts.bytes1 = m_header.data();
        parts.length1 = static_cast<int32_t>(m_header.size());
        return parts;
    }

    void Finish() override {}  // nothing is held back

  private:
    static int64_t ReadLead(const Frame& frame, size_t offset) {
        // A negative lead counts as none.
        return std::max(tolva_detail::ReadFrameField<int32_t>(frame, offset), 0);
    }

    void Queue(const Frame& frame) {
        PacketPtr packet(av_packet_alloc());
        if (!packet || av_new_packet(packet.get(), frame.video.buffer.nBufferLength) < 0) {
            return;
        }
        // The packet gets its own copy of the bytes, so the records handed out do not depend on
        // the input frame.
        std::memcpy(packet->data, frame.video.buffer.pBuffer,
                    static_cast<size_t>(frame.video.buffer.nBufferLength));
        // The times the converter did not keep: the decode lead of reordered video, and how
        // far a priming packet lies before the start it was placed at.
        const int64_t pts = frame.llPts - ReadLead(frame, FRAME_OFFSET_EARLY_BY);
        // In record time, llPts 1000 with an early-by of 200 and a decode lead of 300 gives pts
        // 800 and dts 500; each is then rescaled to m_timeBase.
        packet->pts = av_rescale_q(pts, kRecordTimeBase, m_timeBase);
        packet->dts = av_rescale_q(pts - ReadLead(frame, FRAME_OFFSET_DECODE_LEAD), kRecordTimeBase,
                                   m_timeBase);
        packet->duration = av_rescale_q(FrameDuration(frame), kRecordTimeBase, m_timeBase);
        if (frame.video.bSyncPoint != 0) {
            packet->flags |= AV_PKT_FLAG_KEY;
        }
        // The cast to TolvaPacket below holds only for frames that carry this mark.
        if (IsTolvaPacket(frame)) {
            for (const TolvaPacketSideData& side :
                 PacketSideData(reinterpret_cast<const TolvaPacket&>(frame))) {
                // An entry without data, or one whose allocation fails, is left out and the packet
                // still goes on.
                uint8_t* data =
                    side.pData != nullptr && side.nSize > 0
                        ? av_packet_new_side_data(packet.get(),
                                                  static_cast<AVPacketSideDataType>(side.nType),
                                                  static_cast<size_t>(side.nSize))
                        : nullptr;
                if (data != nullptr) {
                    std::memcpy(data, side.pData, static_cast<size_t>(side.nSize));
                }
            }
        }
        m_output.Queue(std::move(packet));
    }

    // Declared before m_output, whose initialiser reads it.
    AVRational m_timeBase;
    PacketOutput m_output;
    std::vector<uint8_t> m_header;
};

}  // namespace

// Finds the time base that the packets will be stamped in; without one there is no encoder.
std::unique_ptr<Encoder> CreateCopyEncoder(const EncodeParam& param) {
    CodecHeader header;
    ParseHeaderPart(CopyInputOf(param), &header);
    const std::optional<TolvaStreamInfo>& info = header.info;
    // The codec is read only from version 3 on, and the video time base below from version 4 on,
    // so a version 3 video header is refused. Media 0 matches neither branch.
    const int32_t media = info && info->nVersion >= 3 && info->dwCodecFourcc != CODEC_COPY
                              ? CodecMediaOf(info->dwCodecFourcc)
                              : 0;
    // Audio times count samples; video keeps the input's own time base.
    AVRational timeBase{0, 1};
    // At 48000 Hz the base is 1/48000, so a packet of 1024 samples has a duration of 1024.
    if (media == CODEC_MEDIA_AUDIO && info->nSampleRate > 0) {
        timeBase = AVRational{1, info->nSampleRate};
    } else if ((media == CODEC_MEDIA_VIDEO || media == CODEC_MEDIA_PICTURE) &&
               info->nVersion >= 4 && info->nTimeBaseNum > 0 && info->nTimeBaseDen > 0) {
        timeBase = AVRational{info->nTimeBaseNum, info->nTimeBaseDen};
    }
    // A numerator still 0 means that neither branch matched. Past this point info is set, because
    // both branches depend on it.
    if (timeBase.num == 0) {
        TOLVA_ENCODER_LOG(AV_LOG_ERROR, "copy: no codec header of the input in the block\n");
        return nullptr;
    }
    return std::make_unique<CopyEncoder>(*info, timeBase, header.extradata);
}

}  // namespace ffplug
