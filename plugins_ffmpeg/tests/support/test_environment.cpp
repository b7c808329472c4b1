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

// libx265 3.5 loses 1168 bytes in every x265_encoder_open, however the encoder is closed. Its
// stacks stop inside the library (no frame pointers), so the library itself is named. The leak
// checker of sanitizer builds reads this hook.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}
