// The input of a job: a media file, or the built-in test source.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "job_plan.h"
#include "tolva/kit/test_source.h"
#include "tolva/media.h"

namespace tolva_convert {

class JobInput {
  public:
    virtual ~JobInput() = default;
    const InputDescription& Description() const { return m_Description; }
    // A new source for a planned stream, with one reference for the caller; null with *error
    // set when it cannot be made.
    virtual IDecoderSource* CreateSource(const PlannedStream& stream, std::string* error) = 0;
    // Seconds from the input's start that the conversion has read, nullopt when the input
    // cannot tell (the converter's own progress then stands).
    virtual std::optional<double> Reached() const = 0;
    // Text cues of subtitle stream index left out as unreadable (not UTF-8, nor of the encoding
    // given).
    virtual int UnreadableCues(int index) const = 0;
    // Video decoder threads of the sources made from now on; 0 lets FFmpeg choose.
    void SetDecoderThreads(int threads) { m_nDecoderThreads = threads; }

  protected:
    InputDescription m_Description;
    int m_nDecoderThreads = 0;
};

// "testsrc" or "testsrc:key=value:..." with the keys duration (seconds), size (WxH) and rate
// (frames per second). nullopt when input names no test source; *error is set when it does
// but a value is wrong.
std::optional<tolva_sources::TestPattern> ParseTestSource(const std::string& input,
                                                          std::string* error);

// A test source or a file path. Null with *error set when the file cannot be read.
std::unique_ptr<JobInput> OpenJobInput(const std::string& input, std::string* error);

}  // namespace tolva_convert
