/*
 * Makes moving pictures, a sine tone and numbered text cues from a TestPattern and serves them
 * through the decoder source interface, with no input behind them. A generator computes an item
 * from its index alone, while CTestSource keeps the position, the lock and one record that it
 * refills for each call. A seek is therefore only a change of index, and the item read after it
 * equals the one a read from the start gives. The pattern is checked before a source is built,
 * because the counts and steps divide by its rates and intervals.
 */
#include "tolva/kit/test_source.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>

#include "sources/source_base.h"
#include "tolva/ffmpeg/codecs.h"
#include "tolva/kit/frames.h"

namespace tolva_sources {

namespace {

constexpr int kLargestPicture = 16384;
constexpr int kMostChannels = 8;
// A quarter of 16-bit full scale, so the tone peaks near 8192.
constexpr double kToneLevel = 0.25 * 32767.0;
// Counts and positions are taken as exact when within this of a whole number, so that a
// duration of 2 s at 30 fps gives 60 frames, not 61.
constexpr double kSlack = 1e-9;

// Items start at 0, step, 2 * step and so on, and those that start before end are counted. A part
// of a step at the end adds an item: 2.02 s at 30 fps is 60.6 steps and gives 61.
int64_t ItemsBefore(double end, double step) {
    return static_cast<int64_t>(std::ceil(end / step - kSlack));
}

// The item that covers the given time: at 30 fps, 1.05 s is 31.5 steps and gives item 31. The
// negated comparison sends NaN to item 0 along with zero and negative times.
int64_t ItemAtOrBefore(double seconds, double step, int64_t count) {
    if (!(seconds > 0.0)) {
        return 0;
    }
    const double index = std::floor(seconds / step + kSlack);
    // Compared as doubles before the cast, since casting a double too large for int64_t is
    // undefined. The result count is one past the last item, which GetSample takes as the end.
    return index >= static_cast<double>(count) ? count : static_cast<int64_t>(index);
}

// What a synthetic stream makes for each of its items.
class Generator {
  public:
    virtual ~Generator() = default;
    virtual int32_t SampleMediaType() const = 0;
    virtual int64_t Count() const = 0;
    virtual double Step() const = 0;  // seconds from one item to the next
    virtual Frame* NewRecord() const = 0;
    // Gets null when the source ends without having made a record.
    virtual void DeleteRecord(Frame* record) const = 0;
    // The index runs from 0 to Count() - 1. The record still holds the item filled before, so
    // whatever differs between items must be written again here.
    virtual void Fill(Frame& record, int64_t index) const = 0;
};

// ---- Video -----------------------------------------------------------------------------------

// 3 x 5 pixel digits, one bit a pixel, rows top first, most significant bit left.
constexpr uint16_t kDigitGlyphs[10] = {
    0b111'101'101'101'111, 0b010'110'010'010'111, 0b111'001'111'100'111, 0b111'001'111'001'111,
    0b101'101'111'001'001, 0b111'100'111'001'111, 0b111'100'111'101'111, 0b111'001'001'001'001,
    0b111'101'111'101'111, 0b111'101'111'001'111,
};
// Higher digits are dropped: frame 1234567 shows 234567.
constexpr int kCounterDigits = 6;
constexpr uint8_t kBlack = 16;
constexpr uint8_t kWhite = 235;
constexpr uint8_t kNeutral = 128;

// A bright bar moves over a horizontal brightness ramp, with vertical ramps in the two chroma
// planes and the frame number in the top left corner.
class VideoGenerator final : public Generator {
  public:
    explicit VideoGenerator(const TestPattern& pattern) : m_Pattern(pattern) {}

    int32_t SampleMediaType() const override { return FRAME_MEDIA_VIDEO; }
    int64_t Count() const override { return TestVideoFrameCount(m_Pattern); }
    double Step() const override { return 1.0 / m_Pattern.frameRate; }
    Frame* NewRecord() const override {
        return NewCpuVideoFrame(m_Pattern.width, m_Pattern.height, 0, 0);
    }
    void DeleteRecord(Frame* record) const override { ReleaseVideoFrame(record); }

    void Fill(Frame& record, int64_t index) const override {
        const VideoPlanes& planes = record.video.planes;
        const int width = planes.nWidth;
        const int height = planes.nHeight;
        // At least one pixel, so pictures narrower than 16 keep a bar.
        const int barWidth = std::max(width / 16, 1);
        // The bar moves 8 pixels a frame and wraps: at width 320, frame 41 gives 328 % 320 = 8.
        const int barStart = static_cast<int>((index * 8) % width);
        for (int y = 0; y < height; ++y) {
            uint8_t* row = planes.pPlane[0] + static_cast<size_t>(y) * planes.nPitch[0];
            for (int x = 0; x < width; ++x) {
                // Adding width keeps the left side of % from going negative, and lets a bar cut by
                // the right edge go on at the left. With width 320, barStart 312 and barWidth 20,
                // x = 5 gives 13 and is in the bar.
                const bool bar = (x - barStart + width) % width < barWidth;
                row[x] =
                    bar ? kWhite : static_cast<uint8_t>(kBlack + x * (kWhite - kBlack) / width);
            }
        }
        // Rounded up, so an odd size keeps chroma for its last column and row: width 5 has 3
        // chroma samples.
        const int chromaWidth = (width + 1) / 2;
        const int chromaHeight = (height + 1) / 2;
        for (int y = 0; y < chromaHeight; ++y) {
            // Runs from 64 to just under 192; the other plane gets the mirrored value, so the two
            // change in opposite directions.
            const auto ramp = static_cast<uint8_t>(64 + y * 128 / chromaHeight);
            std::memset(planes.pPlane[1] + static_cast<size_t>(y) * planes.nPitch[1], ramp,
                        static_cast<size_t>(chromaWidth));
            std::memset(planes.pPlane[2] + static_cast<size_t>(y) * planes.nPitch[2], 255 - ramp,
                        static_cast<size_t>(chromaWidth));
        }
        // Drawn last, as it paints over the ramps and the bar.
        DrawCounter(planes, index);
        // Computed from the index and not by adding up steps, so rounding does not build up: at 30
        // fps frame 1 is at 333333 and frame 3 at exactly 1000000.
        record.llPts =
            std::llround(static_cast<double>(index) * kTicksPerSecond / m_Pattern.frameRate);
        record.llDts = record.llPts;
    }

  private:
    // The frame number in white digits on a black box, one digit cell of 3 x 5 glyph pixels
    // with a pixel of spacing, each glyph pixel scale x scale picture pixels.
    static void DrawCounter(const VideoPlanes& planes, int64_t index) {
        // A height of 576 gives scale 6: a box of 150 x 42 pixels with digits 30 pixels high.
        // Heights below 180 use scale 1.
        const int scale = std::max(planes.nHeight / 90, 1);
        // The box is cut to the picture and the digits are cut to the box, so a tiny picture is
        // not written past its edges.
        const int boxWidth = std::min((kCounterDigits * 4 + 1) * scale, planes.nWidth);
        const int boxHeight = std::min(7 * scale, planes.nHeight);
        for (int y = 0; y < boxHeight; ++y) {
            std::memset(planes.pPlane[0] + static_cast<size_t>(y) * planes.nPitch[0], kBlack,
                        static_cast<size_t>(boxWidth));
        }
        // Neutral chroma under the whole box keeps the digits white and the box black whatever the
        // ramps hold there.
        for (int y = 0; y < (boxHeight + 1) / 2; ++y) {
            for (int plane = 1; plane <= 2; ++plane) {
                std::memset(planes.pPlane[plane] + static_cast<size_t>(y) * planes.nPitch[plane],
                            kNeutral, static_cast<size_t>((boxWidth + 1) / 2));
            }
        }
        int64_t rest = index;
        // From the last digit to the first, with leading zeros: index 42 is drawn as 000042.
        for (int digit = kCounterDigits - 1; digit >= 0; --digit) {
            const uint16_t glyph = kDigitGlyphs[rest % 10];
            rest /= 10;
            for (int gy = 0; gy < 5; ++gy) {
                for (int gx = 0; gx < 3; ++gx) {
                    // Bit 14 is the top left glyph pixel and bit 0 the bottom right one: gy = 4,
                    // gx = 2 gives 14 - 14 = 0.
                    if ((glyph >> (14 - (gy * 3 + gx)) & 1) != 0) {
                        // The leading 1 leaves a blank column and row at the box's edge. Each
                        // digit takes four columns, so digit 1 starts at column 5 and column 4
                        // stays empty as spacing.
                        FillBlock(planes, (1 + digit * 4 + gx) * scale, (1 + gy) * scale, scale,
                                  boxWidth, boxHeight);
                    }
                }
            }
        }
    }

    static void FillBlock(const VideoPlanes& planes, int left, int top, int size, int right,
                          int bottom) {
        for (int y = top; y < std::min(top + size, bottom); ++y) {
            for (int x = left; x < std::min(left + size, right); ++x) {
                planes.pPlane[0][static_cast<size_t>(y) * planes.nPitch[0] + x] = kWhite;
            }
        }
    }

    TestPattern m_Pattern;
};

// ---- Audio -----------------------------------------------------------------------------------

class ToneGenerator final : public Generator {
  public:
    explicit ToneGenerator(const TestPattern& pattern) : m_Pattern(pattern) {}

    int32_t SampleMediaType() const override { return FRAME_MEDIA_AUDIO; }
    int64_t Count() const override { return TestAudioBlockCount(m_Pattern); }
    double Step() const override {
        return static_cast<double>(kTestAudioBlockSamples) / m_Pattern.sampleRate;
    }
    Frame* NewRecord() const override {
        // Room for a full block, since the same record serves every block, the shorter last one
        // included.
        return NewAudioFrame(m_Pattern.sampleRate, m_Pattern.channels, Bits(),
                             kTestAudioBlockSamples * m_Pattern.channels * (Bits() / 8));
    }
    void DeleteRecord(Frame* record) const override { ReleaseAudioFrame(record); }

    void Fill(Frame& record, int64_t index) const override {
        const int64_t first = index * kTestAudioBlockSamples;
        // The last block holds only what is left of the stream. Its index is below Count(), which
        // rounds the same sample total up to blocks, so at least one sample remains.
        const int64_t samples = std::min<int64_t>(kTestAudioBlockSamples, TotalSamples() - first);
        const double step = 2.0 * std::numbers::pi * m_Pattern.toneHz / m_Pattern.sampleRate;
        for (int64_t i = 0; i < samples; ++i) {
            // The phase from the sample's own number, so a seek lands on the same wave.
            const double phase =
                std::fmod(static_cast<double>(first + i) * step, 2.0 * std::numbers::pi);
            // Rounded to 16 bits before the format is chosen, so all output formats carry the same
            // wave.
            const auto value = static_cast<int16_t>(std::lround(kToneLevel * std::sin(phase)));
            for (int channel = 0; channel < m_Pattern.channels; ++channel) {
                const int64_t at = i * m_Pattern.channels + channel;
                // A value of 8192 becomes 0.25 as float, 536870912 as 32-bit integer and stays
                // 8192 in 16 bits. floatSamples has no effect when the samples are 16-bit.
                if (Bits() == 32 && m_Pattern.floatSamples) {
                    reinterpret_cast<float*>(record.audio.pData)[at] =
                        static_cast<float>(value) / 32768.0F;
                } else if (Bits() == 32) {
                    // The 16-bit value in the upper bits, as a decoder widens it.
                    reinterpret_cast<int32_t*>(record.audio.pData)[at] =
                        static_cast<int32_t>(static_cast<uint32_t>(value) << 16);
                } else {
                    reinterpret_cast<int16_t*>(record.audio.pData)[at] = value;
                }
            }
        }
        // Covers just the samples written now; after a short block the rest of the buffer still
        // holds the block before.
        record.audio.nDataLength =
            static_cast<int32_t>(samples * m_Pattern.channels * (Bits() / 8));
        // Whole-number arithmetic from the sample position: the division drops less than one tick,
        // and the loss does not add up over the blocks.
        record.llPts = first * kTicksPerSecond / m_Pattern.sampleRate;
        record.llDts = record.llPts;
    }

  private:
    // Any depth above 16 is stored in 32 bits, so 24 gives 32 and 8 gives 16.
    int Bits() const { return m_Pattern.sampleBits > 16 ? 32 : 16; }
    // Must round as TestAudioBlockCount does, or the last block could come out empty or be
    // missing.
    int64_t TotalSamples() const { return std::llround(m_Pattern.duration * m_Pattern.sampleRate); }

    TestPattern m_Pattern;
};

// ---- Subtitles -------------------------------------------------------------------------------

constexpr int32_t kCueTextCapacity = 64;

class CueGenerator final : public Generator {
  public:
    explicit CueGenerator(const TestPattern& pattern) : m_Pattern(pattern) {}

    // A text cue travels in the video part of the record, as a FRAME_BUFFER.
    int32_t SampleMediaType() const override { return FRAME_MEDIA_VIDEO; }
    int64_t Count() const override { return TestCueCount(m_Pattern); }
    double Step() const override { return m_Pattern.cueInterval; }

    Frame* NewRecord() const override {
        // Zeroed, so the fields that are not set below start at 0.
        auto* record = static_cast<Frame*>(std::calloc(1, sizeof(Frame)));
        auto* text = static_cast<uint8_t*>(std::malloc(kCueTextCapacity));
        // Either allocation may have failed; free does nothing with null, so both can be passed.
        if (record == nullptr || text == nullptr) {
            std::free(record);
            std::free(text);
            return nullptr;
        }
        record->nMediaType = FRAME_MEDIA_VIDEO;
        record->nDataClass = 1;
        record->video.nKind = FRAME_BUFFER;
        record->video.buffer.pBuffer = text;
        record->video.buffer.nBufferCapacity = kCueTextCapacity;
        SetFrameTextFormat(*record, SUBTITLE_TEXT_PLAIN);
        return record;
    }

    void DeleteRecord(Frame* record) const override {
        if (record != nullptr) {
            std::free(record->video.buffer.pBuffer);
            std::free(record);
        }
    }

    void Fill(Frame& record, int64_t index) const override {
        // Cue numbers start at 1. The text has no terminating zero, and its length is given by
        // nBufferLength.
        const std::string text = "Tolva test cue " + std::to_string(index + 1);
        const size_t length = std::min(text.size(), static_cast<size_t>(kCueTextCapacity));
        std::memcpy(record.video.buffer.pBuffer, text.data(), length);
        record.video.buffer.nBufferLength = static_cast<int32_t>(length);
        const double start = static_cast<double>(index) * m_Pattern.cueInterval;
        // A cue is cut at the end of the stream: in a 10 s pattern a 3 s cue that starts at 8 s
        // lasts 2 s. It is not cut at the next cue, so cues overlap when cueDuration exceeds
        // cueInterval.
        const double duration = std::min(m_Pattern.cueDuration, m_Pattern.duration - start);
        record.llPts = std::llround(start * kTicksPerSecond);
        record.llDts = record.llPts;
        SetFrameDuration(record, std::llround(duration * kTicksPerSecond));
    }

  private:
    TestPattern m_Pattern;
};

// ---- The source ------------------------------------------------------------------------------

class CTestSource final : public CSourceBase {
  public:
    // The base class is built first and reads the media type while generator still owns the
    // object; only then is the pointer moved.
    explicit CTestSource(std::unique_ptr<Generator> generator)
        : CSourceBase(generator->SampleMediaType()),
          m_pGenerator(std::move(generator)),
          m_nCount(m_pGenerator->Count()) {}

    void* GetSample() override {
        std::lock_guard lock(m_mutex);
        if (m_nNext >= m_nCount) {
            return nullptr;
        }
        // Made on the first read. If that fails, the position stays where it was and the caller
        // gets null, the same as at the end.
        if (m_pRecord == nullptr) {
            m_pRecord = m_pGenerator->NewRecord();
            if (m_pRecord == nullptr) {
                return nullptr;
            }
        }
        // Overwrites the record handed out by the previous call.
        m_pGenerator->Fill(*m_pRecord, m_nNext);
        m_nNext += 1;
        return Lend(m_pRecord);
    }

    int32_t HasMoreData() override {
        std::lock_guard lock(m_mutex);
        return m_nNext < m_nCount ? 1 : 0;
    }

    // Returns the time asked for, not the start of the item found: 1.05 s at 30 fps returns 1.05,
    // while the next sample starts at 31 / 30 s. Any time past the last item's end leads to the
    // end of the stream.
    double Seek(double seconds, int32_t /*flag*/) override {
        std::lock_guard lock(m_mutex);
        m_nNext = ItemAtOrBefore(seconds, m_pGenerator->Step(), m_nCount);
        return seconds;
    }

  private:
    // Private, so the object cannot live on the stack or be deleted from outside; it ends through
    // its reference count.
    ~CTestSource() override {
        // Takes the record back from the base before the memory behind it is freed.
        Lend(nullptr);
        m_pGenerator->DeleteRecord(m_pRecord);
    }

    // Declared before m_nCount, whose initial value is read through it; members are initialized in
    // the order of their declaration.
    const std::unique_ptr<Generator> m_pGenerator;
    const int64_t m_nCount;
    std::mutex m_mutex;
    int64_t m_nNext = 0;         // guarded by m_mutex
    Frame* m_pRecord = nullptr;  // guarded: reused, valid until the next GetSample
};

// The check must come before the constructor, which calls Count(). A refused pattern gives null
// and the generator is freed with its unique_ptr. Otherwise the caller owns one reference and
// gives it up with Release.
IDecoderSource* MakeTestSource(const TestPattern& pattern, std::unique_ptr<Generator> generator) {
    if (!IsValidTestPattern(pattern)) {
        return nullptr;
    }
    return (new CTestSource(std::move(generator)))->TakeReference();
}

}  // namespace

bool IsValidTestPattern(const TestPattern& pattern) {
    // NaN fails the comparison and infinity fails isfinite, so neither reaches the divisions and
    // casts.
    const auto positive = [](double value) { return value > 0.0 && std::isfinite(value); };
    return positive(pattern.duration) && positive(pattern.frameRate) && positive(pattern.toneHz) &&
           positive(pattern.cueInterval) && positive(pattern.cueDuration) && pattern.width > 0 &&
           pattern.height > 0 && pattern.width <= kLargestPicture &&
           pattern.height <= kLargestPicture && pattern.sampleRate > 0 && pattern.channels > 0 &&
           pattern.channels <= kMostChannels;
}

int64_t TestVideoFrameCount(const TestPattern& pattern) {
    return ItemsBefore(pattern.duration, 1.0 / pattern.frameRate);
}

// Rounds to whole samples first and then up to whole blocks, so a remainder becomes a short last
// block. A duration that rounds to no samples gives no blocks.
int64_t TestAudioBlockCount(const TestPattern& pattern) {
    const int64_t samples = std::llround(pattern.duration * pattern.sampleRate);
    return (samples + kTestAudioBlockSamples - 1) / kTestAudioBlockSamples;
}

// 5 s with a cue every 2 s gives 3 cues, at 0, 2 and 4 s.
int64_t TestCueCount(const TestPattern& pattern) {
    return ItemsBefore(pattern.duration, pattern.cueInterval);
}

// The generator keeps its own copy of the pattern, so the caller's may go away after the call.
IDecoderSource* CreateTestVideoSource(const TestPattern& pattern) {
    return MakeTestSource(pattern, std::make_unique<VideoGenerator>(pattern));
}

IDecoderSource* CreateTestAudioSource(const TestPattern& pattern) {
    return MakeTestSource(pattern, std::make_unique<ToneGenerator>(pattern));
}

IDecoderSource* CreateTestSubtitleSource(const TestPattern& pattern) {
    return MakeTestSource(pattern, std::make_unique<CueGenerator>(pattern));
}

}  // namespace tolva_sources
