#include "platform/sync.h"

#include <chrono>

namespace plat {

void CEvent::Set() {
    {
        std::lock_guard lock(m_mutex);
        m_set = true;
    }
    m_cv.notify_all();
}

void CEvent::Reset() {
    std::lock_guard lock(m_mutex);
    m_set = false;
}

bool CEvent::Wait(uint32_t timeoutMs) {
    std::unique_lock lock(m_mutex);
    if (timeoutMs == INFINITE) {
        m_cv.wait(lock, [this] { return m_set; });
        return true;
    }
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_set; });
}

}  // namespace plat
