/*
 * Records what a converter reports to its host and checks the recorded calls after the run.
 * RunRecorder collects messages on the converter's callback thread, and the test thread waits for
 * the completion and then examines copies of the list. The plug-in checks work differently: they
 * replay the call logs of the fixture encoder and muxer, so those logs must reach back to the
 * creation of each instance they mention. The remaining functions build a converter and its stream
 * parameters.
 */
#include "reliability/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <thread>

#include "fixtures/fixture_plugins.h"

namespace reliability {

// Static because the converter takes a plain function pointer; the recorder travels as user and
// must outlive the delivery of messages. The count rises after the message is stored and under the
// same lock, so whoever sees a completion counted also finds it in Calls().
int32_t RunRecorder::Callback(void* user, uint32_t kind, uint64_t value, int64_t) {
    auto* self = static_cast<RunRecorder*>(user);
    std::lock_guard lock(self->m_mutex);
    self->m_calls.emplace_back(kind, value);
    if (kind == MSG_COMPLETION) {
        self->m_nCompletions++;
    }
    return 0;
}

// Polls instead of blocking, so a missing completion ends in false after the bound and not in a
// hang. The count is read again after the final pause, so a completion that arrives during those
// 30 ms still gives true.
bool RunRecorder::WaitCompletion(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (m_nCompletions.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The callback thread polls every 10 ms: a stray message after the completion would
    // arrive within this.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return m_nCompletions.load() > 0;
}

std::vector<std::pair<uint32_t, uint64_t>> RunRecorder::Calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

// Looks only at the last call: a completion followed by another message also gives ~0. The single
// copy keeps both tests and the result on the same list even if messages are still arriving.
uint64_t RunRecorder::Completion() const {
    const auto calls = Calls();
    return calls.empty() || calls.back().first != MSG_COMPLETION ? ~0ull : calls.back().second;
}

// A failed ASSERT leaves only this function, and the caller carries on. The check for an empty
// list has to come first, since back() needs an element.
void RunRecorder::ExpectWellFormed(const std::vector<uint64_t>& allowed, bool monotonic) const {
    const auto calls = Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(m_nCompletions.load(), 1);
    ASSERT_EQ(calls.back().first, static_cast<uint32_t>(MSG_COMPLETION)) << "completion not last";
    const uint64_t code = calls.back().second;
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), code), allowed.end()) << "code " << code;
    uint64_t last = 0;
    // Stops before the last call, the completion: with 3 calls, indexes 0 and 1 are checked as
    // progress.
    for (size_t i = 0; i + 1 < calls.size(); ++i) {
        ASSERT_EQ(calls[i].first, static_cast<uint32_t>(MSG_PROGRESS)) << "call " << i;
        EXPECT_LE(calls[i].second, 10000u) << "call " << i;
        if (monotonic) {
            EXPECT_GE(calls[i].second, last) << "progress went back at call " << i;
        }
        last = calls[i].second;
    }
    if (code == END_COMPLETED || code == END_STOPPED) {
        // Guards the index below: with a lone completion, size() - 2 would wrap around to a huge
        // value.
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[calls.size() - 2].second, 10000u);
    }
}

// Gives up the one reference that a ConverterPtr stands for. unique_ptr does not call this for a
// null pointer, so an empty handle needs no test here.
void ConverterRelease::operator()(TolvaMultiStreamMediaConverter* converter) const {
    converter->NonDelegatingRelease();
}

ConverterPtr MakeConverter(uint32_t container, RunRecorder* recorder) {
    HRESULT hr = E_FAIL;
    ConverterPtr converter(
        static_cast<TolvaMultiStreamMediaConverter*>(CreateConverter(nullptr, &hr)));
    converter->SetOutputFileFoucc(container);
    converter->SetOutputPath(u"/tmp/tolva-reliability-out");
    if (recorder != nullptr) {
        converter->SetProgressCallback(&RunRecorder::Callback, recorder);
    }
    converter->SetClipTime(0.0, 3600.0);
    return converter;
}

EncodeParam VideoParam(uint32_t codec) {
    EncodeParam p{};
    p.video.dwVideoFourcc = codec;
    p.video.nWeight = 16;
    p.video.nHeight = 8;
    p.video.dFramerate = 25.0;
    p.video.nKBitrate = 1000;
    return p;
}

EncodeParam AudioParam(uint32_t codec) {
    EncodeParam p{};
    p.audio.dwAudioFourcc = codec;
    p.audio.nSampleRate = 48000;
    p.audio.nChannels = 2;
    p.audio.nBitrate = 128;
    return p;
}

EncodeParam SubtitleParam(uint32_t codec) {
    EncodeParam p{};
    p.subpic.dwSubpicFourcc = codec;
    p.subpic.nwidth = 16;
    p.subpic.nheight = 8;
    return p;
}

void ExpectEveryPluginClosedOnce() {
    std::map<int32_t, int> encoderCloses;  // instance -> closes; present once made
    for (const auto& call : FixtureEncoderCalls()) {
        // An init that reports encoder 0 is skipped, so no close is expected for it.
        if (call.kind == FIXTURE_ENC_INIT && call.encoder != 0) {
            EXPECT_EQ(encoderCloses.count(call.encoder), 0u) << "instance made twice";
            encoderCloses[call.encoder] = 0;
        } else if (call.kind == FIXTURE_ENC_CLOSE) {
            EXPECT_EQ(encoderCloses.count(call.encoder), 1u) << "closed but never made";
            // EXPECT does not stop the loop, so a close of an unknown instance adds an entry here.
            // One such close passes the final check and is reported only by the line above.
            encoderCloses[call.encoder]++;
        }
    }
    for (const auto& [instance, closes] : encoderCloses) {
        EXPECT_EQ(closes, 1) << "encoder instance " << instance;
    }
    std::map<const void*, int> muxerCloses;
    for (const auto& call : FixtureMuxerCalls()) {
        if (call.kind == FIXTURE_MUX_CREATE) {
            // Assigning 0 also restarts the count when a freed handle's address is given to a new
            // muxer, so the new one owes a close of its own.
            muxerCloses[call.muxer] = 0;
        } else if (call.kind == FIXTURE_MUX_CLOSE) {
            EXPECT_EQ(muxerCloses.count(call.muxer), 1u) << "closed but never made";
            muxerCloses[call.muxer]++;
        }
    }
    for (const auto& [handle, closes] : muxerCloses) {
        EXPECT_EQ(closes, 1) << "muxer " << handle;
    }
}

// The logs are joined by content, not by id: each encoder instance and each muxer stream is
// reduced to its list of pts, and the two collections of lists must match. Streams with identical
// lists cannot be told apart, so a swap between them goes unnoticed; callers give streams
// different steps to avoid this.
void ExpectPacketsReachedMuxerInOrder() {
    std::map<int32_t, std::vector<int64_t>> byInstance;
    for (const auto& call : FixtureEncoderCalls()) {
        if (call.kind == FIXTURE_ENC_ENCODE && call.packetReturned != 0) {
            byInstance[call.encoder].push_back(call.packetPts);
        }
    }
    // A freed muxer's address may come back for a later muxer: streams are told apart by the
    // CREATE that made their handle.
    std::map<const void*, int32_t> generation;
    // Numbers start at 1, because looking up a handle with no CREATE in the log yields 0 and so
    // keeps its packets apart from those of known muxers.
    int32_t creates = 0;
    std::map<std::pair<int32_t, uint32_t>, std::vector<int64_t>> byStream;
    for (const auto& call : FixtureMuxerCalls()) {
        if (call.kind == FIXTURE_MUX_CREATE) {
            generation[call.muxer] = ++creates;
        } else if (call.kind == FIXTURE_MUX_WRITE_PACKET) {
            byStream[{generation[call.muxer], call.id}].push_back(call.packetPts);
        }
    }
    std::vector<std::vector<int64_t>> returned, written;
    for (auto& [instance, pts] : byInstance) {
        returned.push_back(std::move(pts));
    }
    for (auto& [stream, pts] : byStream) {
        written.push_back(std::move(pts));
    }
    // set_difference needs sorted input. Only the order of the lists changes, never the pts inside
    // one, so a reordering still shows: 0, 40, 80 returned but 0, 80, 40 written gives one lost
    // and one extra sequence.
    std::sort(returned.begin(), returned.end());
    std::sort(written.begin(), written.end());
    std::vector<std::vector<int64_t>> lost, extra;
    // Duplicates count: a list returned twice but written once leaves one copy in lost.
    std::set_difference(returned.begin(), returned.end(), written.begin(), written.end(),
                        std::back_inserter(lost));
    std::set_difference(written.begin(), written.end(), returned.begin(), returned.end(),
                        std::back_inserter(extra));
    EXPECT_TRUE(lost.empty() && extra.empty())
        << returned.size() << " encoder streams with packets, " << written.size()
        << " muxer streams; " << lost.size() << " encoder sequences not written as returned, "
        << extra.size() << " muxer sequences that no encoder returned";
}

int64_t EncoderPacketsReturned() {
    int64_t packets = 0;
    for (const auto& call : FixtureEncoderCalls()) {
        packets += call.kind == FIXTURE_ENC_ENCODE && call.packetReturned != 0 ? 1 : 0;
    }
    return packets;
}

}  // namespace reliability
