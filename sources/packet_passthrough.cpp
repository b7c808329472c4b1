// Packets as they are in the file, for a copy of the stream: each packet one record in the
// FFmpeg family's packet form (tolva/ffmpeg/codecs.h, "Copied streams").
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sources/stream_decoders.h"
#include "tolva/ffmpeg/codecs.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace tolva_sources {

namespace {

constexpr size_t kPacketQueueDepth = 32;

// Turns each non-empty packet into one record without decoding it. Records are allocated by
// NewRecord, filled in Decode and freed by DeleteRecord; a recycled record keeps its buffer, which
// grows when a larger packet arrives.
class PacketPassthrough final : public StreamDecoder {
  public:
    explicit PacketPassthrough(RecordClock clock) : m_Clock(clock) {}

    // Audio packets are marked as video too, because the bytes of either kind travel in
    // video.buffer.
    int32_t SampleMediaType() const override { return FRAME_MEDIA_VIDEO; }
    size_t QueueDepth() const override { return kPacketQueueDepth; }

    // Returns false only when no record could be had. A null packet, the call to drain, has
    // nothing to bring out since no packet is held back here.
    bool Decode(AVPacket* packet, RecordSink& out) override {
        if (packet == nullptr || packet->size <= 0) {
            return true;
        }
        const int64_t stamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        const int64_t duration = m_Clock.DurationFromStream(std::max<int64_t>(packet->duration, 0));
        // A packet without a time follows the one before; a first one (a cover picture)
        // starts at the start.
        int64_t start = stamp != AV_NOPTS_VALUE ? m_Clock.FromStream(stamp) : m_llNext;
        // Set before start is moved to 0 below, so the sequence follows the real times: a packet
        // at -200 lasting 200 puts the next untimed one at 0.
        m_llNext = start + duration;
        // Times from a damaged file may lie anywhere: a lead out of range is none.
        int64_t decodeLead = 0;
        // How long before its presentation a packet must be decoded: with start at 1200 and a
        // decode time of 400 the lead is 800. It is computed before start is moved, so it refers
        // to the real time.
        if (packet->dts != AV_NOPTS_VALUE && stamp != AV_NOPTS_VALUE &&
            __builtin_sub_overflow(start, m_Clock.FromStream(packet->dts), &decodeLead)) {
            decodeLead = 0;
        }
        // A decode time after the presentation time gives 0, and a lead too long for the 32-bit
        // field is cut to its largest value.
        decodeLead = std::clamp<int64_t>(decodeLead, 0, INT32_MAX);
        // A packet before the file's start (AAC's priming) is placed at the start, so that a
        // clip from there keeps it; it says how early it really is.
        int64_t early = 0;
        // A start of -200 becomes 0 with early at 200. A time too far back for the 32-bit field
        // keeps its negative start and an early of 0.
        if (start < 0 && start >= -int64_t{INT32_MAX}) {
            early = -start;
            start = 0;
        }
        Frame* record = out.Acquire();
        if (record == nullptr) {
            return false;
        }
        VideoBuffer& buffer = record->video.buffer;
        if (buffer.nBufferCapacity < packet->size) {
            // If realloc fails, the old buffer is still valid and stays with the record, which
            // goes back to the pool; this packet is dropped and the stream goes on.
            void* grown = std::realloc(buffer.pBuffer, static_cast<size_t>(packet->size));
            if (grown == nullptr) {
                out.Recycle(record);
                return true;
            }
            buffer.pBuffer = static_cast<uint8_t*>(grown);
            buffer.nBufferCapacity = packet->size;
        }
        std::memcpy(buffer.pBuffer, packet->data, static_cast<size_t>(packet->size));
        buffer.nBufferLength = packet->size;
        KeepSideData(*packet, PacketOf(record));
        record->video.bSyncPoint = (packet->flags & AV_PKT_FLAG_KEY) != 0 ? 1 : 0;
        record->llPts = start;
        // Both times are the presentation time; the decode time survives only as the lead written
        // below.
        record->llDts = start;
        SetFrameDuration(*record, duration);
        tolva_detail::WriteFrameField(*record, FRAME_OFFSET_DECODE_LEAD,
                                      static_cast<int32_t>(decodeLead));
        tolva_detail::WriteFrameField(*record, FRAME_OFFSET_EARLY_BY, static_cast<int32_t>(early));
        out.Publish(record);
        return true;
    }

    void Reset(RecordSink& /*out*/) override { m_llNext = 0; }

    // Records are whole TolvaPackets, so that the packets' side data (the end trimming of the
    // last one) travels with them.
    Frame* NewRecord() override {
        // The zeroed memory matters: Decode's first realloc and ClearSideData rely on null
        // pointers, a capacity of 0 and a side data count of 0.
        auto* packet = static_cast<TolvaPacket*>(std::calloc(1, sizeof(TolvaPacket)));
        if (packet == nullptr) {
            return nullptr;
        }
        Frame& record = packet->frame;
        record.nMediaType = FRAME_MEDIA_VIDEO;
        record.nDataClass = 1;
        record.video.nKind = FRAME_BUFFER;
        MarkTolvaPacket(record);
        return &record;
    }

    void DeleteRecord(Frame* record) override {
        if (record != nullptr) {
            // The side data and the buffer are reached through the record, so the record itself
            // has to be freed last.
            ClearSideData(PacketOf(record));
            std::free(record->video.buffer.pBuffer);
            std::free(PacketOf(record));
        }
    }

  private:
    // Valid only for records from NewRecord, and only while frame is the first member of
    // TolvaPacket.
    static TolvaPacket* PacketOf(Frame* record) { return reinterpret_cast<TolvaPacket*>(record); }

    // Leaves a null pointer and a count of 0, so it may be called again and on a record that never
    // held side data.
    static void ClearSideData(TolvaPacket* packet) {
        auto* sides = const_cast<TolvaPacketSideData*>(packet->pSideData);
        for (int32_t i = 0; i < packet->nSideData; ++i) {
            std::free(const_cast<uint8_t*>(sides[i].pData));
        }
        std::free(sides);
        packet->pSideData = nullptr;
        packet->nSideData = 0;
    }

    // What a packet without memory for its side data loses is that side data alone.
    static void KeepSideData(const AVPacket& from, TolvaPacket* to) {
        // A recycled record still owns the side data of its earlier packet; clearing it first
        // prevents a leak and keeps it from passing for this packet's.
        ClearSideData(to);
        if (from.side_data_elems <= 0) {
            return;
        }
        auto* sides = static_cast<TolvaPacketSideData*>(
            std::calloc(static_cast<size_t>(from.side_data_elems), sizeof(TolvaPacketSideData)));
        if (sides == nullptr) {
            return;
        }
        int32_t kept = 0;
        for (int i = 0; i < from.side_data_elems; ++i) {
            const AVPacketSideData& side = from.side_data[i];
            auto* data = side.size > 0 && side.size <= INT32_MAX
                             ? static_cast<uint8_t*>(std::malloc(side.size))
                             : nullptr;
            if (data != nullptr) {
                std::memcpy(data, side.data, side.size);
                // Entries that are empty, too large or without memory are skipped and the rest
                // close up, so kept may be smaller than the array allocated.
                sides[kept++] = {static_cast<int32_t>(side.type), static_cast<int32_t>(side.size),
                                 data};
            }
        }
        to->pSideData = sides;
        to->nSideData = kept;
    }

    RecordClock m_Clock;
    int64_t m_llNext = 0;  // record time after the last packet
};

}  // namespace

std::unique_ptr<StreamDecoder> MakePacketPassthrough(RecordClock clock) {
    return std::make_unique<PacketPassthrough>(clock);
}

// Builds one block of bytes: a TolvaStreamInfo followed directly by the codec's extradata. A
// stream that is not video is described by the audio fields, and fields that are not set stay
// zero.
std::vector<uint8_t> CopyHeaderOf(const DemuxedStream& stream) {
    const AVCodecParameters& par = *stream.parameters;
    TolvaStreamInfo info{};
    info.dwMagic = TOLVA_STREAM_INFO_MAGIC;
    info.nVersion = TOLVA_STREAM_INFO_VERSION;
    info.dwCodecFourcc = CodecFourccOf(avcodec_get_name(par.codec_id));
    info.nProfile = par.profile;
    info.nLevel = par.level;
    info.llBitRate = par.bit_rate;
    const char* format = nullptr;
    if (par.codec_type == AVMEDIA_TYPE_VIDEO) {
        info.nWidth = par.width;
        info.nHeight = par.height;
        info.nFramerateNum = stream.averageFrameRate.num;
        info.nFramerateDen = stream.averageFrameRate.den;
        info.nTimeBaseNum = stream.timeBase.num;
        info.nTimeBaseDen = stream.timeBase.den;
        info.nFieldOrder = par.field_order;
        format = av_get_pix_fmt_name(static_cast<AVPixelFormat>(par.format));
    } else {
        info.nSampleRate = par.sample_rate;
        info.nChannels = par.ch_layout.nb_channels;
        info.nFrameSize = par.frame_size;
        info.nInitialPadding = par.initial_padding;
        if (par.ch_layout.order == AV_CHANNEL_ORDER_NATIVE) {
            info.ullChannelLayout = par.ch_layout.u.mask;
        }
        format = av_get_sample_fmt_name(static_cast<AVSampleFormat>(par.format));
    }
    if (format != nullptr) {
        // Copies at most one byte less than the field holds; as info starts out zeroed, the name
        // stays terminated even when cut.
        std::strncpy(info.szFormat, format, sizeof info.szFormat - 1);
    }
    // A negative extradata size counts as 0 and so cannot wrap into a huge one; with 5 bytes of
    // extradata the header is sizeof info + 5 long.
    std::vector<uint8_t> header(sizeof info + static_cast<size_t>(std::max(par.extradata_size, 0)));
    std::memcpy(header.data(), &info, sizeof info);
    if (par.extradata_size > 0) {
        std::memcpy(header.data() + sizeof info, par.extradata,
                    static_cast<size_t>(par.extradata_size));
    }
    return header;
}

}  // namespace tolva_sources
