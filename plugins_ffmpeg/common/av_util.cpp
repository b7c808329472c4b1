/*
 * Small FFmpeg helpers: reading the log setting from the environment, copying extradata, choosing
 * a video time base and mapping a FourCC to a codec id through its name.
 */
#include "common/av_util.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "tolva/ffmpeg/codecs.h"

namespace ffplug {

bool HostLogQuiet() {
    const char* quiet = std::getenv("TOLVA_LOG_QUIET");
    return quiet != nullptr && quiet[0] != '\0' && std::strcmp(quiet, "0") != 0;
}

void FollowHostLogSettings() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (HostLogQuiet()) {
            av_log_set_level(AV_LOG_QUIET);
        }
    });
}

uint8_t* NewExtradata(const uint8_t* bytes, size_t length) {
    if (bytes == nullptr || length == 0) {
        return nullptr;
    }
    // The zeroed padding is there because FFmpeg's bitstream readers may read past the end of the
    // data. The caller owns the copy and frees it with av_free.
    auto* copy = static_cast<uint8_t*>(av_mallocz(length + AV_INPUT_BUFFER_PADDING_SIZE));
    if (copy != nullptr) {
        std::memcpy(copy, bytes, length);
    }
    return copy;
}

AVRational VideoTimeBase(AVRational frameRate) {
    constexpr int64_t kMinTicksPerSecond = 10000;
    constexpr int64_t kMaxTicksPerSecond = 65535;
    if (frameRate.num <= 0 || frameRate.den <= 0) {
        return AVRational{1, static_cast<int>(kMinTicksPerSecond)};
    }
    // The ticks per frame are the fewest that reach 10000 a second: 30/1 needs 334 and gives
    // 1/10020, while 30000/1001 is fast enough with a factor of 1 and gives 1/30000, where a frame
    // lasts 1001 ticks.
    av_reduce(&frameRate.num, &frameRate.den, frameRate.num, frameRate.den, kMaxTicksPerSecond);
    // Below kMinTicksPerSecond + num, so within the MPEG-4 bound for any reduced rate.
    const int perFrame = static_cast<int>((kMinTicksPerSecond + frameRate.num - 1) / frameRate.num);
    return AVRational{1, frameRate.num * perFrame};
}

AVCodecID CodecIdOf(uint32_t fourcc) {
    const std::string name(CodecNameOf(fourcc));
    const AVCodecDescriptor* descriptor =
        name.empty() ? nullptr : avcodec_descriptor_get_by_name(name.c_str());
    return descriptor != nullptr ? descriptor->id : AV_CODEC_ID_NONE;
}

}  // namespace ffplug
