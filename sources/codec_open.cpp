/*
 * Opens the decoder for one demuxed stream. Parameters and settings go into the context first,
 * because avcodec_open2 reads them when it runs. On failure the caller gets null and a message in
 * error, and the smart pointer frees a half-prepared context.
 */
#include "sources/stream_decoders.h"

namespace tolva_sources {

CodecContextPtr OpenCodecContext(const DemuxedStream& stream, int threads, const char* charEncoding,
                                 std::string* error) {
    const AVCodec* codec = avcodec_find_decoder(stream.parameters->codec_id);
    if (codec == nullptr) {
        *error = std::string("no decoder for ") + avcodec_get_name(stream.parameters->codec_id);
        return nullptr;
    }
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (context == nullptr) {
        *error = "out of memory";
        return nullptr;
    }
    int result = avcodec_parameters_to_context(context.get(), stream.parameters.get());
    // result carries the first failure past the remaining steps, so a failed copy of charEncoding
    // also ends in the shared error exit below.
    if (result >= 0) {
        context->pkt_timebase = stream.timeBase;
        context->thread_count = threads;
        if (charEncoding != nullptr) {
            context->sub_charenc = av_strdup(charEncoding);  // freed with the context
            result = context->sub_charenc != nullptr ? 0 : AVERROR(ENOMEM);
        }
    }
    if (result >= 0) {
        result = avcodec_open2(context.get(), codec, nullptr);
    }
    if (result < 0) {
        *error = std::string("cannot open the ") + codec->name + " decoder: " + ErrorText(result);
        return nullptr;
    }
    return context;
}

}  // namespace tolva_sources
