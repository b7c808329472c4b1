// Subtitles: decoded cues to the text or bitmap records of tolva/ffmpeg/codecs.h, one cue a record.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sources/stream_decoders.h"
#include "tolva/ffmpeg/codecs.h"

namespace tolva_sources {

namespace {

constexpr size_t kSubtitleQueueDepth = 4;
constexpr int64_t kUnitsPerMillisecond = 10000;
constexpr int kBytesPerPixel = 4;
// No clip begins at this time, so it can stand for the lack of a mark.
constexpr int64_t kNoMark = INT64_MIN;

// Frees what the decoder put into a subtitle.
struct SubtitleGuard {
    AVSubtitle* subtitle;
    ~SubtitleGuard() { avsubtitle_free(subtitle); }
};

struct Cue {
    int64_t start = 0;  // 100 ns
    int64_t duration = SUBTITLE_DURATION_UNKNOWN;
};

// Decode times a packet's cue with CueOf, lets TakeText or TakeBitmap fill a record from the sink,
// and sends it out through Publish. An acquired record ends up published or recycled, apart from
// one open-ended bitmap cue that waits in m_pHeld. The mark is an empty record at the clip's
// begin, sent once in each run of packets. m_bBitmap is fixed at construction and decides which
// part of a record, bitmap or buffer, is in use.
class SubtitleDecoder final : public StreamDecoder {
  public:
    SubtitleDecoder(CodecContextPtr context, RecordClock clock, const SubtitleOutput& output,
                    bool bitmap, std::shared_ptr<std::atomic<int>> unreadable)
        : m_pContext(std::move(context)),
          m_pUnreadable(std::move(unreadable)),
          m_Clock(clock),
          // Truncated as the converter truncates the clip begin, so the mark is not before it.
          m_llMark(output.markClipBegin ? static_cast<int64_t>(output.clipBegin * kTicksPerSecond)
                                        : kNoMark),
          m_nWidth(output.width),
          m_nHeight(output.height),
          m_bBitmap(bitmap),
          m_bMarkDue(output.markClipBegin) {}

    // A cue still held was acquired but not published, so it is the decoder's to free;
    // DeleteRecord accepts null.
    ~SubtitleDecoder() override { DeleteRecord(m_pHeld); }

    int32_t SampleMediaType() const override { return FRAME_MEDIA_VIDEO; }
    size_t QueueDepth() const override { return kSubtitleQueueDepth; }

    bool Decode(AVPacket* packet, RecordSink& out) override {
        // At the end no event follows that could end the held cue, so it goes out with its
        // duration unknown. The mark comes last, in case no record reached it.
        if (packet == nullptr) {
            return PublishHeld(0, out) && PublishMark(out);
        }
        AVSubtitle subtitle{};
        int got = 0;
        const int result = avcodec_decode_subtitle2(m_pContext.get(), &subtitle, &got, packet);
        // FFmpeg refuses text that is not valid UTF-8 (or of the encoding given) as invalid data.
        if (result == AVERROR_INVALIDDATA && !m_bBitmap) {
            m_pUnreadable->fetch_add(1);
        }
        // A packet that fails or yields nothing costs its own cues and no more: true lets decoding
        // go on, while false is kept for a sink that gives out no more records.
        if (result < 0 || got == 0) {
            return true;
        }
        const SubtitleGuard guard{&subtitle};
        const Cue cue = CueOf(subtitle, *packet);
        return m_bBitmap ? TakeBitmap(subtitle, cue, out) : TakeText(subtitle, cue, out);
    }

    void Reset(RecordSink& out) override {
        avcodec_flush_buffers(m_pContext.get());
        // The held cue belongs to the packets before the reset, and the next event would give it a
        // wrong end, so it goes back unpublished.
        if (m_pHeld != nullptr) {
            out.Recycle(m_pHeld);
            m_pHeld = nullptr;
        }
        // Each run of packets needs its own mark, even if one was sent before the reset.
        m_bMarkDue = m_llMark != kNoMark;
    }

    // A bitmap record gets its whole canvas now, as the size is fixed. A text record starts with a
    // null buffer of capacity 0 from calloc, and StoreText grows it when text arrives.
    Frame* NewRecord() override {
        auto* record = static_cast<Frame*>(std::calloc(1, sizeof(Frame)));
        if (record == nullptr) {
            return nullptr;
        }
        record->nMediaType = FRAME_MEDIA_VIDEO;
        record->nDataClass = 1;
        record->video.nKind = m_bBitmap ? FRAME_BITMAP : FRAME_BUFFER;
        if (m_bBitmap) {
            // The cast comes first so that the whole product is formed in size_t; a 1920x1080
            // canvas takes 8294400 bytes.
            const size_t bytes = static_cast<size_t>(m_nWidth) * m_nHeight * kBytesPerPixel;
            record->video.bitmap.pBits = static_cast<uint8_t*>(std::malloc(bytes));
            if (record->video.bitmap.pBits == nullptr) {
                std::free(record);
                return nullptr;
            }
            BitmapInfoHeader& header = record->video.bitmap.bmiHeader;
            header.biSize = sizeof(BitmapInfoHeader);
            header.biWidth = m_nWidth;
            header.biHeight = -m_nHeight;  // rows top-down
            header.biPlanes = 1;
            header.biBitCount = 32;
            header.biSizeImage = static_cast<uint32_t>(bytes);
        }
        return record;
    }

    void DeleteRecord(Frame* record) override {
        if (record == nullptr) {
            return;
        }
        // Frees the same member that NewRecord or StoreText allocated, so m_bBitmap must not
        // change while records exist.
        std::free(m_bBitmap ? record->video.bitmap.pBits : record->video.buffer.pBuffer);
        std::free(record);
    }

  private:
    Cue CueOf(const AVSubtitle& subtitle, const AVPacket& packet) const {
        Cue cue;
        // The subtitle's own time is in AV_TIME_BASE units and the packet's is on the stream's
        // clock, hence the two conversions. With neither, the cue starts from 0.
        if (subtitle.pts != AV_NOPTS_VALUE) {
            cue.start = m_Clock.FromGlobal(subtitle.pts);
        } else if (packet.pts != AV_NOPTS_VALUE) {
            cue.start = m_Clock.FromStream(packet.pts);
        }
        // Display times are milliseconds after the cue's timestamp: 10 s with a start of 500 gives
        // 105000000.
        cue.start += int64_t{subtitle.start_display_time} * kUnitsPerMillisecond;
        // The cue's own times come first, then the packet's duration. Display times of 500 and
        // 2500 give 20000000, or 2 s. UINT32_MAX stands for an open end; without a packet duration
        // such a cue keeps SUBTITLE_DURATION_UNKNOWN, which makes TakeBitmap hold it.
        if (subtitle.end_display_time > subtitle.start_display_time &&
            subtitle.end_display_time != UINT32_MAX) {
            cue.duration = int64_t{subtitle.end_display_time - subtitle.start_display_time} *
                           kUnitsPerMillisecond;
        } else if (packet.duration > 0) {
            cue.duration = m_Clock.DurationFromStream(packet.duration);
        } else if (!m_bBitmap && subtitle.end_display_time != UINT32_MAX) {
            cue.duration = 0;  // a text cue that ends where it starts (SubRip's 1,5 --> 1,5)
        }
        return cue;
    }

    bool TakeText(const AVSubtitle& subtitle, const Cue& cue, RecordSink& out) {
        for (unsigned i = 0; i < subtitle.num_rects; ++i) {
            const AVSubtitleRect& rect = *subtitle.rects[i];
            const bool ass = rect.type == SUBTITLE_ASS && rect.ass != nullptr;
            const char* text = ass ? rect.ass : rect.text;
            // Checked before Acquire, so that an empty cue does not take a record from the sink.
            if (text == nullptr || *text == '\0') {
                continue;
            }
            Frame* record = out.Acquire();
            if (record == nullptr) {
                return false;
            }
            // Text that cannot be stored loses just this cue; its record goes back and the next
            // rectangle is tried.
            if (!StoreText(*record, text)) {
                out.Recycle(record);
                continue;
            }
            SetFrameTextFormat(*record, ass ? SUBTITLE_TEXT_ASS : SUBTITLE_TEXT_PLAIN);
            Time(*record, cue);
            if (!Publish(record, out)) {
                return false;
            }
        }
        return true;
    }

    // A picture whose end the stream leaves open (as Blu-ray subtitles do) is held until the
    // next event, which ends it; a clearing event with no picture publishes nothing itself.
    bool TakeBitmap(const AVSubtitle& subtitle, const Cue& cue, RecordSink& out) {
        // Has to come before the new picture is taken, since m_pHeld has room for one cue.
        if (!PublishHeld(cue.start, out)) {
            return false;
        }
        if (subtitle.num_rects == 0) {
            return true;
        }
        Frame* record = out.Acquire();
        if (record == nullptr) {
            return false;
        }
        Paint(subtitle, *record);
        Time(*record, cue);
        if (cue.duration != SUBTITLE_DURATION_UNKNOWN) {
            return Publish(record, out);
        }
        m_pHeld = record;
        return true;
    }

    // end: the start of the next event, or 0 when none follows (the duration stays unknown).
    bool PublishHeld(int64_t end, RecordSink& out) {
        if (m_pHeld == nullptr) {
            return true;
        }
        // A cue held from 20000000 and ended by an event at 50000000 lasts 30000000, or 3 s. An
        // end that is not later than the start leaves the duration unknown.
        if (end > m_pHeld->llPts) {
            SetFrameDuration(*m_pHeld, end - m_pHeld->llPts);
        }
        Frame* held = m_pHeld;
        // Cleared before Publish, which gives the record away whether it succeeds or not; a
        // pointer left here would be recycled or freed a second time.
        m_pHeld = nullptr;
        return Publish(held, out);
    }

    // Every record goes out here, the mark before the first one at or after it. On false
    // (the source is stopping) record has gone back to out.
    bool Publish(Frame* record, RecordSink& out) {
        // With the mark at 50000000, a cue at 40000000 goes straight out, while one at 50000000
        // sends the mark ahead of itself.
        if (m_bMarkDue && record->llPts >= m_llMark && !PublishMark(out)) {
            out.Recycle(record);
            return false;
        }
        out.Publish(record);
        return true;
    }

    bool PublishMark(RecordSink& out) {
        if (!m_bMarkDue) {
            return true;
        }
        Frame* mark = out.Acquire();
        if (mark == nullptr) {
            return false;
        }
        // Cleared once a record is in hand, so a refused Acquire leaves the mark due.
        m_bMarkDue = false;
        // A reused record still carries its last picture or text, so it is emptied: a fully
        // transparent canvas, or a text of length 0.
        if (m_bBitmap) {
            std::memset(mark->video.bitmap.pBits, 0, mark->video.bitmap.bmiHeader.biSizeImage);
        } else {
            mark->video.buffer.nBufferLength = 0;
            SetFrameTextFormat(*mark, SUBTITLE_TEXT_PLAIN);
        }
        Time(*mark, {m_llMark, 0});
        out.Publish(mark);
        return true;
    }

    static void Time(Frame& record, const Cue& cue) {
        record.llPts = cue.start;
        record.llDts = cue.start;
        SetFrameDuration(record, cue.duration);
    }

    // The text is stored without its terminating null, so readers must go by nBufferLength. The
    // buffer grows when needed and is kept for the record's next use.
    static bool StoreText(Frame& record, const char* text) {
        VideoBuffer& buffer = record.video.buffer;
        const size_t length = std::strlen(text);
        // Length and capacity are stored as int32_t, so longer text could not be described.
        if (length > INT32_MAX) {
            return false;
        }
        if (static_cast<size_t>(buffer.nBufferCapacity) < length) {
            // The result is checked before it replaces pBuffer: when realloc fails, the old buffer
            // is still valid and still belongs to the record.
            void* grown = std::realloc(buffer.pBuffer, length);
            if (grown == nullptr) {
                return false;
            }
            buffer.pBuffer = static_cast<uint8_t*>(grown);
            buffer.nBufferCapacity = static_cast<int32_t>(length);
        }
        std::memcpy(buffer.pBuffer, text, length);
        buffer.nBufferLength = static_cast<int32_t>(length);
        return true;
    }

    // Every picture of the event onto a clear canvas, as B, G, R, A with straight alpha.
    void Paint(const AVSubtitle& subtitle, Frame& record) const {
        uint8_t* canvas = record.video.bitmap.pBits;
        std::memset(canvas, 0, record.video.bitmap.bmiHeader.biSizeImage);
        for (unsigned i = 0; i < subtitle.num_rects; ++i) {
            const AVSubtitleRect& rect = *subtitle.rects[i];
            if (rect.type != SUBTITLE_BITMAP || rect.data[0] == nullptr ||
                rect.data[1] == nullptr) {
                continue;
            }
            // For bitmap rectangles FFmpeg puts the palette into data[1], as 32-bit words with
            // alpha in the top byte.
            const auto* palette = reinterpret_cast<const uint32_t*>(rect.data[1]);
            // The rectangle is clipped to the canvas, or pixels would be written outside it. On a
            // canvas 1920 wide, one at x 1900 with width 100 paints 20 columns; one at x -10
            // starts at column 0 with its index 10.
            const int right = std::min(rect.x + rect.w, m_nWidth);
            const int bottom = std::min(rect.y + rect.h, m_nHeight);
            for (int y = std::max(rect.y, 0); y < bottom; ++y) {
                const uint8_t* indices =
                    rect.data[0] + static_cast<ptrdiff_t>(y - rect.y) * rect.linesize[0];
                uint8_t* row = canvas + (static_cast<size_t>(y) * m_nWidth) * kBytesPerPixel;
                for (int x = std::max(rect.x, 0); x < right; ++x) {
                    const uint8_t index = indices[x - rect.x];
                    // An index past the palette's end is painted transparent and not read from
                    // beyond the table.
                    const uint32_t argb = index < rect.nb_colors ? palette[index] : 0;
                    uint8_t* pixel = row + static_cast<size_t>(x) * kBytesPerPixel;
                    // Written byte by byte, so the order does not depend on the machine:
                    // 0x80FF0000, a half-transparent red, becomes 00 00 FF 80. Where rectangles
                    // overlap, the later one replaces the earlier without blending.
                    pixel[0] = static_cast<uint8_t>(argb);
                    pixel[1] = static_cast<uint8_t>(argb >> 8);
                    pixel[2] = static_cast<uint8_t>(argb >> 16);
                    pixel[3] = static_cast<uint8_t>(argb >> 24);
                }
            }
        }
    }

    CodecContextPtr m_pContext;
    const std::shared_ptr<std::atomic<int>> m_pUnreadable;
    RecordClock m_Clock;
    const int64_t m_llMark;  // 100 ns, or kNoMark
    const int m_nWidth;      // bitmap canvas
    const int m_nHeight;
    const bool m_bBitmap;
    Frame* m_pHeld = nullptr;  // a bitmap cue waiting for its end
    bool m_bMarkDue;           // the mark is still to come in this run of packets
};

}  // namespace

std::unique_ptr<StreamDecoder> MakeSubtitleDecoder(const DemuxedStream& stream, RecordClock clock,
                                                   const SubtitleOutput& output,
                                                   std::shared_ptr<std::atomic<int>> unreadable,
                                                   std::string* error) {
    // The codec's properties decide between bitmap and text; a codec without a descriptor is
    // handled as text.
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(stream.parameters->codec_id);
    const bool bitmap =
        descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_BITMAP_SUB) != 0;
    // NewRecord sizes the canvas from these values and Paint clips to them. Text cues use neither,
    // so they may come without a size.
    if (bitmap && (output.width <= 0 || output.height <= 0)) {
        *error = "the subtitle canvas has no size";
        return nullptr;
    }
    // Bitmap cues have no text to convert.
    const char* charEncoding =
        bitmap || output.charEncoding.empty() ? nullptr : output.charEncoding.c_str();
    CodecContextPtr context = OpenCodecContext(stream, 0, charEncoding, error);
    if (context == nullptr) {
        return nullptr;
    }
    return std::make_unique<SubtitleDecoder>(std::move(context), clock, output, bitmap,
                                             std::move(unreadable));
}

}  // namespace tolva_sources
