// Tolva host kit: stopping and releasing several converters at once.
//
// Every Stop pauses one second before it signals the conversion, then waits for it to end,
// and releasing a converter stops it twice (at least two seconds). One after another, N
// converters take N seconds to stop and 2N to release; these run the calls side by side and
// return when every call has returned, so N converters take about as long as one.
//
//     std::vector<IMultiStreamMediaConverter*> controls = {a.control.get(), b.control.get()};
//     tolva_kit::StopAll(controls);          // both stopped, each completion END_STOPPED
//     tolva_kit::ReleaseAll(std::move(jobs));  // std::vector<Converter>: all gone
#pragma once

#include <cstddef>
#include <vector>

#include "tolva/converter.h"
#include "tolva/kit/converter_module.h"

namespace tolva_kit {

// At most this many threads by default; more converters wait for a free thread.
inline constexpr size_t kDefaultStopThreads = 16;

// Stop on every converter, at most maxThreads (0 counts as 1) at a time, the calling thread
// among them; returns once all have returned, with each Stop's result in the order given
// (E_FAIL for one never started or stopped already). The caller keeps its references.
std::vector<HRESULT> StopAll(const std::vector<IMultiStreamMediaConverter*>& converters,
                             size_t maxThreads = kDefaultStopThreads);

// Releases both references of every converter the same way and returns once all are gone.
// A converter that another holder still references lives on (its Release returns early).
void ReleaseAll(std::vector<Converter> converters, size_t maxThreads = kDefaultStopThreads);

}  // namespace tolva_kit
