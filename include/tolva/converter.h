// Tolva public headers: the converter component, as a host drives it.
//
// A host dlopen()s Tolva_MultiStreamConverter.so, calls DllGetClassObject with
// CLSID_TolvaMultiStreamMediaConverter and IID_IClassFactory, creates the converter through
// the factory and queries the two interfaces below. Any host thread may call them. No call
// throws: one that cannot get the memory it needs answers E_OUTOFMEMORY and changes nothing.
//
// A job: SetOutputFileFoucc, SetOutputPath, AddStreamEncodeParam per stream, SetClipTime (the
// clip is required: see there), SetSourceDuration, SetProgressCallback, then Start. One
// converter holds one job: its streams stay for its whole life (a later Start runs the same
// streams again), so describe another job on a new converter. Stopping and releasing pause
// one second each (see Stop and Release below); tolva/kit/stop.h stops and releases several
// converters side by side.
//
// Releasing the last reference stops the conversion twice, so it takes at least two seconds;
// a running conversion then still reports progress 10000 and END_STOPPED on the callback
// thread, possibly after the release has returned: the callback's user data must outlive it.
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
    // Takes effect at the next Start. Null is allowed: the run then reports nothing. What is
    // reported and when: ProgressCallback in tolva/records.h.
    virtual HRESULT SetProgressCallback(ProgressCallback callback, void* user) = 0;  // 3
    // Takes the streams and the clip as they are now and returns once the worker thread runs;
    // failures inside the conversion (no stream with a source, an encoder or the output that
    // cannot be made) reach the host as completion END_FAILED, never as a result of Start.
    // E_FAIL while the state is CONV_STARTED or a conversion still runs (paused or resumed).
    virtual HRESULT Start() = 0;  // 4
    // E_FAIL when already paused (Pause) or resumed (Resume); accepted without a running
    // conversion too, which then ignores them.
    virtual HRESULT Pause() = 0;   // 5
    virtual HRESULT Resume() = 0;  // 6
    // Blocks one second, then until the conversion thread has ended; the run reports progress
    // 10000, then END_STOPPED (both on the callback thread, possibly after Stop returned).
    // E_FAIL unless the state is started, paused or resumed; a conversion that ended by itself
    // still accepts it (S_OK).
    virtual HRESULT Stop() = 0;      // 7
    virtual int32_t GetState() = 0;  // 8  a ConverterState, not an HRESULT
    // Sleep sleepMs every `every` loop passes; either value 0 or less turns it off.
    virtual HRESULT SetThrottle(int32_t every, int32_t sleepMs) = 0;  // 9
};

struct IMultiStreamMediaParam : IUnknown {
    virtual HRESULT SetOutputFileFoucc(uint32_t fourcc) = 0;  // 3  container FourCC
    // UTF-16, NUL-terminated; null: E_POINTER. During a conversion it is kept for the next.
    virtual HRESULT SetOutputPath(const char16_t* path) = 0;  // 4
    // type is a StreamType (another value adds an entry that fails the job at Start). Copies
    // the 43616-byte block (null: E_POINTER) and takes one reference on source (null is
    // accepted and the entry dropped at Start). A stream whose own disable flag is set is
    // refused, with result 0 all the same. useGpu is only logged. Entries are never removed.
    virtual HRESULT AddStreamEncodeParam(int32_t type, IDecoderSource* source,
                                         const EncodeParam* param, int32_t useGpu) = 0;  // 5
    // Required: read at Start, for every stream. Begin: seconds on the sources' clock (frames
    // before it are passed over). Length: seconds from the begin; a stream ends at its first
    // frame at or past begin + length, so give the remaining length of the source to convert
    // all of it. Without this call the length is 0: each stream's first frame only (none when
    // a source duration above 0 is set), and the job completes with a file of no use. A
    // negative length ends the job before its first frame (unless a source duration not
    // above it is set).
    virtual HRESULT SetClipTime(double beginSeconds, double lengthSeconds) = 0;  // 6
    // Seconds; read on every loop pass. When it is above the clip length and a progress
    // callback is set, the job also ends at the first pass after a progress report whose
    // output time reached the clip length. 0 (the default) leaves the end to the clip. E_FAIL
    // only when the converter has no worker.
    virtual HRESULT SetSourceDuration(double seconds) = 0;  // 7
};

extern "C" {
// The module's only export.
HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object);
using PFN_DllGetClassObject = HRESULT (*)(REFCLSID clsid, REFIID iid, void** object);
}
