/*
 * Gives the source tests their scratch folder, ffmpeg inputs and reading loop. Drain pulls records
 * through NextFrame, which takes a sample and unwraps its frame, and keeps only the timestamps and
 * the audio byte total.
 */
#include "source_fixture.h"

#include <cstdlib>
#include <fstream>

namespace source_testing {

ScratchDir::ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tolva-sources-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real folder name only after this
    // call.
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot make a scratch folder";
    }
    m_path = pattern;
}

ScratchDir::~ScratchDir() {
    // With an error code, remove_all reports a failed removal here instead of throwing from the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

bool Ffmpeg(const std::string& arguments) {
    const std::string command =
        std::string(TOLVA_FFMPEG) + " -nostdin -hide_banner -loglevel error -y " + arguments;
    return std::system(command.c_str()) == 0;
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

void SourceRef::Reset() {
    if (m_pSource != nullptr) {
        m_pSource->Release();
        // Cleared so that the destructor does not release again after an explicit Reset.
        m_pSource = nullptr;
    }
}

Frame* NextFrame(IDecoderSource* source) {
    void* sample = source->GetSample();
    return sample != nullptr ? TolvaSampleOf(sample)->GetFrame() : nullptr;
}

Summary Drain(IDecoderSource* source) {
    Summary summary;
    while (source->HasMoreData() > 0) {
        const Frame* frame = NextFrame(source);
        if (frame == nullptr) {
            break;
        }
        summary.pts.push_back(frame->llPts);
        if (frame->nMediaType == FRAME_MEDIA_AUDIO) {
            summary.audioBytes += frame->audio.nDataLength;
        }
    }
    return summary;
}

bool StrictlyIncreasing(const std::vector<int64_t>& values) {
    // Starts at 1: an empty or one-element list passes, while equal neighbours fail.
    for (size_t i = 1; i < values.size(); ++i) {
        if (values[i] <= values[i - 1]) {
            return false;
        }
    }
    return true;
}

}  // namespace source_testing
