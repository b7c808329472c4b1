// Windows-style synchronisation on Linux: a critical section that its owner may enter again,
// its scoped lock, and a manual-reset event.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace plat {

inline constexpr uint32_t INFINITE = 0xFFFFFFFFu;

// A critical section: recursive, so the thread that holds it may enter again.
class CCriticalSection {
  public:
    CCriticalSection() = default;
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    void Enter() { m_mutex.lock(); }
    void Leave() { m_mutex.unlock(); }

  private:
    std::recursive_mutex m_mutex;
};

}  // namespace plat

// Scoped lock: entering the section on construction, leaving it on destruction.
class CSingleLock {
  public:
    explicit CSingleLock(plat::CCriticalSection* section) : m_pSection(section), m_bLocked(1) {
        m_pSection->Enter();
    }
    virtual ~CSingleLock() {
        if (m_bLocked) {
            m_pSection->Leave();
            m_bLocked = 0;
        }
    }
    CSingleLock(const CSingleLock&) = delete;
    CSingleLock& operator=(const CSingleLock&) = delete;

  private:
    plat::CCriticalSection* m_pSection;  // not owned
    int32_t m_bLocked;
};

namespace plat {

// Manual-reset event: once set it stays set, releasing every waiter, until Reset.
// Wait's return with true happens after the Set that released it.
class CEvent {
  public:
    explicit CEvent(bool initiallySet) : m_set(initiallySet) {}
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    void Set();
    void Reset();
    // True when the event is set within timeoutMs; 0 tests without waiting, INFINITE waits
    // without limit.
    bool Wait(uint32_t timeoutMs);
    // The zero-time test, polled once per conversion pass: one atomic load, no system call.
    bool IsSet() const { return m_set.load(std::memory_order_acquire); }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::atomic<bool> m_set;  // written under m_mutex, so a waiter cannot miss a Set
};

}  // namespace plat
