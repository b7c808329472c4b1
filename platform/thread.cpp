/*
 * Runs a body on a std::thread and raises a shared event when it returns, which is what waiting
 * and closing look at instead of joining.
 */
#include "platform/thread.h"

#include <new>
#include <system_error>

namespace plat {

std::unique_ptr<ThreadHandle> ThreadHandle::Begin(std::function<void()> body) noexcept {
    try {
        std::unique_ptr<ThreadHandle> handle(new ThreadHandle());
        handle->m_ended = std::make_shared<CEvent>(false);
        handle->m_thread = std::thread([ended = handle->m_ended, body = std::move(body)] {
            body();
            ended->Set();
        });
        return handle;
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const std::system_error&) {
        return nullptr;
    }
}

ThreadHandle::~ThreadHandle() {
    // Also the case when Begin fails midway: m_ended may still be null then, so this test comes
    // first.
    if (!m_thread.joinable()) {
        return;
    }
    if (m_ended->Wait(0)) {
        m_thread.join();  // only the return from the lambda is left
    } else {
        m_thread.detach();
    }
}

}  // namespace plat
