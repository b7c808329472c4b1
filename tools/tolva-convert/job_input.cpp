/*
 * Turns a job's input argument into sources that the converter can read. OpenJobInput tries the
 * text as a test pattern first and as a media file second, and returns the matching JobInput with
 * its description filled in. OpenAdded then opens the further files, which are numbered from 1,
 * while 0 stands for the input itself. CreateSource and UnreadableCues use that number to find the
 * file of a planned stream. For video and audio of a file, the planned codec then decides between
 * passing packets through and decoding.
 */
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

InputDescription Describe(const tolva_sources::MediaFile& file) {
    InputDescription description;
    description.streams = file.Streams();
    description.duration = file.Duration();
    description.metadata = file.Metadata();
    description.durationGuessed = file.DurationGuessed();
    description.clockMayRestart = file.ClockMayRestart();
    return description;
}

// The packets of a copied stream, and the input's codec header into the block for the copy
// encoder.
IDecoderSource* CreateCopySource(tolva_sources::MediaFile& file, const PlannedStream& stream,
                                 std::string* error) {
    const bool video = stream.type == ST_VIDEO;
    const int index = stream.input.index;
    const std::vector<uint8_t> header =
        video ? file.VideoCopyHeader(index) : file.AudioCopyHeader(index);
    // The header goes into the stream's block before the source is made; one that does not fit
    // fails the stream instead of being cut short.
    if (!SetCopyInput(stream.param.get(), header.data(), header.size())) {
        *error = "the codec header of the copied stream is too large";
        return nullptr;
    }
    return video ? file.CreateVideoCopySource(index, error)
                 : file.CreateAudioCopySource(index, error);
}

// CODEC_COPY is looked for only in video and audio. Subtitles go through CreateSubtitleSource even
// with -c:s copy, because the plan then names the stream's own codec and not CODEC_COPY.
IDecoderSource* CreateFileSource(tolva_sources::MediaFile& file, const PlannedStream& stream,
                                 int decoderThreads, std::string* error) {
    switch (stream.type) {
        case ST_VIDEO: {
            if (stream.codec == CODEC_COPY) {
                return CreateCopySource(file, stream, error);
            }
            // The thread count goes into a copy of the planned output, so the plan itself stays
            // unchanged.
            tolva_sources::VideoOutput video = stream.video;
            video.decoderThreads = decoderThreads;
            return file.CreateVideoSource(stream.input.index, video, error);
        }
        case ST_AUDIO:
            return stream.codec == CODEC_COPY
                       ? CreateCopySource(file, stream, error)
                       : file.CreateAudioSource(stream.input.index, stream.audio, error);
        default:
            return file.CreateSubtitleSource(stream.input.index, stream.subtitle, error);
    }
}

bool Readable(const std::string& path, std::string* error) {
    if (access(path.c_str(), R_OK) != 0) {
        *error = "cannot read " + tolva_kit::QuotedName(path) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

class FileInput final : public JobInput {
  public:
    // The description is read through m_pFile, because the parameter has been moved from and is
    // null once the body runs.
    explicit FileInput(std::unique_ptr<tolva_sources::MediaFile> file) : m_pFile(std::move(file)) {
        m_Description = Describe(*m_pFile);
    }

    std::optional<double> Reached() const override { return m_pFile->Reached(); }
    std::optional<double> KeyFrameAtOrBefore(int index, double seconds) const override {
        return m_pFile->KeyFrameAtOrBefore(index, seconds);
    }

  protected:
    int OwnUnreadableCues(const PlannedStream& stream) const override {
        return m_pFile->UnreadableCues(stream.input.index);
    }
    IDecoderSource* CreateOwnSource(const PlannedStream& stream, std::string* error) override {
        return CreateFileSource(*m_pFile, stream, m_nDecoderThreads, error);
    }

  private:
    std::unique_ptr<tolva_sources::MediaFile> m_pFile;
};

// A made-up input of three streams: 0 video, 1 audio, 2 subtitles. Each index equals the stream's
// place in the list, which the plan relies on when -map 0:N picks by position.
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
        // With an exact duration the plan closes the clip at the pattern's end, where a file's
        // clip without -t may stay open.
        m_Description.exactDuration = true;
    }

    std::optional<double> Reached() const override { return std::nullopt; }

  protected:
    int OwnUnreadableCues(const PlannedStream& /*stream*/) const override { return 0; }
    IDecoderSource* CreateOwnSource(const PlannedStream& stream, std::string* error) override {
        // The planned size, rate and sample form go into a copy, so the generator makes them
        // directly and m_Pattern keeps its values for the next source.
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

// False for an unknown key or a value that cannot be used. The pattern may have been changed by
// then; ParseTestSource drops it in that case.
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

bool JobInput::OpenAdded(const std::vector<AddedFile>& files, std::string* error) {
    for (const AddedFile& added : files) {
        if (!Readable(added.path, error)) {
            return false;
        }
        std::string reason;
        std::unique_ptr<tolva_sources::MediaFile> file;
        tolva_sources::SubtitleCues cues;
        const bool subtitles = added.kind == AddedFile::Kind::Subtitles;
        if (subtitles) {
            cues.count = -1;  // stays so for a file that is not read through
            file = tolva_sources::OpenSubtitleFile(added.path, added.charEncoding, &cues, &reason);
            // The hint about the encoding depends on this phrase in the reader's message, so the
            // two have to be changed together.
            if (file == nullptr && reason.find(" cues are not ") != std::string::npos) {
                reason += added.charEncoding.empty()
                              ? "; give its encoding with --sub-charenc (CP1252, ISO-8859-2...)"
                              : "; is --sub-charenc right?";
            }
        } else {
            file = tolva_sources::MediaFile::Open(added.path, &reason);
        }
        if (file == nullptr) {
            *error = "cannot use '" + added.path + "': " + reason;
            return false;
        }
        InputDescription description = Describe(*file);
        // A count still at -1 means that the file was not read through; the description then has
        // no cues and the plan does not judge whether they lie in the clip.
        if (subtitles && cues.count >= 0) {
            description.cues = cues;
        }
        // Both lists grow together, and only after the file has opened, so entry i of each belongs
        // to input i + 1. When a later file fails, the earlier ones stay in the lists.
        m_AddedDescriptions.push_back(std::move(description));
        m_AddedFiles.push_back(std::move(file));
    }
    return true;
}

IDecoderSource* JobInput::CreateSource(const PlannedStream& stream, std::string* error) {
    // File 2 is m_AddedFiles[1]; 0 or a number past the list goes to the input itself. Sources of
    // added files get 0 decoder threads, which is FFmpeg's own choice, whatever SetDecoderThreads
    // was told.
    if (stream.file > 0 && static_cast<size_t>(stream.file) <= m_AddedFiles.size()) {
        return CreateFileSource(*m_AddedFiles[static_cast<size_t>(stream.file - 1)], stream, 0,
                                error);
    }
    return CreateOwnSource(stream, error);
}

std::optional<double> JobInput::AddedReached(int file) const {
    if (file <= 0 || static_cast<size_t>(file) > m_AddedFiles.size()) {
        return std::nullopt;
    }
    return m_AddedFiles[static_cast<size_t>(file - 1)]->Reached();
}

int JobInput::UnreadableCues(const PlannedStream& stream) const {
    if (stream.file > 0 && static_cast<size_t>(stream.file) <= m_AddedFiles.size()) {
        return m_AddedFiles[static_cast<size_t>(stream.file - 1)]->UnreadableCues(
            stream.input.index);
    }
    return OwnUnreadableCues(stream);
}

// There are three outcomes: a pattern, nullopt with *error untouched when the text is no test
// source, and nullopt with *error set when a key or value is bad. The name must end the text or be
// followed by ':', so "testsrc.mp4" is taken as a file.
std::optional<TestPattern> ParseTestSource(const std::string& input, std::string* error) {
    std::string_view rest = input;
    if (!rest.starts_with(kTestSourceName) ||
        (rest.size() > kTestSourceName.size() && rest[kTestSourceName.size()] != ':')) {
        return std::nullopt;
    }
    rest.remove_prefix(kTestSourceName.size());
    TestPattern pattern;
    // Each turn drops a ':' and takes the text up to the next one: "testsrc:size=640x480:rate=25"
    // gives "size=640x480", then "rate=25". A value cannot hold a ':' itself: duration=1:30 is
    // read as duration=1 and then "30", which has no '=' and is refused. A ':' at the end leaves
    // an empty item, refused in the same way.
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
    // Cleared first, because after ParseTestSource an empty error is what tells an ordinary path
    // from a test source with a bad value.
    error->clear();
    if (auto pattern = ParseTestSource(input, error)) {
        return std::make_unique<TestInput>(*pattern);
    }
    if (!error->empty()) {
        return nullptr;
    }
    if (!Readable(input, error)) {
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
