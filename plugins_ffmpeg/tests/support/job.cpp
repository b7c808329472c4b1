/*
 * Runs one conversion from start to finish on a module that is loaded once per process. Each
 * stream gets its own source, and the converter's callback stores the completion code in an atomic
 * that the calling thread polls. With a stop frame set, the caller first waits for the held
 * source, then pauses, releases it and stops the job. Failing to load the module or create the
 * converter throws; a job that runs out of time returns the default result.
 */
#include "support/job.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/frame_source.h"
#include "tolva/kit/converter_module.h"
#include "tolva/text.h"

namespace fftest {
namespace {

// Deadlock guard for one job; generous, so that slow sanitizer builds pass.
constexpr std::chrono::seconds kJobBound{120};

const tolva_kit::ConverterModule& Module() {
    // If loading throws, the static stays uninitialised and the next call tries again.
    static const std::unique_ptr<tolva_kit::ConverterModule> module = [] {
        std::string error;
        auto loaded = tolva_kit::ConverterModule::Load(TOLVA_TEST_MODULE, &error);
        if (!loaded) {
            throw std::runtime_error(error);
        }
        return loaded;
    }();
    return *module;
}

struct Completion {
    // All ones means that no code has come yet, the same mark as JobResult's default.
    std::atomic<uint64_t> code{~0ull};
    static int32_t Callback(void* user, uint32_t kind, uint64_t value, int64_t) {
        if (kind == MSG_COMPLETION) {
            static_cast<Completion*>(user)->code.store(value);
        }
        return 0;
    }
    bool Wait() const {
        const auto until = std::chrono::steady_clock::now() + kJobBound;
        while (code.load() == ~0ull && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Read once more, so a code stored just as the deadline passes still counts.
        return code.load() != ~0ull;
    }
};

int32_t SampleType(int32_t streamType) {
    return streamType == ST_AUDIO ? FRAME_MEDIA_AUDIO : FRAME_MEDIA_VIDEO;
}

}  // namespace

JobResult RunJob(std::vector<JobStream>& streams, const JobOptions& options) {
    // Declared before the converter, which holds references to them until it goes.
    std::vector<std::unique_ptr<FrameSource>> sources;
    Completion completion;
    tolva_kit::Converter converter;
    std::string error;
    if (!Module().Create(&converter, &error)) {
        throw std::runtime_error(error);
    }
    FrameSource* held = nullptr;
    for (JobStream& stream : streams) {
        sources.push_back(std::make_unique<FrameSource>(stream.frames, SampleType(stream.type)));
        // Just the first video stream is held; further video streams run freely.
        if (stream.type == ST_VIDEO && held == nullptr && options.stopAtVideoFrame >= 0) {
            held = sources.back().get();
            held->HoldAt(options.stopAtVideoFrame);
        }
        converter.param->AddStreamEncodeParam(stream.type, sources.back().get(), stream.param.get(),
                                              0);
    }
    converter.param->SetOutputFileFoucc(options.container);
    converter.param->SetOutputPath(tolva::ToUtf16(options.path).c_str());
    converter.param->SetClipTime(0.0, 3600.0);  // every stream ends with its list

    converter.control->SetProgressCallback(&Completion::Callback, &completion);
    converter.control->Start();
    if (held != nullptr) {
        // Paused before the held frame is let go, so nothing after it reaches an encoder.
        const bool reached = held->WaitHeld(kJobBound);
        converter.control->Pause();
        // Done even when the wait timed out, so a source that reaches the held frame late does not
        // block for good.
        held->Open();
        if (reached) {
            converter.control->Stop();
        }
    }
    if (!completion.Wait()) {
        converter.control->Stop();  // ends the worker before the sources go
        // The outcome is ignored: a code that arrives after this Stop still leaves the result at
        // the timeout value.
        completion.Wait();
        return {};
    }
    return {completion.code.load()};
}

}  // namespace fftest
