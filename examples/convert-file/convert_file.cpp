// A host in about a hundred lines: converts the first video and audio stream of a file with
// the converter module and the installed decoder sources, shows the progress, and pauses for a
// second at a third of the way to show pause and resume. A failure is explained from the
// converter's log, as every host of the kit explains it.
//
//   convert_file INPUT OUTPUT [CONTAINER VIDEO]   FourCCs; default MKV with H.264 and AAC.
//                                                 With FourCCs of your own: the video alone.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tolva/ffmpeg/codec_options.h"
#include "tolva/ffmpeg/codecs.h"
#include "tolva/kit/converter_module.h"
#include "tolva/kit/failure_report.h"
#include "tolva/kit/media_file.h"
#include "tolva/text.h"

namespace {

// Filled by the converter's callback thread, read by main.
struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t value = 0;   // ten-thousandths
    int completion = -1;  // a CompletionCode once the job has ended
};

int32_t OnProgress(void* user, uint32_t kind, uint64_t value, int64_t /*info*/) {
    auto* progress = static_cast<Progress*>(user);
    {
        std::lock_guard lock(progress->mutex);
        if (kind == MSG_PROGRESS) {
            progress->value = value;
        } else if (kind == MSG_COMPLETION) {
            progress->completion = static_cast<int>(value);
        }
    }
    progress->changed.notify_all();
    return 0;
}

uint32_t Fourcc(std::string text) {
    text.resize(4, ' ');
    return MakeFourcc(text[0], text[1], text[2], text[3]);
}

// The first stream of a kind, or null.
const tolva_sources::StreamInfo* First(const tolva_sources::MediaFile& file,
                                       tolva_sources::StreamKind kind) {
    for (const auto& stream : file.Streams()) {
        if (stream.kind == kind) {
            return &stream;
        }
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: convert_file INPUT OUTPUT [CONTAINER VIDEO]\n");
        return 2;
    }
    const uint32_t container = argc == 5 ? Fourcc(argv[3]) : CONTAINER_MKV;
    const uint32_t videoCodec = argc == 5 ? Fourcc(argv[4]) : CODEC_H264;
    std::string error;
    auto module = tolva_kit::ConverterModule::Load(TOLVA_MODULE, &error);
    auto file = tolva_sources::MediaFile::Open(argv[1], &error);
    tolva_kit::Converter converter;
    const auto* video = file ? First(*file, tolva_sources::StreamKind::Video) : nullptr;
    if (!module || !file || !module->Create(&converter, &error) || video == nullptr) {
        std::fprintf(stderr, "convert_file: %s\n", video ? error.c_str() : "no video stream");
        return 1;
    }

    // One EncodeParam block per stream; the converter copies it.
    auto block = std::make_unique<EncodeParam>();
    const auto size = tolva_sources::ResolveVideoOutput(*video, {});
    block->video.dwVideoFourcc = videoCodec;
    block->video.nWeight = size.width & ~1;  // 4:2:0 encoders want even sizes
    block->video.nHeight = size.height & ~1;
    block->video.dFramerate = video->frameRate > 0 ? video->frameRate : 25.0;
    TolvaCodecOptions* options = InitCodecOptions(block.get());  // our FFmpeg plug-ins' own
    std::snprintf(options->szPreset, sizeof options->szPreset, "veryfast");
    IDecoderSource* source = file->CreateVideoSource(
        video->index, {block->video.nWeight, block->video.nHeight, 0.0}, &error);
    if (source == nullptr) {
        std::fprintf(stderr, "convert_file: %s\n", error.c_str());
        return 1;
    }
    converter.param->AddStreamEncodeParam(ST_VIDEO, source, block.get(), 0);
    source->Release();  // the converter holds its own reference

    const auto* audio = argc == 3 ? First(*file, tolva_sources::StreamKind::Audio) : nullptr;
    if (audio != nullptr) {
        auto sound = std::make_unique<EncodeParam>();
        const auto format = tolva_sources::ResolveAudioOutput(*audio, {});
        sound->audio.dwAudioFourcc = CODEC_AAC;
        sound->audio.nSampleRate = format.sampleRate;
        sound->audio.nChannels = format.channels;
        sound->audio.nBitrate = 128;
        source = file->CreateAudioSource(audio->index, format, &error);
        if (source == nullptr) {
            std::fprintf(stderr, "convert_file: %s\n", error.c_str());
            return 1;
        }
        converter.param->AddStreamEncodeParam(ST_AUDIO, source, sound.get(), 0);
        source->Release();
    }
    converter.param->SetOutputFileFoucc(container);
    converter.param->SetOutputPath(tolva::ToUtf16(argv[2]).c_str());
    // The clip is the whole file: its length, or without a known end one that is never reached.
    const double duration = file->Duration();
    converter.param->SetClipTime(0.0, duration > 0.0 ? duration : 1e7);
    converter.param->SetSourceDuration(duration);

    tolva_kit::FailureLog failures;  // before the start: the lines come as the job sets up
    Progress progress;
    converter.control->SetProgressCallback(&OnProgress, &progress);
    converter.control->Start();
    bool paused = false;
    std::unique_lock lock(progress.mutex);
    while (progress.completion < 0) {
        progress.changed.wait_for(lock, std::chrono::milliseconds(500));
        std::printf("\rconvert_file: %5.1f%%", static_cast<double>(progress.value) / 100.0);
        std::fflush(stdout);
        if (!paused && progress.value >= 3333 && progress.completion < 0) {
            paused = true;
            lock.unlock();  // the callback thread keeps reporting while we wait
            converter.control->Pause();
            std::printf("  paused");
            std::this_thread::sleep_for(std::chrono::seconds(1));
            converter.control->Resume();
            std::printf(", resumed\n");
            lock.lock();
        }
    }
    if (progress.completion == END_COMPLETED) {
        std::printf("\nconvert_file: done\n");
        return 0;
    }
    const std::string why = tolva_kit::ExplainFailure(failures.Since(0), "");
    std::printf("\nconvert_file: failed%s\n", why.c_str());
    return 1;
}
