/*
 * Computes where a clip ends and manages the two things a stream record owns, its encoder stream
 * and its malloc'ed header copy.
 */
#include "engine/stream_context.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "engine/time_units.h"
#include "plugins/encoder_stream.h"

namespace {
constexpr int32_t kHeaderSlack = 1024;
}

uint64_t ClipEnd(const StreamContext& ctx) {
    if (!(ctx.dClipLength >= 0.0)) {
        return std::numeric_limits<uint64_t>::max();
    }
    return TruncToUint64(static_cast<double>(ctx.llClipBegin) + ctx.dClipLength * kTicksPerSecond);
}

void StoreHeader(StreamContext& ctx, const uint8_t* bytes, int32_t length) {
    if (length <= 0 || bytes == nullptr) {
        return;
    }
    auto* copy = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length) + kHeaderSlack));
    if (copy == nullptr) {
        return;  // keep the header held so far
    }
    std::memcpy(copy, bytes, static_cast<size_t>(length));
    // The old header is freed only after the copy is complete, so a failed allocation loses
    // nothing and bytes may even point into the old header.
    std::free(ctx.pHeader);
    ctx.pHeader = copy;
    ctx.nHeaderLength = length;
}

void ReleaseStreamContext(StreamContext& ctx) {
    delete ctx.pEncoder;
    ctx.pEncoder = nullptr;
    std::free(ctx.pHeader);
    ctx.pHeader = nullptr;
}
