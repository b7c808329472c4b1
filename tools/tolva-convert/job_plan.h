// From the options and what the input holds to the converter's job: the container, the
// streams with their EncodeParam blocks, and the clip. Pure: nothing is opened here, so the
// rules can be checked against described inputs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli_options.h"
#include "tolva/ffmpeg/codec_options.h"
#include "tolva/kit/media_file.h"
#include "tolva/records.h"

namespace tolva_convert {

struct InputDescription {
    std::vector<tolva_sources::StreamInfo> streams;
    double duration = 0.0;  // seconds, 0 when unknown
    tolva_sources::FileMetadata metadata;
    // The length is certain (the test source), not the container's estimate.
    bool exactDuration = false;
    // The length was guessed from the bit rate: no measure of where the input should end.
    bool durationGuessed = false;
    // Its time stamps may restart (MPEG-TS, MPEG-PS), so a time may lie at several places.
    bool clockMayRestart = false;
    // An added file of text subtitles alone: its cues, read when it was opened.
    std::optional<tolva_sources::SubtitleCues> cues = std::nullopt;
};

// The file's title, tags, chapters (on the output's clock) and attachments as the muxer reads them;
// the first block's options area points here.
struct FileExtras {
    tolva_sources::FileMetadata metadata;
    std::vector<TolvaChapter> chapters;
    std::vector<TolvaAttachment> attachments;
    std::vector<TolvaTag> tags;
    TolvaContainerInfo info{};
};

struct PlannedStream {
    int32_t type = 0;                 // ST_VIDEO, ST_AUDIO, ST_SUBPIC_Internal, ST_SUBPIC_External
    int file = 0;                     // 0 INPUT, N the Nth added file (Options::addedFiles)
    tolva_sources::StreamInfo input;  // with the added file's language, title and flags
    int number = 0;                   // within its kind, as --audio N and -map 0:a:N count
    uint32_t codec = 0;
    // What the source is asked to deliver (the same values the block describes).
    tolva_sources::VideoOutput video;
    tolva_sources::AudioOutput audio;
    tolva_sources::SubtitleOutput subtitle;
    std::unique_ptr<EncodeParam> param;  // 43 KB, so on the heap
};

struct JobPlan {
    uint32_t container = 0;
    std::vector<PlannedStream> streams;
    double clipBegin = 0.0;   // seconds
    double clipLength = 0.0;  // seconds; always positive (see PlanJob)
    // Seconds the clip is expected to last (for progress and the disk-space estimate), 0 when
    // unknown. The clip itself runs to the input's real end unless -t ends it.
    double expectedLength = 0.0;
    double sourceDuration = 0.0;
    bool clockMayRestart = false;        // of the input (see InputDescription)
    std::vector<std::string> notes;      // streams left out, worth a line to the user
    std::vector<std::string> warnings;   // what the job asks may not come out as meant
    std::unique_ptr<FileExtras> extras;  // null when there is nothing to carry
};

// Without -t the clip runs to the input's real end: a container's duration is only an estimate,
// so the clip gets this length, which no input reaches (a length of 0 or less would mean
// something else to the converter: one frame per stream, or an immediate end).
inline constexpr double kOpenClipLength = 1e7;

// Whether a container takes a codec: what its muxer plug-in's row lists.
using HoldsRule = std::function<bool(uint32_t container, uint32_t codec)>;

// nullopt with *error set when the options ask for something the input or the container
// cannot give. The blocks point into the plan and its streams (subtitle headers, FileExtras):
// the plan must stay where it is until the conversion ends.
// added: the files of Options::addedFiles, in their order.
std::optional<JobPlan> PlanJob(const Options& options, const InputDescription& input,
                               const HoldsRule& holds, std::string* error,
                               const std::vector<InputDescription>& added = {});

// The bytes the output is expected to take: the blocks' bit rates (for constant quality, what
// the quality implies) over the expected clip length; 0 when that is unknown.
double ExpectedOutputBytes(const JobPlan& plan);

// Whether a video stream of the plan is copied (-c:v copy).
bool CopiesVideo(const JobPlan& plan);
// Copied video can only begin on a key frame: the clip moves back to the one at keyFrame
// (seconds, before its begin), with a note, and keeps its end.
void StartClipAtKeyFrame(double keyFrame, JobPlan* plan);

// The container FourCC for an output file name by its extension, 0 when unknown.
uint32_t ContainerForPath(const std::string& path);
// The container of a job: -f by name (FFmpeg's muxer name or an extension), else OUTPUT's
// extension; 0 with *error set to a message that lists the known names when it is unknown.
uint32_t OutputContainer(const Options& options, std::string* error);
}  // namespace tolva_convert
