// The input of a job: a media file, or the built-in test source.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "job_plan.h"
#include "tolva/kit/test_source.h"
#include "tolva/media.h"

namespace tolva_convert {

class JobInput {
  public:
    virtual ~JobInput() = default;
    const InputDescription& Description() const { return m_Description; }
    // The added files (--sub-file, --audio-file), input 1, 2... of -map, once opened.
    const std::vector<InputDescription>& Added() const { return m_AddedDescriptions; }
    // Opens the added files; false with *error set when one cannot be read or holds nothing
    // it was added for (a subtitle file whose cues cannot be read in its encoding included).
    bool OpenAdded(const std::vector<AddedFile>& files, std::string* error);
    // A new source for a planned stream, of this input or an added file, with one reference
    // for the caller; null with *error set when it cannot be made.
    IDecoderSource* CreateSource(const PlannedStream& stream, std::string* error);
    // Seconds from the input's start that the conversion has read, nullopt when the input
    // cannot tell (the converter's own progress then stands).
    virtual std::optional<double> Reached() const = 0;
    // The same for added file number file (1, 2...), from its own start.
    std::optional<double> AddedReached(int file) const;
    // Text cues of the stream left out as unreadable (not UTF-8, nor of the encoding given).
    int UnreadableCues(const PlannedStream& stream) const;
    // The time of the input's last key frame of video stream index at or before seconds;
    // none when it cannot tell.
    virtual std::optional<double> KeyFrameAtOrBefore(int /*index*/, double /*seconds*/) const {
        return std::nullopt;
    }
    // Video decoder threads of the sources made from now on; 0 lets FFmpeg choose.
    void SetDecoderThreads(int threads) { m_nDecoderThreads = threads; }

  protected:
    // For the streams that are not of an added file opened here.
    virtual IDecoderSource* CreateOwnSource(const PlannedStream& stream, std::string* error) = 0;
    virtual int OwnUnreadableCues(const PlannedStream& stream) const = 0;

    InputDescription m_Description;
    int m_nDecoderThreads = 0;

  private:
    std::vector<std::unique_ptr<tolva_sources::MediaFile>> m_AddedFiles;
    std::vector<InputDescription> m_AddedDescriptions;
};

// "testsrc" or "testsrc:key=value:..." with the keys duration (seconds), size (WxH) and rate
// (frames per second). nullopt when input names no test source; *error is set when it does
// but a value is wrong.
std::optional<tolva_sources::TestPattern> ParseTestSource(const std::string& input,
                                                          std::string* error);

// A test source or a file path. Null with *error set when the file cannot be read.
std::unique_ptr<JobInput> OpenJobInput(const std::string& input, std::string* error);

}  // namespace tolva_convert
