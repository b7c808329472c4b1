// Tolva host kit: why a conversion failed, in a user's words. The converter says so only in its
// log (tolva/failure_lines.h); FailureLog catches those lines and ExplainFailure reads them.
//
//     tolva_kit::FailureLog failures;           // before the job starts
//     const uint64_t mark = failures.Mark();
//     ...                                       // the job ends with END_FAILED
//     std::string why = tolva_kit::ExplainFailure(failures.Since(mark), "");
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tolva/tolva_log.h"

namespace tolva_kit {

// Before an encoder's own words among the caught lines ("encoder libx265: Image size is too
// small").
inline constexpr std::string_view kEncoderLinePrefix = "encoder ";

// The converter's log lines about a failure, caught while the object lives, and the reasons
// that the host adds for encoders (a codec's refusal reaches the converter only as a failed
// open). Made once the module is loaded (which brings the log library along when the host
// does not link it). One at a time in a process: it is the log's one sink. Only our own
// libTolva_Log.so has the sink; with a host's own library nothing of the log is caught. Lines of
// jobs that run side by side are caught together; a job reads those that came after its mark.
class FailureLog {
  public:
    FailureLog();
    ~FailureLog();
    FailureLog(const FailureLog&) = delete;
    FailureLog& operator=(const FailureLog&) = delete;

    // How many lines have been caught so far.
    uint64_t Mark();
    // The lines caught since mark that are still kept (the latest few).
    std::vector<std::string> Since(uint64_t mark);
    // An encoder's own reason: codec as FFmpeg names it, text as the encoder gave it.
    void AddEncoderReason(std::string_view codec, std::string_view text);

  private:
    static void Sink(void* user, const char16_t* line);
    void Keep(std::string text);

    decltype(&TolvaLogSetSink) m_pfnSetSink;
    void* m_hLogLibrary = nullptr;  // the module's log library, when the host has none itself
    std::mutex m_mutex;
    std::deque<std::string> m_lines;  // guarded by m_mutex, the latest ones
    uint64_t m_nCaught = 0;           // guarded by m_mutex
};

// What the caught lines say: the encoders' own reasons, the missing encoder or muxer plug-ins
// (followed by " (" + seeAlso + ")" when seeAlso is not empty: where the host lists them), or
// an output the muxer could not open, as text to follow "the conversion failed"; otherwise the
// lines themselves, each on a line of its own; empty when there are none.
std::string ExplainFailure(const std::vector<std::string>& logLines, std::string_view seeAlso);

}  // namespace tolva_kit
