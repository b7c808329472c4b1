// Output file creation: one record and encoder stream per stream of the job, and one muxer
// that has every stream, every codec header known so far and an open output file.
#include <memory>
#include <new>

#include "engine/conv_thread_ctrl.h"
#include "plugins/encoder_stream.h"
#include "plugins/file_muxer.h"
#include "tolva/failure_lines.h"
#include "tolva/tolva_log.h"

namespace {
StreamContext MakeStreamContext(const StreamEntry& entry) {
    StreamContext ctx{};
    ctx.nStreamTag = entry.nStreamTag;
    ctx.nStreamIndex = entry.nStreamIndex;
    ctx.nStreamId = entry.nStreamId;
    ctx.nStreamType = entry.nStreamType;
    ctx.encodeParam = entry.encodeParam;
    ctx.dClipLength = entry.dClipLength;
    ctx.llClipBegin = entry.llClipBegin;
    ctx.llLastPts = -1;
    ctx.llClipEnd = ClipEnd(ctx);
    return ctx;
}

// The encoder stream for one entry, or null when no encoder could be made for it.
CEncoderMediaStream* MakeEncoderStream(const StreamEntry& entry, const StreamContext& ctx) {
    auto* encoder = new (std::nothrow) CEncoderMediaStream();
    if (encoder == nullptr) {
        return nullptr;
    }
    encoder->SetSource(entry.pSource);
    encoder->SetStreamId(static_cast<int32_t>(ctx.nStreamId));
    // The plug-in receives a copy that lives for the call only.
    std::unique_ptr<EncodeParam> param(new (std::nothrow) EncodeParam(ctx.encodeParam));
    if (!param || encoder->SetEncodeParam(ctx.nStreamType, param.get(), entry.nReserved) != 1) {
        delete encoder;  // also releases its reference on the source
        return nullptr;
    }
    return encoder;
}
}  // namespace

int32_t ConvThreadCtrl::CreateMediaFile() {
    try {
        m_StreamContexts.reserve(m_StreamEntries.size());
    } catch (const std::bad_alloc&) {
        return 0;
    }
    for (const auto& entry : m_StreamEntries) {
        StreamContext ctx = MakeStreamContext(entry);
        ctx.pEncoder = MakeEncoderStream(entry, ctx);
        if (ctx.pEncoder == nullptr) {
            continue;
        }
        uint8_t* header = nullptr;
        int32_t length = 0;
        if (ctx.pEncoder->GetCodecHeader(&header, &length) == 1) {
            StoreHeader(ctx, header, length);
        }
        m_StreamContexts.push_back(ctx);  // capacity reserved above: cannot throw
    }
    if (m_StreamContexts.size() < m_StreamEntries.size()) {
        WriteLog(
            u"Tolva_MultiStreamConverter ConvThreadCtrl::CreateMediaFile Create  Encoder Failed  "
            u"\n ");
        CloseMediaFile();
        return 0;
    }

    m_pFileMuxer = new (std::nothrow) FileMuxer();
    if (m_pFileMuxer == nullptr || m_pFileMuxer->Create(m_dwFileFourcc.load()) != S_OK) {
        WriteLog(
            u"Tolva_MultiStreamConverter ConvThreadCtrl::CreateMediaFile CreateFileMuxer Failed  "
            u"\n ");
        CloseMediaFile();
        return 0;
    }
    for (auto& ctx : m_StreamContexts) {
        m_pFileMuxer->AddStream(ctx.nStreamType, ctx.nStreamTag, ctx.nStreamIndex, ctx.nStreamId,
                                &ctx.encodeParam);
        m_pFileMuxer->WriteHeader(ctx.nStreamId, ctx.pHeader, ctx.nHeaderLength);
    }
    std::u16string path;
    {
        std::lock_guard lock(m_jobMutex);
        try {
            path = m_strOutputPath;
        } catch (const std::bad_alloc&) {
        }
    }
    if (m_pFileMuxer->Open(path.c_str()) != S_OK) {
        WriteLog(tolva::kOutputNotOpenedLine);
        CloseMediaFile();
        return 0;
    }
    return 1;
}

void ConvThreadCtrl::CloseMediaFile() {
    for (auto& ctx : m_StreamContexts) {
        ReleaseStreamContext(ctx);
    }
    m_StreamContexts.clear();
    if (m_pFileMuxer != nullptr) {
        m_pFileMuxer->Close();
        delete m_pFileMuxer;
        m_pFileMuxer = nullptr;
    }
}
