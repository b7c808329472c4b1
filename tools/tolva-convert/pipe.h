// A non-blocking pipe of single bytes, the way one thread (or a signal handler) wakes another
// that polls ReadFd().
#pragma once

namespace tolva_convert {

class Pipe {
  public:
    Pipe();  // both ends -1 when the pipe cannot be made: nothing wakes, Take finds nothing
    ~Pipe();
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int ReadFd() const { return m_fds[0]; }
    // Async-signal-safe; a full pipe drops the byte (the reader is awake already).
    void Put(unsigned char byte) const;
    // The next byte, -1 when none is waiting.
    int Take() const;

  private:
    int m_fds[2] = {-1, -1};
};

}  // namespace tolva_convert
