// Linked into every test of the FFmpeg plug-ins.
extern "C" {
#include <libavutil/log.h>
}

namespace {
// The codecs' own progress lines (x264's statistics and the like) would bury the test output;
// errors and warnings still show.
const bool kQuiet = [] {
    av_log_set_level(AV_LOG_WARNING);
    return true;
}();
}  // namespace
