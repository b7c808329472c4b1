// Subtitle encoders: one cue in (the text or bitmap forms of codecs.h), one packet out.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "encoder/codec_setup.h"
#include "encoder/encoder.h"

namespace ffplug {
namespace {

constexpr int kDefaultCanvasWidth = 720;  // a PAL DVD picture
constexpr int kDefaultCanvasHeight = 576;
// The least room given to the encoder for one cue; Submit asks for more when a bitmap is large.
constexpr size_t kTextPacketBytes = 64 * 1024;
// Alpha runs from 0 to 255; from the middle up a pixel counts as opaque, below it as fully
// transparent, since the palette has no steps between.
constexpr uint8_t kVisibleAlpha = 128;
constexpr size_t kDvdColours = 3;  // besides the transparent one

// Gives the name under which FFmpeg registers the encoder; null makes CreateSubtitleEncoder fail.
const char* EncoderNameOf(uint32_t fourcc) {
    switch (fourcc) {
        case CODEC_SUBRIP:
            return "srt";
        case CODEC_ASS:
            return "ass";
        case CODEC_WEBVTT:
            return "webvtt";
        case CODEC_MOV_TEXT:
            return "mov_text";
        case CODEC_DVD_SUBTITLE:
            return "dvdsub";
        default:
            return nullptr;
    }
}

// The text encoders convert from ASS events and read their styles from this script header;
// the ASS encoder makes it the stream's header. An "SSA " file gets the older dialect.
std::string ScriptHeader(uint32_t container) {
    if (container == CONTAINER_SSA) {
        // The Style row is read by position against the Format list, 18 fields each. Colours are
        // decimal here: 16777215 is 0xFFFFFF, white.
        return "[Script Info]\r\nScriptType: v4.00\r\nPlayResX: 384\r\nPlayResY: 288\r\n\r\n"
               "[V4 Styles]\r\nFormat: Name, Fontname, Fontsize, PrimaryColour, "
               "SecondaryColour, TertiaryColour, BackColour, Bold, Italic, BorderStyle, "
               "Outline, Shadow, Alignment, MarginL, MarginR, MarginV, AlphaLevel, Encoding\r\n"
               "Style: Default,Arial,16,16777215,16777215,0,0,0,0,1,1,0,2,10,10,10,0,1\r\n\r\n"
               "[Events]\r\nFormat: Marked, Start, End, Style, Name, MarginL, MarginR, "
               "MarginV, Effect, Text\r\n";
    }
    // Format and Style have 23 fields each and must stay in step. The style name Default is the
    // one that AssEventOf puts in its events.
    return "[Script Info]\r\nScriptType: v4.00+\r\nPlayResX: 384\r\nPlayResY: 288\r\n"
           "ScaledBorderAndShadow: yes\r\n\r\n"
           "[V4+ Styles]\r\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, "
           "OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, "
           "Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, "
           "Encoding\r\n"
           "Style: Default,Arial,16,&Hffffff,&Hffffff,&H0,&H0,0,0,0,0,100,100,0,0,1,1,0,2,10,10,"
           "10,1\r\n\r\n"
           "[Events]\r\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, "
           "Effect, Text\r\n";
}

// A plain cue as the body of an ASS event; line breaks become "\N".
std::string AssEventOf(std::string_view text, int readOrder) {
    // The fields are read order, layer, style, name, three margins, effect and text; the times
    // travel in the AVSubtitle instead. Text "a\r\nb" with read order 3 becomes
    // "3,0,Default,,0,0,0,,a\Nb".
    std::string event = std::to_string(readOrder) + ",0,Default,,0,0,0,,";
    for (char c : text) {
        if (c == '\n') {
            // Dropping '\r' makes a "\r\n" pair a single break.
            event += "\\N";
        } else if (c != '\r') {
            event += c;
        }
    }
    return event;
}

// A DVD subtitle shows at most four colours, one of them transparent: the three most common
// visible colours (at four bits a channel), each the mean of its pixels.
class DvdPalette {
  public:
    // Adds one visible pixel. The order of use is Count for the whole picture, then Build, then
    // Nearest.
    void Count(const uint8_t* bgra) {
        Bucket& bucket = m_buckets[Key(bgra)];
        ++bucket.count;
        for (int c = 0; c < 3; ++c) {
            bucket.sum[c] += bgra[c];
        }
    }

    // Palette entries as 0xAARRGGBB, entry 0 transparent.
    std::vector<uint32_t> Build() {
        // Pointers into the map hold because nothing is inserted while they are in use.
        std::vector<const Bucket*> order;
        for (const auto& [key, bucket] : m_buckets) {
            order.push_back(&bucket);
        }
        std::sort(order.begin(), order.end(),
                  [](const Bucket* a, const Bucket* b) { return a->count > b->count; });
        order.resize(std::min(order.size(), kDvdColours));
        // Entry 0 stands for the transparent colour, so an index means the same in m_colours and
        // in the palette.
        m_colours.assign(1, {0, 0, 0});
        std::vector<uint32_t> palette{0};
        for (const Bucket* bucket : order) {
            std::array<int, 3> bgr{};
            for (int c = 0; c < 3; ++c) {
                // A bucket exists only once a pixel was counted, so count is at least 1. Red
                // values 240 and 254 share a bucket and average to 247.
                bgr[c] = static_cast<int>(bucket->sum[c] / bucket->count);
            }
            m_colours.push_back(bgr);
            // Pixels are stored blue first, so bgr[2] is red: blue 16, green 32, red 255 give
            // 0xFFFF2010.
            palette.push_back(0xFF000000u | static_cast<uint32_t>(bgr[2]) << 16 |
                              static_cast<uint32_t>(bgr[1]) << 8 | static_cast<uint32_t>(bgr[0]));
        }
        return palette;
    }

    // Picks the palette index with the smallest squared distance over the three colour channels.
    // The search starts at 1, so a visible pixel does not turn transparent, and a tie keeps the
    // lower index, the colour that Build ranked higher.
    uint8_t Nearest(const uint8_t* bgra) const {
        uint8_t best = 1;
        int bestDistance = std::numeric_limits<int>::max();
        for (size_t i = 1; i < m_colours.size(); ++i) {
            int distance = 0;
            for (int c = 0; c < 3; ++c) {
                const int d = bgra[c] - m_colours[i][c];
                distance += d * d;
            }
            if (distance < bestDistance) {
                bestDistance = distance;
                best = static_cast<uint8_t>(i);
            }
        }
        return best;
    }

  private:
    struct Bucket {
        int64_t count = 0;
        std::array<int64_t, 3> sum{};
    };
    static uint16_t Key(const uint8_t* bgra) {
        // Keeps the top four bits of each channel, for at most 4096 buckets: red 0xFF, green 0x80,
        // blue 0x12 give 0xF81.
        return static_cast<uint16_t>((bgra[2] >> 4) << 8 | (bgra[1] >> 4) << 4 | bgra[0] >> 4);
    }
    std::unordered_map<uint16_t, Bucket> m_buckets;
    std::vector<std::array<int, 3>> m_colours;
};

// The visible part of a 32-bit bitmap as a paletted subtitle rectangle.
struct DvdRect {
    // Points into the two vectors below once RectOfBitmap has filled it, so they must not be
    // resized, nor the struct copied, while it is in use.
    AVSubtitleRect rect{};
    std::vector<uint8_t> indices;
    std::vector<uint32_t> palette;
};

// Works in two passes: the first finds the bounds of the visible pixels and counts their colours,
// the second maps those pixels to the finished palette. False means that there is no cue to
// encode.
bool RectOfBitmap(const VideoBitmap& bitmap, DvdRect& out) {
    const BitmapInfoHeader& header = bitmap.bmiHeader;
    // Compression 0 is plain uncompressed RGB. A negative height is valid and means that the rows
    // run from the top down.
    if (bitmap.pBits == nullptr || header.biBitCount != 32 || header.biCompression != 0 ||
        header.biWidth <= 0 || header.biHeight == 0) {
        TOLVA_ENCODER_LOG(AV_LOG_ERROR, "subtitle bitmap is not 32-bit BGRA, left out\n");
        return false;
    }
    const int width = header.biWidth;
    const int height = std::abs(header.biHeight);
    // Rows of 32-bit pixels already end on a four-byte boundary, so there is no padding to add.
    const size_t stride = static_cast<size_t>(width) * 4;
    const bool topDown = header.biHeight < 0;
    auto pixel = [&](int x, int y) {
        // Bottom-up bitmaps store the last row first: with a height of 4, y 0 reads row 3.
        const int row = topDown ? y : height - 1 - y;
        return bitmap.pBits + static_cast<size_t>(row) * stride + static_cast<size_t>(x) * 4;
    };
    // The box starts inside out, so the first visible pixel sets all four edges; right stays -1 if
    // there is none.
    int left = width, top = height, right = -1, bottom = -1;
    DvdPalette palette;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (pixel(x, y)[3] >= kVisibleAlpha) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
                palette.Count(pixel(x, y));
            }
        }
    }
    if (right < 0) {
        return false;  // nothing visible: no cue
    }
    out.palette = palette.Build();
    // Both edges are inclusive: left 10 and right 19 make a width of 10.
    const int w = right - left + 1;
    const int h = bottom - top + 1;
    // Index 0 is the transparent entry, so pixels below the alpha limit need no write later.
    out.indices.assign(static_cast<size_t>(w) * h, 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = pixel(left + x, top + y);
            if (p[3] >= kVisibleAlpha) {
                out.indices[static_cast<size_t>(y) * w + x] = palette.Nearest(p);
            }
        }
    }
    // The position counts from the bitmap's top left corner, which is thereby taken as the corner
    // of the canvas.
    out.rect.x = left;
    out.rect.y = top;
    out.rect.w = w;
    out.rect.h = h;
    out.rect.nb_colors = static_cast<int>(out.palette.size());
    out.rect.type = SUBTITLE_BITMAP;
    out.rect.data[0] = out.indices.data();
    out.rect.linesize[0] = w;
    // For a paletted rectangle FFmpeg takes the colours from data[1], as 32-bit values in native
    // byte order.
    out.rect.data[1] = reinterpret_cast<uint8_t*>(out.palette.data());
    out.rect.linesize[1] = static_cast<int>(out.palette.size() * 4);
    return true;
}

class SubtitleEncoder final : public Encoder {
  public:
    // The output works in record time, the unit that Submit stamps packets with, so Wrap's
    // rescaling leaves the times as they are.
    explicit SubtitleEncoder(CodecContextPtr context)
        : m_context(std::move(context)), m_output(kRecordTimeBase, 0) {}

    void Encode(const Frame& frame, Frame** packet, int64_t* size) override {
        m_output.BeginCall();
        if (frame.nFrameMark != FRAME_MARK_FLUSH && frame.nMediaType == FRAME_MEDIA_VIDEO) {
            EncodeCue(frame);
        }
        *packet = m_output.HandOut(std::numeric_limits<size_t>::max(), size);
    }

    HeaderParts Header() const override {
        HeaderParts parts;
        // The context owns these bytes; a codec that made no header gives null and length 0.
        parts.bytes1 = m_context->extradata;
        parts.length1 = m_context->extradata != nullptr ? m_context->extradata_size : 0;
        return parts;
    }

    void Finish() override {}  // nothing is held back between calls

  private:
    // Builds an AVSubtitle with a single rectangle, from a bitmap for DVD subtitles and from text
    // for the other codecs. A frame of the wrong kind, or without content, produces no packet.
    void EncodeCue(const Frame& frame) {
        int64_t duration = FrameDuration(frame);
        // Only a negative duration gets the default; zero is kept.
        if (duration < 0) {
            duration = SUBTITLE_DEFAULT_DURATION;
        }
        AVSubtitle subtitle{};
        // A start before zero is moved to 0, as Submit does for the packet's own time.
        subtitle.pts =
            av_rescale_q(std::max<int64_t>(frame.llPts, 0), kRecordTimeBase, kAvTimeBase);
        // The field holds milliseconds in 32 bits. A duration of 25000000 becomes 2500, and longer
        // ones than fit are capped instead of wrapping.
        subtitle.end_display_time =
            static_cast<uint32_t>(std::min<int64_t>(av_rescale(duration, 1, 10000), UINT32_MAX));
        // Declared outside the branches because the subtitle points into both until Submit
        // returns.
        DvdRect bitmap;
        std::string event;
        AVSubtitleRect* rects[1] = {&bitmap.rect};
        if (m_context->codec_id == AV_CODEC_ID_DVD_SUBTITLE) {
            if (frame.video.nKind != FRAME_BITMAP || !RectOfBitmap(frame.video.bitmap, bitmap)) {
                return;
            }
            subtitle.format = 0;
        } else {
            if (frame.video.nKind != FRAME_BUFFER || frame.video.buffer.pBuffer == nullptr ||
                frame.video.buffer.nBufferLength <= 0) {
                return;
            }
            const std::string_view text(reinterpret_cast<const char*>(frame.video.buffer.pBuffer),
                                        static_cast<size_t>(frame.video.buffer.nBufferLength));
            // ASS text passes through unchanged, while plain text is wrapped as an event. The
            // string also supplies the terminating zero that FFmpeg needs and the buffer's length
            // does not promise.
            event = FrameTextFormat(frame) == SUBTITLE_TEXT_ASS ? std::string(text)
                                                                : AssEventOf(text, m_readOrder);
            // Advances for ASS cues too, so a plain cue after two of them gets read order 2.
            ++m_readOrder;
            bitmap.rect.type = SUBTITLE_ASS;
            bitmap.rect.ass = event.data();
            subtitle.format = 1;
        }
        subtitle.num_rects = 1;
        subtitle.rects = rects;
        // For text cues the index array is empty, so the pixel count is 0 and the buffer keeps its
        // minimum size.
        Submit(subtitle, frame.llPts, duration, bitmap.indices.size());
    }

    // The subtitle call writes into a plain buffer rather than a packet, so the packet, its times
    // and its flags are made by hand here.
    void Submit(const AVSubtitle& subtitle, int64_t pts, int64_t duration, size_t pixels) {
        // Allows two bytes per pixel and 4096 more: 720x576 gives 833536 bytes, while a 100x20
        // picture needs 8096 and gets the 65536 minimum.
        m_buffer.resize(std::max(kTextPacketBytes, pixels * 2 + 4096));
        const int bytes = avcodec_encode_subtitle(m_context.get(), m_buffer.data(),
                                                  static_cast<int>(m_buffer.size()), &subtitle);
        // Zero bytes means the encoder had nothing to write, which is not logged as an error.
        if (bytes <= 0) {
            if (bytes < 0) {
                TOLVA_ENCODER_LOG(AV_LOG_ERROR, "%s: %s\n", m_context->codec->name,
                                  ErrorText(bytes).c_str());
            }
            return;
        }
        PacketPtr packet(av_packet_alloc());
        if (!packet || av_new_packet(packet.get(), bytes) < 0) {
            return;
        }
        std::memcpy(packet->data, m_buffer.data(), static_cast<size_t>(bytes));
        packet->pts = packet->dts = std::max<int64_t>(pts, 0);
        packet->duration = duration;
        // Wrap turns this flag into bSyncPoint, marking each cue as a point where reading can
        // start.
        packet->flags |= AV_PKT_FLAG_KEY;
        m_output.Queue(std::move(packet));
    }

    CodecContextPtr m_context;
    PacketOutput m_output;
    std::vector<uint8_t> m_buffer;
    int m_readOrder = 0;
};

}  // namespace

std::unique_ptr<Encoder> CreateSubtitleEncoder(uint32_t fourcc, const EncodeParam& param) {
    const char* name = EncoderNameOf(fourcc);
    // Null either for a FourCC without a name above or for an FFmpeg built without that encoder.
    const AVCodec* codec = name != nullptr ? avcodec_find_encoder_by_name(name) : nullptr;
    if (codec == nullptr) {
        TOLVA_ENCODER_LOG(AV_LOG_ERROR, "no subtitle encoder for %s\n",
                          std::string(CodecNameOf(fourcc)).c_str());
        return nullptr;
    }
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) {
        return nullptr;
    }
    // Needed for the open; the packets do not use it, as Submit stamps them in record time.
    context->time_base = AVRational{1, 1000};
    if (codec->id == AV_CODEC_ID_DVD_SUBTITLE) {
        // The DVD encoder needs a canvas size; a width or height that is not positive falls back
        // on its own.
        context->width = param.subpic.nwidth > 0 ? param.subpic.nwidth : kDefaultCanvasWidth;
        context->height = param.subpic.nheight > 0 ? param.subpic.nheight : kDefaultCanvasHeight;
    } else {
        // The source's own header keeps its play resolution and the styles its events name.
        const char* source = OptionsOf(param).pszSubtitleHeader;
        const std::string header =
            source != nullptr && *source != '\0' ? source : ScriptHeader(param.common.dwFileFourcc);
        // Must be in place before OpenCodec, as the text encoders parse their styles while
        // opening. The context takes over the allocated copy, so the local string may go.
        context->subtitle_header =
            NewExtradata(reinterpret_cast<const uint8_t*>(header.data()), header.size());
        context->subtitle_header_size = static_cast<int>(header.size());
    }
    if (!OpenCodec(context.get(), codec)) {
        return nullptr;
    }
    return std::make_unique<SubtitleEncoder>(std::move(context));
}

}  // namespace ffplug
