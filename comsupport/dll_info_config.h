// The description object handed out by TolvaCreateInstance.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "comsupport/description.h"
#include "tolva/dllinfo.h"

namespace comsupport {

// Reads one description file and answers FourCC look-ups from it. Used by one thread at a
// time (each search of the converter makes its own); only the reference count is atomic.
// Answers stay valid until the object is destroyed, also across later LoadConfig calls.
class DllInfoConfig final : public IDllInfoConfig {
  public:
    DllInfoConfig() = default;
    DllInfoConfig(const DllInfoConfig&) = delete;
    DllInfoConfig& operator=(const DllInfoConfig&) = delete;

    HRESULT QueryInterface(REFIID iid, void** object) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    // Reads both sections whatever the mode (the converter passes 2 before encoder searches
    // and 3 before muxer searches). A file that cannot be read or is not valid is rejected as a
    // whole with a log line: the object then answers every look-up with nothing. 0 on success,
    // E_POINTER for a null path, E_FAIL otherwise.
    HRESULT LoadConfig(const char16_t* path, int32_t mode) override;
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    // Every library of <Encoders> that names the codec, in document order; null and 0 when
    // none.
    DllInfoEntry* GetEncoderDllNames(uint32_t fourcc, int32_t* count) override;
    // The first library of <Muxers> that names the container (count 1); null and 0 when none.
    DllInfoEntry* GetFileMuxDllNames(uint32_t fourcc, int32_t* count) override;

  private:
    ~DllInfoConfig() = default;  // through Release only

    enum class Section { kEncoders, kMuxers };
    DllInfoEntry* Answer(Section section, uint32_t fourcc, size_t limit, int32_t* count);

    std::atomic<uint32_t> m_refs{1};
    Description m_description;
    // Every answer handed out, kept for the object's life; the cache points into it and is
    // cleared by LoadConfig.
    std::deque<std::vector<DllInfoEntry>> m_answers;
    std::map<std::pair<Section, uint32_t>, std::vector<DllInfoEntry>*> m_cache;
};

}  // namespace comsupport
