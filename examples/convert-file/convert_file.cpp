// A host in about a hundred lines: converts the first video and audio stream of a file with
// the converter module and the installed decoder sources, shows the progress, and pauses for a
// second at a third of the way to show pause and resume. The kit fills the stream blocks from
// the input (tolva/kit/stream_blocks.h) and runs the job (tolva/kit/job.h): the result says
// whether the output is whole, and a failure is explained from the converter's log.
//
//   convert_file INPUT OUTPUT [CONTAINER VIDEO]   FourCCs; default MKV with H.264 and AAC.
//                                                 With FourCCs of your own: the video alone.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "tolva/ffmpeg/codec_options.h"
#include "tolva/ffmpeg/codecs.h"
#include "tolva/kit/converter_module.h"
#include "tolva/kit/failure_report.h"
#include "tolva/kit/job.h"
#include "tolva/kit/plugin_catalog.h"
#include "tolva/kit/stream_blocks.h"

namespace {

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

int Fail(const std::string& why) {
    std::fprintf(stderr, "convert_file: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: convert_file INPUT OUTPUT [CONTAINER VIDEO]\n");
        return 2;
    }
    tolva_kit::HostJob job;
    job.container = argc == 5 ? Fourcc(argv[3]) : CONTAINER_MKV;
    job.outputPath = argv[2];
    job.overwrite = true;  // a file of that name is replaced, once the new one is whole
    const uint32_t videoCodec = argc == 5 ? Fourcc(argv[4]) : CODEC_H264;
    std::string error;
    auto module = tolva_kit::ConverterModule::Load(TOLVA_MODULE, &error);
    auto file = tolva_sources::MediaFile::Open(argv[1], &error);
    const auto* video = file ? First(*file, tolva_sources::StreamKind::Video) : nullptr;
    if (!module || !file || video == nullptr) {
        return Fail(video ? error : "no video stream");
    }

    // One block per stream, filled from the stream and what its source will deliver.
    auto picture = tolva_sources::ResolveVideoOutput(*video, {});
    picture.width &= ~1;  // 4:2:0 encoders want even sizes
    picture.height &= ~1;
    auto block = tolva_sources::NewStreamBlock(job.container, *video);
    tolva_sources::FillVideoBlock(*video, picture, videoCodec, block.get());
    std::snprintf(CodecOptionsOf(block.get())->szPreset, 32, "veryfast");  // our plug-ins' own
    IDecoderSource* source = file->CreateVideoSource(video->index, picture, &error);
    if (source == nullptr) {
        return Fail(error);
    }
    job.streams.push_back({ST_VIDEO, source, block.get()});

    const auto* audio = argc == 3 ? First(*file, tolva_sources::StreamKind::Audio) : nullptr;
    std::unique_ptr<EncodeParam> sound;
    if (audio != nullptr) {
        const auto samples = tolva_sources::AudioOutputFor(CODEC_AAC, *audio, {});
        sound = tolva_sources::NewStreamBlock(job.container, *audio);
        tolva_sources::FillAudioBlock(*audio, samples, CODEC_AAC, 128, sound.get());
        IDecoderSource* heard = file->CreateAudioSource(audio->index, samples, &error);
        if (heard == nullptr) {
            return Fail(error);
        }
        job.streams.push_back({ST_AUDIO, heard, sound.get()});
    }
    job.sourceDuration = file->Duration();  // no clip: the whole file
    job.durationGuessed = file->DurationGuessed();
    tolva_kit::PluginCatalog catalog(module->Folder());
    job.outputResult = catalog.OutputResult(job.container);

    tolva_kit::FailureLog failures;  // before the start: the lines come as the job sets up
    auto run = tolva_kit::StartJob(*module, job, &error);
    for (const auto& stream : job.streams) {
        stream.source->Release();  // the job holds its own references
    }
    if (run == nullptr) {
        return Fail(error);
    }
    bool paused = false;
    while (run->Completion() < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::printf("\rconvert_file: %5.1f%%", run->Progress() / 100.0);
        std::fflush(stdout);
        if (!paused && run->Progress() >= 3333) {
            paused = true;
            run->Pause();
            std::printf("  paused");
            std::this_thread::sleep_for(std::chrono::seconds(1));
            run->Resume();
            std::printf(", resumed\n");
        }
    }
    const tolva_kit::JobResult result = run->Result();
    if (result.Whole()) {
        std::printf("\nconvert_file: done\n");
        return 0;
    }
    const std::string why = result.verdict == tolva_kit::JobVerdict::Failed && run->Error().empty()
                                ? tolva_kit::ExplainFailure(failures.Since(0), "")
                                : ": " + result.message;
    std::printf("\nconvert_file: failed%s\n", why.c_str());
    return 1;
}
