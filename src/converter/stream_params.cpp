// IMultiStreamMediaParam: the job description.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "converter/converter.h"
#include "engine/conv_thread_ctrl.h"
#include "platform/text.h"
#include "tolva/tolva_log.h"

namespace {
// A language text of the host's block, read up to its terminator but never past its field;
// an unterminated field is cut at the field's end. Kept on the stack, so that logging a
// stream never needs memory.
template <size_t N>
struct LanguageText {
    // The array has one element more than the field and starts zeroed, so the copy is terminated
    // even when the field is not: a full field of 4 characters fills text[0] to text[3] and leaves
    // text[4] as 0.
    explicit LanguageText(const char16_t (&field)[N]) {
        std::copy_n(field, plat::BoundedLength(field, N), text);
    }
    char16_t text[N + 1] = {};
};

void LogLanguage(const char16_t* emptyLine, const char16_t* format, const char16_t* text) {
    if (text[0] == 0) {
        WriteLog(emptyLine);
    } else {
        WriteLog(format, text);
    }
}

// The disable flag of the block that belongs to the stream's type; 0 for a type without one.
uint32_t DisableFlag(int32_t type, const EncodeParam& p) {
    // Internal and external subpictures share one flag, so setting bSubpicDisable refuses both
    // kinds. A type without a flag counts as enabled and goes on to be added.
    switch (type) {
        case ST_VIDEO:
            return p.common.bVideoDisable;
        case ST_AUDIO:
            return p.common.bAudioDisable;
        case ST_SUBPIC_Internal:
        case ST_SUBPIC_External:
            return p.common.bSubpicDisable;
        default:
            return 0;
    }
}

// Logs the stream's acceptance line and answers the stream type kept in the entry, or 0 when
// the stream is refused as disabled (with its refusal line) or its type has no name (-1).
int32_t AcceptStream(int32_t type, const EncodeParam& p, int32_t useGpu) {
    const uint32_t disabled = DisableFlag(type, p);
    switch (type) {
        case ST_VIDEO:
            if (disabled != 0) {
                WriteLog(
                    u"Tolva_MultiStreamConverter AddStreamEncodeParam : StreamType = ST_VIDEO "
                    u",bVideoDisable = %d \n",
                    disabled);
                return 0;
            }
            WriteLog(
                u"Tolva_MultiStreamConverter AddStreamEncodeParam : StreamType = ST_VIDEO ,nWeight "
                u"=%d , nHeight =%d ,dFramerate =%0.3f , nKBitrate = %d ,dwVideoFourcc = [%ls], "
                u"nUseGPU = %d \n",
                p.video.nWeight, p.video.nHeight, p.video.dFramerate, p.video.nKBitrate,
                FormatFourcc(p.video.dwVideoFourcc).c_str(), useGpu);
            return ST_VIDEO;
        case ST_AUDIO:
            if (disabled != 0) {
                WriteLog(
                    u"Tolva_MultiStreamConverter AddStreamEncodeParam : StreamType = ST_AUDIO "
                    u",bAudioDisable = %d \n",
                    disabled);
                return 0;
            }
            // The language line comes after the disable check, so a refused audio stream logs its
            // refusal and nothing else.
            LogLanguage(u"Tolva_MultiStreamConverter AddStreamEncodeParam Audio language = NULL \n",
                        u"Tolva_MultiStreamConverter AddStreamEncodeParam Audio language = %s \n",
                        LanguageText(p.audio.szAudioLanguage).text);
            WriteLog(
                u"Tolva_MultiStreamConverter AddStreamEncodeParam : StreamType = ST_AUDIO "
                u",nChannels =%d , nSampleRate =%d ,nBitrate = %d ,dwAudioFourcc = [%ls], nUseGPU "
                u"= %d \n",
                p.audio.nChannels, p.audio.nSampleRate, p.audio.nBitrate,
                FormatFourcc(p.audio.dwAudioFourcc).c_str(), useGpu);
            return ST_AUDIO;
        case ST_SUBPIC_Internal:
            if (disabled != 0) {
                WriteLog(
                    u"Tolva_MultiStreamConverter AddStreamEncodeParam : StreamType = "
                    u"ST_SUBPIC_Internal ,bSubpicDisable = %d \n",
                    disabled);
                return 0;
            }
            LogLanguage(
                u"Tolva_MultiStreamConverter AddStreamEncodeParam Subpic language = NULL \n",
                u"Tolva_MultiStreamConverter AddStreamEncodeParam Subpic language = %s \n",
                LanguageText(p.subpic.szSubpicLanguage).text);
            WriteLog(
                u"Tolva_MultiStreamConverter AddStreamEncodeParam : StreamType = "
                u"ST_SUBPIC_Internal "
                u",nwidth =%d , nheight =%d ,nBitrate = %d ,dwSubpicFourcc = [%ls], nUseGPU = %d "
                u"\n",
                p.subpic.nwidth, p.subpic.nheight, p.subpic.nBitrate,
                FormatFourcc(p.subpic.dwSubpicFourcc).c_str(), useGpu);
            return ST_SUBPIC_Internal;
        case ST_SUBPIC_External:
            if (disabled != 0) {
                WriteLog(
                    u"Tolva_MultiStreamConverter AddStreamEncodeParam : StreamType = "
                    u"ST_SUBPIC_External ,bSubpicDisable = %d \n",
                    disabled);
                return 0;
            }
            // Unlike the internal kind, an external subpicture logs no language line, although
            // both read their sizes and rate from the same subpic block.
            WriteLog(
                u"Tolva_MultiStreamConverter AddStreamEncodeParam : StreamType = "
                u"ST_SUBPIC_External "
                u",nwidth =%d , nheight =%d ,nBitrate = %d ,dwSubTitleFourcc = [%ls], nUseGPU = %d "
                u"\n",
                p.subpic.nwidth, p.subpic.nheight, p.subpic.nBitrate,
                FormatFourcc(p.subpic.dwSubpicFourcc).c_str(), useGpu);
            return ST_SUBPIC_External;
        default:
            // Must differ from 0: the caller drops a stream on 0 but keeps one on -1. A stream of
            // an unnamed type is therefore added without an acceptance line.
            return -1;
    }
}
}  // namespace

HRESULT TolvaMultiStreamMediaConverter::SetOutputFileFoucc(uint32_t fourcc) {
    CSingleLock lock(&m_csLock);
    // Logged before the worker is checked, so a call that then answers E_FAIL still leaves its
    // line.
    WriteLog(u"Tolva_MultiStreamConverter SetOutputFileFoucc dwFileFourcc = [%ls]  \n",
             FormatFourcc(fourcc).c_str());
    if (m_pConvThread == nullptr) {
        return E_FAIL;
    }
    // Kept here as well as in the worker, because Start writes this copy into the common block of
    // each entry. It replaces whatever dwFileFourcc the host put in its own EncodeParam, and it
    // does not matter whether streams were added before or after this call.
    m_dwOutputFourcc = fourcc;
    return m_pConvThread->SetOutputFourcc(fourcc);
}

HRESULT TolvaMultiStreamMediaConverter::SetOutputPath(const char16_t* path) {
    if (path == nullptr) {
        return E_POINTER;
    }
    if (m_pConvThread == nullptr) {
        return E_FAIL;
    }
    // The worker answers 1 for success and 0 for a failed copy, so its result has to be
    // translated: as an HRESULT both would count as success. No converter lock is needed, since
    // the worker guards the path with its own mutex.
    return m_pConvThread->SetOutputPath(path) == 1 ? S_OK : E_OUTOFMEMORY;
}

HRESULT TolvaMultiStreamMediaConverter::AddStreamEncodeParam(int32_t type, IDecoderSource* source,
                                                             const EncodeParam* param,
                                                             int32_t useGpu) {
    if (param == nullptr) {
        return E_POINTER;
    }
    CSingleLock lock(&m_csLock);
    // Room first: a stream logged as accepted is one that is kept.
    if (DisableFlag(type, *param) == 0 && !RoomForOneMoreStream()) {
        // Nothing has changed at this point: no log line, no stream number used and no reference
        // taken, so the host can simply repeat the call. A disabled stream does not get here, as
        // it needs no room.
        return E_OUTOFMEMORY;
    }
    const int32_t accepted = AcceptStream(type, *param, useGpu);
    if (accepted == 0) {
        return S_OK;  // refused as disabled
    }
    m_Streams.emplace_back();  // cannot throw: the room is there
    StreamEntry& entry = m_Streams.back();
    // The fields not set below, such as the clip times, read as 0 until Start stamps them.
    std::memset(&entry, 0, sizeof(entry));
    // Index and id are the running number of accepted streams, not the position in m_Streams. The
    // count does not go down when Start drops entries: if streams 0, 1 and 2 are added and 1 has
    // no source, Start keeps 0 and 2, and the next stream added becomes 3.
    entry.nStreamIndex = m_nStreamCount;
    entry.nStreamId = m_nStreamCount;
    // An unnamed type arrives as -1 and is stored as 0.
    entry.nStreamType = accepted > 0 ? accepted : 0;
    entry.pSource = source;
    std::memcpy(&entry.encodeParam, param, sizeof(EncodeParam));
    // The entry keeps the pointer beyond this call, so it takes its own reference, which the
    // destructor gives back. A null source is accepted here, but its entry lasts only until the
    // next Start gets as far as filtering the list.
    if (source != nullptr) {
        source->AddRef();
    }
    m_nStreamCount += 1;
    return S_OK;
}

bool TolvaMultiStreamMediaConverter::RoomForOneMoreStream() {
    if (m_Streams.size() < m_Streams.capacity()) {
        return true;
    }
    try {
        // Reached only when the vector is full. Doubling keeps repeated adds cheap, with requested
        // capacities of 1, 2, 4, 8 and so on, where asking for a single extra place could
        // reallocate on each add. A failed reserve leaves the existing entries as they were.
        m_Streams.reserve(m_Streams.empty() ? 1 : 2 * m_Streams.size());
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

HRESULT TolvaMultiStreamMediaConverter::SetClipTime(double beginSeconds, double lengthSeconds) {
    // Takes effect at the next Start, which reads both values and stamps them into the whole list.
    // Streams added before and after this call therefore get the same clip, and a conversion
    // already running keeps the one it was started with.
    m_dClipBegin.store(beginSeconds);
    m_dClipLength.store(lengthSeconds);
    WriteLog(u"Tolva_MultiStreamConverter SetClipTime BeginTime = %0.3f ,Length = %0.3f \n",
             beginSeconds, lengthSeconds);
    return S_OK;
}

HRESULT TolvaMultiStreamMediaConverter::SetSourceDuration(double seconds) {
    if (m_pConvThread == nullptr) {
        return E_FAIL;
    }
    // Passed on at once rather than kept for Start, so there is no copy of the duration in the
    // converter.
    m_pConvThread->SetSourceDuration(seconds);
    return S_OK;
}
