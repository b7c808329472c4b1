/*
 * Puts a callback on FFmpeg's process-wide log that first prints a line as FFmpeg would and then,
 * when it is an error from an encoder's codec context, passes its text to the failure log held in
 * a global pointer.
 */
#include "encoder_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace tolva_convert {

namespace {

std::atomic<tolva_kit::FailureLog*> g_failures{nullptr};

void OnFfmpegLine(void* context, int level, const char* format, va_list arguments) {
    // The default callback uses up the list it is given, so it gets a copy and arguments can still
    // be formatted below.
    va_list shown;
    va_copy(shown, arguments);
    av_log_default_callback(context, level, format, shown);
    va_end(shown);
    tolva_kit::FailureLog* failures = g_failures.load();
    // A logging context begins with a pointer to its AVClass, whose name tells whether the cast to
    // AVCodecContext below is valid.
    const AVClass* kind = context != nullptr ? *static_cast<const AVClass**>(context) : nullptr;
    if (failures == nullptr || level > AV_LOG_ERROR || kind == nullptr ||
        std::strcmp(kind->class_name, "AVCodecContext") != 0) {
        return;
    }
    const AVCodec* codec = static_cast<const AVCodecContext*>(context)->codec;
    if (codec == nullptr || !av_codec_is_encoder(codec)) {
        return;
    }
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    failures->AddEncoderReason(codec->name, text);
}

}  // namespace

EncoderLog::EncoderLog(tolva_kit::FailureLog& failures) {
    // Stored before the callback goes in, so its first line already finds the log.
    g_failures.store(&failures);
    av_log_set_callback(&OnFfmpegLine);
}

EncoderLog::~EncoderLog() {
    av_log_set_callback(av_log_default_callback);
    g_failures.store(nullptr);
}

}  // namespace tolva_convert
