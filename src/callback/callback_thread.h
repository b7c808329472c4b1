// The progress channel: the worker posts messages into a queue, a detached callback thread
// delivers them to the host's callback in order, each once. The host's callback therefore
// always runs on a callback thread, holding no lock of ours.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "tolva/records.h"

class MSGLIST {
  public:
    MSGLIST();  // throws std::bad_alloc when the completion's node cannot be reserved
    virtual ~MSGLIST() = default;
    MSGLIST(const MSGLIST&) = delete;
    MSGLIST& operator=(const MSGLIST&) = delete;

    // Never throws, so that a post cannot end the worker thread. The completion, the run's
    // last message, goes into the node reserved at construction and always arrives; a
    // progress message that finds no memory for its node is dropped.
    void Push(const ProgressMessage& message);
    ProgressMessage Peek();  // only when Count() > 0
    void Pop();
    size_t Count();

    // No message will be posted any more: the callback thread delivers what is queued and
    // ends even without a completion message (a run without callback posts nothing).
    void Abandon();
    // Abandoned with nothing left to deliver; one look under the lock, so a message posted
    // just before the abandon is never skipped.
    bool AbandonedAndEmpty();

  private:
    std::list<ProgressMessage> m_Messages;  // guarded by m_Mutex
    std::list<ProgressMessage> m_Reserved;  // the completion's node until it is posted; m_Mutex
    bool m_bAbandoned = false;              // guarded by m_Mutex
    std::mutex m_Mutex;
};

class CallBackThread {
  public:
    CallBackThread() = default;
    // Forgets the queue; a callback thread that still runs keeps its own share of it.
    virtual ~CallBackThread();
    CallBackThread(const CallBackThread&) = delete;
    CallBackThread& operator=(const CallBackThread&) = delete;

    void SetCallback(ProgressCallback callback, void* user);
    // A new queue and a new detached callback thread bound to the current callback. The queue
    // of the previous Launch is abandoned: its run has ended, so nothing more reaches it.
    int32_t Launch();
    // From the worker thread; dropped when no queue exists.
    void Post(uint32_t kind, uint64_t value);
    bool HasQueue();

  private:
    static void CallBackLoop(std::shared_ptr<MSGLIST> queue, ProgressCallback callback, void* user);

    std::mutex m_mutex;                   // guards the three fields below
    std::shared_ptr<MSGLIST> m_pMsgList;  // the latest Launch's queue, shared with its thread
    ProgressCallback m_pfnProgress = nullptr;
    void* m_pProgressUser = nullptr;
};

// The record that accompanies a progress call.
ProgressInfo MakeProgressInfo(uint64_t value);
