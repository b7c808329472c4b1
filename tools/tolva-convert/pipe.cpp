/*
 * Makes both ends non-blocking, so that neither Put nor Take can hang its thread, and
 * close-on-exec, so that a program started later does not inherit them.
 */
#include "pipe.h"

#include <fcntl.h>
#include <unistd.h>

namespace tolva_convert {

Pipe::Pipe() {
    if (pipe2(m_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_fds[0] = m_fds[1] = -1;
    }
}

Pipe::~Pipe() {
    for (int fd : m_fds) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

void Pipe::Put(unsigned char byte) const {
    [[maybe_unused]] const ssize_t written = write(m_fds[1], &byte, 1);
}

int Pipe::Take() const {
    unsigned char byte = 0;
    return read(m_fds[0], &byte, 1) == 1 ? byte : -1;
}

}  // namespace tolva_convert
