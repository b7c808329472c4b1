/*
 * Pairs a decoder source with the encoder found for its codec and gathers the codec header for the
 * muxer. SetSource must come before SetEncodeParam, which gives up without a source;
 * SetEncodeParam then looks up the encoder row and makes the handle that EncodeFrame and
 * GetCodecHeader work through. Frames are pulled from the source by ReadFrame and handed by the
 * caller to EncodeFrame. The IMediaStream calls go to the same source, and GetSample wraps what
 * ReadFrame returns in the stream's own sample.
 */
#include "plugins/encoder_stream.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "plugins/discovery.h"
#include "tolva/failure_lines.h"
#include "tolva/tolva_log.h"

namespace {

// Never written: room that lets a muxer read a little past the header without harm.
constexpr int64_t kHeaderSlack = 1024;
// Bytes of length in front of a part, so a 10-byte part takes 14 bytes in the blob.
constexpr int64_t kPartPrefix = 4;

struct HeaderPart {
    const uint8_t* bytes;
    int32_t length;
    // A zero length with non-null bytes still counts as written and yields a bare prefix of four
    // zero bytes. Null bytes drop the part whatever its length.
    bool Written() const { return bytes != nullptr && length >= 0; }
};

// What a reported length adds to the header's size; a negative length adds nothing.
int64_t Counted(int32_t length) {
    return length > 0 ? length : 0;
}

// Writes the prefix and the bytes at out and returns the position after them, where the next part
// goes. The part must have passed Written(), because its length is cast to unsigned types. A
// length of 300 becomes the bytes 2C 01 00 00.
uint8_t* AppendPart(uint8_t* out, const HeaderPart& part) {
    const auto length = static_cast<uint32_t>(part.length);
    for (int i = 0; i < 4; ++i) {
        *out++ = static_cast<uint8_t>(length >> (8 * i));
    }
    std::memcpy(out, part.bytes, static_cast<size_t>(part.length));
    return out + part.length;
}

}  // namespace

CEncoderMediaStream::CEncoderMediaStream() : CUnknown(nullptr) {}

CEncoderMediaStream::~CEncoderMediaStream() {
    if (m_pSource != nullptr) {
        m_pSource->Release();
        m_pSource = nullptr;
    }
    std::free(m_pHeaderBlob);
    m_pHeaderBlob = nullptr;
    // SetEncodeParam makes a handle only from a row that was found, so a non-null handle is what
    // permits reading m_pEncoderEntry here.
    if (m_hEncoder != nullptr && m_pEncoderEntry->fnClose != nullptr) {
        m_pEncoderEntry->fnClose(m_hEncoder);
        m_hEncoder = nullptr;
    }
    if (m_pSample != nullptr) {
        m_pSample->SetFrame(nullptr);  // the record is the source's
        delete m_pSample;
        m_pSample = nullptr;
    }
}

HRESULT CEncoderMediaStream::NonDelegatingQueryInterface(REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (IsEqualGUID(iid, IID_IMediaStream)) {
        return scombase::GetInterface(static_cast<IMediaStream*>(this), object);
    }
    return CUnknown::NonDelegatingQueryInterface(iid, object);
}

HRESULT CEncoderMediaStream::SetSource(IDecoderSource* source) {
    m_pSource = source;
    if (source != nullptr) {
        // Balanced by the Release in the destructor.
        source->AddRef();
    }
    return S_OK;
}

HRESULT CEncoderMediaStream::GetMediaStream(void** stream) {
    return scombase::GetInterface(static_cast<IMediaStream*>(this), stream);
}

// Takes no lock itself; GetSample calls it with m_csLock already held.
Frame* CEncoderMediaStream::ReadFrame() {
    if (m_pSource == nullptr) {
        return nullptr;
    }
    void* sample = m_pSource->GetSample();
    if (sample == nullptr) {
        return nullptr;
    }
    return TolvaSampleOf(sample)->GetFrame();
}

HRESULT CEncoderMediaStream::SetStreamId(int32_t id) {
    m_nStreamId = id;
    return S_OK;
}

int32_t CEncoderMediaStream::GetStreamId() {
    return m_nStreamId;
}

int32_t CEncoderMediaStream::SetEncodeParam(int32_t streamType, EncodeParam* param,
                                            uint32_t reserved) {
    m_nStreamType = streamType;
    m_EncodeParam = *param;
    m_nReserved = reserved;
    // The type and the parameters are already stored at this point, but no encoder is looked up,
    // so m_hEncoder stays null.
    if (m_pSource == nullptr) {
        WriteLog(
            u"Tolva_MultiStreamConverter CVideoEncoderMediaStream::SetVideoParam InputStream  "
            u"Failed \n");
        return 0;
    }

    uint32_t codec = 0;
    const char16_t* createFailed = nullptr;
    // Picks the codec field that belongs to the stream type. createFailed doubles as the mark of a
    // supported type: it stays null for the others, which skips the lookup below.
    switch (m_nStreamType) {
        case ST_VIDEO:
            codec = m_EncodeParam.video.dwVideoFourcc;
            createFailed =
                u"Tolva_MultiStreamConverter CEncoderMediaStream::SetEncodeParam Create video "
                u"Encoder Failed \n";
            break;
        case ST_AUDIO:
            codec = m_EncodeParam.audio.dwAudioFourcc;
            createFailed =
                u"Tolva_MultiStreamConverter CEncoderMediaStream::SetEncodeParam Create audio "
                u"Encoder Failed \n";
            break;
        case ST_SUBPIC_Internal:
        case ST_SUBPIC_External:
            codec = m_EncodeParam.subpic.dwSubpicFourcc;
            createFailed =
                u"Tolva_MultiStreamConverter CEncoderMediaStream::SetEncodeParam Create subpic "
                u"Encoder Failed \n";
            break;
        default:
            break;  // no encoder for other types: the fnInit line below
    }

    if (createFailed != nullptr) {
        if (CreateEncoderPlugin(codec) == 0) {
            WriteLog(createFailed);
        } else {
            // Depends on the container as well as the codec. An inline encoder still goes through
            // fnInit below, and the whole call returns 0 if that gives no handle.
            m_bInline = IsInlineEncoder(m_EncodeParam.common.dwFileFourcc, codec);
            if (m_pEncoderEntry->fnInit != nullptr) {
                // The plug-in gets the caller's block, not the copy in m_EncodeParam.
                m_hEncoder = m_pEncoderEntry->fnInit(codec, param);
            }
            // fnAudioSetup takes the handle, so it has to follow fnInit. fnAudioBlock is given
            // just the audio block, yet it is skipped too when no handle was made.
            if (m_nStreamType == ST_AUDIO) {
                if (m_hEncoder != nullptr && m_pEncoderEntry->fnAudioSetup != nullptr) {
                    m_pEncoderEntry->fnAudioSetup(m_hEncoder, param);
                }
                if (m_hEncoder != nullptr && m_pEncoderEntry->fnAudioBlock != nullptr) {
                    m_pEncoderEntry->fnAudioBlock(param->audio.audioBlock);
                }
            }
        }
    }

    // Reached with a null handle for an unsupported type, a codec without a row, a row without
    // fnInit, or an fnInit that returned null. A missing row therefore logs three lines: one from
    // CreateEncoderPlugin, createFailed, and this one.
    if (m_hEncoder == nullptr) {
        WriteLog(
            u"Tolva_MultiStreamConverter CEncoderMediaStream::SetEncodeParam fnInit Failed \n");
        return 0;
    }
    return 1;
}

int32_t CEncoderMediaStream::CreateEncoderPlugin(uint32_t codec) {
    m_pEncoderEntry = FindEncoderInfo(codec);
    // A row whose dwFourcc is 0 counts as not found, although m_pEncoderEntry still points to it.
    const bool found = m_pEncoderEntry != nullptr && m_pEncoderEntry->dwFourcc != 0;
    if (found) {
        WriteLog(
            u"Tolva_MultiStreamConverter CEncoderMediaStream::CreateEncoderPlugin dwFileFourcc = "
            u"[%ls] Success \n",
            FormatFourcc(codec).c_str());
    } else {
        WriteLog(tolva::kNoEncoderPluginLine, FormatFourcc(codec).c_str());
    }
    return found ? 1 : 0;
}

int32_t CEncoderMediaStream::EncodeFrame(Frame* frame, Frame** packet, int64_t* size) {
    // Tested first, so an inline stream does not reach fnEncode even though it holds a handle.
    if (m_bInline != 0) {
        *packet = frame;
        return frame != nullptr ? 1 : 0;
    }
    if (m_hEncoder == nullptr || m_pEncoderEntry->fnEncode == nullptr) {
        return 0;
    }
    m_pEncoderEntry->fnEncode(m_hEncoder, frame, packet, size);
    // Success is judged by the packet pointer alone. If the caller left the previous packet in it
    // and the plug-in wrote nothing, the old packet would count as new.
    return *packet != nullptr ? 1 : 0;
}

// Finishes the new blob before the old one is freed, so both early returns leave m_pHeaderBlob and
// its length as they were.
void CEncoderMediaStream::StoreHeaderParts(const uint8_t* bytes1, int32_t length1,
                                           const uint8_t* bytes2, int32_t length2) {
    const HeaderPart parts[] = {{bytes1, length1}, {bytes2, length2}};
    const int64_t payload = Counted(length1) + Counted(length2);
    // The sum is 64-bit, so two lengths near the 32-bit limit cannot overflow it. Both prefixes
    // are counted even if a part is left out later.
    if (payload + 2 * kPartPrefix > std::numeric_limits<int32_t>::max()) {
        return;  // cannot be described by the 32-bit blob length
    }
    // payload leaves out the prefixes, which take up to 8 bytes of the slack: parts of 30 and 10
    // bytes get a block of 1064 and fill 48 of it.
    auto* blob = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(payload + kHeaderSlack), 1));
    if (blob == nullptr) {
        return;
    }
    uint8_t* end = blob;
    for (const HeaderPart& part : parts) {
        if (part.Written()) {
            end = AppendPart(end, part);
        }
    }
    std::free(m_pHeaderBlob);
    m_pHeaderBlob = blob;
    m_nHeaderBlobLength = static_cast<int32_t>(end - blob);
}

void CEncoderMediaStream::TakeVideoHeader() {
    uint8_t* bytesA = nullptr;
    int32_t lengthA = 0;
    uint8_t* bytesB = nullptr;
    int32_t lengthB = 0;
    m_pEncoderEntry->fnGetHeader(m_hEncoder, &bytesA, &lengthA, &bytesB, &lengthB);
    // The new sum has no prefixes, while the stored length includes them. Parts of 30 and 10 are
    // stored as 48, so the same answer on the next call leaves the blob alone, and a replacement
    // needs a sum of at least 49.
    if (Counted(lengthA) + Counted(lengthB) > m_nHeaderBlobLength) {
        StoreHeaderParts(bytesB, lengthB, bytesA, lengthA);  // the second pair goes first
    }
}

void CEncoderMediaStream::TakeAudioHeader() {
    uint8_t* bytes = nullptr;
    int32_t length = 0;
    m_pEncoderEntry->fnGetAudioHeader(m_hEncoder, &bytes, &length);
    // A first header of 5 bytes is stored as 9 with its prefix, so a repeat of 5 changes nothing.
    if (bytes != nullptr && length > m_nHeaderBlobLength) {
        StoreHeaderParts(bytes, length, nullptr, 0);
    }
}

void CEncoderMediaStream::TakeSubtitleHeader() {
    uint8_t* bytes = nullptr;
    int32_t length = 0;
    m_pEncoderEntry->fnGetHeader(m_hEncoder, &bytes, &length, nullptr, nullptr);
    // Captured once: a later, longer subtitle header does not replace the first.
    if (m_pHeaderBlob == nullptr && bytes != nullptr && length > m_nHeaderBlobLength) {
        StoreHeaderParts(bytes, length, nullptr, 0);
    }
}

// Asks the plug-in again on each call, then answers from the stored blob. A header taken earlier
// is therefore still returned when the plug-in has nothing longer to offer.
int32_t CEncoderMediaStream::GetCodecHeader(uint8_t** bytes, int32_t* length) {
    if (m_pEncoderEntry != nullptr && m_hEncoder != nullptr) {
        switch (m_nStreamType) {
            case ST_VIDEO:
                if (m_pEncoderEntry->fnGetHeader != nullptr) {
                    TakeVideoHeader();
                }
                break;
            case ST_AUDIO:
                if (m_pEncoderEntry->fnGetAudioHeader != nullptr) {
                    TakeAudioHeader();
                }
                break;
            case ST_SUBPIC_Internal:
            case ST_SUBPIC_External:
                if (m_pEncoderEntry->fnGetHeader != nullptr) {
                    TakeSubtitleHeader();
                }
                break;
            default:
                break;
        }
    }
    if (m_nHeaderBlobLength <= 0) {
        return 0;
    }
    *bytes = m_pHeaderBlob;
    *length = m_nHeaderBlobLength;
    return 1;
}

int32_t CEncoderMediaStream::PassThrough3(void* p, uint64_t a, uint64_t b) {
    if (p == nullptr) {
        return E_POINTER;
    }
    if (m_pSource == nullptr) {
        return E_FAIL;
    }
    // The source's own nonzero code is not passed on: whatever it is, the caller sees E_FAIL.
    return m_pSource->PassThrough3(p, a, b) != 0 ? E_FAIL : S_OK;
}

int32_t CEncoderMediaStream::PassThrough4(uint32_t a) {
    CSingleLock lock(&m_csLock);
    return m_pSource != nullptr ? m_pSource->PassThrough4(a) : 1;
}

void* CEncoderMediaStream::GetSample() {
    CSingleLock lock(&m_csLock);
    if (m_pSample == nullptr) {
        // Made on the first call and kept for the life of the stream, even if that call then finds
        // no frame.
        m_pSample = new (std::nothrow) CTolvaSample(FRAME_MEDIA_VIDEO, 1);
        if (m_pSample == nullptr) {
            return nullptr;
        }
    }
    Frame* frame = ReadFrame();
    if (frame == nullptr) {
        // The sample keeps the frame of the previous call; null is the caller's sign not to use
        // it.
        return nullptr;
    }
    // Written into the source's own record, because the sample lends that record instead of
    // holding a copy.
    frame->nDataClass = 1;
    m_pSample->SetFrame(frame);
    // A void pointer carries no type, so the cast fixes which base's address is handed out; the
    // receiver has to convert back from that same base.
    return static_cast<scombase::CUnknown*>(m_pSample);
}

int32_t CEncoderMediaStream::HasMoreData() {
    CSingleLock lock(&m_csLock);
    return m_pSource != nullptr ? m_pSource->HasMoreData() : 0;
}

uint64_t CEncoderMediaStream::PassThrough7(uint64_t a, uint64_t b, uint64_t c) {
    return m_pSource != nullptr ? m_pSource->PassThrough7(a, b, c) : 0;
}

double CEncoderMediaStream::Seek(double seconds, int32_t flag) {
    return m_pSource != nullptr ? m_pSource->Seek(seconds, flag) : -1.0;
}

uint64_t CEncoderMediaStream::PassThrough9(int32_t a, uint64_t b, uint64_t c, uint64_t d) {
    if (m_pSource == nullptr) {
        return 0;
    }
    return m_pSource->PassThrough9(a, a == 1 ? b + 1 : b, c, d);
}

uint64_t CEncoderMediaStream::PassThrough10(uint64_t a, uint64_t b, uint64_t c) {
    return m_pSource != nullptr ? m_pSource->PassThrough10(a, b, c) : 0;
}
