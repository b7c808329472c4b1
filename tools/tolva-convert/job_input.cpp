#include "job_input.h"
#include "tolva/kit/shown_name.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "tolva/ffmpeg/codecs.h"

namespace tolva_convert {

namespace {

using tolva_sources::StreamInfo;
using tolva_sources::StreamKind;
using tolva_sources::TestPattern;

constexpr std::string_view kTestSourceName = "testsrc";

class FileInput final : public JobInput {
  public:
    explicit FileInput(std::unique_ptr<tolva_sources::MediaFile> file) : m_pFile(std::move(file)) {
        m_Description.streams = m_pFile->Streams();
        m_Description.duration = m_pFile->Duration();
        m_Description.metadata = m_pFile->Metadata();
        m_Description.durationGuessed = m_pFile->DurationGuessed();
        m_Description.clockMayRestart = m_pFile->ClockMayRestart();
    }

    std::optional<double> Reached() const override { return m_pFile->Reached(); }
    int UnreadableCues(int index) const override { return m_pFile->UnreadableCues(index); }

    IDecoderSource* CreateSource(const PlannedStream& stream, std::string* error) override {
        switch (stream.type) {
            case ST_VIDEO: {
                tolva_sources::VideoOutput video = stream.video;
                video.decoderThreads = m_nDecoderThreads;
                return m_pFile->CreateVideoSource(stream.input.index, video, error);
            }
            case ST_AUDIO:
                return stream.codec == CODEC_COPY
                           ? CreateCopySource(stream, error)
                           : m_pFile->CreateAudioSource(stream.input.index, stream.audio, error);
            default:
                return m_pFile->CreateSubtitleSource(stream.input.index, stream.subtitle, error);
        }
    }

  private:
    // The packets, and the input's codec header into the block for the copy encoder.
    IDecoderSource* CreateCopySource(const PlannedStream& stream, std::string* error) {
        const std::vector<uint8_t> header = m_pFile->AudioCopyHeader(stream.input.index);
        if (!SetCopyInput(stream.param.get(), header.data(), header.size())) {
            *error = "the codec header of the copied audio is too large";
            return nullptr;
        }
        return m_pFile->CreateAudioCopySource(stream.input.index, error);
    }

    std::unique_ptr<tolva_sources::MediaFile> m_pFile;
};

class TestInput final : public JobInput {
  public:
    explicit TestInput(const TestPattern& pattern) : m_Pattern(pattern) {
        StreamInfo video;
        video.index = 0;
        video.kind = StreamKind::Video;
        video.codec = "testsrc";
        video.width = pattern.width;
        video.height = pattern.height;
        video.frameRate = pattern.frameRate;
        video.duration = pattern.duration;
        StreamInfo audio;
        audio.index = 1;
        audio.kind = StreamKind::Audio;
        audio.codec = "sine";
        audio.sampleRate = pattern.sampleRate;
        audio.channels = pattern.channels;
        audio.duration = pattern.duration;
        StreamInfo cues;
        cues.index = 2;
        cues.kind = StreamKind::Subtitle;
        cues.codec = "text";
        cues.duration = pattern.duration;
        m_Description.streams = {video, audio, cues};
        m_Description.duration = pattern.duration;
        m_Description.exactDuration = true;
    }

    std::optional<double> Reached() const override { return std::nullopt; }
    int UnreadableCues(int /*index*/) const override { return 0; }

    IDecoderSource* CreateSource(const PlannedStream& stream, std::string* error) override {
        TestPattern pattern = m_Pattern;
        IDecoderSource* source = nullptr;
        switch (stream.type) {
            case ST_VIDEO:
                pattern.width = stream.video.width;
                pattern.height = stream.video.height;
                if (stream.video.frameRate > 0.0) {
                    pattern.frameRate = stream.video.frameRate;
                }
                source = CreateTestVideoSource(pattern);
                break;
            case ST_AUDIO:
                pattern.sampleRate = stream.audio.sampleRate;
                pattern.channels = stream.audio.channels;
                pattern.sampleBits = stream.audio.sampleBits;
                pattern.floatSamples = stream.audio.floatSamples;
                source = CreateTestAudioSource(pattern);
                break;
            default:
                source = CreateTestSubtitleSource(pattern);
                break;
        }
        if (source == nullptr) {
            *error = "the test source cannot make that stream";
        }
        return source;
    }

  private:
    TestPattern m_Pattern;
};

bool ApplyTestKey(std::string_view key, std::string_view value, TestPattern* pattern) {
    const std::string text(value);
    if (key == "duration") {
        const auto seconds = ParseTime(text);
        pattern->duration = seconds.value_or(0.0);
        return seconds && *seconds > 0.0;
    }
    if (key == "rate") {
        const auto rate = ParseRate(text);
        pattern->frameRate = rate.value_or(0.0);
        return rate.has_value();
    }
    if (key == "size") {
        return ParseSize(text, &pattern->width, &pattern->height) && pattern->width % 2 == 0 &&
               pattern->height % 2 == 0;
    }
    return false;
}

}  // namespace

std::optional<TestPattern> ParseTestSource(const std::string& input, std::string* error) {
    std::string_view rest = input;
    if (!rest.starts_with(kTestSourceName) ||
        (rest.size() > kTestSourceName.size() && rest[kTestSourceName.size()] != ':')) {
        return std::nullopt;
    }
    rest.remove_prefix(kTestSourceName.size());
    TestPattern pattern;
    while (!rest.empty()) {
        rest.remove_prefix(1);  // the ':'
        const std::string_view item = rest.substr(0, rest.find(':'));
        rest.remove_prefix(item.size());
        const size_t equals = item.find('=');
        if (equals == std::string_view::npos ||
            !ApplyTestKey(item.substr(0, equals), item.substr(equals + 1), &pattern)) {
            *error = "testsrc: cannot use " + tolva_kit::QuotedName(item) +
                     " (keys: duration=SECONDS, size=WxH with even numbers, rate=FPS)";
            return std::nullopt;
        }
    }
    return pattern;
}

std::unique_ptr<JobInput> OpenJobInput(const std::string& input, std::string* error) {
    error->clear();
    if (auto pattern = ParseTestSource(input, error)) {
        return std::make_unique<TestInput>(*pattern);
    }
    if (!error->empty()) {
        return nullptr;
    }
    if (access(input.c_str(), R_OK) != 0) {
        *error = "cannot read " + tolva_kit::QuotedName(input) + ": " + std::strerror(errno);
        return nullptr;
    }
    std::string reason;
    auto file = tolva_sources::MediaFile::Open(input, &reason);
    if (file == nullptr) {
        *error = "cannot open " + tolva_kit::QuotedName(input) + ": " + reason;
        return nullptr;
    }
    return std::make_unique<FileInput>(std::move(file));
}

}  // namespace tolva_convert
