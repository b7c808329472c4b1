// FileMuxer: the muxer plug-in instance that writes one conversion's output file.
//
// It keeps a byte copy of the container's format row and relays the worker's calls to the
// instance made by the row's fnCreate. Without an instance AddStream, WriteHeader, WritePacket
// and Close do nothing and Open fails. A row without one of the functions does nothing for
// that call. No lock: used on the worker thread (the worker serialises a close from the host's
// thread).
#pragma once

#include <cstdint>

#include "tolva/com.h"
#include "tolva/plugin.h"
#include "tolva/records.h"

class FileMuxer {
  public:
    FileMuxer() = default;
    ~FileMuxer() { Close(); }  // an instance still open is closed, not leaked
    FileMuxer(const FileMuxer&) = delete;
    FileMuxer& operator=(const FileMuxer&) = delete;

    // Finds the row for fourcc and makes an instance: 0, or E_FAIL when no row was found. A
    // null instance is not a failure here; Open then fails.
    HRESULT Create(uint32_t fourcc);
    // Finds and copies the row once per object: a second call returns 1 without searching,
    // even for another FourCC. 1 or 0, with a log line.
    int32_t CreateMuxerPlugin(uint32_t fourcc);
    // param stays valid until Close. Returns 0.
    int32_t AddStream(int32_t streamType, uint32_t streamTag, uint32_t streamIndex,
                      uint32_t streamId, EncodeParam* param);
    // Also with null and 0 (a stream without a header yet). Returns 0.
    int32_t WriteHeader(uint32_t streamId, const uint8_t* bytes, int32_t length);
    // 0 when the plug-in opened path (a nonzero answer), else E_FAIL.
    HRESULT Open(const char16_t* path);
    // The plug-in's answer, or 0 without an instance.
    int32_t WritePacket(uint32_t streamId, void* packet, int64_t size);
    // Closes the instance once; later calls do nothing.
    void Close();

  private:
    uint32_t m_dwFileFourcc = 0;
    MuxFormatEntry m_Format{};  // all zero until CreateMuxerPlugin succeeds
    void* m_hMuxer = nullptr;
};
