// Audio stream copy: the source's compressed packets pass through unchanged, under the input's
// codec header (TolvaCopyInput in the audio plug-in block, codecs.h).
#include <cstring>
#include <limits>
#include <vector>

#include "common/header_blob.h"
#include "encoder/codec_setup.h"
#include "encoder/encoder.h"

namespace ffplug {
namespace {

class CopyEncoder final : public Encoder {
  public:
    CopyEncoder(const TolvaStreamInfo& input, std::span<const uint8_t> extradata)
        : m_timeBase{1, input.nSampleRate}, m_output(m_timeBase, input.nFrameSize) {
        TolvaStreamInfo info = input;
        info.nVersion = TOLVA_STREAM_INFO_VERSION;
        info.pTail = m_output.Tail();
        m_header = StreamInfoPart(info, extradata);
    }

    void Encode(const Frame& frame, Frame** packet, int64_t* size) override {
        m_output.BeginCall();
        const VideoBuffer& buffer = frame.video.buffer;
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
    void Queue(const Frame& frame) {
        PacketPtr packet(av_packet_alloc());
        if (!packet || av_new_packet(packet.get(), frame.video.buffer.nBufferLength) < 0) {
            return;
        }
        std::memcpy(packet->data, frame.video.buffer.pBuffer,
                    static_cast<size_t>(frame.video.buffer.nBufferLength));
        packet->pts = packet->dts = av_rescale_q(frame.llPts, kRecordTimeBase, m_timeBase);
        packet->duration = av_rescale_q(FrameDuration(frame), kRecordTimeBase, m_timeBase);
        if (frame.video.bSyncPoint != 0) {
            packet->flags |= AV_PKT_FLAG_KEY;
        }
        if (IsTolvaPacket(frame)) {
            for (const TolvaPacketSideData& side :
                 PacketSideData(reinterpret_cast<const TolvaPacket&>(frame))) {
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

    AVRational m_timeBase;
    PacketOutput m_output;
    std::vector<uint8_t> m_header;
};

}  // namespace

std::unique_ptr<Encoder> CreateCopyEncoder(const EncodeParam& param) {
    CodecHeader header;
    ParseHeaderPart(CopyInputOf(param), &header);
    if (!header.info || header.info->nVersion < 3 ||
        CodecMediaOf(header.info->dwCodecFourcc) != CODEC_MEDIA_AUDIO ||
        header.info->dwCodecFourcc == CODEC_COPY || header.info->nSampleRate <= 0) {
        TOLVA_ENCODER_LOG(AV_LOG_ERROR, "copy: no codec header of the input in the block\n");
        return nullptr;
    }
    return std::make_unique<CopyEncoder>(*header.info, header.extradata);
}

}  // namespace ffplug
