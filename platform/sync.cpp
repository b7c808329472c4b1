/*
 * Implements a manual-reset event as an atomic flag paired with a mutex and a condition variable,
 * so that testing it needs no lock while waiting can sleep.
 */
#include "platform/sync.h"

#include <chrono>

namespace plat {

void CEvent::Set() {
    {
        std::lock_guard lock(m_mutex);
        m_set.store(true, std::memory_order_release);
    }
    m_cv.notify_all();
}

void CEvent::Reset() {
    std::lock_guard lock(m_mutex);
    m_set.store(false, std::memory_order_release);
}

bool CEvent::Wait(uint32_t timeoutMs) {
    if (timeoutMs == 0) {
        return IsSet();
    }
    std::unique_lock lock(m_mutex);
    const auto set = [this] { return m_set.load(std::memory_order_acquire); };
    // Taken as a plain count, INFINITE would end the wait after about 49.7 days.
    if (timeoutMs == INFINITE) {
        m_cv.wait(lock, set);
        return true;
    }
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), set);
}

}  // namespace plat
