#include "tolva/kit/sample.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "tolva/kit/frames.h"

namespace {

constexpr int32_t kInitialSubSampleEntries = 10;
// Buffer sizes live in signed 32-bit record fields; nothing larger is ever allocated.
constexpr uint32_t kMaxBufferBytes = std::numeric_limits<int32_t>::max();
// GetSubSampleSizes' default entry: the 32-bit field at this record offset (an audio
// record's nDataLength).
constexpr size_t kDefaultSubSampleOffset = 32;

// Which heap buffer a record holds, and so how it is freed.
enum class Storage { kNone, kAudio, kBitmap, kPlanes, kBuffer };

Storage StorageOf(const Frame& frame) {
    if (frame.nMediaType == FRAME_MEDIA_AUDIO) {
        return Storage::kAudio;
    }
    if (frame.nMediaType != FRAME_MEDIA_VIDEO) {
        return Storage::kNone;
    }
    switch (frame.video.nKind) {
        case FRAME_BITMAP:
            return Storage::kBitmap;
        case FRAME_SYSMEM:
            return Storage::kPlanes;
        case FRAME_BUFFER:
            return Storage::kBuffer;
        default:
            return Storage::kNone;  // GPU and opaque kinds own nothing of ours
    }
}

void FreeBuffer(Frame& frame) {
    switch (StorageOf(frame)) {
        case Storage::kAudio:
            std::free(frame.audio.pData);
            frame.audio.pData = nullptr;
            frame.audio.nBufferSize = 0;
            frame.audio.nDataLength = 0;
            break;
        case Storage::kBitmap:
            std::free(frame.video.bitmap.pBits);
            frame.video.bitmap.pBits = nullptr;
            break;
        case Storage::kPlanes:
            // One block; pPlane[1..3] point into it.
            std::free(frame.video.planes.pPlane[0]);
            for (int i = 0; i < 4; ++i) {
                frame.video.planes.pPlane[i] = nullptr;
                frame.video.planes.nPitch[i] = 0;
            }
            break;
        case Storage::kBuffer:
            std::free(frame.video.buffer.pBuffer);
            frame.video.buffer.pBuffer = nullptr;
            frame.video.buffer.nBufferLength = 0;
            frame.video.buffer.nBufferCapacity = 0;
            break;
        case Storage::kNone:
            break;
    }
}

// The content size a copy from src would need; false when src's sizes are negative or do
// not fit a signed 32-bit buffer (a copy would otherwise overrun or wrap).
bool SourceSizeValid(const Frame& src) {
    if (src.nMediaType == FRAME_MEDIA_AUDIO) {
        return src.audio.nDataLength >= 0;
    }
    if (src.nMediaType != FRAME_MEDIA_VIDEO) {
        return true;
    }
    switch (src.video.nKind) {
        case FRAME_BITMAP:
            return src.video.bitmap.bmiHeader.biSizeImage <= kMaxBufferBytes;
        case FRAME_SYSMEM: {
            int32_t ysize = 0;
            int32_t csize = 0;
            return Yuv420PlaneSizes(src.video.planes.nWidth, src.video.planes.nHeight, &ysize,
                                    &csize);
        }
        case FRAME_BUFFER:
            return src.video.buffer.nBufferLength >= 0;
        default:
            return true;
    }
}

// Whether a sync can take the sizes of the record: none negative, and a picture whose planes
// fit a signed 32-bit buffer.
bool SyncSizesValid(const Frame& frame, int32_t mediaType) {
    if (mediaType == FRAME_MEDIA_AUDIO) {
        return frame.audio.nBufferSize >= 0 && frame.audio.nDataLength >= 0;
    }
    if (mediaType != FRAME_MEDIA_VIDEO) {
        return true;
    }
    switch (frame.video.nKind) {
        case FRAME_SYSMEM: {
            int32_t ysize = 0;
            int32_t csize = 0;
            return Yuv420PlaneSizes(frame.video.planes.nWidth, frame.video.planes.nHeight, &ysize,
                                    &csize);
        }
        case FRAME_BUFFER:
            return frame.video.buffer.nBufferLength >= 0 && frame.video.buffer.nBufferCapacity >= 0;
        default:
            return true;
    }
}

// The heap buffer a record holds, as FreeBuffer would free it; null for a record without one.
const void* BufferOf(const Frame& frame) {
    switch (StorageOf(frame)) {
        case Storage::kAudio:
            return frame.audio.pData;
        case Storage::kBitmap:
            return frame.video.bitmap.pBits;
        case Storage::kPlanes:
            return frame.video.planes.pPlane[0];
        case Storage::kBuffer:
            return frame.video.buffer.pBuffer;
        case Storage::kNone:
            break;
    }
    return nullptr;
}

uint8_t* AllocateBytes(uint32_t bytes) {
    return static_cast<uint8_t*>(std::malloc(bytes > 0 ? bytes : 1));
}

}  // namespace

CTolvaSample::CTolvaSample(int32_t mediaType, int32_t dataClass)
    : CUnknown(nullptr),
      m_nDataClass(dataClass),
      m_nMediaType(mediaType),
      m_nStorageKind(dataClass == 0 ? FRAME_BUFFER : FRAME_SYSMEM) {
    // Without the array the list reads as absent (GetSubSampleSizes answers null) and
    // SetSubSampleSizes allocates again; a constructor has no other way to report.
    m_pSubSampleSizes =
        static_cast<int32_t*>(std::calloc(kInitialSubSampleEntries, sizeof(int32_t)));
    m_nSubSampleCapacity = m_pSubSampleSizes != nullptr ? kInitialSubSampleEntries : 0;
}

CTolvaSample::~CTolvaSample() {
    ReleaseFrame();
    std::free(m_pSubSampleSizes);
    m_pSubSampleSizes = nullptr;
    m_nSubSampleCapacity = 0;
    if (m_pPool != nullptr) {
        m_pPool->Release();
        m_pPool = nullptr;
    }
    m_pUserData = nullptr;
}

HRESULT CTolvaSample::NonDelegatingQueryInterface(REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (IsEqualGUID(iid, IID_ITolvaSample)) {
        return scombase::GetInterface(static_cast<ITolvaSample*>(this), object);
    }
    return CUnknown::NonDelegatingQueryInterface(iid, object);
}

void* CTolvaSample::GetUserData() {
    return m_pUserData;
}

int32_t CTolvaSample::SetUserData(void* userData) {
    m_pUserData = userData;
    return S_OK;
}

void CTolvaSample::ReleaseFrame() {
    if (m_pFrame != nullptr) {
        if (m_pFrame == m_Allocated.frame) {
            m_Allocated = AllocatedRecord{};
        }
        FreeBuffer(*m_pFrame);
        std::free(m_pFrame);
        m_pFrame = nullptr;
    }
    m_nCapacity = 0;
    m_nDataLength = 0;
    m_llPts = 0;
    m_llDts = 0;
    m_llFrameMark = 0;
    m_bSyncPoint = 0;
}

int32_t CTolvaSample::EnsureCapacity(uint32_t bytes) {
    if (bytes <= m_nCapacity) {
        return S_OK;
    }
    if (bytes > kMaxBufferBytes) {
        return TOLVA_E_SAMPLE;
    }
    ReleaseFrame();
    m_pFrame = static_cast<Frame*>(std::calloc(1, sizeof(Frame)));
    if (m_pFrame == nullptr) {
        return TOLVA_E_SAMPLE;
    }
    m_Allocated.frame = m_pFrame;
    m_pFrame->nMediaType = m_nMediaType;
    m_pFrame->nDataClass = m_nDataClass;

    const bool video = m_nMediaType == FRAME_MEDIA_VIDEO;
    const bool knownKind = m_nStorageKind == FRAME_BITMAP || m_nStorageKind == FRAME_SYSMEM ||
                           m_nStorageKind == FRAME_BUFFER;
    if (m_nMediaType != FRAME_MEDIA_AUDIO && !(video && knownKind)) {
        return TOLVA_E_SAMPLE;  // a record without a buffer, and a capacity of 0 to match
    }
    uint8_t* buffer = AllocateBytes(bytes);
    if (buffer == nullptr) {
        return TOLVA_E_SAMPLE;
    }
    const auto size = static_cast<int32_t>(bytes);
    if (!video) {
        m_pFrame->audio.pData = buffer;
        m_pFrame->audio.nBufferSize = size;
    } else {
        m_pFrame->video.nKind = m_nStorageKind;
        if (m_nStorageKind == FRAME_SYSMEM) {
            // The client fills in the geometry and the other plane pointers.
            m_pFrame->video.planes.nPixelFormat = PIXEL_FORMAT_YUV420P;
            m_pFrame->video.planes.pPlane[0] = buffer;
        } else if (m_nStorageKind == FRAME_BITMAP) {
            m_pFrame->video.bitmap.pBits = buffer;
        } else {
            m_pFrame->video.buffer.pBuffer = buffer;
            m_pFrame->video.buffer.nBufferCapacity = size;
        }
    }
    m_nCapacity = bytes;
    return S_OK;
}

int32_t CTolvaSample::CopyAudio(const Frame& src) {
    AudioPart& own = m_pFrame->audio;
    const auto length = static_cast<uint32_t>(src.audio.nDataLength);
    if (length > m_nCapacity) {
        FreeBuffer(*m_pFrame);
        m_nCapacity = 0;
        m_nDataLength = 0;
        own.pData = AllocateBytes(length);
        if (own.pData == nullptr) {
            return TOLVA_E_SAMPLE;
        }
        m_nCapacity = length;
        own.nBufferSize = static_cast<int32_t>(length);
    }
    if (own.pData != nullptr && src.audio.pData != nullptr) {
        std::memcpy(own.pData, src.audio.pData, length);
        own.nDataLength = src.audio.nDataLength;
        own.nBitsPerSample = src.audio.nBitsPerSample;
        own.nChannels = src.audio.nChannels;
        own.nSampleRate = src.audio.nSampleRate;
        m_nDataLength = length;
    }
    return S_OK;
}

int32_t CTolvaSample::CopyVideo(const Frame& src, bool takeVideoSyncPoint) {
    VideoPart& own = m_pFrame->video;
    own.nKind = src.video.nKind;
    own.bSyncPoint = src.video.bSyncPoint;
    int32_t result = S_OK;
    switch (src.video.nKind) {
        case FRAME_BITMAP: {
            const uint32_t length = src.video.bitmap.bmiHeader.biSizeImage;
            m_nDataLength = length;
            if (length > m_nCapacity) {
                // Twice the size, so that slightly larger pictures reuse the buffer.
                const uint32_t capacity = 2 * length;
                FreeBuffer(*m_pFrame);
                m_nCapacity = 0;
                own.bitmap.pBits = AllocateBytes(capacity);
                if (own.bitmap.pBits == nullptr) {
                    m_nDataLength = 0;
                    result = TOLVA_E_SAMPLE;
                    break;
                }
                m_nCapacity = capacity;
            }
            own.bitmap.bmiHeader = src.video.bitmap.bmiHeader;
            if (own.bitmap.pBits != nullptr && src.video.bitmap.pBits != nullptr) {
                std::memcpy(own.bitmap.pBits, src.video.bitmap.pBits, length);
            }
            break;
        }
        case FRAME_SYSMEM: {
            const VideoPlanes& from = src.video.planes;
            VideoPlanes& to = own.planes;
            to.nPixelFormat = from.nPixelFormat;
            int32_t ysize = 0;
            int32_t csize = 0;
            Yuv420PlaneSizes(from.nWidth, from.nHeight, &ysize, &csize);  // checked up front
            const auto total = static_cast<uint32_t>(ysize) + 2 * static_cast<uint32_t>(csize);
            m_nDataLength = total;
            if (total > m_nCapacity) {
                FreeBuffer(*m_pFrame);
                m_nCapacity = 0;
                to.pPlane[0] = AllocateBytes(total);
                if (to.pPlane[0] == nullptr) {
                    m_nDataLength = 0;
                    result = TOLVA_E_SAMPLE;
                    break;
                }
                m_nCapacity = total;
            }
            // Packed Y, U, V; the alpha plane is not carried over. The plane pointers are laid
            // out for this picture first, so a missing source plane can never leave one at an
            // offset of an earlier, larger picture.
            if (to.pPlane[0] != nullptr) {
                to.pPlane[1] = to.pPlane[0] + ysize;
                to.pPlane[2] = to.pPlane[1] + csize;
                for (int plane = 0; plane < 3; ++plane) {
                    if (from.pPlane[plane] != nullptr) {
                        std::memcpy(to.pPlane[plane], from.pPlane[plane],
                                    static_cast<size_t>(plane == 0 ? ysize : csize));
                    }
                }
            }
            to.nWidth = from.nWidth;
            to.nHeight = from.nHeight;
            for (int i = 0; i < 3; ++i) {
                to.nPitch[i] = from.nPitch[i];
            }
            break;
        }
        case FRAME_BUFFER: {
            const VideoBuffer& from = src.video.buffer;
            VideoBuffer& to = own.buffer;
            const auto length = static_cast<uint32_t>(from.nBufferLength);
            if (length > m_nCapacity) {
                FreeBuffer(*m_pFrame);
                m_nCapacity = 0;
                m_nDataLength = 0;
                to.pBuffer = AllocateBytes(length);
                if (to.pBuffer == nullptr) {
                    result = TOLVA_E_SAMPLE;
                    break;
                }
                m_nCapacity = length;
                to.nBufferCapacity = from.nBufferLength;
            }
            if (to.pBuffer != nullptr && from.pBuffer != nullptr) {
                std::memcpy(to.pBuffer, from.pBuffer, length);
                to.nBufferLength = from.nBufferLength;
                m_nDataLength = length;
            }
            break;
        }
        default:
            m_nDataLength = 0;
            break;
    }
    if (takeVideoSyncPoint) {
        m_bSyncPoint = own.bSyncPoint;
    }
    return result;
}

int32_t CTolvaSample::CopyContent(const Frame& src, bool takeVideoSyncPoint) {
    Frame& own = *m_pFrame;
    own.llDts = src.llDts;
    own.llPts = src.llPts;
    own.nFrameMark = src.nFrameMark;
    if (src.nMediaType != FRAME_MEDIA_AUDIO && src.nMediaType != FRAME_MEDIA_VIDEO) {
        return TOLVA_E_SAMPLE;
    }
    // A record of another storage kind: rebuild. Free the old buffer by the kind it was made
    // for, then let the copy below allocate the new kind's.
    if (StorageOf(own) != StorageOf(src)) {
        FreeBuffer(own);
        std::memset(&own.video, 0, sizeof(own.video));
        m_nCapacity = 0;
        m_nDataLength = 0;
    }
    return src.nMediaType == FRAME_MEDIA_AUDIO ? CopyAudio(src)
                                               : CopyVideo(src, takeVideoSyncPoint);
}

int32_t CTolvaSample::CopyFromFrame(Frame* src) {
    if (src == nullptr || src == m_pFrame || !OwnRecordTakesCopies() ||
        src->nMediaType != m_nMediaType || src->nDataClass != m_nDataClass ||
        !SourceSizeValid(*src)) {
        return TOLVA_E_SAMPLE;
    }
    const int32_t result = CopyContent(*src, true);
    m_llFrameMark = m_pFrame->nFrameMark;
    m_llPts = m_pFrame->llPts;
    m_llDts = m_pFrame->llDts;
    return result;
}

int32_t CTolvaSample::CopyFromSample(CTolvaSample* other) {
    // Two samples lending the same record would copy a buffer onto itself, or read it after
    // freeing it to grow.
    if (other == nullptr || other == this || other->m_nMediaType != m_nMediaType ||
        other->m_nDataClass != m_nDataClass || !OwnRecordTakesCopies() ||
        other->m_pFrame == nullptr || other->m_pFrame == m_pFrame ||
        !SourceSizeValid(*other->m_pFrame)) {
        return TOLVA_E_SAMPLE;
    }
    const int32_t result = CopyContent(*other->m_pFrame, false);
    m_nTag = other->m_nTag;
    m_bInUse = other->m_bInUse;
    m_bSyncPoint = other->m_bSyncPoint;
    m_llPts = other->m_llPts;
    m_llDts = other->m_llDts;
    return result;
}

bool CTolvaSample::OwnRecordTakesCopies() const {
    // A copy never rewrites the record's media type, and a buffer put into a record of
    // another type would be freed as that type's (or not at all).
    return m_pFrame != nullptr && m_pFrame->nMediaType == m_nMediaType;
}

int32_t CTolvaSample::SetFrame(Frame* frame) {
    if (m_pFrame != nullptr && m_pFrame == m_Allocated.frame) {
        m_Allocated.buffer = BufferOf(*m_pFrame);
        m_Allocated.capacity = m_nCapacity;
    }
    m_pFrame = frame;
    // The cached capacity describes a buffer: only the sample's own record, back with the
    // buffer it left with, is known to have it. Of any other nothing is known until a sync
    // describes it, so a copy must not trust the old figure.
    const bool ownRecordBack =
        frame != nullptr && frame == m_Allocated.frame && BufferOf(*frame) == m_Allocated.buffer;
    m_nCapacity = ownRecordBack ? m_Allocated.capacity : 0;
    return S_OK;
}

int32_t CTolvaSample::SyncFromFrame() {
    if (m_pFrame == nullptr) {
        return TOLVA_E_SAMPLE;
    }
    const Frame& frame = *m_pFrame;
    if (!SyncSizesValid(frame, m_nMediaType)) {
        return TOLVA_E_SAMPLE;  // before anything is taken over
    }
    m_llDts = frame.llDts;
    m_llPts = frame.llPts;
    m_llFrameMark = frame.nFrameMark;
    if (m_nMediaType == FRAME_MEDIA_AUDIO) {
        m_nCapacity = static_cast<uint32_t>(frame.audio.nBufferSize);
        m_bSyncPoint = 1;
        m_nDataLength = static_cast<uint32_t>(frame.audio.nDataLength);
        if (m_nDataLength == 0) {
            m_llFrameMark = 0;
        }
        return S_OK;
    }
    if (m_nMediaType != FRAME_MEDIA_VIDEO) {
        return TOLVA_E_SAMPLE;
    }
    m_bSyncPoint = frame.video.bSyncPoint != 0 ? 1 : 0;
    if (frame.video.nKind == FRAME_SYSMEM) {
        int32_t ysize = 0;
        int32_t csize = 0;
        Yuv420PlaneSizes(frame.video.planes.nWidth, frame.video.planes.nHeight, &ysize, &csize);
        m_nDataLength = static_cast<uint32_t>(ysize) + 2 * static_cast<uint32_t>(csize);
        if (m_nCapacity < m_nDataLength) {
            m_nCapacity = m_nDataLength;
        }
        return S_OK;
    }
    if (frame.video.nKind == FRAME_BUFFER) {
        m_nDataLength = static_cast<uint32_t>(frame.video.buffer.nBufferLength);
        m_nCapacity = static_cast<uint32_t>(frame.video.buffer.nBufferCapacity);
        return S_OK;
    }
    return TOLVA_E_SAMPLE;
}

int32_t CTolvaSample::SetSubSampleSizes(const int32_t* list) {
    if (list == nullptr) {
        if (m_pSubSampleSizes != nullptr) {
            m_pSubSampleSizes[0] = 0;
        }
        return S_OK;
    }
    const int32_t count = list[0];
    if (count < 0) {
        return S_OK;  // entries 0 to count: none
    }
    // count + 1 entries must still be countable in m_nSubSampleCapacity.
    if (count == std::numeric_limits<int32_t>::max()) {
        return TOLVA_E_SAMPLE;
    }
    if (count > m_nSubSampleCapacity - 1) {
        const size_t entries = static_cast<size_t>(count) + 1;
        auto* grown = static_cast<int32_t*>(std::calloc(entries, sizeof(int32_t)));
        if (grown == nullptr) {
            return TOLVA_E_SAMPLE;
        }
        std::free(m_pSubSampleSizes);
        m_pSubSampleSizes = grown;
        m_nSubSampleCapacity = static_cast<int32_t>(entries);
    }
    std::memcpy(m_pSubSampleSizes, list, (static_cast<size_t>(count) + 1) * sizeof(int32_t));
    return S_OK;
}

int32_t* CTolvaSample::GetSubSampleSizes() {
    if (m_pSubSampleSizes != nullptr && m_pSubSampleSizes[0] == 0 && m_pFrame != nullptr &&
        m_nSubSampleCapacity >= 2) {
        m_pSubSampleSizes[0] = 1;
        std::memcpy(&m_pSubSampleSizes[1],
                    reinterpret_cast<const uint8_t*>(m_pFrame) + kDefaultSubSampleOffset,
                    sizeof(int32_t));
    }
    return m_pSubSampleSizes;
}

int32_t CTolvaSample::GetInUse() {
    return m_bInUse;
}
int32_t CTolvaSample::GetDataClass() {
    return m_nDataClass;
}
int32_t CTolvaSample::GetMediaType() {
    return m_nMediaType;
}
int32_t CTolvaSample::GetTag() {
    return m_nTag;
}
int32_t CTolvaSample::IsSyncPoint() {
    return m_bSyncPoint;
}

int32_t CTolvaSample::SetInUse(int32_t inUse) {
    m_bInUse = inUse;
    return S_OK;
}

uint32_t CTolvaSample::GetCapacity() {
    return m_nCapacity;
}
Frame* CTolvaSample::GetFrame() {
    return m_pFrame;
}

bool CTolvaSample::HasTimedRecord() const {
    return m_pFrame != nullptr && m_pFrame->nMediaType != 0;
}

int64_t CTolvaSample::GetFrameMark() {
    return HasTimedRecord() ? m_pFrame->nFrameMark : -1;
}
int64_t CTolvaSample::GetPts() {
    return HasTimedRecord() ? m_pFrame->llPts : -1;
}
int64_t CTolvaSample::GetDts() {
    return HasTimedRecord() ? m_pFrame->llDts : -1;
}

int32_t CTolvaSample::SetPts(int64_t pts) {
    if (HasTimedRecord()) {
        m_pFrame->llPts = pts;
        m_llPts = pts;
    }
    return S_OK;
}

int32_t CTolvaSample::SetDts(int64_t dts) {
    if (HasTimedRecord()) {
        m_pFrame->llDts = dts;
        m_llDts = dts;
    }
    return S_OK;
}

int32_t CTolvaSample::SetFrameMark(int64_t mark) {
    if (HasTimedRecord()) {
        m_pFrame->nFrameMark = static_cast<int32_t>(mark);  // the record keeps the low 32 bits
        m_llFrameMark = mark;
    }
    return S_OK;
}

int32_t CTolvaSample::ReleaseToPool() {
    m_bInUse = 0;
    if (m_pPool == nullptr) {
        return TOLVA_E_SAMPLE;
    }
    return m_pPool->ReturnSample(static_cast<void*>(this));
}
