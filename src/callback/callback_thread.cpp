/*
 * Carries progress messages from a posting thread to a host callback on a detached thread. Launch
 * starts that thread and shares a mutex-guarded queue with it; Post appends to the queue, and the
 * loop polls it and calls back outside the lock. The loop ends on a completion message, or once
 * the queue is abandoned and drained.
 */
#include "callback/callback_thread.h"

#include <new>
#include <system_error>
#include <thread>

#include "platform/thread.h"
#include "tolva/tolva_log.h"

MSGLIST::MSGLIST() : m_Reserved(1) {}

void MSGLIST::Push(const ProgressMessage& message) {
    std::lock_guard lock(m_Mutex);
    // Splicing relinks the reserved node without allocating, so it cannot fail for lack of memory.
    // The node is then used up: a second completion would take the allocating path below.
    if (message.kind == MSG_COMPLETION && !m_Reserved.empty()) {
        m_Reserved.front() = message;
        m_Messages.splice(m_Messages.end(), m_Reserved);
        return;
    }
    try {
        m_Messages.push_back(message);
    } catch (const std::bad_alloc&) {
        // A lost progress value; the next one, or the completion, follows.
    }
}

ProgressMessage MSGLIST::Peek() {
    std::lock_guard lock(m_Mutex);
    return m_Messages.front();
}

void MSGLIST::Pop() {
    std::lock_guard lock(m_Mutex);
    m_Messages.pop_front();
}

size_t MSGLIST::Count() {
    std::lock_guard lock(m_Mutex);
    return m_Messages.size();
}

void MSGLIST::Abandon() {
    std::lock_guard lock(m_Mutex);
    m_bAbandoned = true;
}

bool MSGLIST::AbandonedAndEmpty() {
    std::lock_guard lock(m_Mutex);
    return m_bAbandoned && m_Messages.empty();
}

CallBackThread::~CallBackThread() {
    std::lock_guard lock(m_mutex);
    if (m_pMsgList) {
        m_pMsgList->Abandon();
    }
    m_pMsgList.reset();
}

// Takes effect at the next Launch, since a running thread keeps the pair it was started with.
void CallBackThread::SetCallback(ProgressCallback callback, void* user) {
    std::lock_guard lock(m_mutex);
    m_pfnProgress = callback;
    m_pProgressUser = user;
}

int32_t CallBackThread::Launch() {
    {
        std::lock_guard lock(m_mutex);
        if (m_pMsgList) {
            // The old thread holds its own share of the queue, so dropping ours alone would leave
            // it polling forever.
            m_pMsgList->Abandon();
        }
        m_pMsgList.reset();
        try {
            auto queue = std::make_shared<MSGLIST>();
            std::thread(CallBackLoop, queue, m_pfnProgress, m_pProgressUser).detach();
            // Stored only once the thread has started; if either step throws, the pointer stays
            // null and Post drops messages.
            m_pMsgList = std::move(queue);
        } catch (const std::bad_alloc&) {
            // No queue: the worker's posts are dropped and no thread waits on a missing queue.
        } catch (const std::system_error&) {
        }
    }
    // Sleeps after the lock is released, so Post and SetCallback are not held up.
    plat::Sleep(5);
    return 1;
}

void CallBackThread::Post(uint32_t kind, uint64_t value) {
    std::lock_guard lock(m_mutex);
    if (m_pMsgList) {
        ProgressMessage message{};
        message.kind = kind;
        message.value = value;
        m_pMsgList->Push(message);
    }
}

bool CallBackThread::HasQueue() {
    std::lock_guard lock(m_mutex);
    return m_pMsgList != nullptr;
}

ProgressInfo MakeProgressInfo(uint64_t value) {
    ProgressInfo info{};
    // A value of 4250 gives nPercent 42, the division rounding down, and nValue 4250.
    info.nPercent = static_cast<uint32_t>(value / 100);
    info.nValue = static_cast<uint32_t>(value);
    return info;
}

void CallBackThread::CallBackLoop(std::shared_ptr<MSGLIST> queue, ProgressCallback callback,
                                  void* user) {
    for (;;) {
        if (queue->Count() == 0) {
            if (queue->AbandonedAndEmpty()) {
                return;  // the run posted no completion and never will
            }
            plat::Sleep(10);
            continue;
        }
        // Only this loop pops, so the message counted above is still at the front.
        const ProgressMessage message = queue->Peek();
        queue->Pop();
        if (message.kind == MSG_PROGRESS) {
            ProgressInfo info = MakeProgressInfo(message.value);
            if (callback != nullptr) {
                // The record lives on this stack, so its address is valid only during the call.
                callback(user, MSG_PROGRESS, message.value,
                         static_cast<int64_t>(reinterpret_cast<intptr_t>(&info)));
            }
        } else if (message.kind == MSG_COMPLETION) {
            queue.reset();  // the thread's queue is freed before the completion call
            if (callback != nullptr) {
                callback(user, MSG_COMPLETION, message.value, 0);
            }
            WriteLog(u"MULTISTREAM CallBack Thread Exit Success \n");
            return;
        }
    }
}
