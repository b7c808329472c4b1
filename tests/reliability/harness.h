// Shared pieces of the reliability tests: a recorder for one run's callbacks, a converter
// handle, stream parameters and the checks that hold after every run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "converter/converter.h"
#include "tolva/records.h"

namespace reliability {

inline constexpr int64_t kSecond = kTicksPerSecond;
inline constexpr int64_t kVideoStep = kSecond / 25;
inline constexpr int64_t kAudioStep = 213333;
// Deadlock guard for one run; generous, so that slow sanitizer builds on two cores pass.
inline constexpr std::chrono::seconds kRunBound{60};

// Everything the host's callback saw for one run. Each run gets its own recorder (as the
// callback's user data): a finished run's callback thread may still be delivering while the
// next run starts.
class RunRecorder {
  public:
    static int32_t Callback(void* user, uint32_t kind, uint64_t value, int64_t info);

    // True once a completion arrived within the bound; then waits a little longer so that
    // anything delivered after it shows.
    bool WaitCompletion(std::chrono::milliseconds bound = kRunBound);
    std::vector<std::pair<uint32_t, uint64_t>> Calls() const;
    int32_t Completions() const { return m_nCompletions.load(); }
    // The completion code, or ~0 when there was none.
    uint64_t Completion() const;
    // Exactly one completion, as the last call, with a code among allowed; progress never
    // above 10000 and, when monotonic, never going back; a completed or stopped run reports
    // 10000 just before its completion.
    void ExpectWellFormed(const std::vector<uint64_t>& allowed, bool monotonic) const;

  private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<uint32_t, uint64_t>> m_calls;  // guarded by m_mutex
    std::atomic<int32_t> m_nCompletions{0};
};

struct ConverterRelease {
    void operator()(TolvaMultiStreamMediaConverter* converter) const;
};
using ConverterPtr = std::unique_ptr<TolvaMultiStreamMediaConverter, ConverterRelease>;

// A converter for an output in container, with a clip longer than any script (every stream
// ends with its source) and, when recorder is given, that recorder as the callback.
ConverterPtr MakeConverter(uint32_t container, RunRecorder* recorder);

EncodeParam VideoParam(uint32_t codec);
EncodeParam AudioParam(uint32_t codec);
EncodeParam SubtitleParam(uint32_t codec);

// Every encoder instance that fnInit made was closed exactly once, and every muxer handle
// that fnCreate made (fixture muxer) was closed exactly once.
void ExpectEveryPluginClosedOnce();
// Every packet an encoder instance returned reached the fixture muxer, in the order returned:
// the per-instance packet pts sequences equal the per-(muxer, stream id) sequences of
// WRITE_PACKET, as multisets. Holds only for the fixture muxer.
void ExpectPacketsReachedMuxerInOrder();
// Packets the fixture encoder returned, over all instances.
int64_t EncoderPacketsReturned();

}  // namespace reliability
