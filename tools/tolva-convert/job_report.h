// How a job ended: the exit status and the line for the user.
#pragma once

#include <memory>
#include <string>

#include "tolva/kit/segments.h"

namespace tolva_convert {

enum ExitCode : int {
    kExitCompleted = 0,
    kExitStopped = 1,
    kExitRefused = 2,  // the command line, the input or the output was not usable
    kExitFailed = 3,
    kExitInterrupted = 130,  // stopped by Ctrl-C
};

struct JobReport {
    int exitCode = kExitFailed;
    std::string message;  // a line for the user; empty when there is nothing to say
    // The ended conversion: destroying it waits for its converters' release (see EndProcess in
    // main.cpp).
    std::unique_ptr<tolva_kit::SegmentedConversion> conversion;
};

// " (12.3 MB)": the size of a written file, empty text when it cannot be read.
std::string FileSizeText(const std::string& path);

}  // namespace tolva_convert
