// Key frames near the cuts, read from the container's packets without decoding.
#include <limits>
#include <memory>

#include "tolva/kit/segments.h"

#include "ffmpeg_common/av_common.h"

namespace tolva_kit {

namespace {

using tolva_av::ErrorText;
using tolva_av::kAvTimeBase;
using tolva_av::kRecordTimeBase;

}  // namespace

std::vector<int64_t> KeyFramesNear(const std::string& path, int streamIndex,
                                   const std::vector<int64_t>& targets, int64_t tolerance,
                                   std::string* error) {
    AVFormatContext* opened = nullptr;
    if (const int result = avformat_open_input(&opened, path.c_str(), nullptr, nullptr);
        result < 0) {
        *error = "cannot open '" + path + "': " + ErrorText(result);
        return {};
    }
    tolva_av::FormatContextPtr format(opened);
    if (const int result = avformat_find_stream_info(format.get(), nullptr); result < 0) {
        *error = "cannot read '" + path + "': " + ErrorText(result);
        return {};
    }
    if (streamIndex < 0 || streamIndex >= static_cast<int>(format->nb_streams)) {
        *error = "'" + path + "' has no stream " + std::to_string(streamIndex);
        return {};
    }
    const AVRational timeBase = format->streams[streamIndex]->time_base;
    // The decoder sources' clock: 100 ns from the container's start time.
    const int64_t start = format->start_time != AV_NOPTS_VALUE ? format->start_time : 0;
    const auto ticks = [&](int64_t timestamp) {
        return av_rescale_q(timestamp, timeBase, kRecordTimeBase) -
               av_rescale_q(start, kAvTimeBase, kRecordTimeBase);
    };
    tolva_av::PacketPtr packet(av_packet_alloc());
    std::vector<int64_t> keys;
    for (const int64_t target : targets) {
        const int64_t from = av_rescale_q(target - tolerance, kRecordTimeBase, kAvTimeBase) + start;
        if (avformat_seek_file(format.get(), -1, std::numeric_limits<int64_t>::min(), from, from,
                               0) < 0) {
            continue;  // an input that cannot seek is cut at the even shares
        }
        while (av_read_frame(format.get(), packet.get()) >= 0) {
            const bool ours = packet->stream_index == streamIndex;
            const int64_t timestamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
            av_packet_unref(packet.get());
            if (!ours || timestamp == AV_NOPTS_VALUE) {
                continue;
            }
            const int64_t time = ticks(timestamp);
            if (time > target + tolerance) {
                break;
            }
            if (key && time >= target - tolerance) {
                keys.push_back(time);
            }
        }
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

}  // namespace tolva_kit
