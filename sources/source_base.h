// What every source of ours shares: the IMediaStream slots that only relay (unused here), the
// one sample object through which records are handed out, and the reference count.
#pragma once

#include <cstdint>

#include "tolva/kit/sample.h"
#include "tolva/kit/unknown.h"
#include "tolva/media.h"

namespace tolva_sources {

class CSourceBase : public scombase::CUnknown,
                    public scombase::DelegatingUnknown<CSourceBase, IMediaStream> {
  public:
    CSourceBase(const CSourceBase&) = delete;
    CSourceBase& operator=(const CSourceBase&) = delete;

    HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override;

    // Our sources give these slots no meaning.
    int32_t PassThrough3(void*, uint64_t, uint64_t) override { return E_NOTIMPL; }
    int32_t PassThrough4(uint32_t) override { return 0; }
    uint64_t PassThrough7(uint64_t, uint64_t, uint64_t) override { return 0; }
    uint64_t PassThrough9(int32_t, uint64_t, uint64_t, uint64_t) override { return 0; }
    uint64_t PassThrough10(uint64_t, uint64_t, uint64_t) override { return 0; }

    // The interface pointer with one reference for the caller; the object deletes itself when
    // the last reference goes.
    IDecoderSource* TakeReference();

  protected:
    // sampleMediaType: 2 for video and subtitle records, 3 for audio.
    explicit CSourceBase(int32_t sampleMediaType);
    // Takes the lent record back from the sample before the sample goes.
    ~CSourceBase() override;

    // Lends record to the sample and returns the sample's primary pointer, as GetSample
    // answers. The record stays the source's.
    void* Lend(Frame* record);

  private:
    CTolvaSample* m_pSample;  // one reference
};

}  // namespace tolva_sources
