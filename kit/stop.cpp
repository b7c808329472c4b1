// Stopping and releasing converters side by side: a few threads take the calls in turn.
#include "tolva/kit/stop.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

namespace tolva_kit {

namespace {

// call(i) for every i below count, on at most maxThreads threads, the calling thread among
// them. A thread that cannot be made leaves its share to the others.
template <class Call>
void RunSideBySide(size_t count, size_t maxThreads, const Call& call) {
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            call(i);
        }
    };
    const size_t helpers = std::min(count, std::max<size_t>(maxThreads, 1)) - (count > 0 ? 1 : 0);
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    for (size_t i = 0; i < helpers; ++i) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    for (std::thread& thread : threads) {
        thread.join();
    }
}

}  // namespace

std::vector<HRESULT> StopAll(const std::vector<IMultiStreamMediaConverter*>& converters,
                             size_t maxThreads) {
    std::vector<HRESULT> results(converters.size(), E_FAIL);
    RunSideBySide(converters.size(), maxThreads,
                  [&](size_t i) { results[i] = converters[i]->Stop(); });
    return results;
}

void ReleaseAll(std::vector<Converter> converters, size_t maxThreads) {
    RunSideBySide(converters.size(), maxThreads, [&](size_t i) {
        converters[i].param.Reset();
        converters[i].control.Reset();
    });
}

}  // namespace tolva_kit
