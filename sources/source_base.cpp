/*
 * Holds the one sample object through which a source lends its records, and hands out the source's
 * own stream interface with a reference already counted.
 */
#include "sources/source_base.h"

namespace tolva_sources {

CSourceBase::CSourceBase(int32_t sampleMediaType)
    : scombase::CUnknown(nullptr), m_pSample(new CTolvaSample(sampleMediaType, 1)) {
    m_pSample->NonDelegatingAddRef();
}

CSourceBase::~CSourceBase() {
    // A sample that is still referenced elsewhere outlives the release below, so it must not keep
    // pointing at a record of this source.
    m_pSample->SetFrame(nullptr);
    m_pSample->NonDelegatingRelease();
}

HRESULT CSourceBase::NonDelegatingQueryInterface(REFIID iid, void** object) {
    if (object != nullptr && IsEqualGUID(iid, IID_IMediaStream)) {
        return scombase::GetInterface(static_cast<IMediaStream*>(this), object);
    }
    return scombase::CUnknown::NonDelegatingQueryInterface(iid, object);
}

IDecoderSource* CSourceBase::TakeReference() {
    IMediaStream* stream = this;
    stream->AddRef();
    return stream;
}

void* CSourceBase::Lend(Frame* record) {
    m_pSample->SetFrame(record);
    return static_cast<scombase::CUnknown*>(m_pSample);
}

}  // namespace tolva_sources
