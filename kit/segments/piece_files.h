// The files of a piece run on its own: the piece, beside it a note of its first frame, size and
// checksum written once it is whole, and a lock held by the run converting it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tolva_kit {

// The fresh files that a join writes before its output takes the name.
constexpr std::string_view kJoiningSuffix = ".joining";

// The piece of output's run, held for as long as the run may write it: a second run of the
// same piece (a resubmitted task while the first still runs) is refused. The lock is a file
// beside the piece, removed as the lock is released.
class PieceLock {
  public:
    // Null with *error naming the run that holds it.
    static std::unique_ptr<PieceLock> Take(const std::string& output, size_t index,
                                           std::string* error);
    ~PieceLock();
    PieceLock(const PieceLock&) = delete;
    // The process ends at once: the lock's file goes now, the lock itself with the process.
    void Abandon() const;
    PieceLock& operator=(const PieceLock&) = delete;

  private:
    PieceLock(std::string path, int fd) : m_strPath(std::move(path)), m_fd(fd) {}
    const std::string m_strPath;
    const int m_fd;
};

// A fresh file beside the piece for its run to write; empty with *error.
std::string FreshPieceFile(const std::string& piecePath, std::string* error);

// Publishes the whole piece written into fresh under piecePath, then its note. False with
// *error; nothing of the piece is left then.
bool PublishPiece(const std::string& fresh, const std::string& piecePath, int64_t firstFrame,
                  std::string* error);

// A failure to write fresh, said of the file whose name it was to take: the user knows that.
void NameTarget(std::string* error, const std::string& fresh, const std::string& target);

// Before a piece is run again, and after a run that did not make it whole: the piece, its
// note and what killed runs of it left.
void RemovePieceFiles(const std::string& piecePath);

}  // namespace tolva_kit
