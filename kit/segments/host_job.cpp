/*
 * Starts a segmented conversion from a host's job and releases conversions in the background.
 * StartJob copies the job's settings into a SegmentedJob with a single begin, and passes hooks
 * that supply the converter and the host's decoder sources to SegmentedConversion::Start. Releases
 * destroys each conversion it is given on a thread of its own; m_mutex guards the list and the
 * count, and m_cv holds callers back at the limit.
 */
#include "tolva/kit/job.h"

#include "tolva/media.h"

namespace tolva_kit {

decltype(SegmentHooks::createConverter) ConverterMaker(const ConverterModule& module) {
    // The lambda keeps only a reference, so the module must outlive every copy of the returned
    // function.
    return [&module](IMultiStreamMediaConverter** control, IMultiStreamMediaParam** param,
                     std::string* why) {
        Converter converter;
        if (!module.Create(&converter, why)) {
            return false;
        }
        // One reference each for the conversion; the converter's own go with it.
        *control = converter.control.get();
        *param = converter.param.get();
        (*control)->AddRef();
        (*param)->AddRef();
        return true;
    };
}

std::unique_ptr<SegmentedConversion> StartJob(const ConverterModule& module, const HostJob& job,
                                              std::string* error) {
    SegmentedJob segmented;
    segmented.container = job.container;
    segmented.outputPath = job.outputPath;
    for (const HostStream& stream : job.streams) {
        segmented.streams.push_back({stream.type, stream.param});
    }
    segmented.clipBegin = job.clipBegin;
    segmented.clipLength = job.clipLength;
    segmented.sourceDuration = job.sourceDuration;
    segmented.durationGuessed = job.durationGuessed;
    segmented.expectedLength = job.sourceDuration - job.clipBegin;
    segmented.outputResult = job.outputResult;
    segmented.throttleEvery = job.throttleEvery;
    segmented.throttleSleepMs = job.throttleSleepMs;
    segmented.overwrite = job.overwrite;
    segmented.inPlace = job.inPlace;
    segmented.plan.begins = {ClipOf(job.clipBegin, job.clipLength).begin};
    SegmentHooks hooks;
    hooks.createConverter = ConverterMaker(module);
    // One converter, so the host's sources are asked for once.
    std::vector<IDecoderSource*> sources;
    for (const HostStream& stream : job.streams) {
        sources.push_back(stream.source);
    }
    hooks.createSources = [sources](std::vector<IDecoderSource*>* out, std::string* why) {
        for (IDecoderSource* source : sources) {
            if (source == nullptr) {
                *why = "a stream has no source";
                return false;
            }
        }
        // References are taken only after the whole list has passed the null check, so a failure
        // leaves nothing in out to release.
        for (IDecoderSource* source : sources) {
            source->AddRef();
            out->push_back(source);
        }
        return true;
    };
    return SegmentedConversion::Start(segmented, std::move(hooks), error);
}

Releases::~Releases() {
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [this] { return m_nInFlight == 0; });
    JoinEnded();
}

void Releases::Add(std::unique_ptr<SegmentedConversion> conversion) {
    if (conversion == nullptr) {
        return;
    }
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [this] { return m_nInFlight < m_nLimit; });
    JoinEnded();
    // The thread keeps a reference to this element, so the container must not move its elements
    // when others are added or erased.
    Release& release = m_releases.emplace_back();
    ++m_nInFlight;
    release.thread = std::thread([this, &release, conversion = std::move(conversion)]() mutable {
        // Destroyed before the lock is taken, so a slow teardown does not hold up others that need
        // m_mutex.
        conversion.reset();
        std::lock_guard ended(m_mutex);
        release.ended = true;
        --m_nInFlight;
        m_cv.notify_all();
    });
}

// The threads whose release is over have only their return left.
void Releases::JoinEnded() {
    std::erase_if(m_releases, [](Release& release) {
        if (!release.ended) {
            return false;
        }
        // The flag is set under m_mutex, which the caller holds here, so the thread has already
        // given the lock up and the join cannot deadlock.
        release.thread.join();
        return true;
    });
}

}  // namespace tolva_kit
