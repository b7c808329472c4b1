// Tolva host kit: CTolvaSample, the reference-counted media sample that wraps one frame
// record, as the converter makes it and as a host's source hands it out (GetSample answers
// its primary pointer, static_cast<scombase::CUnknown*>(sample)).
//
// Layout is shared with hosts: the CUnknown part (vtable, controlling unknown, count and
// padding: 24 bytes) comes first and ITolvaSample sits at byte 24 (TolvaSampleOf).
//
// Ownership: the sample owns m_pFrame and its buffer. EnsureCapacity (when it grows) and the
// destructor free them by the record's kind. SetFrame stores a pointer as is, neither copying
// nor freeing: a client that lends a record with SetFrame must take it back with
// SetFrame(nullptr) before the sample would free it. Records handed over for good must come
// from the C heap (see tolva/kit/frames.h).
//
// No lock: one thread uses a sample at a time; only the reference count is atomic.
// Results are 0 or TOLVA_E_SAMPLE; no operation throws (allocation failures answer
// TOLVA_E_SAMPLE).
#pragma once

#include <cstdint>

#include "tolva/kit/unknown.h"
#include "tolva/media.h"

// The pool a sample may be given back to. Nothing in the converter attaches one; a derived
// (host-side) sample class may set m_pPool, which the sample releases at destruction.
struct ITolvaSamplePool : IUnknown {
    // Takes back the sample (its primary pointer); the answer is ReleaseToPool's.
    virtual int32_t ReturnSample(void* samplePrimary) = 0;  // 3
};

class CTolvaSample : public scombase::CUnknown,
                     public scombase::DelegatingUnknown<CTolvaSample, ITolvaSample> {
  public:
    // mediaType 2 video or 3 audio; dataClass the nDataClass a record must carry to be
    // accepted. Starts without a record. The converter makes (2, 1).
    CTolvaSample(int32_t mediaType, int32_t dataClass);
    ~CTolvaSample() override;

    HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override;

    // Primary operations, slots 5 to 12 after the base's query, counts and destructor pair.
    // They stay declared ahead of the ITolvaSample overriders, which the Itanium ABI also
    // lists in the primary table, after them.
    virtual void* GetUserData();
    virtual int32_t SetUserData(void* userData);
    // Copies src's content into the own record, growing its buffer as needed. Refused, with
    // nothing changed, for null, the own record, another media type or data class, an own
    // record of another media type than the sample's, and sizes that are negative or do not
    // fit a signed 32-bit buffer. A record of another storage kind rebuilds the buffer: the old
    // one is freed as what it was, the new kind's allocated; the record's nMediaType stays.
    virtual int32_t CopyFromFrame(Frame* src);
    // Same with other's record; also takes over other's tag, flags and time stamps. Refused
    // as well when the two samples wrap the same record.
    virtual int32_t CopyFromSample(CTolvaSample* other);
    // Stores frame as the wrapped record without copying or freeing anything. The cached
    // capacity follows the record: the record this sample allocated, handed back with the
    // buffer it had, gets its capacity back; any other record starts at 0 until SyncFromFrame
    // describes it.
    virtual int32_t SetFrame(Frame* frame);
    // Refreshes capacity, length, times and sync flag from the record after a client edit.
    // A record with sizes it cannot take is refused with nothing changed.
    virtual int32_t SyncFromFrame();
    // list: entry 0 the count n, entries 1..n the sizes; null empties the list. A negative
    // count copies nothing.
    virtual int32_t SetSubSampleSizes(const int32_t* list);
    // The sample's count-prefixed list (owned by the sample); an empty list on a sample with a
    // record becomes (1, the 32-bit field at record offset 32). Null only when the sample
    // could not allocate its list.
    virtual int32_t* GetSubSampleSizes();

    // ITolvaSample.
    int32_t GetInUse() override;
    int32_t GetDataClass() override;
    int32_t GetMediaType() override;
    int32_t GetTag() override;
    int32_t IsSyncPoint() override;
    int32_t SetInUse(int32_t inUse) override;
    uint32_t GetCapacity() override;
    Frame* GetFrame() override;
    int32_t EnsureCapacity(uint32_t bytes) override;
    int64_t GetFrameMark() override;
    int64_t GetPts() override;
    int64_t GetDts() override;
    int32_t SetPts(int64_t pts) override;
    int32_t SetDts(int64_t dts) override;
    int32_t SetFrameMark(int64_t mark) override;
    int32_t ReleaseToPool() override;

  protected:
    int32_t m_bSyncPoint = 0;
    int32_t m_nTag = -1;
    uint32_t m_nCapacity = 0;    // bytes available in the record's buffer
    uint32_t m_nDataLength = 0;  // bytes of content
    int32_t m_bInUse = 0;
    int32_t m_nDataClass;
    int32_t m_nMediaType;
    int32_t m_nStorageKind;  // nKind EnsureCapacity gives a new video record: 0, 1 or 2
    Frame* m_pFrame = nullptr;
    int64_t m_llPts = 0;
    int64_t m_llDts = 0;
    int64_t m_llFrameMark = 0;
    void* m_pUserData = nullptr;           // not owned
    ITolvaSamplePool* m_pPool = nullptr;   // one reference, released at destruction
    int32_t* m_pSubSampleSizes = nullptr;  // entry 0 the count, then the sizes
    int32_t m_nSubSampleCapacity = 0;      // entries allocated, the count entry included

  private:
    // The record EnsureCapacity made, as it was when SetFrame last took it out: known by its
    // address and its buffer, so that a record freed and made again at the same address with
    // another buffer is not taken for it. Never freed through this; the address is only
    // compared.
    struct AllocatedRecord {
        const Frame* frame = nullptr;
        const void* buffer = nullptr;
        uint32_t capacity = 0;
    };

    void ReleaseFrame();
    bool HasTimedRecord() const;
    bool OwnRecordTakesCopies() const;
    // The copy shared by CopyFromFrame and CopyFromSample, from src into the own record.
    int32_t CopyContent(const Frame& src, bool takeVideoSyncPoint);
    int32_t CopyAudio(const Frame& src);
    int32_t CopyVideo(const Frame& src, bool takeVideoSyncPoint);

    AllocatedRecord m_Allocated;
};
