// Tolva public headers: the converter component, as a host drives it.
//
// A host dlopen()s Tolva_MultiStreamConverter.so, calls DllGetClassObject with
// CLSID_TolvaMultiStreamMediaConverter and IID_IClassFactory, creates the converter through
// the factory and queries the two interfaces below. Any host thread may call them.
#pragma once

#include "tolva/com.h"
#include "tolva/records.h"

inline constexpr CLSID CLSID_TolvaMultiStreamMediaConverter = {
    0x230A93A2, 0xC3D3, 0x49F7, {0xA2, 0x8F, 0xA3, 0x7C, 0xF0, 0xEA, 0x5E, 0x37}};
inline constexpr IID IID_IMultiStreamMediaConverter = {
    0x7AD9CCB5, 0x291A, 0x4D76, {0x9F, 0x0A, 0x01, 0x30, 0x2A, 0x3F, 0x21, 0xC3}};
inline constexpr IID IID_IMultiStreamMediaParam = {
    0x70CE848E, 0x3E3D, 0x40A8, {0xB4, 0x45, 0xFF, 0xD4, 0x94, 0x07, 0x2E, 0xE2}};

// Control states reported by GetState: the last control call that succeeded. The state is
// not told when a conversion ends by itself.
enum ConverterState : int32_t {
    CONV_IDLE = 0,
    CONV_STARTED = 1,
    CONV_PAUSED = 2,
    CONV_RESUMED = 3,
    CONV_STOPPED = 4,
};

struct IMultiStreamMediaConverter : IUnknown {
    // Takes effect at the next Start. Null is allowed: the run then reports nothing.
    virtual HRESULT SetProgressCallback(ProgressCallback callback, void* user) = 0;  // 3
    // Returns once the worker thread runs; failures inside the conversion reach the host as
    // completion END_FAILED, never as a result of Start.
    virtual HRESULT Start() = 0;   // 4
    virtual HRESULT Pause() = 0;   // 5
    virtual HRESULT Resume() = 0;  // 6
    // Blocks at least one second, then until the conversion thread has ended.
    virtual HRESULT Stop() = 0;      // 7
    virtual int32_t GetState() = 0;  // 8  a ConverterState, not an HRESULT
    // Sleep sleepMs every `every` loop passes; either value 0 or less turns it off.
    virtual HRESULT SetThrottle(int32_t every, int32_t sleepMs) = 0;  // 9
};

struct IMultiStreamMediaParam : IUnknown {
    virtual HRESULT SetOutputFileFoucc(uint32_t fourcc) = 0;  // 3  container FourCC
    virtual HRESULT SetOutputPath(const char16_t* path) = 0;  // 4  UTF-16, NUL-terminated
    // Copies the 43616-byte block; takes one reference on source (null is accepted and the
    // entry is dropped at Start). A stream whose own disable flag is set is refused (result 0).
    virtual HRESULT AddStreamEncodeParam(int32_t type, IDecoderSource* source,
                                         const EncodeParam* param, int32_t useGpu) = 0;  // 5
    virtual HRESULT SetClipTime(double beginSeconds, double lengthSeconds) = 0;          // 6
    virtual HRESULT SetSourceDuration(double seconds) = 0;                               // 7
};

extern "C" {
// The module's only export.
HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object);
using PFN_DllGetClassObject = HRESULT (*)(REFCLSID clsid, REFIID iid, void** object);
}
