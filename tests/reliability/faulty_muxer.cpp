/*
 * Offers a table of muxer functions that can be told to fail and that tally how they are used. A
 * host takes the rows from GetFileMultiStreamFormats and calls through their function pointers,
 * while a test sets the failures and reads the tallies through the other exported functions. Both
 * sides meet in one process-wide State, and each access to it holds its mutex, so settings and
 * counts may be used while other threads are muxing.
 */
#include "reliability/faulty_muxer.h"

#include <mutex>
#include <set>

namespace {

struct State {
    std::mutex mutex;
    std::set<void*> open;  // handles made and not yet closed
    FaultyMuxerCounts counts{};
    bool createFails = false;
    int32_t writeResult = 1;
};

// Never destroyed: a muxer may still be closed while the process exits.
State& TheState() {
    static State* state = new State;
    return *state;
}

void* Create() {
    State& state = TheState();
    std::lock_guard lock(state.mutex);
    if (state.createFails) {
        return nullptr;
    }
    // The int gives the handle an address of its own, which no other live allocation can share
    // until Close deletes it.
    void* handle = new int(0);
    state.open.insert(handle);
    state.counts.creates++;
    return handle;
}

void AddStream(void*, int32_t, uint32_t, uint32_t, uint32_t, EncodeParam*) {}

int32_t Open(void*, uint32_t, const char16_t*) {
    return 1;
}

int32_t WritePacket(void*, uint32_t, void*, int64_t) {
    State& state = TheState();
    std::lock_guard lock(state.mutex);
    state.counts.packets++;
    return state.writeResult;
}

void Close(void* muxer) {
    State& state = TheState();
    std::lock_guard lock(state.mutex);
    // Erasing finds nothing for null, an unknown handle or one already closed, so the delete below
    // runs only on a pointer that Create made and just once for it.
    if (state.open.erase(muxer) == 0) {
        state.counts.badCloses++;
        return;
    }
    delete static_cast<int*>(muxer);
    state.counts.closes++;
}

void WriteHeader(void*, uint32_t, const uint8_t*, int32_t) {}

CodecFlag g_video[] = {{MakeFourcc('H', '2', '6', '4'), 0},
                       {MakeFourcc('H', 'E', 'V', 'C'), 0},
                       {MakeFourcc('S', 'U', 'B', 'T'), 0},
                       {0, 0}};
CodecFlag g_audio[] = {
    {MakeFourcc('A', 'A', 'C', ' '), 0}, {MakeFourcc('M', 'P', '3', ' '), 0}, {0, 0}};

MuxFormatEntry MakeRow(uint32_t fourcc, bool complete) {
    MuxFormatEntry row{};
    row.dwFourcc = fourcc;
    row.pAudioCodecs = g_audio;
    row.pVideoCodecs = g_video;
    row.fnCreate = &Create;
    row.fnOpen = &Open;
    row.fnClose = &Close;
    // Without these three assignments the pointers stay null from the value initialisation above.
    if (complete) {
        row.fnAddStream = &AddStream;
        row.fnWritePacket = &WritePacket;
        row.fnWriteHeader = &WriteHeader;
    }
    return row;
}

// The table is handed out without a length; its last row is all zero, like the last entries of the
// codec lists.
MuxFormatEntry g_formats[] = {MakeRow(kFourccFLTY, true), MakeRow(kFourccFLTN, false), {}};

}  // namespace

extern "C" {

MuxFormatEntry* GetFileMultiStreamFormats(void) {
    return g_formats;
}

void FaultyMuxerReset(void) {
    State& state = TheState();
    std::lock_guard lock(state.mutex);
    // The open set is kept: a handle made before the reset can still be closed properly, and
    // closes may then exceed creates.
    state.counts = {};
    state.createFails = false;
    state.writeResult = 1;
}

void FaultyMuxerSetCreateFails(int32_t fails) {
    State& state = TheState();
    std::lock_guard lock(state.mutex);
    state.createFails = fails != 0;
}

void FaultyMuxerSetWriteResult(int32_t result) {
    State& state = TheState();
    std::lock_guard lock(state.mutex);
    state.writeResult = result;
}

void FaultyMuxerGetCounts(FaultyMuxerCounts* out) {
    State& state = TheState();
    std::lock_guard lock(state.mutex);
    *out = state.counts;
}

}  // extern "C"
