// A file to take subtitles from: opened like any input, and read through once when it holds
// text subtitles alone (such files are small), so that what would go wrong during the job is
// known before it starts.
#include <iconv.h>

#include <algorithm>
#include <limits>

#include "tolva/ffmpeg/codecs.h"
#include "tolva/kit/media_file.h"

namespace tolva_sources {

namespace {

// Reads the stream through one source; false with *error set when cues are unreadable.
bool ReadCues(MediaFile& file, const StreamInfo& stream, const std::string& charEncoding,
              SubtitleCues* cues, std::string* error) {
    SubtitleOutput output;
    output.charEncoding = charEncoding;
    IDecoderSource* source = file.CreateSubtitleSource(stream.index, output, error);
    if (source == nullptr) {
        return false;
    }
    SubtitleCues read;
    read.firstStart = std::numeric_limits<double>::max();
    source->Seek(0.0, 1);
    while (void* sample = source->GetSample()) {
        const Frame& record = *TolvaSampleOf(sample)->GetFrame();
        const double start = static_cast<double>(record.llPts) / kTicksPerSecond;
        const double end =
            static_cast<double>(record.llPts + FrameDuration(record)) / kTicksPerSecond;
        read.count += 1;
        read.firstStart = std::min(read.firstStart, start);
        read.lastEnd = std::max(read.lastEnd, end);
    }
    source->Release();
    if (read.count == 0) {
        read.firstStart = 0.0;
    }
    if (const int unreadable = file.UnreadableCues(stream.index); unreadable > 0) {
        *error = std::to_string(unreadable) + " of " + std::to_string(unreadable + read.count) +
                 " cues are not " + (charEncoding.empty() ? "UTF-8" : charEncoding) + " text";
        return false;
    }
    *cues = read;
    return true;
}

// FFmpeg converts with iconv; its own refusal of a name says only "Invalid argument".
bool KnownEncoding(const std::string& name) {
    const iconv_t converter = iconv_open("UTF-8", name.c_str());
    // iconv's failure value is (iconv_t)-1.
    if (converter == reinterpret_cast<iconv_t>(-1)) {  // NOLINT(performance-no-int-to-ptr)
        return false;
    }
    iconv_close(converter);
    return true;
}

}  // namespace

std::unique_ptr<MediaFile> OpenSubtitleFile(const std::string& path,
                                            const std::string& charEncoding, SubtitleCues* cues,
                                            std::string* error) {
    if (!charEncoding.empty() && !KnownEncoding(charEncoding)) {
        *error = "unknown character encoding '" + charEncoding + "'";
        return nullptr;
    }
    std::unique_ptr<MediaFile> file = MediaFile::Open(path, error);
    if (file == nullptr) {
        return nullptr;
    }
    const std::vector<StreamInfo>& streams = file->Streams();
    const auto subtitle = std::find_if(streams.begin(), streams.end(), [](const StreamInfo& s) {
        return s.kind == StreamKind::Subtitle;
    });
    if (subtitle == streams.end()) {
        *error = "a media file without subtitles";
        return nullptr;
    }
    const bool textAlone = std::all_of(streams.begin(), streams.end(), [](const StreamInfo& s) {
        return s.kind == StreamKind::Subtitle && !s.bitmapSubtitle;
    });
    if (textAlone && !ReadCues(*file, *subtitle, charEncoding, cues, error)) {
        return nullptr;
    }
    return file;
}

}  // namespace tolva_sources
