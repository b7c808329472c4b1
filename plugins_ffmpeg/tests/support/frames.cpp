/*
 * Builds records whose data pointers lead into the byte vector stored beside them, stamped in
 * kSecond ticks. Each OwnedFrame sits behind a unique_ptr, so a FrameList can grow or move without
 * breaking those pointers, as long as bytes is not resized afterwards. The picture, tone and text
 * builders fill whole lists, BitmapCue makes a single record, and the parameter builders set the
 * fields of one stream kind in a fresh EncodeParam.
 */
#include "support/frames.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace fftest {

FrameList VideoFrames(int width, int height, double fps, int count) {
    FrameList frames;
    // Chroma dimensions are halved and rounded up, so odd pictures keep their last column and row:
    // 5 x 3 gives 3 x 2. The pitches are larger than the widths, so a reader that takes the width
    // for the pitch gets skewed rows.
    const int cw = (width + 1) / 2;
    const int ch = (height + 1) / 2;
    const int pitch = width + 32;
    const int cpitch = cw + 16;
    for (int i = 0; i < count; ++i) {
        auto owned = std::make_unique<OwnedFrame>();
        owned->bytes.resize(static_cast<size_t>(pitch) * height +
                            2 * static_cast<size_t>(cpitch) * ch);
        uint8_t* y = owned->bytes.data();
        uint8_t* u = y + static_cast<size_t>(pitch) * height;
        uint8_t* v = u + static_cast<size_t>(cpitch) * ch;
        for (int row = 0; row < height; ++row) {
            for (int x = 0; x < width; ++x) {
                // The cast wraps at 256, and 4 * i makes consecutive pictures differ: at x = 10,
                // row = 20, frame 0 holds 30 and frame 1 holds 34.
                y[row * pitch + x] = static_cast<uint8_t>(x + row + 4 * i);
            }
        }
        for (int row = 0; row < ch; ++row) {
            for (int x = 0; x < cw; ++x) {
                // Chroma stays near the neutral 128, with u varying across and v varying down. For
                // cw = 160, u runs from 128 - 40 = 88 in column 0 to 128 + 39 = 167 in column 159.
                u[row * cpitch + x] = static_cast<uint8_t>(128 + (x - cw / 2) / 2);
                v[row * cpitch + x] = static_cast<uint8_t>(128 + (row - ch / 2) / 2);
            }
        }
        Frame& f = owned->frame;
        f.nMediaType = FRAME_MEDIA_VIDEO;
        f.nDataClass = 1;
        f.video.nKind = FRAME_SYSMEM;
        f.video.planes.nPixelFormat = PIXEL_FORMAT_YUV420P;
        f.video.planes.pPlane[0] = y;
        f.video.planes.pPlane[1] = u;
        f.video.planes.pPlane[2] = v;
        f.video.planes.nWidth = width;
        f.video.planes.nHeight = height;
        f.video.planes.nPitch[0] = pitch;
        f.video.planes.nPitch[1] = cpitch;
        f.video.planes.nPitch[2] = cpitch;
        // Worked out from the index rather than from a running sum, so the truncation to whole
        // ticks does not pile up over a long list.
        f.llPts = f.llDts = static_cast<int64_t>(i * (kSecond / fps));
        frames.push_back(std::move(owned));
    }
    return frames;
}

FrameList PcmFrames(int rate, int channels, int samplesPerFrame, int64_t totalSamples) {
    FrameList frames;
    for (int64_t first = 0; first < totalSamples; first += samplesPerFrame) {
        // The last chunk takes what is left: 2500 samples in chunks of 1024 give 1024, 1024 and
        // 452. samplesPerFrame must be positive, or first would never reach the total.
        const int64_t samples = std::min<int64_t>(samplesPerFrame, totalSamples - first);
        auto owned = std::make_unique<OwnedFrame>();
        owned->bytes.resize(static_cast<size_t>(samples * channels) * 2);
        for (int64_t s = 0; s < samples; ++s) {
            for (int c = 0; c < channels; ++c) {
                const double tone = 440.0 * (c + 1);
                // The phase follows the absolute index first + s, so the tone runs unbroken across
                // chunk borders. Channel 0 gets 440 Hz and channel 1 gets 880 Hz, which tells them
                // apart after encoding.
                const auto value = static_cast<int16_t>(
                    8000 * std::sin(2 * std::numbers::pi * tone * (first + s) / rate));
                std::memcpy(&owned->bytes[static_cast<size_t>((s * channels + c) * 2)], &value, 2);
            }
        }
        Frame& f = owned->frame;
        f.nMediaType = FRAME_MEDIA_AUDIO;
        f.nDataClass = 1;
        f.audio.nSampleRate = rate;
        f.audio.nChannels = channels;
        f.audio.nBitsPerSample = 16;
        f.audio.pData = owned->bytes.data();
        f.audio.nDataLength = static_cast<int32_t>(owned->bytes.size());
        f.audio.nBufferSize = f.audio.nDataLength;
        // Here first counts samples per channel, so at 48000 Hz a chunk starting at sample 24000
        // is stamped half a second, whatever the channel count.
        f.llPts = f.llDts = first * kSecond / rate;
        frames.push_back(std::move(owned));
    }
    return frames;
}

FrameList TextCues(const std::vector<Cue>& cues) {
    FrameList frames;
    for (const Cue& cue : cues) {
        auto owned = std::make_unique<OwnedFrame>();
        // No terminating zero is stored; nBufferLength alone marks where the text ends.
        owned->bytes.assign(cue.text.begin(), cue.text.end());
        Frame& f = owned->frame;
        f.nMediaType = FRAME_MEDIA_VIDEO;
        f.nDataClass = 1;
        f.video.nKind = FRAME_BUFFER;
        f.video.buffer.pBuffer = owned->bytes.data();
        f.video.buffer.nBufferLength = static_cast<int32_t>(owned->bytes.size());
        f.video.buffer.nBufferCapacity = f.video.buffer.nBufferLength;
        f.llPts = f.llDts = cue.start;
        SetFrameDuration(f, cue.duration);
        SetFrameTextFormat(f, cue.format);
        frames.push_back(std::move(owned));
    }
    return frames;
}

std::unique_ptr<OwnedFrame> BitmapCue(int width, int height, int64_t start, int64_t duration,
                                      bool visible) {
    auto owned = std::make_unique<OwnedFrame>();
    owned->bytes.assign(static_cast<size_t>(width) * height * 4, 0);
    if (visible) {
        // The box takes the middle half of the width and a band low in the picture: on 1920 x
        // 1080, x from 480 to 1439 and y from 810 to 944.
        for (int y = height * 3 / 4; y < height * 7 / 8; ++y) {
            for (int x = width / 4; x < width * 3 / 4; ++x) {
                uint8_t* p = &owned->bytes[(static_cast<size_t>(y) * width + x) * 4];
                const bool edge = y == height * 3 / 4 || x == width / 4;
                std::memset(p, edge ? 0 : 255, 3);
                // Pixels outside the box keep the zero alpha from assign and stay transparent, as
                // does the whole canvas when visible is false.
                p[3] = 255;
            }
        }
    }
    Frame& f = owned->frame;
    f.nMediaType = FRAME_MEDIA_VIDEO;
    f.nDataClass = 1;
    f.video.nKind = FRAME_BITMAP;
    BitmapInfoHeader& h = f.video.bitmap.bmiHeader;
    h.biSize = sizeof h;
    h.biWidth = width;
    // A negative height marks a bitmap whose first row is the top one, matching the order in which
    // the loop above addresses rows.
    h.biHeight = -height;
    h.biPlanes = 1;
    h.biBitCount = 32;
    h.biSizeImage = static_cast<uint32_t>(owned->bytes.size());
    f.video.bitmap.pBits = owned->bytes.data();
    f.llPts = f.llDts = start;
    SetFrameDuration(f, duration);
    return owned;
}

std::unique_ptr<EncodeParam> VideoParam(uint32_t codec, int width, int height, double fps,
                                        int kbps) {
    auto param = std::make_unique<EncodeParam>();
    param->video.dwVideoFourcc = codec;
    param->video.nWeight = width;
    param->video.nHeight = height;
    param->video.dFramerate = fps;
    param->video.nKBitrate = kbps;
    return param;
}

std::unique_ptr<EncodeParam> AudioParam(uint32_t codec, int rate, int channels, int kbps,
                                        std::u16string_view language) {
    auto param = std::make_unique<EncodeParam>();
    param->audio.dwAudioFourcc = codec;
    param->audio.nSampleRate = rate;
    param->audio.nChannels = channels;
    param->audio.nBitrate = kbps;
    // copy adds no terminator. It stops one short of the array, so a language that is too long is
    // cut, and the closing zero comes from the value-initialised record.
    language.copy(param->audio.szAudioLanguage, std::size(param->audio.szAudioLanguage) - 1);
    return param;
}

std::unique_ptr<EncodeParam> SubtitleParam(uint32_t codec, std::u16string_view language, int width,
                                           int height) {
    auto param = std::make_unique<EncodeParam>();
    param->subpic.dwSubpicFourcc = codec;
    param->subpic.nwidth = width;
    param->subpic.nheight = height;
    language.copy(param->subpic.szSubpicLanguage, std::size(param->subpic.szSubpicLanguage) - 1);
    return param;
}

}  // namespace fftest
