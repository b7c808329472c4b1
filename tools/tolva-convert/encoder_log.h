// The encoders' errors, which FFmpeg's log carries, caught for the failure report: a codec's
// refusal (a picture too small, a rate it cannot take) reaches the converter only as a failed
// open.
#pragma once

#include "tolva/kit/failure_report.h"

namespace tolva_convert {

// While it lives, FFmpeg's log is shown as FFmpeg shows it (on standard error with -v) and an
// encoder's errors also go to failures. One at a time in a process: FFmpeg's log callback
// takes no user pointer.
class EncoderLog {
  public:
    explicit EncoderLog(tolva_kit::FailureLog& failures);
    ~EncoderLog();
    EncoderLog(const EncoderLog&) = delete;
    EncoderLog& operator=(const EncoderLog&) = delete;
};

}  // namespace tolva_convert
