/*
 * Splits a length-prefixed header blob, sorts each part into stream record and extradata, and
 * builds such parts for the encoder side. ParseCodecHeader runs SplitHeaderBlob and feeds the
 * parts in order to ParseHeaderPart, which gathers them in one CodecHeader. StreamInfoPart writes
 * the record as raw memory, the form in which ParseHeaderPart copies it back.
 */
#include "common/header_blob.h"

#include <cstddef>
#include <cstring>

#include "common/av_util.h"

namespace ffplug {

std::vector<std::span<const uint8_t>> SplitHeaderBlob(const uint8_t* bytes, int32_t length) {
    std::vector<std::span<const uint8_t>> parts;
    if (bytes == nullptr || length <= 0) {
        return parts;
    }
    // The parts are views into bytes, which must outlive them. The bytes 02 00 00 00 AA BB 00 00
    // 00 00 yield the single part AA BB.
    const std::span<const uint8_t> blob(bytes, static_cast<size_t>(length));
    size_t at = 0;
    while (blob.size() - at >= sizeof(int32_t)) {
        const uint8_t* p = blob.data() + at;
        const int32_t n = static_cast<int32_t>(static_cast<uint32_t>(p[0]) | p[1] << 8 |
                                               p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
        at += sizeof(int32_t);
        // Compared with what is left instead of adding n to at first, so at never passes the end
        // and the loop's subtraction cannot wrap.
        if (n < 0 || static_cast<size_t>(n) > blob.size() - at) {
            break;
        }
        if (n > 0) {
            parts.push_back(blob.subspan(at, static_cast<size_t>(n)));
        }
        at += static_cast<size_t>(n);
    }
    return parts;
}

void ParseHeaderPart(std::span<const uint8_t> part, CodecHeader* header) {
    uint32_t magic = 0;
    uint32_t version = 0;
    if (part.size() >= TOLVA_STREAM_INFO_V1_SIZE) {
        std::memcpy(&magic, part.data(), sizeof magic);
        std::memcpy(&version, part.data() + offsetof(TolvaStreamInfo, nVersion), sizeof version);
    }
    if (magic == TOLVA_STREAM_INFO_MAGIC) {
        // Earlier versions are shorter: what they lack stays zero.
        size_t size = TOLVA_STREAM_INFO_V1_SIZE;
        // Version and length must both allow a layout: a version 4 record with only enough bytes
        // for version 2 is read as version 2.
        if (version >= 4 && part.size() >= sizeof(TolvaStreamInfo)) {
            size = sizeof(TolvaStreamInfo);
        } else if (version >= 3 && part.size() >= TOLVA_STREAM_INFO_V3_SIZE) {
            size = TOLVA_STREAM_INFO_V3_SIZE;
        } else if (version >= 2 && part.size() >= TOLVA_STREAM_INFO_V2_SIZE) {
            size = TOLVA_STREAM_INFO_V2_SIZE;
        }
        TolvaStreamInfo info{};
        std::memcpy(&info, part.data(), size);
        info.szFormat[sizeof info.szFormat - 1] = 0;
        // A later record replaces an earlier one, while extradata adds up across parts.
        header->info = info;
        part = part.subspan(size);
    }
    header->extradata.insert(header->extradata.end(), part.begin(), part.end());
}

CodecHeader ParseCodecHeader(const uint8_t* bytes, int32_t length) {
    CodecHeader header;
    for (std::span<const uint8_t> part : SplitHeaderBlob(bytes, length)) {
        ParseHeaderPart(part, &header);
    }
    return header;
}

std::vector<uint8_t> StreamInfoPart(const TolvaStreamInfo& info,
                                    std::span<const uint8_t> extradata) {
    std::vector<uint8_t> part(sizeof info + extradata.size());
    std::memcpy(part.data(), &info, sizeof info);
    if (!extradata.empty()) {
        std::memcpy(part.data() + sizeof info, extradata.data(), extradata.size());
    }
    return part;
}

TolvaStreamInfo NewStreamInfo() {
    TolvaStreamInfo info{};
    info.dwMagic = TOLVA_STREAM_INFO_MAGIC;
    info.nVersion = TOLVA_STREAM_INFO_VERSION;
    // FFmpeg's value for unknown is -99, so the zeroed fields would not say it.
    info.nProfile = FF_PROFILE_UNKNOWN;
    info.nLevel = FF_LEVEL_UNKNOWN;
    return info;
}

}  // namespace ffplug
