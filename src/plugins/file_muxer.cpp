/*
 * Relays one conversion's muxing calls to the functions of a container's format row. Create must
 * come first: it copies the row and makes the handle that the later calls pass to the plug-in.
 * AddStream and WriteHeader drop the plug-in's answer and return 0, while Open and WritePacket
 * report it.
 */
#include "plugins/file_muxer.h"

#include <cstring>

#include "plugins/discovery.h"
#include "tolva/failure_lines.h"
#include "tolva/tolva_log.h"

HRESULT FileMuxer::Create(uint32_t fourcc) {
    m_dwFileFourcc = fourcc;
    if (CreateMuxerPlugin(fourcc) == 0) {
        return E_FAIL;
    }
    // A row without fnCreate gives a null handle, and the call still succeeds.
    m_hMuxer = m_Format.fnCreate != nullptr ? m_Format.fnCreate() : nullptr;
    return S_OK;
}

int32_t FileMuxer::CreateMuxerPlugin(uint32_t fourcc) {
    // A nonzero dwFourcc is the mark that the row has been copied.
    if (m_Format.dwFourcc != 0) {
        return 1;
    }
    const MuxFormatEntry* row = FindFileFormat(fourcc);
    if (row == nullptr) {
        WriteLog(tolva::kNoMuxerPluginLine, FormatFourcc(fourcc).c_str());
        return 0;
    }
    WriteLog(
        u"Tolva_MultiStreamConverter FileMuxer::CreateMuxerPlugin dwFileFourcc = [%ls] Success \n",
        FormatFourcc(fourcc).c_str());
    std::memcpy(&m_Format, row, sizeof(m_Format));
    return 1;
}

int32_t FileMuxer::AddStream(int32_t streamType, uint32_t streamTag, uint32_t streamIndex,
                             uint32_t streamId, EncodeParam* param) {
    if (m_hMuxer != nullptr && m_Format.fnAddStream != nullptr) {
        m_Format.fnAddStream(m_hMuxer, streamType, streamTag, streamIndex, streamId, param);
    }
    return 0;
}

int32_t FileMuxer::WriteHeader(uint32_t streamId, const uint8_t* bytes, int32_t length) {
    if (m_hMuxer != nullptr && m_Format.fnWriteHeader != nullptr) {
        m_Format.fnWriteHeader(m_hMuxer, streamId, bytes, length);
    }
    return 0;
}

HRESULT FileMuxer::Open(const char16_t* path) {
    if (m_hMuxer == nullptr || m_Format.fnOpen == nullptr) {
        return E_FAIL;
    }
    // Turns the plug-in's nonzero for success into S_OK, whose value is 0.
    return m_Format.fnOpen(m_hMuxer, m_dwFileFourcc, path) != 0 ? S_OK : E_FAIL;
}

int32_t FileMuxer::WritePacket(uint32_t streamId, void* packet, int64_t size) {
    if (m_hMuxer == nullptr || m_Format.fnWritePacket == nullptr) {
        return 0;
    }
    return m_Format.fnWritePacket(m_hMuxer, streamId, packet, size);
}

void FileMuxer::Close() {
    if (m_hMuxer == nullptr) {
        return;
    }
    if (m_Format.fnClose != nullptr) {
        m_Format.fnClose(m_hMuxer);
    }
    // Clearing the handle is what makes a second Close, including the destructor's, do nothing.
    // The copied row stays.
    m_hMuxer = nullptr;
}
