// A thread handle with Windows semantics over std::thread: any number of waits, from any
// thread, return once the thread has ended; closing the handle of a thread that still runs
// lets it run on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "platform/sync.h"

namespace plat {

class ThreadHandle {
  public:
    // Starts body on a new thread. Null when the thread could not be created.
    static std::unique_ptr<ThreadHandle> Begin(std::function<void()> body) noexcept;

    ~ThreadHandle();  // the close: joins an ended thread, detaches a running one
    ThreadHandle(const ThreadHandle&) = delete;
    ThreadHandle& operator=(const ThreadHandle&) = delete;

    // True once the thread has ended (within timeoutMs; INFINITE waits without limit).
    bool Wait(uint32_t timeoutMs) { return m_ended->Wait(timeoutMs); }

  private:
    ThreadHandle() = default;
    std::shared_ptr<CEvent> m_ended;  // shared with the thread, which may outlive the handle
    std::thread m_thread;
};

inline void Sleep(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// COM needs no apartment here.
inline int32_t CoInitialize(void* = nullptr) {
    return 0;
}
inline void CoUninitialize() {}

}  // namespace plat
